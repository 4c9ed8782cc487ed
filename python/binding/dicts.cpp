/*
 * Builds a dict from listed key and value pairs, and Python values to put in it; when a CPython
 * call fails, Raised is thrown and the partly filled dict is freed.
 */
#include "binding/dicts.hpp"

#include "binding/errors.hpp"

namespace vorq::py {

Ref ordered_dict(std::initializer_list<DictItem> items) {
    Ref dict = Ref::steal(check(PyDict_New()));
    for (const DictItem& item : items) check_status(PyDict_SetItemString(dict.get(), item.key, item.value.get()));
    return dict;
}

Ref py_float(double value) { return Ref::steal(check(PyFloat_FromDouble(value))); }

Ref py_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref py_text(std::string_view utf8) {
    return Ref::steal(check(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()))));
}

}  // namespace vorq::py
