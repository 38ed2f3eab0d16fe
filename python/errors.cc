#include "python/errors.h"

#include <cerrno>
#include <utility>

namespace pelorin::py {

namespace {

void set_text(PyObject* type, const std::string& text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (s == nullptr) return;  // the MemoryError (or decode error) stays set
  PyErr_SetObject(type, s);
  Py_DECREF(s);
}

// The fatal-error type; made once, on first use, and kept for the process.
PyObject* fatal_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "pelorin._core.FatalError",
      "A broken invariant inside pelorin's native core. Derived from BaseException so that "
      "`except Exception` does not swallow it.",
      PyExc_BaseException, nullptr);
  return type;
}

// An I/O error with an error number becomes OSError(errno, strerror[, filename]), so
// Python picks the subclass (FileNotFoundError, PermissionError, ...) and fills the
// attributes callers test. One with a message of its own keeps that message as its text.
void set_os_error(const Error& e, const std::string* path) {
  if (e.os_errno() == 0) {
    set_text(PyExc_OSError, e.message());
    return;
  }
  PyObject* filename = nullptr;
  if (path != nullptr) {
    filename = PyUnicode_DecodeFSDefaultAndSize(path->data(), static_cast<Py_ssize_t>(path->size()));
    if (filename == nullptr) return;  // its error stays set
  }
  errno = e.os_errno();
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
  Py_XDECREF(filename);
}

}  // namespace

PyObject* pelorin_error(const char* name, const std::string& text) {
  PyObject* type = nullptr;
  if (PyObject* mod = PyImport_ImportModule("pelorin._errors")) {
    type = PyObject_GetAttrString(mod, name);  // new reference
    Py_DECREF(mod);
    if (type != nullptr && !PyType_Check(type)) Py_CLEAR(type);
  }
  PyErr_Clear();  // a failed lookup is not reported
  set_text(type != nullptr ? type : PyExc_RuntimeError, text);
  Py_XDECREF(type);
  return nullptr;
}

PyObject* to_py_err(const Error& e, const std::string* path) {
  switch (e.kind()) {
    case Error::Kind::NotImplemented:
    case Error::Kind::NotSupported:
      set_text(PyExc_NotImplementedError, e.display());
      break;
    case Error::Kind::InvalidArgument:
      set_text(PyExc_ValueError, e.display());
      break;
    case Error::Kind::Integrity:
      return pelorin_error("IntegrityError", e.display());
    case Error::Kind::Budget:
      return pelorin_error("BudgetExceeded", e.display());
    case Error::Kind::Io:
      set_os_error(e, path);
      break;
  }
  return nullptr;
}

namespace {

struct Passed {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  std::string text;
};
thread_local Passed t_passed;

void drop_passed() {
  Py_CLEAR(t_passed.type);
  Py_CLEAR(t_passed.value);
  Py_CLEAR(t_passed.tb);
  t_passed.text.clear();
}

}  // namespace

void pass_through(PyObject* type, PyObject* value, PyObject* tb, std::string text) {
  drop_passed();
  t_passed = Passed{type, value, tb, std::move(text)};
}

PyObject* rt_err(const Error& e, const std::string* path) {
  if (t_passed.type != nullptr) {
    if (e.display() == t_passed.text) {
      PyErr_Restore(std::exchange(t_passed.type, nullptr), std::exchange(t_passed.value, nullptr),
                    std::exchange(t_passed.tb, nullptr));
      t_passed.text.clear();
      return nullptr;
    }
    drop_passed();  // an error that never reached its call
  }
  switch (e.kind()) {
    case Error::Kind::InvalidArgument: return pelorin_error("InvalidArgument", e.display());
    case Error::Kind::Integrity: return pelorin_error("IntegrityError", e.display());
    case Error::Kind::Budget: return pelorin_error("BudgetExceeded", e.display());
    default: return to_py_err(e, path);
  }
}

PyObject* raise_fatal(const char* text) {
  PyObject* type = fatal_type();
  if (type == nullptr) return nullptr;  // creating the type failed; its error is set
  set_text(type, text);
  return nullptr;
}

}  // namespace pelorin::py
