// Per-instance borrow state of the module's classes: entries and getters
// take shared borrows, setters an exclusive one for the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "binding/errors.hpp"

namespace vorq::py {

class BorrowFlag {
public:
    // Fails while an exclusive borrow is held.
    bool try_shared() noexcept {
        std::intptr_t s = state_.load(std::memory_order_relaxed);
        do {
            if (s < 0) return false;
        } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
        return true;
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    // Fails while any borrow is held.
    bool try_exclusive() noexcept {
        std::intptr_t expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<std::intptr_t> state_{0};
};

// A shared borrow held for a scope (the object must outlive it).
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
        if (!flag.try_shared()) throw runtime_error("Already mutably borrowed");
    }
    SharedBorrow(SharedBorrow&& o) noexcept : flag_(o.flag_) { o.flag_ = nullptr; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow() {
        if (flag_ != nullptr) flag_->release_shared();
    }

private:
    BorrowFlag* flag_;
};

// The exclusive borrow of a setter.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
        if (!flag.try_exclusive()) throw runtime_error("Already borrowed");
    }
    ~ExclusiveBorrow() { flag_.release_exclusive(); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

// A new instance of the class `type` that owns `value`: `Object` holds the
// value behind the pointer `Member` and a BorrowFlag named `borrow`.
template <class Object, auto Member, class V>
Ref wrap_owned(PyTypeObject* type, V&& value) {
    if (type == nullptr) throw_raised();
    auto owned = std::make_unique<std::remove_cvref_t<V>>(std::forward<V>(value));
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw_raised();
    auto* o = reinterpret_cast<Object*>(self);
    o->*Member = owned.release();
    new (&o->borrow) BorrowFlag();
    return Ref::steal(self);
}

}  // namespace vorq::py
