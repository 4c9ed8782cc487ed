// Error conventions of the library: error texts, the LibraryError enumeration,
// and internal invariant failures ("panics").
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vorq {

// An internal invariant failure. It never describes a user mistake: entries
// validate their input before any work, so reaching one is a bug. It is
// caught at the Python boundary (or at a thread boundary) and never crosses
// into CPython as a C++ exception.
class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Writes the failure report (thread, source location, message) to standard
// error and throws Panic.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

#define VORQ_ASSERT(cond, ...)                                                     \
    do {                                                                           \
        if (!(cond)) [[unlikely]]                                                  \
            ::vorq::panic(::vorq::detail::assert_message(#cond __VA_OPT__(, ) __VA_ARGS__)); \
    } while (0)

namespace detail {
inline std::string assert_message(const char* cond) {
    return std::string("assertion failed: ") + cond;
}
inline std::string assert_message(const char*, std::string message) { return message; }
}  // namespace detail

// Size products that size buffers are checked: an overflow is reported as
// std::bad_alloc (MemoryError in Python), as an allocation that large could
// never succeed anyway.
std::size_t checked_mul(std::size_t a, std::size_t b);
std::size_t checked_mul(std::size_t a, std::size_t b, std::size_t c);
std::size_t checked_add(std::size_t a, std::size_t b);

// The error kinds of the statistical routines. Never shown to Python
// directly: a caller that cannot handle one panics with its debug text.
struct LibraryError {
    enum class Kind : std::uint8_t {
        InvalidInput = 0,
        ConversionError = 1,
        EmptyData = 2,
        DimensionMismatch = 3,
        NumericalError = 4,
        NotFitted = 5,
        InvalidParameter = 6,
        IndexOutOfBounds = 7,
        MathematicalError = 8,
    };
    Kind kind;
    std::string message;

    static std::string_view kind_name(Kind kind);
    // `InvalidInput { message: "..." }`, or the multi-line form when `alternate`.
    std::string debug(bool alternate = false) const;
};

// Value or error text: what algorithms return. The error text travels to
// Python unchanged (as RuntimeError when the computation ran on a worker).
struct ErrorText {
    std::string text;
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(ErrorText error) : v_(std::in_place_index<1>, std::move(error.text)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    const std::string& error() const& { return std::get<1>(v_); }
    std::string&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, std::string> v_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(ErrorText error) : error_(std::move(error.text)), failed_(true) {}
    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const noexcept {}
    const std::string& error() const& { return error_; }
    std::string&& error() && { return std::move(error_); }

private:
    std::string error_;
    bool failed_ = false;
};

inline ErrorText error_text(std::string text) { return ErrorText{std::move(text)}; }

}  // namespace vorq
