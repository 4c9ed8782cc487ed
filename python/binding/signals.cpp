#include "binding/signals.hpp"

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "core/interrupt.hpp"

namespace vorq::py {

namespace {
std::string render(Raised& raised) {
    std::string text = type_qualname(raised.value());
    Ref s = Ref::steal(PyObject_Str(raised.value()));
    const char* utf8 = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return text + ": <exception str() failed>";
    }
    return text + ": " + utf8;
}
}  // namespace

std::optional<std::string> poll_python_signals() {
    int& count = gil_count();
    if (count == -1) return std::nullopt;
    bool ensured = false;
    PyGILState_STATE state{};
    if (count < 1) {
        if (!Py_IsInitialized()) return std::nullopt;
        state = PyGILState_Ensure();
        ensured = true;
    }
    ++count;
    std::optional<std::string> text;
    if (PyErr_CheckSignals() == -1) {
        Raised raised = Raised::fetch();
        text = render(raised);
    }
    --count;
    if (ensured) PyGILState_Release(state);
    return text;
}

void install_python_signal_poller() { vorq::install_signal_poller(&poll_python_signals); }

}  // namespace vorq::py
