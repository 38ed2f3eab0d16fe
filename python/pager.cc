// The transparent pager: RtPager.
#include <cstring>
#include <memory>

#include "python/args.h"
#include "python/bindings.h"
#include "python/call.h"
#include "python/errors.h"
#include "python/numpy_handler.h"
#include "rt/pager/pager.h"
#include "spill/target.h"

namespace pelorin::py {

namespace {

using rt::pager::Pager;

// The object's memory comes from tp_alloc, so no C++ constructor or destructor runs on it. The
// shared_ptrs are therefore held through raw pointers: created with new in rtpager_new and deleted
// in rtpager_dealloc.
struct RtPagerObject {
  PyObject_HEAD
  std::shared_ptr<Pager>* pager;  // owned; never null once constructed
  // Byte size from which allocations by this object's NumPy handler go to the pager; rtpager_new
  // keeps it at least 1.
  std::uint64_t threshold;
  std::shared_ptr<OverrunAction>* overrun;  // owned; never null once constructed
};

// Returns a reference to this object's shared_ptr. Callers that copy it hold a reference of their
// own for the length of a core call.
const std::shared_ptr<Pager>& pager_of(PyObject* self) {
  return *reinterpret_cast<RtPagerObject*>(self)->pager;
}

PyObject* rtpager_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    // The order of these names must match the format string and the order of the output pointers
    // passed to the parser.
    static const char* kwlist[] = {"budget",     "chunk",     "elem",           "compress_level",
                                   "min_saving", "threshold", "process_budget", "backend",
                                   "codec",      "spill_dir", "spill_limit",    "on_overrun",
                                   nullptr};
    PyObject *budget = nullptr, *chunk = nullptr, *elem = nullptr, *level = nullptr,
             *saving = nullptr, *threshold = nullptr, *process_budget = nullptr,
             *codec = nullptr, *spill_dir = nullptr, *spill_limit = nullptr;
    const char* backend = "auto";
    const char* on_overrun = nullptr;
    // Only budget is required. backend uses "s", so None is rejected for it. on_overrun uses "z",
    // so None leaves it nullptr, which selects the Keep behaviour below.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOOOOsOOOz:RtPager",
                                     const_cast<char**>(kwlist), &budget, &chunk, &elem, &level,
                                     &saving, &threshold, &process_budget, &backend, &codec,
                                     &spill_dir, &spill_limit, &on_overrun))
      return nullptr;
    rt::pager::Params p;
    // Default threshold: 16 MiB (16 × 1024 × 1024 bytes).
    std::uint64_t thr = 16777216;
    // Optional arguments are converted only when given, so any left out keep the defaults of
    // Params.
    if (!to_u64(budget, "budget", &p.budget)) return nullptr;
    if (chunk != nullptr && !to_u64(chunk, "chunk", &p.chunk)) return nullptr;
    if (elem != nullptr && !to_u64(elem, "elem", &p.elem)) return nullptr;
    if (level != nullptr && !to_i32(level, "compress_level", &p.compress_level)) return nullptr;
    if (saving != nullptr && !to_f64(saving, "min_saving", &p.min_saving)) return nullptr;
    if (threshold != nullptr && !to_u64(threshold, "threshold", &thr)) return nullptr;
    if (!to_opt_u64(process_budget, "process_budget", &p.process_budget)) return nullptr;
    if (codec != nullptr && !to_codec_or_auto(codec, "codec", &p.codec, &p.choose_codec))
      return nullptr;
    std::optional<std::string> dir;
    if (spill_dir != nullptr && spill_dir != Py_None) {
      std::string d;
      if (!to_path(spill_dir, "spill_dir", &d)) return nullptr;
      dir = std::move(d);
    }
    std::optional<std::uint64_t> limit;
    // None is turned into nullptr before conversion, so spill_limit=None and an omitted
    // spill_limit mean the same thing.
    if (!to_opt_u64(spill_limit == Py_None ? nullptr : spill_limit, "spill_limit", &limit))
      return nullptr;
    // A threshold of 0 becomes 1. With threshold=0, every allocation of 1 byte or more goes to the
    // pager, while empty ones still go to NumPy's allocator.
    if (thr < 1) thr = 1;
    // The backend names are compared exactly. Any other string raises through rt_err before a
    // pager or spill directory exists.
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

    // None keeps to the budget and says nothing, as a pager always did.
    auto action = std::make_shared<OverrunAction>();
    // Mapping of on_overrun values: None gives Keep with no flags; "allow" gives RunOver; "warn"
    // gives RunOver plus action->warn; "raise" gives Refuse plus action->raise. The flags live in
    // the OverrunAction that the handlers share.
    if (on_overrun == nullptr) {
      p.overrun = rt::pager::Overrun::Keep;
    } else if (std::strcmp(on_overrun, "allow") == 0) {
      p.overrun = rt::pager::Overrun::RunOver;
    } else if (std::strcmp(on_overrun, "warn") == 0) {
      p.overrun = rt::pager::Overrun::RunOver;
      action->warn = true;
    } else if (std::strcmp(on_overrun, "raise") == 0) {
      p.overrun = rt::pager::Overrun::Refuse;
      action->raise = true;
    } else {
      return rt_err(Error::invalid_argument(fmt::format(
          "on_overrun must be None, \"allow\", \"warn\" or \"raise\", not \"{}\"", on_overrun)));
    }

    // This check runs after every argument is parsed, so a bad backend or on_overrun value is
    // reported before a spill_limit given without a spill_dir.
    if (limit && !dir) return rt_err(Error::invalid_argument("spill_limit needs a spill_dir"));
    if (dir) {
      // The spill directory is opened before the pager is created. If Pager::create fails, the
      // opened directory goes with p.
      auto opened = call_core([&] { return spill::Dir::open(*dir, limit); }, rt_err);
      if (!opened) return nullptr;
      p.spill = std::move(*opened);
    }
    auto made = Pager::create(p);
    if (!made) return rt_err(made.error());
    // Allocation goes through the type's own tp_alloc slot, which is read from the type at run
    // time.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;  // the pager goes with `made`
    auto* obj = reinterpret_cast<RtPagerObject*>(self);
    // The threshold stored here is read only by numpy_handler, when a capsule is made.
    obj->pager = new std::shared_ptr<Pager>(std::move(*made));
    obj->threshold = thr;
    obj->overrun = new std::shared_ptr<OverrunAction>(std::move(action));
    return self;
  });
}

