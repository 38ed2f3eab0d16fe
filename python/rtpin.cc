// RtPin: one pinned buffer of a runtime, exposed through the buffer protocol.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "python/args.h"
#include "python/bindings.h"
#include "python/errors.h"
#include "python/rtpin.h"
#include "rt/pin.h"
#include "rt/region.h"

namespace pelorin::py {

namespace {

// The Python object behind an RtPin. address, nbytes and writable are fixed when it is created.
// The mutex, the two optionals and the two atomics are separate heap objects that new_rtpin
// allocates and rtpin_dealloc deletes, because tp_alloc only zero-fills the object memory and
// constructs nothing in it.
struct RtPinObject {
  PyObject_HEAD
  std::mutex* mu;                   // taken before the runtime mutex, never after
  std::optional<rt::Pin>* pin;      // guarded by *mu; absent once unpinned
  std::optional<rt::Region>* owned;  // guarded by *mu; memory a kept derive output lives in
  std::uint64_t address;
  std::uint64_t nbytes;
  // Raised by rtpin_getbuffer and lowered by rtpin_releasebuffer, and read without the mutex.
  std::atomic<std::uint64_t>* views;  // buffer-protocol views handed out and alive
  std::atomic<bool>* released;        // release() was called: no new views
  bool writable;
};

// A plain cast, valid only for objects built from rtpin_spec, whose basic size is
// sizeof(RtPinObject).
RtPinObject* as_pin(PyObject* self) { return reinterpret_cast<RtPinObject*>(self); }

// Drops the pin once it is released and no view is left; exactly once.
void unpin_if_unused(RtPinObject* p) {
  // Both conditions must hold. A pin released while a numpy array still views it stays pinned
  // until rtpin_releasebuffer brings views to 0 and calls this again. Resetting an empty optional
  // does nothing, so a repeated call changes nothing.
  if (!p->released->load() || p->views->load() != 0) return;
  std::lock_guard<std::mutex> l(*p->mu);
  p->pin->reset();
  p->owned->reset();
}

// A new RtPin over `address` holding `pin`, or nothing yet when it is absent.
PyObject* new_rtpin(std::optional<rt::Pin> pin, std::byte* address, std::uint64_t nbytes,
                    bool writable) {
  PyTypeObject* type = rtpin_type();
  if (type == nullptr) return nullptr;
  // The allocator comes from the slot because the limited API hides the type's fields. It
  // zero-fills the object, which rtpin_dealloc depends on.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  // Nothing else has been allocated at this point, so there is nothing to undo.
  if (self == nullptr) return nullptr;  // `pin` goes, unpinning the buffer
  RtPinObject* p = as_pin(self);
  // Kept as an integer so the getters can return it unchanged; rtpin_getbuffer casts it back to a
  // pointer.
  p->address = reinterpret_cast<std::uintptr_t>(address);
  p->nbytes = nbytes;
  p->writable = writable;
  p->mu = new std::mutex;
  p->views = new std::atomic<std::uint64_t>(0);
  p->released = new std::atomic<bool>(false);
  p->owned = new std::optional<rt::Region>();
  // Set last. This is the member rtpin_dealloc tests to learn whether the others exist.
  p->pin = new std::optional<rt::Pin>(std::move(pin));
  return self;
}

}  // namespace

PyObject* make_rtpin(rt::Pin pin) {
  // Address, size and mode are read before `pin` is moved into new_rtpin.
  std::byte* address = pin.ptr();
  const std::uint64_t nbytes = pin.nbytes();
  const bool writable = pin.write();
  return new_rtpin(std::move(pin), address, nbytes, writable);
}

PyObject* make_output_pin(std::span<std::byte> bytes) {
  // Starts with neither a pin nor a region, so `unpinned` reads True and repr shows "unpinned"
  // until rtpin_hold gives it an owner.
  return new_rtpin(std::nullopt, bytes.data(), bytes.size(), true);
}

// A nonzero count after the derive callback returns is the case in which the output pin needs an
// owner for its memory.
bool rtpin_in_use(PyObject* self) { return as_pin(self)->views->load() != 0; }

void rtpin_hold(PyObject* self, rt::Pin owner) {
  RtPinObject* p = as_pin(self);
  std::lock_guard<std::mutex> l(*p->mu);
  // emplace replaces any pin already held, destroying the old one while the mutex is held.
  p->pin->emplace(std::move(owner));
}

void rtpin_hold(PyObject* self, rt::Region owner) {
  RtPinObject* p = as_pin(self);
  std::lock_guard<std::mutex> l(*p->mu);
  // Kept in `owned` next to any pin; unpin_if_unused drops both together.
  p->owned->emplace(std::move(owner));
}

void release_rtpin(PyObject* self) {
  RtPinObject* p = as_pin(self);
  // The flag is set first, so rtpin_getbuffer refuses new views from now on. The pin is dropped at
  // once only if views is already 0; otherwise the last rtpin_releasebuffer drops it.
  p->released->store(true);
  unpin_if_unused(p);
}

namespace {

// These read fields fixed at creation, so they take no lock.
PyObject* rtpin_nbytes(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_pin(self)->nbytes); }
PyObject* rtpin_address(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_pin(self)->address);
}
PyObject* rtpin_writable(PyObject* self, void*) { return PyBool_FromLong(as_pin(self)->writable); }
PyObject* rtpin_views(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_pin(self)->views->load());
}
PyObject* rtpin_unpinned(PyObject* self, void*) {
  RtPinObject* p = as_pin(self);
  std::lock_guard<std::mutex> l(*p->mu);
  // Locked because rtpin_hold and unpin_if_unused change the optional under the same mutex. For
  // example, a released pin with one live memoryview reads False until that view is released.
  return PyBool_FromLong(!p->pin->has_value());
}

