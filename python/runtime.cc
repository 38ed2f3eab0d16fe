// RtRuntime, the budgeted buffer runtime.
#include <optional>
#include <string>
#include <vector>

#include "error/text.h"
#include "python/args.h"
#include "python/bindings.h"
#include "python/call.h"
#include "python/errors.h"
#include "python/lineage.h"
#include "python/rtpin.h"
#include "rt/pin.h"
#include "rt/runtime.h"

namespace pelorin::py {

namespace {

// The Python object of an RtRuntime: a pointer to one rt::Runtime. rtruntime_new allocates that
// runtime, and rtruntime_dealloc nulls the pointer and then deletes it.
struct RtRuntimeObject {
  PyObject_HEAD
  rt::Runtime* runtime;  // owned; never null once constructed
};

rt::Runtime& runtime_of(PyObject* self) {
  // No null check. Methods run only on objects that rtruntime_new completed; traverse and clear
  // test for null themselves.
  return *reinterpret_cast<RtRuntimeObject*>(self)->runtime;
}

// False with the runtime error set when the runtime was made by another process: this is a
// forked child of it, where the runtime is refused (see rt::Shared). Every method asks first.
bool usable_here(PyObject* self) {
  // Every method calls this before it parses its arguments. In a refused process, even a call with
  // bad arguments reports the runtime error.
  if (auto ok = runtime_of(self).usable(); !ok) {
    rt_err(ok.error());
    return false;
  }
  return true;
}

PyObject* rtruntime_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    // budget is the only required argument, the lone "O" before "|". The other ten are optional
    // and stay nullptr when omitted.
    static const char* kwlist[] = {"budget",         "compress_level", "min_saving",
                                   "policy",         "prefetch",       "lookahead",
                                   "process_budget", "spill_dir",      "spill_limit",
                                   "spill_compressed", "codec",      nullptr};
    PyObject *budget = nullptr, *level = nullptr, *saving = nullptr, *policy = nullptr,
             *prefetch = nullptr, *lookahead = nullptr, *process_budget = nullptr,
             *spill_dir = nullptr, *spill_limit = nullptr, *spill_compressed = nullptr,
             *codec = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOOOOOOOO:RtRuntime",
                                     const_cast<char**>(kwlist), &budget, &level, &saving,
                                     &policy, &prefetch, &lookahead, &process_budget,
                                     &spill_dir, &spill_limit, &spill_compressed, &codec))
      return nullptr;

    // Options that are not given keep the defaults of rt::Options. policy_text starts as "reuse",
    // so an omitted policy selects Policy::Reuse.
    rt::Options opts;
    std::string policy_text = "reuse";
    // Each converter sets the Python error and returns false. The first failure ends construction
    // before anything is created.
    if (!to_u64(budget, "budget", &opts.budget)) return nullptr;
    if (level != nullptr && !to_i32(level, "compress_level", &opts.compress_level))
      return nullptr;
    if (saving != nullptr && !to_f64(saving, "min_saving", &opts.min_saving)) return nullptr;
    if (policy != nullptr && !to_str(policy, "policy", &policy_text)) return nullptr;
    if (prefetch != nullptr && !to_bool(prefetch, "prefetch", &opts.prefetch)) return nullptr;
    if (lookahead != nullptr && !to_u64(lookahead, "lookahead", &opts.lookahead)) return nullptr;
    // process_budget is passed even when omitted, as nullptr. spill_limit below turns an explicit
    // None into that same nullptr.
    if (!to_opt_u64(process_budget, "process_budget", &opts.process_budget)) return nullptr;
    // Both an omitted spill_dir and spill_dir=None leave opts.spill_dir at its default.
    if (spill_dir != nullptr && spill_dir != Py_None) {
      std::string dir;
      if (!to_path(spill_dir, "spill_dir", &dir)) return nullptr;
      opts.spill_dir = std::move(dir);
    }
    if (!to_opt_u64(spill_limit == Py_None ? nullptr : spill_limit, "spill_limit",
                    &opts.spill_limit))
      return nullptr;
    if (spill_compressed != nullptr &&
        !to_bool(spill_compressed, "spill_compressed", &opts.spill_compressed))
      return nullptr;
    // "auto" chooses per buffer, starting from the default codec.
    if (codec != nullptr && !to_codec_or_auto(codec, "codec", &opts.codec, &opts.choose_codec))
      return nullptr;

    // The text is matched exactly, so "LRU" or "lru " fails with InvalidArgument quoting it. This
    // check runs before rt::Runtime::create, so a bad policy builds no runtime.
    if (policy_text == "reuse") {
      opts.policy = rt::Policy::Reuse;
    } else if (policy_text == "lru") {
      opts.policy = rt::Policy::Lru;
    } else {
      return pelorin_error("InvalidArgument",
                           "policy must be 'reuse' or 'lru', not " + quoted(policy_text));
    }

    auto made = rt::Runtime::create(opts);
    // Errors from create, which sees all the options together, become the Python exception through
    // rt_err.
    if (!made) return rt_err(made.error());

    // The allocator is taken from the slot, as the limited API requires. If allocation fails,
    // `made` is destroyed when the lambda returns.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;  // the runtime goes with `made`
    // The runtime is moved into a heap object, because the fields of an object from tp_alloc are
    // not constructed.
    reinterpret_cast<RtRuntimeObject*>(self)->runtime = new rt::Runtime(std::move(*made));
    return self;
  });
}

