// The NumPy memory handler of a pager, and numpy_set_handler.
#include "python/numpy_handler.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "python/bindings.h"
#include "error/text.h"
#include "python/errors.h"

namespace pelorin::py {

namespace {

using rt::pager::Pager;

// NumPy's published handler layout (numpy/ndarraytypes.h), version 1.
struct DataMemAllocator {
  void* ctx;
  void* (*malloc)(void* ctx, std::size_t size);
  void* (*calloc)(void* ctx, std::size_t nelem, std::size_t elsize);
  void* (*realloc)(void* ctx, void* ptr, std::size_t new_size);
  void (*free)(void* ctx, void* ptr, std::size_t size);
};
struct DataMemHandler {
  char name[127];
  std::uint8_t version;
  DataMemAllocator allocator;
};

// Entries of NumPy's C-API table.
constexpr int kSetHandler = 304;      // PyObject* PyDataMem_SetHandler(PyObject*)
constexpr int kDefaultHandler = 306;  // PyObject* PyDataMem_DefaultHandler (a variable)
constexpr const char* kCapsuleName = "mem_handler";

// The context of one handler capsule.
struct NpyHandler {
  std::shared_ptr<Pager> pager;
  DataMemAllocator fallback;  // NumPy's default allocator
  std::uint64_t threshold;
  std::shared_ptr<OverrunAction> action;  // never null
};

// The thrashing warning for a working set of `seen` bytes; PyErr_WarnEx's result.
int thrashing_warning(const Pager& pager, std::uint64_t seen) {
  const std::string text = fmt::format(
      "pelorin.transparent: the arrays in use (about {}) do not fit the budget of {}; running "
      "over it while they are in use. Raise the budget, or pass on_overrun=\"raise\" to keep "
      "to it.",
      mib(seen), mib(pager.stats().budget));
  return PyErr_WarnEx(PyExc_ResourceWarning, text.c_str(), 1);
}

// Gives the thrashing warning when it is due. The allocator is not called through Python,
// so the warning cannot become its exception: it is reported as unraisable if the warnings
// filter turns it into one. NumPy holds the interpreter lock for nearly every call but may
// make a scratch block without it, so the lock is taken (PyGILState_Ensure does nothing
// more when the thread holds it); an exception on its way (a free during unwinding) is kept
// aside meanwhile. Nearly always just one atomic load.
void warn_if_due(const NpyHandler& h) {
  if (!h.action->warn) return;
  const std::optional<std::uint64_t> seen = h.pager->take_thrash_notice();
  if (!seen) return;
  const PyGILState_STATE g = PyGILState_Ensure();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (thrashing_warning(*h.pager, *seen) < 0) PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, tb);
  PyGILState_Release(g);
}

// An allocation the pager refused for its budget, under on_overrun="raise": no block
// outside the budget. True when it applies (the allocation then fails).
bool raise_refusal(const NpyHandler& h, const Error& e) {
  if (!h.action->raise || e.kind() != Error::Kind::Budget) return false;
  h.action->refused(e.display());
  return true;
}

// The allocator functions are called by NumPy through plain function pointers, so each
// runs inside no_throw.

void* np_malloc(void* ctx, std::size_t size) noexcept {
  return no_throw([&]() -> void* {
    auto* h = static_cast<NpyHandler*>(ctx);
    warn_if_due(*h);
    if (size >= h->threshold) {
      auto a = h->pager->map(size);
      if (a) {
        // An uninitialised block is about to be written, often by a system call
        // (`numpy.fromfile`, `readinto`); where system calls cannot fault chunks in, open
        // what the budget holds now. This costs what the first touches would have.
        if (!h->pager->serves_system_calls()) (void)h->pager->prefault(*a, size);
        return reinterpret_cast<void*>(*a);
      }
      if (raise_refusal(*h, a.error())) return nullptr;
    }
    return h->fallback.malloc(h->fallback.ctx, size);
  });
}

void* np_calloc(void* ctx, std::size_t nelem, std::size_t elsize) noexcept {
  return no_throw([&]() -> void* {
    auto* h = static_cast<NpyHandler*>(ctx);
    warn_if_due(*h);
    std::size_t total;
    if (!__builtin_mul_overflow(nelem, elsize, &total) && total >= h->threshold) {
      auto a = h->pager->map(total);
      if (a) return reinterpret_cast<void*>(*a);  // reads as zero
      if (raise_refusal(*h, a.error())) return nullptr;
    }
    return h->fallback.calloc(h->fallback.ctx, nelem, elsize);
  });
}

void* np_realloc(void* ctx, void* block, std::size_t size) noexcept {
  return no_throw([&]() -> void* {
    auto* h = static_cast<NpyHandler*>(ctx);
    if (block == nullptr) return np_malloc(ctx, size);
    const auto addr = reinterpret_cast<std::uintptr_t>(block);
    const std::optional<std::uint64_t> len = h->pager->owns(addr);
    if (!len) return h->fallback.realloc(h->fallback.ctx, block, size);
    void* fresh = nullptr;
    if (size >= h->threshold) {
      auto a = h->pager->map(size);
      if (a) fresh = reinterpret_cast<void*>(*a);
      else if (raise_refusal(*h, a.error())) return nullptr;  // the old block stays
    }
    if (fresh == nullptr) fresh = h->fallback.malloc(h->fallback.ctx, size);
    if (fresh == nullptr) return nullptr;  // the old block stays as it was
    // Copied without the pager's lock: both sides may fault.
    std::memcpy(fresh, block, std::min<std::uint64_t>(size, *len));
    (void)h->pager->unmap(addr);
    return fresh;
  });
}

void np_free(void* ctx, void* block, std::size_t size) noexcept {
  no_throw([&] {
    auto* h = static_cast<NpyHandler*>(ctx);
    warn_if_due(*h);
    if (block == nullptr) return;
    const auto addr = reinterpret_cast<std::uintptr_t>(block);
    if (h->pager->owns(addr)) {
      (void)h->pager->unmap(addr);
      return;
    }
    h->fallback.free(h->fallback.ctx, block, size);
  });
}

void free_handler(PyObject* capsule) {
  auto* handler = static_cast<DataMemHandler*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (handler == nullptr) {
    PyErr_Clear();
    return;
  }
  no_throw([&] {
    // The last reference tears the pager down: its thread never needs the interpreter
    // lock, so joining it here cannot wait on us.
    delete static_cast<NpyHandler*>(handler->allocator.ctx);
    delete handler;
  });
}

// NumPy's C-API table, looked up on every call. nullptr with the error set.
void** numpy_api() {
  PyObject* mod = PyImport_ImportModule("numpy._core._multiarray_umath");
  if (mod == nullptr) {
    PyErr_Clear();
    mod = PyImport_ImportModule("numpy.core._multiarray_umath");
    if (mod == nullptr) return nullptr;
  }
  PyObject* cap = PyObject_GetAttrString(mod, "_ARRAY_API");
  Py_DECREF(mod);
  if (cap == nullptr) return nullptr;
  void* api = PyCapsule_GetPointer(cap, nullptr);
  Py_DECREF(cap);  // the table lives as long as NumPy's module, which is never unloaded
  return static_cast<void**>(api);
}

PyObject* numpy_set_handler(PyObject*, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"handler", nullptr};
    PyObject* handler;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:numpy_set_handler",
                                     const_cast<char**>(kwlist), &handler))
      return nullptr;
    // NumPy takes any object here and fails only at the next allocation.
    if (handler != Py_None && !PyCapsule_IsValid(handler, kCapsuleName)) {
      PyErr_SetString(PyExc_TypeError, "handler must be a 'mem_handler' capsule or None");
      return nullptr;
    }
    void** api = numpy_api();
    if (api == nullptr) return nullptr;
    auto set = reinterpret_cast<PyObject* (*)(PyObject*)>(api[kSetHandler]);
    return set(handler == Py_None ? nullptr : handler);
  });
}

}  // namespace

