// Turning core errors into Python exceptions, and the fatal path of a Python call.
#pragma once

#include "python/py.h"

#include <cstdlib>
#include <string>
#include <type_traits>

#include "error/error.h"

namespace pelorin::py {

// Sets the exception `pelorin._errors.<name>(text)`, or RuntimeError(text) when the
// package module or the class cannot be had. Looked up anew each time. Returns nullptr.
PyObject* pelorin_error(const char* name, const std::string& text);

// The general mapping to built-in exceptions (and IntegrityError, a RuntimeError, for
// integrity failures). `path`, when given, is the file an I/O error is about: it becomes
// the exception's `filename`. Returns nullptr.
PyObject* to_py_err(const Error& e, const std::string* path = nullptr);

// The runtime mapping: the package's classes where one exists, else to_py_err. An error
// that carries an exception kept by pass_through is raised as that exception instead.
PyObject* rt_err(const Error& e, const std::string* path = nullptr);

// Keeps the fetched exception (taking the three references) to be raised unchanged by the
// next rt_err on this thread for an error whose text is `text`: a KeyboardInterrupt in a
// derive function stops the program instead of becoming a runtime error.
void pass_through(PyObject* type, PyObject* value, PyObject* tb, std::string text);

// Raises the fatal-error exception (derived from BaseException) with `text`.
PyObject* raise_fatal(const char* text);

// Runs `body` and turns a fatal error escaping from the core into the fatal exception.
// Every entry point runs its work through this.
template <typename F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const FatalError& e) {
    raise_fatal(e.what());
    if constexpr (std::is_same_v<decltype(body()), int>)
      return -1;
    else
      return nullptr;
  }
}

// Runs `body`, called through a plain function pointer (by NumPy or the interpreter), where
// nothing may escape: a broken invariant ends the process.
template <typename F>
auto no_throw(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    std::abort();
  }
}

// Releases the interpreter lock for its lifetime (exception-safe).
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace pelorin::py