PyObject* rtpin_release(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {nullptr};
    // The empty kwlist together with ":release" rejects any positional or keyword argument.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, ":release", const_cast<char**>(kwlist)))
      return nullptr;
    {
      // A pin inherited by a forked child cannot be given back to its runtime there.
      RtPinObject* p = as_pin(self);
      std::lock_guard<std::mutex> l(*p->mu);
      // The check runs before release_rtpin. If it fails, the pin is not marked released and can
      // still hand out views. An output pin with no owner skips the check.
      if (p->pin->has_value())
        if (auto ok = (*p->pin)->usable(); !ok) return rt_err(ok.error());
    }
    release_rtpin(self);
    Py_RETURN_NONE;
  });
}

// A pin is a context manager: leaving the block releases it.
PyObject* rtpin_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* rtpin_exit(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *type, *value, *tb;
    // Exactly three arguments are required and all are ignored. The release here runs without the
    // usability check that release() makes.
    if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &type, &value, &tb)) return nullptr;
    release_rtpin(self);
    Py_RETURN_FALSE;  // an exception from the block goes on
  });
}

PyObject* rtpin_repr(PyObject* self) {
  RtPinObject* p = as_pin(self);
  bool unpinned;
  {
    std::lock_guard<std::mutex> l(*p->mu);
    unpinned = !p->pin->has_value();
  }
  // "unpinned" wins over "released": a released pin whose views are gone reads "unpinned", and one
  // that is still viewed reads "released".
  const char* state = unpinned ? "unpinned" : p->released->load() ? "released" : "open";
  char text[160];
  // snprintf cuts the text at sizeof text if it were ever longer, so it cannot write past the
  // array.
  std::snprintf(text, sizeof text, "<pelorin._core.RtPin %s, %llu bytes at 0x%llx, %s, %llu views>",
                p->writable ? "writable" : "read-only", static_cast<unsigned long long>(p->nbytes),
                static_cast<unsigned long long>(p->address), state,
                static_cast<unsigned long long>(p->views->load()));
  return PyUnicode_FromString(text);
}

