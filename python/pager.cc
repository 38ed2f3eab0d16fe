// The transparent pager: RtPager and the NumPy memory handler.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "python/args.h"
#include "python/bindings.h"
#include "python/errors.h"
#include "rt/pager/pager.h"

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

struct RtPagerObject {
  PyObject_HEAD
  std::shared_ptr<Pager>* pager;  // owned; never null once constructed
  std::uint64_t threshold;
};

const std::shared_ptr<Pager>& pager_of(PyObject* self) {
  return *reinterpret_cast<RtPagerObject*>(self)->pager;
}

// The allocator functions are called by NumPy through plain function pointers: nothing may
// escape them, and a broken invariant ends the process.
template <typename F>
auto no_throw(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    std::abort();
  }
}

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

PyObject* rtpager_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"budget",     "chunk",     "elem",           "compress_level",
                                   "min_saving", "threshold", "process_budget", "backend",
                                   nullptr};
    PyObject *budget = nullptr, *chunk = nullptr, *elem = nullptr, *level = nullptr,
             *saving = nullptr, *threshold = nullptr, *process_budget = nullptr;
    const char* backend = "auto";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOOOOs:RtPager", const_cast<char**>(kwlist),
                                     &budget, &chunk, &elem, &level, &saving, &threshold,
                                     &process_budget, &backend))
      return nullptr;
    rt::pager::Params p;
    std::uint64_t thr = 16777216;
    if (!to_u64(budget, "budget", &p.budget)) return nullptr;
    if (chunk != nullptr && !to_u64(chunk, "chunk", &p.chunk)) return nullptr;
    if (elem != nullptr && !to_u64(elem, "elem", &p.elem)) return nullptr;
    if (level != nullptr && !to_i32(level, "compress_level", &p.compress_level)) return nullptr;
    if (saving != nullptr && !to_f64(saving, "min_saving", &p.min_saving)) return nullptr;
    if (threshold != nullptr && !to_u64(threshold, "threshold", &thr)) return nullptr;
    if (!to_opt_u64(process_budget, "process_budget", &p.process_budget)) return nullptr;
    if (thr < 1) thr = 1;
    if (std::strcmp(backend, "auto") == 0) {
      p.backend = rt::pager::BackendKind::Auto;
    } else if (std::strcmp(backend, "userfaultfd") == 0) {
      p.backend = rt::pager::BackendKind::Userfaultfd;
    } else if (std::strcmp(backend, "signals") == 0) {
      p.backend = rt::pager::BackendKind::Signals;
    } else {
      return rt_err(Error::invalid_argument(fmt::format(
          "backend must be \"auto\", \"userfaultfd\" or \"signals\", not \"{}\"", backend)));
    }

    auto made = Pager::create(p);
    if (!made) return rt_err(made.error());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;  // the pager goes with `made`
    auto* obj = reinterpret_cast<RtPagerObject*>(self);
    obj->pager = new std::shared_ptr<Pager>(std::move(*made));
    obj->threshold = thr;
    return self;
  });
}

void rtpager_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<RtPagerObject*>(self);
  if (auto* p = obj->pager) {
    obj->pager = nullptr;
    // The last reference joins the pager thread; other Python threads go on meanwhile.
    WithoutGil nogil;
    no_throw([&] { delete p; });
  }
  free_instance(self);
}

PyObject* rtpager_limit(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(pager_of(self)->limit());
}

// Parses one non-negative integer argument named `name`.
bool one_u64(PyObject* args, PyObject* kwds, const char* name, const char* format,
             std::uint64_t* out) {
  const char* kwlist[] = {name, nullptr};
  PyObject* obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kwlist), &obj))
    return false;
  return to_u64(obj, name, out);
}

PyObject* rtpager_map(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    std::uint64_t nbytes;
    if (!one_u64(args, kwds, "nbytes", "O:map", &nbytes)) return nullptr;
    std::shared_ptr<Pager> p = pager_of(self);
    Result<std::uintptr_t> a = fail(Error::io(""));
    {
      WithoutGil nogil;
      a = p->map(nbytes);
    }
    if (!a) return rt_err(a.error());
    return PyLong_FromUnsignedLongLong(*a);
  });
}

PyObject* rtpager_unmap(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    std::uint64_t address;
    if (!one_u64(args, kwds, "address", "O:unmap", &address)) return nullptr;
    std::shared_ptr<Pager> p = pager_of(self);
    Result<std::uint64_t> n = fail(Error::io(""));
    {
      WithoutGil nogil;
      n = p->unmap(address);
    }
    if (!n) return rt_err(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

PyObject* rtpager_prefault(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"address", "nbytes", nullptr};
    PyObject *a_obj, *n_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:prefault", const_cast<char**>(kwlist),
                                     &a_obj, &n_obj))
      return nullptr;
    std::uint64_t address, nbytes;
    if (!to_u64(a_obj, "address", &address) || !to_u64(n_obj, "nbytes", &nbytes)) return nullptr;
    std::shared_ptr<Pager> p = pager_of(self);
    Result<std::uint64_t> n = fail(Error::io(""));
    {
      WithoutGil nogil;
      n = p->prefault(address, nbytes);
    }
    if (!n) return rt_err(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

PyObject* rtpager_stats(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!no_arguments(args, kwds, ":stats")) return nullptr;
    const rt::pager::PagerStats st = pager_of(self)->stats();
    auto u = [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); };
    auto f = [](double v) { return PyFloat_FromDouble(v); };
    return ordered_dict({
        {"budget", u(st.budget)},
        {"limit", u(st.limit)},
        {"used", u(st.used)},
        {"peak_used", u(st.peak_used)},
        {"regions", u(st.regions)},
        {"mapped_bytes", u(st.mapped_bytes)},
        {"resident_bytes", u(st.resident_bytes)},
        {"compressed_bytes", u(st.compressed_bytes)},
        {"faults", u(st.faults)},
        {"zero_fills", u(st.zero_fills)},
        {"restores", u(st.restores)},
        {"restore_seconds", f(st.restore_seconds)},
        {"evictions", u(st.evictions)},
        {"compress_in", u(st.compress_in)},
        {"compress_out", u(st.compress_out)},
        {"compress_seconds", f(st.compress_seconds)},
        {"incompressible", u(st.incompressible)},
        {"overruns", u(st.overruns)},
        {"spurious", u(st.spurious)},
        {"outside_peak", u(st.outside_peak)},
        {"limit_low", u(st.limit_low)},
        {"trims", u(st.trims)},
        {"written_bytes", u(0)},
        {"backend", PyUnicode_FromString(st.backend)},
    });
  });
}

