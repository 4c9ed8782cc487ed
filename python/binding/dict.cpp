/*
 * Builds dicts and the values put in them. A failed CPython call is thrown as Raised by check or
 * check_status, so no caller gets a null Ref.
 */
#include "binding/dict.hpp"

namespace vorq::py {

Ref new_dict() { return Ref::steal(check(PyDict_New())); }

void dict_set_item(const Ref& dict, std::string_view key, const Ref& value) {
    Ref k = Ref::steal(check(
        PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr)));
    // PyDict_SetItem takes its own references, so k still releases its own at scope end; a key
    // already present keeps its place and gets the new value.
    check_status(PyDict_SetItem(dict.get(), k.get(), value.get()));
}

Ref dict_key(const char* key) { return Ref::steal(check(PyUnicode_InternFromString(key))); }

void dict_set_item(const Ref& dict, const Ref& key, const Ref& value) {
    check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
}

void dict_set_item(const Ref& dict, std::string_view key, double value) {
    dict_set_item(dict, key, py_float(value));
}

void dict_set_item(const Ref& dict, std::string_view key, std::uint64_t value) {
    dict_set_item(dict, key, py_u64(value));
}

Ref ordered_dict(std::initializer_list<DictItem> items) {
    Ref dict = new_dict();
    for (const DictItem& item : items) dict_set_item(dict, item.key, item.value);
    return dict;
}

Ref py_float(double value) { return Ref::steal(check(PyFloat_FromDouble(value))); }

Ref py_u64(std::uint64_t value) { return Ref::steal(check(PyLong_FromUnsignedLongLong(value))); }

// Both objects are shared singletons, so a reference is added; stealing one would later drop a
// count this code never owned.
Ref py_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref py_text(std::string_view utf8) {
    return Ref::steal(check(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()))));
}

}  // namespace vorq::py