// The functions of derived buffers may refer back to this object: the collector sees them.
int rtruntime_traverse(PyObject* self, visitproc visit, void* arg) {
  // Each instance of a heap type holds a reference to its type, so the type must be visited too.
  Py_VISIT(Py_TYPE(self));
  auto* obj = reinterpret_cast<RtRuntimeObject*>(self);
  // The null check covers an object whose runtime is not set or has already been taken by dealloc.
  return obj->runtime != nullptr ? visit_lineages(*obj->runtime, visit, arg) : 0;
}

// Breaks reference cycles that pass through the lineage functions. The runtime itself stays until
// rtruntime_dealloc.
int rtruntime_clear(PyObject* self) {
  auto* obj = reinterpret_cast<RtRuntimeObject*>(self);
  if (obj->runtime != nullptr) clear_lineages(*obj->runtime);
  return 0;
}

void rtruntime_dealloc(PyObject* self) {
  // Untracked first, so the collector does not reach the object while it is being torn down.
  PyObject_GC_UnTrack(self);
  auto* obj = reinterpret_cast<RtRuntimeObject*>(self);
  if (rt::Runtime* r = obj->runtime) {
    // Nulled before the delete, so traverse and clear see no runtime from here on.
    obj->runtime = nullptr;
    // Dropping the handle joins the service thread, which may be finishing a restore
    // that needs the interpreter lock; so wait without holding it. (In a forked child the
    // handle joins and locks nothing: the runtime of the parent is kept, see rt::Shared.)
    WithoutGil nogil;
    try {
      delete r;
    } catch (const FatalError&) {
      // The text is on standard error; a destructor has no caller to tell.
    }
  }
  // The object memory is freed even when deleting the runtime raised FatalError.
  free_instance(self);
}

PyObject* rtruntime_limit(PyObject* self, PyObject*) {
  // METH_NOARGS: there is nothing to parse. The limit is read with the interpreter lock held.
  if (!usable_here(self)) return nullptr;
  return PyLong_FromUnsignedLongLong(runtime_of(self).limit());
}

PyObject* rtruntime_alloc(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!usable_here(self)) return nullptr;
    // Both arguments are required. Each is converted to an unsigned 64-bit value, and a failed
    // conversion has already set the error.
    static const char* kwlist[] = {"nbytes", "elem", nullptr};
    PyObject *nbytes_obj, *elem_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:alloc", const_cast<char**>(kwlist),
                                     &nbytes_obj, &elem_obj))
      return nullptr;
    std::uint64_t nbytes, elem;
    if (!to_u64(nbytes_obj, "nbytes", &nbytes) || !to_u64(elem_obj, "elem", &elem)) return nullptr;
    rt::Runtime rt = runtime_of(self);  // our own reference while the lock is released
    // call_core runs the lambda with the interpreter lock released, turns a failed result into a
    // Python exception through rt_err, and gives an empty result then. The new buffer's id is
    // returned as a Python int.
    auto id = call_core([&] { return rt.alloc(nbytes, elem); }, rt_err);
    if (!id) return nullptr;
    return PyLong_FromUnsignedLongLong(*id);
  });
}