void rtpager_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<RtPagerObject*>(self);
  // The pointer is nulled before the delete, so the object never holds a pointer to a pager
  // already deleted.
  if (auto* p = obj->pager) {
    obj->pager = nullptr;
    // The last reference joins the pager thread; other Python threads go on meanwhile.
    WithoutGil nogil;
    no_throw([&] { delete p; });
  }
  // This runs after the WithoutGil scope has ended, so the interpreter lock is held again. The
  // delete drops only this object's reference; each capsule from numpy_handler holds its own copy
  // of the shared_ptr.
  delete obj->overrun;
  obj->overrun = nullptr;
  free_instance(self);
}

// Registered as METH_NOARGS, so the second argument is always null and no argument check is
// needed.
PyObject* rtpager_limit(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(pager_of(self)->limit());
}

PyObject* rtpager_map(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    std::uint64_t nbytes;
    if (!one_u64(args, kwds, "O:map", "nbytes", &nbytes)) return nullptr;
    // The shared_ptr is copied before the core call, so the pager keeps a reference for the whole
    // call.
    std::shared_ptr<Pager> p = pager_of(self);
    auto a = call_core([&] { return p->map(nbytes); }, rt_err);
    if (!a) return nullptr;
    return PyLong_FromUnsignedLongLong(*a);
  });
}

PyObject* rtpager_unmap(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    std::uint64_t address;
    if (!one_u64(args, kwds, "O:unmap", "address", &address)) return nullptr;
    std::shared_ptr<Pager> p = pager_of(self);
    // The returned figure is the length of the region that was unmapped.
    auto n = call_core([&] { return p->unmap(address); }, rt_err);
    if (!n) return nullptr;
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
    // Both values must convert to unsigned 64-bit. The first failure returns with that argument's
    // error, and the second argument is not converted.
    if (!to_u64(a_obj, "address", &address) || !to_u64(n_obj, "nbytes", &nbytes)) return nullptr;
    std::shared_ptr<Pager> p = pager_of(self);
    auto n = call_core([&] { return p->prefault(address, nbytes); }, rt_err);
    if (!n) return nullptr;
    return PyLong_FromUnsignedLongLong(*n);
  });
}

PyObject* rtpager_stats(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!no_arguments(args, kwds, ":stats")) return nullptr;
    // A single stats() snapshot feeds every key, so the figures are consistent with one another.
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
        {"restored_ahead", u(st.restored_ahead)},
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
        {"written_bytes", u(st.written_bytes)},
        {"spilled_bytes", u(st.spilled_bytes)},
        {"spills", u(st.spills)},
        {"spill_reads", u(st.spill_reads)},
        {"spill_failures", u(st.spill_failures)},
        {"backend", PyUnicode_FromString(st.backend)},
        {"thrashing", u(st.thrashing)},
        {"working_set", u(st.working_set)},
        {"over_budget_bytes", u(st.over_budget_bytes)},
    });
  });
}

// Each call makes a new capsule sharing this object's pager and OverrunAction. The threshold is
// copied at that moment, so later capsules and earlier ones behave alike.
PyObject* rtpager_numpy_handler(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!no_arguments(args, kwds, ":numpy_handler")) return nullptr;
    auto* obj = reinterpret_cast<RtPagerObject*>(self);
    return numpy_handler(pager_of(self), obj->threshold, *obj->overrun);
  });
}

// Warns only under on_overrun="warn". warn_thrashing consumes the pager's thrash notice, so
// whichever comes first, this method or the handler's next allocation or free, gives the warning
// and the other finds nothing. A -1 means a warnings filter turned the warning into an exception,
// which is returned as nullptr.
PyObject* rtpager_check_overrun(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!no_arguments(args, kwds, ":check_overrun")) return nullptr;
    if ((*reinterpret_cast<RtPagerObject*>(self)->overrun)->warn &&
        warn_thrashing(*pager_of(self)) < 0)
      return nullptr;
    Py_RETURN_NONE;
  });
}