int rtpin_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  RtPinObject* p = as_pin(self);
  // Each refusal returns before the count is raised. Only a successful call adds a view for
  // rtpin_releasebuffer to remove.
  if (view == nullptr) {
    PyErr_SetString(PyExc_BufferError, "view is null");
    return -1;
  }
  if (p->released->load()) {
    PyErr_SetString(PyExc_BufferError, "this pin was released");
    return -1;
  }
  // Only a request for a writable buffer is refused on a read-only pin. A read-only request on a
  // writable pin succeeds and still gets readonly 0.
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE && !p->writable) {
    PyErr_SetString(PyExc_BufferError,
                    "the buffer is pinned read-only; pin it with write=True");
    return -1;
  }
  // The count and the reference are taken together. The interpreter drops view->obj only after
  // rtpin_releasebuffer runs, so the object outlives each of its views.
  p->views->fetch_add(1);
  Py_INCREF(self);
  view->obj = self;
  view->buf = reinterpret_cast<void*>(static_cast<std::uintptr_t>(p->address));
  view->len = static_cast<Py_ssize_t>(p->nbytes);
  view->itemsize = 1;
  view->readonly = p->writable ? 0 : 1;
  view->ndim = 1;
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("B") : nullptr;
  // These are one-dimensional unsigned bytes, so shape can point at len and strides at itemsize
  // without extra storage. For nbytes 4096 a consumer sees shape (4096,) and stride 1. Fields the
  // flags did not ask for stay null.
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &view->len : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &view->itemsize : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

void rtpin_releasebuffer(PyObject* self, Py_buffer*) {
  RtPinObject* p = as_pin(self);
  // Runs once for each successful rtpin_getbuffer. The last one, after release(), unpins.
  p->views->fetch_sub(1);
  // A FatalError must not leave through this C slot, so the process stops instead.
  try {
    unpin_if_unused(p);
  } catch (const FatalError&) {
    std::abort();  // called by the interpreter through a plain function pointer
  }
}

void rtpin_dealloc(PyObject* self) {
  RtPinObject* p = as_pin(self);
  // tp_alloc zero-fills the object, so a null pin pointer means new_rtpin never set the members.
  // Then only the object memory is freed.
  if (p->pin != nullptr) {
    try {
      delete p->pin;  // unpins if still pinned
      // The region goes after the pin, in the same guarded block.
      delete p->owned;
    } catch (const FatalError&) {
      std::abort();
    }
    delete p->mu;
    delete p->views;
    delete p->released;
  }
  free_instance(self);
}

PyMethodDef rtpin_methods[] = {
    {"release", PELORIN_FN(rtpin_release), PELORIN_ARGS,
     "release($self)\n--\n\n"
     "Stop handing out views; the buffer is unpinned as soon as no view is left."},
    {"__enter__", rtpin_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"},
    {"__exit__", rtpin_exit, METH_VARARGS,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\nRelease the pin (as `release()`)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef rtpin_getset[] = {
    {"nbytes", rtpin_nbytes, nullptr, nullptr, nullptr},
    {"address", rtpin_address, nullptr,
     "Address of the pinned data (page-aligned; valid while the pin is held).", nullptr},
    {"writable", rtpin_writable, nullptr, nullptr, nullptr},
    {"views", rtpin_views, nullptr, "Views still alive (numpy arrays or memoryviews of this pin).",
     nullptr},
    {"unpinned", rtpin_unpinned, nullptr,
     "True once the buffer is unpinned (released and no view left).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// getbuffer and releasebuffer form a pair that keeps `views` balanced. Together with release()
// they decide when the buffer is unpinned.
PyType_Slot rtpin_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "A pinned buffer. Exposes the buffer protocol (so `numpy.frombuffer(pin, dtype)` views "
         "it\n"
         "without copying); the buffer stays pinned while any such view exists, even after\n"
         "`release()` (which only stops new views).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(rtpin_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(rtpin_repr)},
    {Py_tp_methods, rtpin_methods},
    {Py_tp_getset, rtpin_getset},
    {Py_bf_getbuffer, reinterpret_cast<void*>(rtpin_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(rtpin_releasebuffer)},
    {0, nullptr},
};

// Python code cannot call RtPin(). Instances come only from make_rtpin and make_output_pin, which
// set every member.
PyType_Spec rtpin_spec = {"pelorin._core.RtPin", sizeof(RtPinObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, rtpin_slots};

}  // namespace

PyTypeObject* rtpin_type() {
  // The type is built from rtpin_spec through cached_type with this cell. new_rtpin returns
  // nullptr when this returns nullptr.
  static PyObject* cell = nullptr;
  return cached_type(&cell, &rtpin_spec, "RtPin");
}

}  // namespace pelorin::py
