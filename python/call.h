// Calling into the core from an entry point: the interpreter lock released around the
// work, the core's error raised once the lock is held again.
#pragma once

#include "python/py.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "error/error.h"
#include "python/errors.h"

namespace pelorin::py {

// Runs `work` with the interpreter lock released and returns what it returns. `work` must
// not touch Python objects; the caller holds its own references to what it uses.
template <typename Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work&> {
  WithoutGil nogil;
  return work();
}

// How an entry point turns a core error into its exception: rt_err or to_py_err.
using ErrorMapping = PyObject* (*)(const Error&, const std::string*);

// Runs `work`, a core call returning Result<T>, with the interpreter lock released. With
// the lock held again, gives its value, or raises its error through `raise` (`path` names
// the file the call was about, if any) and gives nothing: std::optional<T>, or a bool for
// Result<void>.
template <typename Work>
auto call_core(Work&& work, ErrorMapping raise, const std::string* path = nullptr) {
  using T = typename std::invoke_result_t<Work&>::value_type;
  auto r = without_gil(work);
  if constexpr (std::is_void_v<T>) {
    if (!r) raise(r.error(), path);
    return r.has_value();
  } else {
    if (!r) {
      raise(r.error(), path);
      return std::optional<T>();
    }
    return std::optional<T>(std::move(*r));
  }
}

}  // namespace pelorin::py