// take_refusal returns "" when no refusal is pending and clears what it returns, so each refusal
// is seen once. A refusal with empty text would also read as None.
PyObject* rtpager_take_refusal(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!no_arguments(args, kwds, ":take_refusal")) return nullptr;
    const std::string text = (*reinterpret_cast<RtPagerObject*>(self)->overrun)->take_refusal();
    if (text.empty()) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// The table ends with an all-null sentinel entry. "$self" in a signature marks the bound parameter
// for inspect.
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
    {"check_overrun", PELORIN_FN(rtpager_check_overrun), PELORIN_ARGS,
     "check_overrun($self)\n--\n\n"
     "With on_overrun=\"warn\": give the ResourceWarning about thrashing now if the pager has\n"
     "begun to thrash and not said so yet (its handler says so at the next allocation)."},
    {"take_refusal", PELORIN_FN(rtpager_take_refusal), PELORIN_ARGS,
     "take_refusal($self)\n--\n\n"
     "With on_overrun=\"raise\": why the handler last refused an allocation (NumPy then raised\n"
     "its MemoryError), once; None when it has not since the last call."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_init slot, so all construction and argument checking happen in rtpager_new.
PyType_Slot rtpager_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "RtPager(budget, chunk=..., elem=4, compress_level=1, min_saving=0.15, threshold=..., "
         "process_budget=None, backend='auto', codec='zstd', spill_dir=None, spill_limit=None, "
         "on_overrun=None)\n--\n\n"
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
         "`codec` compresses the chunks: \"zstd\" (the smaller pieces), \"lz4\" (faster to\n"
         "restore; compress_level does not apply) or \"auto\" (chunk by chunk the one that has\n"
         "cost least time per byte saved on this pager's chunks, each tried now and then).\n"
         "\n"
         "`spill_dir`, a directory (str or path-like), gives the pager a disk tier: a chunk\n"
         "that does not compress, and a compressed one once compressed chunks hold half the\n"
         "limit, is written to a private file there (mode 0600, \"{pid}-{ns}-{n}.plspill\",\n"
         "never through a link) and counts nothing against the budget, so the budget holds\n"
         "for any data. It is read back verified against the digest taken when it was\n"
         "written; a file changed, cut short or removed ends the process with a \"pelorin\n"
         "pager:\" line naming it (a fault cannot raise), never wrong bytes. A file goes when\n"
         "its chunk is read back or unmapped and when the pager goes; files of processes that\n"
         "no longer exist go when a pager or runtime opens the directory. `spill_limit`:\n"
         "bytes the pager's files may hold together (needs spill_dir). A full disk, the limit\n"
         "or an I/O error keeps the chunk in memory, over the budget if need be, counted in\n"
         "`spill_failures`; no file is tried again until one of the pager's files has gone.\n"
         "None (the default): no disk tier; chunks that do not compress stay resident.\n"
         "\n"
         "`on_overrun` says what the pager does when it thrashes: the data in use does not fit\n"
         "the budget and it brings back, fault after fault, chunks it compressed out moments\n"
         "ago (`stats()` counts the episodes in \"thrashing\", the largest working set seen and\n"
         "the most held over the budget). None keeps to the budget. \"allow\" runs over it, by\n"
         "up to the budget again and half the memory the host has free, until the program moves\n"
         "on; \"warn\" does the same and gives one ResourceWarning, from the handler's next\n"
         "allocation or free or `check_overrun`. \"raise\" keeps to the budget; while it\n"
         "thrashes, `map` raises BudgetExceeded naming the budget and the working set, and the\n"
         "handler's next allocation in the pager fails (NumPy raises MemoryError; `take_refusal`\n"
         "gives the reason, and `pelorin.transparent` raises it as BudgetExceeded). A fault never\n"
         "raises.\n"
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
         "(NumPy then allocates normally). Spill files stay the parent's: a child removes none.\n"
         "\n"
         "stats(): written_bytes, spills and spill_reads count bytes and chunks written to and\n"
         "read back from spill files; spilled_bytes is what the files hold now (outside\n"
         "`used`); spill_failures the writes that failed.")},
    {Py_tp_new, reinterpret_cast<void*>(rtpager_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(rtpager_dealloc)},
    {Py_tp_methods, rtpager_methods},
    {0, nullptr},
};

// basicsize is sizeof(RtPagerObject). The flags include no Py_TPFLAGS_BASETYPE, so Python code
// cannot subclass RtPager.
PyType_Spec rtpager_spec = {"pelorin._core.RtPager", sizeof(RtPagerObject), 0,
                            Py_TPFLAGS_DEFAULT, rtpager_slots};

}  // namespace

// The function-local cell persists across calls, so cached_type can keep the type object it builds
// from rtpager_spec.
PyTypeObject* rtpager_type() {
  static PyObject* cell = nullptr;
  return cached_type(&cell, &rtpager_spec, "RtPager");
}

}  // namespace pelorin::py