PyObject* rtruntime_free(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!usable_here(self)) return nullptr;
    std::uint64_t id;
    // one_u64 parses the single argument `id` into an unsigned 64-bit value.
    if (!one_u64(args, kwds, "O:free", "id", &id)) return nullptr;
    rt::Runtime rt = runtime_of(self);
    // Runs with the lock released like alloc; an unknown id comes back as the runtime's error.
    if (!call_core([&] { return rt.free(id); }, rt_err)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* rtruntime_evict(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!usable_here(self)) return nullptr;
    std::uint64_t id;
    if (!one_u64(args, kwds, "O:evict", "id", &id)) return nullptr;
    rt::Runtime rt = runtime_of(self);
    // The result is a bool. An eviction that freed no memory returns False and is not an error.
    auto freed = call_core([&] { return rt.evict(id); }, rt_err);
    if (!freed) return nullptr;
    return PyBool_FromLong(*freed);
  });
}

PyObject* rtruntime_state(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!usable_here(self)) return nullptr;
    std::uint64_t id;
    if (!one_u64(args, kwds, "O:state", "id", &id)) return nullptr;
    // state and nbytes are answered with the interpreter lock held, through the handle itself and
    // not a copy.
    auto st = runtime_of(self).state(id);
    if (!st) return rt_err(st.error());
    // state_name gives one of the names listed in the state docstring below.
    return PyUnicode_FromString(rt::state_name(*st));
  });
}

PyObject* rtruntime_nbytes(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!usable_here(self)) return nullptr;
    std::uint64_t id;
    if (!one_u64(args, kwds, "O:nbytes", "id", &id)) return nullptr;
    auto n = runtime_of(self).nbytes(id);
    if (!n) return rt_err(n.error());
    return PyLong_FromUnsignedLongLong(*n);
  });
}

PyObject* rtruntime_stats(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!usable_here(self)) return nullptr;
    // stats takes no arguments. no_arguments rejects any argument, positional or keyword.
    if (!no_arguments(args, kwds, ":stats")) return nullptr;
    // The figures are copied once, and every dict entry is read from that copy.
    const rt::Stats st = runtime_of(self).stats();
    // u and f wrap integer and float figures. ordered_dict keeps the order written below, which
    // puts the disk-tier and clean-copy keys after the runtime's own.
    auto u = [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); };
    auto f = [](double v) { return PyFloat_FromDouble(v); };
    return ordered_dict({
        {"budget", u(st.budget)},
        {"reserve", u(st.reserve)},
        {"used", u(st.used)},
        {"peak_used", u(st.peak_used)},
        {"buffers", u(st.buffers)},
        {"resident_bytes", u(st.resident_bytes)},
        {"compressed_bytes", u(st.compressed_bytes)},
        {"pinned_bytes", u(st.pinned_bytes)},
        {"loads", u(st.loads)},
        {"load_bytes", u(st.load_bytes)},
        {"rereads", u(st.rereads)},
        {"reread_bytes", u(st.reread_bytes)},
        {"read_seconds", f(st.read_seconds)},
        {"drops", u(st.drops)},
        {"drop_bytes", u(st.drop_bytes)},
        {"compressions", u(st.compressions)},
        {"compress_in", u(st.compress_in)},
        {"compress_out", u(st.compress_out)},
        {"compress_seconds", f(st.compress_seconds)},
        {"decompressions", u(st.decompressions)},
        {"decompress_bytes", u(st.decompress_bytes)},
        {"decompress_seconds", f(st.decompress_seconds)},
        {"incompressible", u(st.incompressible)},
        {"evictions", u(st.evictions)},
        {"refusals", u(st.refusals)},
        {"restore_seconds", f(st.restore_seconds)},
        {"pins", u(st.pins)},
        {"recomputes", u(st.recomputes)},
        {"recompute_bytes", u(st.recompute_bytes)},
        {"recompute_seconds", f(st.recompute_seconds)},
        {"prefetches", u(st.prefetches)},
        {"prefetch_bytes", u(st.prefetch_bytes)},
        {"prefetch_hits", u(st.prefetch_hits)},
        {"prefetch_wasted", u(st.prefetch_wasted)},
        {"prefetch_skipped", u(st.prefetch_skipped)},
        {"written_bytes", u(st.written_bytes)},
        {"outside_peak", u(st.outside_peak)},
        {"limit_low", u(st.limit_low)},
        {"spills", u(st.spills)},
        {"spill_bytes", u(st.spill_bytes)},
        {"spill_seconds", f(st.spill_seconds)},
        {"spill_reads", u(st.spill_reads)},
        {"spill_read_bytes", u(st.spill_read_bytes)},
        {"spill_read_seconds", f(st.spill_read_seconds)},
        {"spill_failures", u(st.spill_failures)},
        {"spill_files", u(st.spill_files)},
        {"spill_file_bytes", u(st.spill_file_bytes)},
        {"clean_drops", u(st.clean_drops)},
        {"clean_bytes", u(st.clean_bytes)},
    });
  });
}

