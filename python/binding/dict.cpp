#include "binding/dict.hpp"

namespace vorq::py {

Ref new_dict() { return Ref::steal(check(PyDict_New())); }

void dict_set_item(const Ref& dict, std::string_view key, const Ref& value) {
    Ref k = Ref::steal(check(
        PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr)));
    check_status(PyDict_SetItem(dict.get(), k.get(), value.get()));
}

void dict_set_item(const Ref& dict, std::string_view key, double value) {
    dict_set_item(dict, key, Ref::steal(check(PyFloat_FromDouble(value))));
}

void dict_set_item(const Ref& dict, std::string_view key, std::uint64_t value) {
    dict_set_item(dict, key, Ref::steal(check(PyLong_FromUnsignedLongLong(value))));
}

}  // namespace vorq::py
