// The NumPy memory handler of a pager: large arrays in the pager, the rest where NumPy
// would put them.
#pragma once

#include "python/py.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rt/pager/pager.h"

namespace pelorin::py {

// What the handlers of a pager, and its RtPager, do when it thrashes; shared by them.
// `warn`: give the ResourceWarning of warn_thrashing from allocations and frees. `raise`:
// an allocation the pager refuses for its budget fails (NumPy raises its MemoryError)
// instead of going to NumPy's allocator, and the refusal is kept for take_refusal. An
// error set by the allocator itself would not reach the program: NumPy raises its own
// over it, and with NumPy 1.24 the import that makes it then fails, leaving the
// interpreter with a stray exception.
struct OverrunAction {
  bool warn = false;
  bool raise = false;

  // The text of the last refusal, not yet taken ("" when none). Any thread.
  void refused(std::string text);
  std::string take_refusal();

 private:
  std::mutex mu_;
  std::string refused_;  // guarded by mu_
};

// A new `mem_handler` capsule whose allocator puts blocks of `threshold` bytes or more in
// `pager` and hands the rest to NumPy's default handler. The capsule holds a reference to
// the pager (NumPy keeps the capsule with every array it allocated), so the pager lives
// until its last array is freed. nullptr with the error set (NumPy not importable, say).
PyObject* numpy_handler(std::shared_ptr<rt::pager::Pager> pager, std::uint64_t threshold,
                        std::shared_ptr<OverrunAction> action);

// Gives the ResourceWarning naming the budget and the working set once `pager` has begun
// to thrash, once per pager. With the interpreter lock; -1 with the error set when the
// warning was turned into an exception, else 0.
int warn_thrashing(const rt::pager::Pager& pager);

}  // namespace pelorin::py
