// Lists of millions of objects, built item by item with the lock held.
#pragma once

#include <cstddef>
#include <utility>

#include "binding/errors.hpp"
#include "core/error.hpp"

namespace vorq::py {

// A new list of `size` items, set first to last. Dropped unfinished (a
// Ctrl-C part-way through the items), it frees the items made so far in the
// order they were made. The list's own release walks them last to first,
// against the order their objects lie in memory, and took a third longer:
// all of it time between the signal and the stop.
class FilledList {
public:
    explicit FilledList(std::size_t size)
        : list_(Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(size))))) {}
    FilledList(const FilledList&) = delete;
    FilledList& operator=(const FilledList&) = delete;
    ~FilledList() {
        if (!list_) return;
        PyObject** items = reinterpret_cast<PyListObject*>(list_.get())->ob_item;
        for (std::size_t i = 0; i < filled_; ++i) Py_DECREF(std::exchange(items[i], nullptr));
    }

    // Sets the next item; there must be one left.
    void push(Ref item) noexcept {
        PyList_SET_ITEM(list_.get(), static_cast<Py_ssize_t>(filled_++), item.release());
    }
    // The list, once every item is set: an unset item would be a null
    // pointer in the caller's hands.
    Ref finish() {
        VORQ_ASSERT(static_cast<Py_ssize_t>(filled_) == PyList_GET_SIZE(list_.get()), "list left with unset items");
        return std::move(list_);
    }

private:
    Ref list_;
    std::size_t filled_ = 0;
};

}  // namespace vorq::py
