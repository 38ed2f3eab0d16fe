// The NumPy memory handler of a pager, and numpy_set_handler.
#include "python/numpy_handler.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "python/bindings.h"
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
};

// The allocator functions are called by NumPy through plain function pointers, so each
// runs inside no_throw.

void* np_malloc(void* ctx, std::size_t size) noexcept {
  return no_throw([&]() -> void* {
    auto* h = static_cast<NpyHandler*>(ctx);
    if (size >= h->threshold) {
      if (auto a = h->pager->map(size)) {
        // An uninitialised block is about to be written, often by a system call
        // (`numpy.fromfile`, `readinto`); where system calls cannot fault chunks in, open
        // what the budget holds now. This costs what the first touches would have.
        if (!h->pager->serves_system_calls()) (void)h->pager->prefault(*a, size);
        return reinterpret_cast<void*>(*a);
      }
    }
    return h->fallback.malloc(h->fallback.ctx, size);
  });
}

void* np_calloc(void* ctx, std::size_t nelem, std::size_t elsize) noexcept {
  return no_throw([&]() -> void* {
    auto* h = static_cast<NpyHandler*>(ctx);
    std::size_t total;
    if (!__builtin_mul_overflow(nelem, elsize, &total) && total >= h->threshold) {
      if (auto a = h->pager->map(total)) return reinterpret_cast<void*>(*a);  // reads as zero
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
      if (auto a = h->pager->map(size)) fresh = reinterpret_cast<void*>(*a);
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

PyObject* numpy_handler(std::shared_ptr<Pager> pager, std::uint64_t threshold) {
  void** api = numpy_api();
  if (api == nullptr) return nullptr;
  PyObject* def = *static_cast<PyObject**>(api[kDefaultHandler]);  // borrowed
  auto* dh = static_cast<DataMemHandler*>(PyCapsule_GetPointer(def, kCapsuleName));
  if (dh == nullptr) return nullptr;
  auto* ctx = new NpyHandler{std::move(pager), dh->allocator, threshold};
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