PyObject* rtpager_numpy_handler(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!no_arguments(args, kwds, ":numpy_handler")) return nullptr;
    void** api = numpy_api();
    if (api == nullptr) return nullptr;
    PyObject* def = *static_cast<PyObject**>(api[kDefaultHandler]);  // borrowed
    auto* dh = static_cast<DataMemHandler*>(PyCapsule_GetPointer(def, kCapsuleName));
    if (dh == nullptr) return nullptr;
    auto* ctx = new NpyHandler{pager_of(self), dh->allocator,
                               reinterpret_cast<RtPagerObject*>(self)->threshold};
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
  });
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

PyMethodDef rtpager_methods[] = {
    {"limit", rtpager_limit, METH_NOARGS, "limit($self)\n--\n\n"},
    {"map", PELORIN_FN(rtpager_map), PELORIN_ARGS,
     "map($self, nbytes)\n--\n\n"
     "A zero-filled region of at least `nbytes`; returns its address (for tests and ctypes)."},
    {"unmap", PELORIN_FN(rtpager_unmap), PELORIN_ARGS,
     "unmap($self, address)\n--\n\n"
     "Give back a region from `map`; returns its length. Nothing may use it afterwards."},
    {"prefault", PELORIN_FN(rtpager_prefault), PELORIN_ARGS,
     "prefault($self, address, nbytes)\n--\n\n"
     "Make the chunks of `nbytes` at `address` resident, in order and as many as the budget\n"
     "holds, so that a system call can write into them (`readinto`, `recv_into`); returns\n"
     "the bytes from `address` on that are resident."},
    {"stats", PELORIN_FN(rtpager_stats), PELORIN_ARGS, "stats($self)\n--\n\n"},
    {"numpy_handler", PELORIN_FN(rtpager_numpy_handler), PELORIN_ARGS,
     "numpy_handler($self)\n--\n\n"
     "A NumPy memory handler (`mem_handler` capsule) that puts arrays of `threshold` bytes or\n"
     "more in this pager and the rest where NumPy would."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot rtpager_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "RtPager(budget, chunk=..., elem=4, compress_level=1, min_saving=0.15, threshold=..., "
         "process_budget=None, backend='auto')\n--\n\n"
         "Transparent paging of large NumPy arrays (Linux userfaultfd, macOS signals;\n"
         "`pelorin.rt.transparent`).\n"
         "\n"
         "`backend` says how faults reach the pager (`stats()[\"backend\"]` names the one in\n"
         "use). \"userfaultfd\": the kernel holds the faulting thread until the pager thread\n"
         "fills the chunk; in kernel mode system calls (`readinto`, `numpy.fromfile`, `os.read`)\n"
         "that write into chunks that are not resident wait the same way (\"userfaultfd-user\",\n"
         "user mode only, lets them fail with EFAULT). \"signals\": a SIGSEGV/SIGBUS handler\n"
         "installed with the first pager; system calls fail with EFAULT on chunks that are not\n"
         "resident (`prefault` makes a range resident first). \"auto\" takes userfaultfd in\n"
         "kernel mode, then in user mode, then signals; \"userfaultfd\" the kernel refuses raises\n"
         "an error.\n"
         "\n"
         "The pager's handler stays the one the kernel calls: a SIGSEGV/SIGBUS handler installed\n"
         "later (`signal.signal`, `faulthandler.enable()`) is moved behind it within 20 ms, or at\n"
         "the next `map`, and gets the faults that are not the pager's and signals sent with\n"
         "`kill`; a fault it leaves unresolved goes on to the action from before the first pager.\n"
         "A pager fault in the moment before it is moved reaches it first: faulthandler prints one\n"
         "spurious \"Fatal Python error\" report and steps aside.\n"
         "\n"
         "A forked child keeps the chunks that were resident at the fork; touching any other\n"
         "chunk ends the child with a \"pelorin pager:\" message, and the child's `map` fails\n"
         "(NumPy then allocates normally).")},
    {Py_tp_new, reinterpret_cast<void*>(rtpager_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(rtpager_dealloc)},
    {Py_tp_methods, rtpager_methods},
    {0, nullptr},
};

PyType_Spec rtpager_spec = {"pelorin._core.RtPager", sizeof(RtPagerObject), 0,
                            Py_TPFLAGS_DEFAULT, rtpager_slots};

}  // namespace

PyMethodDef numpy_set_handler_def = {
    "numpy_set_handler", PELORIN_FN(numpy_set_handler), PELORIN_ARGS,
    "numpy_set_handler(handler)\n--\n\n"
    "Make `handler` (a `mem_handler` capsule, or None for NumPy's default) NumPy's memory\n"
    "handler in the current context; returns the previous one."};

PyTypeObject* rtpager_type() {
  static PyObject* cell = nullptr;
  return cached_type(&cell, &rtpager_spec, "RtPager");
}

}  // namespace pelorin::py