void OverrunAction::refused(std::string text) {
  std::lock_guard<std::mutex> l(mu_);
  refused_ = std::move(text);
}

std::string OverrunAction::take_refusal() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(refused_, std::string());
}

int warn_thrashing(const Pager& pager) {
  const std::optional<std::uint64_t> seen = pager.take_thrash_notice();
  return seen ? thrashing_warning(pager, *seen) : 0;
}

PyObject* numpy_handler(std::shared_ptr<Pager> pager, std::uint64_t threshold,
                        std::shared_ptr<OverrunAction> action) {
  void** api = numpy_api();
  if (api == nullptr) return nullptr;
  PyObject* def = *static_cast<PyObject**>(api[kDefaultHandler]);  // borrowed
  auto* dh = static_cast<DataMemHandler*>(PyCapsule_GetPointer(def, kCapsuleName));
  if (dh == nullptr) return nullptr;
  auto* ctx = new NpyHandler{std::move(pager), dh->allocator, threshold, std::move(action)};
  auto* handler = new DataMemHandler{};
  std::strncpy(handler->name, "pelorin_pager", sizeof handler->name);
  handler->version = 1;
  handler->allocator = {ctx, np_malloc, np_calloc, np_realloc, np_free};
  PyObject* cap = PyCapsule_New(handler, kCapsuleName, free_handler);
  if (cap == nullptr) {
    delete ctx;
    delete handler;
    return nullptr;
  }
  return cap;
}

PyMethodDef numpy_set_handler_def = {
    "numpy_set_handler", PELORIN_FN(numpy_set_handler), PELORIN_ARGS,
    "numpy_set_handler(handler)\n--\n\n"
    "Make `handler` (a `mem_handler` capsule, or None for NumPy's default) NumPy's memory\n"
    "handler in the current context; returns the previous one."};

}  // namespace pelorin::py
