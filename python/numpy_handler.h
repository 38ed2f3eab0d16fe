// The NumPy memory handler of a pager: large arrays in the pager, the rest where NumPy
// would put them.
#pragma once

#include "python/py.h"

#include <cstdint>
#include <memory>

#include "rt/pager/pager.h"

namespace pelorin::py {

// A new `mem_handler` capsule whose allocator puts blocks of `threshold` bytes or more in
// `pager` and hands the rest to NumPy's default handler. The capsule holds a reference to
// the pager (NumPy keeps the capsule with every array it allocated), so the pager lives
// until its last array is freed. nullptr with the error set (NumPy not importable, say).
PyObject* numpy_handler(std::shared_ptr<rt::pager::Pager> pager, std::uint64_t threshold);

}  // namespace pelorin::py
