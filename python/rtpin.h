// RtPin, one pinned buffer (rtpin.cc). RtRuntime.pin returns one, and the derive callback
// hands its input pins and its output to Python as RtPins.
#pragma once

#include "python/py.h"

#include <span>

#include "rt/pin.h"
#include "rt/region.h"

namespace pelorin::py {

// A new RtPin owning `pin`; nullptr with the error set (the buffer is unpinned then).
PyObject* make_rtpin(rt::Pin pin);

// A writable RtPin over `bytes` that owns nothing yet: the `out` of a derive function,
// which gets the owner of that memory only if a view outlives the call.
PyObject* make_output_pin(std::span<std::byte> bytes);

// Whether views of the pin are alive.
bool rtpin_in_use(PyObject* pin);

// Gives the pin the owner of the memory its views show, kept until the pin is released
// and its last view is gone.
void rtpin_hold(PyObject* pin, rt::Pin owner);
void rtpin_hold(PyObject* pin, rt::Region owner);

// release() of an RtPin: no new views, and unpinned now if no view is alive.
void release_rtpin(PyObject* pin);

}  // namespace pelorin::py
