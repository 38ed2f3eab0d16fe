// The only place that knows which operating system pelorin runs on: every system call the
// core makes goes through the functions these headers declare, each OS providing them in
// files of its own. Include the header of the concept you need; this one brings them all.
#pragma once

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/memory.h"