PyObject* rtruntime_hold_back(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!usable_here(self)) return nullptr;
    std::uint64_t nbytes;
    // The held-back bytes lower limit(), which the limit docstring gives as the budget minus
    // compression headroom and what is held back.
    if (!one_u64(args, kwds, "O:hold_back", "nbytes", &nbytes)) return nullptr;
    rt::Runtime rt = runtime_of(self);
    if (!call_core([&] { return rt.hold_back(nbytes); }, rt_err)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* rtruntime_prefetch(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    // prefetch only queues work for the service thread, so unlike alloc it makes no copy of the
    // handle.
    if (!usable_here(self)) return nullptr;
    std::uint64_t id;
    if (!one_u64(args, kwds, "O:prefetch", "id", &id)) return nullptr;
    // Only a queue insertion: the interpreter lock stays held.
    if (auto ok = runtime_of(self).prefetch(id); !ok) return rt_err(ok.error());
    Py_RETURN_NONE;
  });
}

PyObject* rtruntime_predict(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!usable_here(self)) return nullptr;
    if (!no_arguments(args, kwds, ":predict")) return nullptr;
    // The runtime gives nothing until a cycle has been recorded, and the method returns None then.
    const std::optional<rt::Prediction> p = runtime_of(self).predict();
    if (!p) Py_RETURN_NONE;
    // Byte figures become ints, times become floats in seconds, and prefetch becomes a bool.
    return ordered_dict({
        {"cycle_pins", PyLong_FromUnsignedLongLong(p->cycle_pins)},
        {"cycle_bytes", PyLong_FromUnsignedLongLong(p->cycle_bytes)},
        {"restore_bytes", PyLong_FromUnsignedLongLong(p->restore_bytes)},
        {"restore_seconds", PyFloat_FromDouble(p->restore_seconds)},
        {"compute_seconds", PyFloat_FromDouble(p->compute_seconds)},
        {"seconds", PyFloat_FromDouble(p->seconds)},
        {"last_seconds", PyFloat_FromDouble(p->last_seconds)},
        {"prefetch", PyBool_FromLong(p->prefetch)},
        {"evict_seconds", PyFloat_FromDouble(p->evict_seconds)},
    });
  });
}

PyObject* rtruntime_add_file(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!usable_here(self)) return nullptr;
    static const char* kwlist[] = {"path", "offset", "nbytes", "elem", nullptr};
    PyObject *path_obj, *offset_obj, *nbytes_obj, *elem_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO:add_file", const_cast<char**>(kwlist),
                                     &path_obj, &offset_obj, &nbytes_obj, &elem_obj))
      return nullptr;
    // to_path turns the path argument into a string. The path also goes to call_core with rt_err,
    // for use in the error it raises.
    std::string path;
    std::uint64_t offset, nbytes, elem;
    if (!to_path(path_obj, "path", &path) || !to_u64(offset_obj, "offset", &offset) ||
        !to_u64(nbytes_obj, "nbytes", &nbytes) || !to_u64(elem_obj, "elem", &elem))
      return nullptr;
    // Opening a file may wait on the file system, so not with the interpreter lock.
    rt::Runtime rt = runtime_of(self);
    auto id =
        call_core([&] { return rt.add_file(path, offset, nbytes, elem); }, rt_err, &path);
    if (!id) return nullptr;
    return PyLong_FromUnsignedLongLong(*id);
  });
}

PyObject* rtruntime_derive(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!usable_here(self)) return nullptr;
    static const char* kwlist[] = {"inputs", "nbytes", "elem", "func", nullptr};
    PyObject *inputs_obj, *nbytes_obj, *elem_obj, *func;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO:derive", const_cast<char**>(kwlist),
                                     &inputs_obj, &nbytes_obj, &elem_obj, &func))
      return nullptr;
    rt::Runtime rt = runtime_of(self);
    std::vector<std::uint64_t> inputs;
    std::uint64_t nbytes, elem;
    // Each input id is checked as the list is converted, by asking the runtime for its size. An
    // unknown id sets the runtime's error and the conversion fails.
    auto known = [&](std::uint64_t id) {
      auto n = rt.nbytes(id);
      if (!n) rt_err(n.error());
      return n.has_value();
    };
    if (!to_u64_list(inputs_obj, "inputs", &inputs, known) ||
        !to_u64(nbytes_obj, "nbytes", &nbytes) || !to_u64(elem_obj, "elem", &elem))
      return nullptr;
    // The callback is built from `inputs` while the lock is held and before `inputs` is moved into
    // derive. Building it after the move would give make_lineage a moved-from vector.
    auto callback = make_lineage(rt, inputs, func);
    // The callback takes the interpreter lock itself, around the call of `func` only.
    auto id = call_core(
        [&] { return rt.derive(std::move(inputs), nbytes, elem, std::move(callback)); }, rt_err);
    if (!id) return nullptr;
    // The buffer was computed during derive, so the returned id is ready to pin.
    return PyLong_FromUnsignedLongLong(*id);
  });
}

