/*
 * Turns failures into exceptions and readable text. A broken invariant is reported on standard
 * error and then thrown, size arithmetic that would wrap throws instead of returning, and a
 * LibraryError is rendered from its kind's name and its escaped message. The functions share no
 * state.
 */
#include "core/error.hpp"

#include <pthread.h>

#include <cstdio>
#include <new>

namespace vorq {

void panic(std::string message, std::source_location where) {
    char name[64] = "<unnamed>";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::fprintf(stderr, "thread '%s' (%lu) panicked at %s:%u:\n%s\n", name,
                 static_cast<unsigned long>(pthread_self()), where.file_name(),
                 static_cast<unsigned>(where.line()), message.c_str());
    std::fflush(stderr);
    // Thrown last because the report above still reads the message, which is moved from here.
    throw Panic(std::move(message));
}

std::size_t checked_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    // The builtin stores the wrapped result and returns true on overflow: with a 64-bit size_t,
    // 2^32 * 2^32 would leave 0 in r.
    if (__builtin_mul_overflow(a, b, &r)) throw std::bad_alloc();
    return r;
}

std::size_t checked_mul(std::size_t a, std::size_t b, std::size_t c) {
    // The product a * b is checked first, so its overflow throws even when c is 0.
    return checked_mul(checked_mul(a, b), c);
}

std::size_t checked_add(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) throw std::bad_alloc();
    return r;
}

std::string_view LibraryError::kind_name(Kind kind) {
    switch (kind) {
        case Kind::InvalidInput: return "InvalidInput";
        case Kind::ConversionError: return "ConversionError";
        case Kind::EmptyData: return "EmptyData";
        case Kind::DimensionMismatch: return "DimensionMismatch";
        case Kind::NumericalError: return "NumericalError";
        case Kind::NotFitted: return "NotFitted";
        case Kind::InvalidParameter: return "InvalidParameter";
        case Kind::IndexOutOfBounds: return "IndexOutOfBounds";
        case Kind::MathematicalError: return "MathematicalError";
    }
    // Reached only by a value outside the enumerators, such as 9 cast to Kind.
    return "Unknown";
}

namespace {
// The quoted debug form of a text: double quotes around it, with quotes,
// backslashes and control characters escaped.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative, pass the < 0x20 test
    // and get escaped.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}
}  // namespace

std::string LibraryError::debug(bool alternate) const {
    std::string out(kind_name(kind));
    if (alternate) {
        out += " {\n    message: " + quoted(message) + ",\n}";
    } else {
        out += " { message: " + quoted(message) + " }";
    }
    return out;
}

}  // namespace vorq