PyObject* rtruntime_pin(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    if (!usable_here(self)) return nullptr;
    static const char* kwlist[] = {"id", "write", nullptr};
    PyObject *id_obj, *write_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:pin", const_cast<char**>(kwlist), &id_obj,
                                     &write_obj))
      return nullptr;
    std::uint64_t id;
    // write defaults to False, which gives a read-only pin whose getbuffer refuses writable views.
    bool write = false;
    if (!to_u64(id_obj, "id", &id)) return nullptr;
    if (write_obj != nullptr && !to_bool(write_obj, "write", &write)) return nullptr;
    rt::Runtime rt = runtime_of(self);
    // Pinning may wait for the buffer to be brought back, and it runs with the lock released.
    auto pin = call_core([&] { return rt.pin(id, write); }, rt_err);
    if (!pin) return nullptr;
    // make_rtpin takes ownership of the pin. If it fails, the pin is dropped and the buffer is
    // unpinned.
    return make_rtpin(std::move(*pin));
  });
}

PyObject* rtruntime_repr(PyObject* self) {
  // repr skips usable_here and reads the stats straight from the runtime.
  const rt::Stats st = runtime_of(self).stats();
  return PyUnicode_FromFormat("<pelorin._core.RtRuntime budget=%llu used=%llu buffers=%llu>",
                              static_cast<unsigned long long>(st.budget),
                              static_cast<unsigned long long>(st.used),
                              static_cast<unsigned long long>(st.buffers));
}

// Each docstring starts with a signature line ending in "--", the form CPython reads as
// __text_signature__.
PyMethodDef rtruntime_methods[] = {
    {"limit", rtruntime_limit, METH_NOARGS,
     "limit($self)\n--\n\n"
     "Bytes buffers may occupy (budget minus the compression headroom and what is held back)."},
    {"hold_back", PELORIN_FN(rtruntime_hold_back), PELORIN_ARGS,
     "hold_back($self, nbytes)\n--\n\n"
     "Keep `nbytes` of the budget for memory the runtime does not own (0165)."},
    {"alloc", PELORIN_FN(rtruntime_alloc), PELORIN_ARGS, "alloc($self, nbytes, elem)\n--\n\n"},
    {"add_file", PELORIN_FN(rtruntime_add_file), PELORIN_ARGS,
     "add_file($self, path, offset, nbytes, elem)\n--\n\n"},
    {"pin", PELORIN_FN(rtruntime_pin), PELORIN_ARGS, "pin($self, id, write=False)\n--\n\n"},
    {"free", PELORIN_FN(rtruntime_free), PELORIN_ARGS, "free($self, id)\n--\n\n"},
    {"prefetch", PELORIN_FN(rtruntime_prefetch), PELORIN_ARGS,
     "prefetch($self, id)\n--\n\nAsk the service thread to bring the buffer back now."},
    {"derive", PELORIN_FN(rtruntime_derive), PELORIN_ARGS,
     "derive($self, inputs, nbytes, elem, func)\n--\n\n"
     "A buffer computed by `func(out, inputs)` now and re-computed when needed. `out` is a\n"
     "memoryview valid only during the call (the Python layer copies the result into it);\n"
     "`inputs` are pins of the input buffers (buffer protocol), so arrays made from them stay\n"
     "valid as long as they live."},
    {"predict", PELORIN_FN(rtruntime_predict), PELORIN_ARGS,
     "predict($self)\n--\n\n"
     "Predicted cost of repeating the last recorded cycle of pins (None until a buffer was\n"
     "pinned twice).\n\n"
     "\"seconds\" counts bringing buffers back (\"restore_seconds\") and making room for them\n"
     "(\"evict_seconds\": compressing or spilling victims that have no clean copy), overlapped\n"
     "with the computation when prefetching."},
    {"evict", PELORIN_FN(rtruntime_evict), PELORIN_ARGS,
     "evict($self, id)\n--\n\n"
     "Free the memory of an unpinned buffer now: drop it when it has a way back (its file,\n"
     "its computation, a clean copy), else compress it or, with a spill_dir, write it to a\n"
     "spill file, whichever the measured rates make cheaper. Whether memory was freed."},
    {"state", PELORIN_FN(rtruntime_state), PELORIN_ARGS,
     "state($self, id)\n--\n\n"
     "\"resident\", \"compressed\", \"spilled\" (in a spill file), \"dropped\" (no bytes in memory\n"
     "but a way back) or \"unloaded\" (a file-backed buffer not read yet)."},
    {"nbytes", PELORIN_FN(rtruntime_nbytes), PELORIN_ARGS, "nbytes($self, id)\n--\n\n"},
    {"stats", PELORIN_FN(rtruntime_stats), PELORIN_ARGS,
     "stats($self)\n--\n\n"
     "Counters and figures of the runtime, as a dict. After the runtime's own keys come those\n"
     "of the disk tier and clean copies:\n\n"
     "written_bytes       bytes written to spill files (0 without a spill_dir)\n"
     "spills              buffers written to spill files; spill_bytes their nbytes,\n"
     "                    spill_seconds the time taken\n"
     "spill_reads         spilled buffers read back, verified; spill_read_bytes their\n"
     "                    nbytes, spill_read_seconds the time taken\n"
     "spill_failures      spills that failed (full disk, spill_limit, I/O error); the\n"
     "                    buffer stayed in memory\n"
     "spill_files         spill files on disk now; spill_file_bytes their bytes\n"
     "clean_drops         evictions that only dropped the memory of a buffer whose clean\n"
     "                    copy (its pieces or its spill file) was still valid\n"
     "clean_bytes         memory held now by the pieces of clean copies (part of used)"},
    {nullptr, nullptr, 0, nullptr},
};

// traverse and clear, with Py_TPFLAGS_HAVE_GC in the spec, let the collector find and break cycles
// between the runtime and its lineage functions.
PyType_Slot rtruntime_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "RtRuntime(budget, compress_level=1, min_saving=0.15, policy=\"reuse\", "
         "prefetch=True, lookahead=..., process_budget=None, spill_dir=None, "
         "spill_limit=None, spill_compressed=False, codec=\"zstd\")\n--\n\n"
         "The runtime (`pelorin.rt.Runtime` wraps it).\n\n"
         "spill_dir: a directory (str or path-like) where buffers that have no cheaper way back\n"
         "are written when room is needed, each to a private file of its own (mode 0600,\n"
         "named \"{pid}-{ns}-{n}.plspill\"), and read back verified against the digest taken\n"
         "when it was written. Files are removed when their buffer is freed or written and\n"
         "when the runtime goes; files left by processes that no longer exist are removed\n"
         "when a runtime opens the directory. A buffer in memory is written as it is; a\n"
         "compressed one as its compressed pieces. None: nothing is written to disk.\n"
         "spill_compressed: a buffer that compresses is compressed first and written as its\n"
         "pieces, never as it is (fewer bytes on disk, for the time compressing takes).\n"
         "spill_limit: bytes all of this runtime's spill files may hold together (needs\n"
         "spill_dir). A full disk, the limit or an I/O error leaves the buffer in memory;\n"
         "making room then goes on with other buffers or raises BudgetExceeded.\n"
         "codec: what compresses buffers, \"zstd\" (the smaller pieces) or \"lz4\" (faster\n"
         "to restore; compress_level does not apply), or \"auto\": each buffer gets the codec\n"
         "whose measured speeds and ratio on it make its eviction cheapest per byte freed.\n\n"
         "A buffer read back (from its pieces or its spill file) keeps that copy, its clean\n"
         "copy, until it is written, so evicting it again only drops its memory.")},
    {Py_tp_new, reinterpret_cast<void*>(rtruntime_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(rtruntime_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(rtruntime_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(rtruntime_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(rtruntime_clear)},
    {Py_tp_methods, rtruntime_methods},
    {0, nullptr},
};

// Unlike RtPin, this type can be instantiated from Python, through the tp_new slot.
PyType_Spec rtruntime_spec = {"pelorin._core.RtRuntime", sizeof(RtRuntimeObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, rtruntime_slots};

}  // namespace

PyTypeObject* rtruntime_type() {
  // Built once from rtruntime_spec through cached_type with this function-local cell.
  static PyObject* cell = nullptr;
  return cached_type(&cell, &rtruntime_spec, "RtRuntime");
}

}  // namespace pelorin::py
