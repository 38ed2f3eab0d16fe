// What the host tells about itself and does for the process: CPU, memory, disks, the own
// process and its threads, memory pressure and the GPU. Part of the platform layer: each
// OS provides these in one file of its own. Unless a call says otherwise, it reads the
// system afresh (nothing is cached) and may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error/error.h"

namespace pelorin::platform {

// ---- the process and its threads ---------------------------------------------------------

// Processors currently online; 0 when the system cannot tell.
unsigned online_cpus();

// Names the calling thread; longer names are cut to what the system keeps (15 bytes).
void set_thread_name(const char* name);

// The calling thread's name, or "" when the system does not give it.
std::string get_thread_name();

// The process's name as the system shows it (its main thread's name), or "" when it
// cannot be read.
std::string process_name();

// A value that tells this process from every process it was forked from (and so from
// whatever made the objects it inherited), read from memory: a child made by fork() has a
// new one before fork() returns there. Objects that keep threads or locks record it when
// made and compare it on use, because a forked child has none of its parent's other
// threads: a lock one of them held stays held, and nothing it was doing will finish.
std::uint64_t process_stamp();

// This process's id, as the system gives it.
int process_id();

// Whether a process with this id exists now (one we may not signal counts).
bool process_exists(std::int64_t pid);

// Runs `prepare` in the forking thread before each fork(), `parent` in the parent after it
// and `child` in the child before fork() returns there (nullptr: nothing at that point).
// False when the system cannot keep them (out of memory).
bool on_fork(void (*prepare)(), void (*parent)(), void (*child)());

// Called just before a std::thread is made: throws what a refused thread creation throws
// (std::system_error) when a test armed thread starts to fail; nothing otherwise.
void may_start_thread();

// Puts the calling thread's disk I/O in the lowest best-effort level; failure is ignored
// (the I/O then just runs at the usual priority).
void lower_io_priority();

// Gives the calling thread's disk I/O the system's default priority back; failure ignored.
void restore_io_priority();

// The process's resident set in bytes (the footprint a process budget is held against),
// or nothing when it cannot be read. No allocation: one read on a descriptor kept open
// (opened again after a fork).
std::optional<std::uint64_t> process_footprint();

// Writes `text` to standard error, as much of it as the system takes; failure ignored.
// Async-signal-safe and allocation-free.
void write_error_text(const char* text, std::size_t n);

// Writes `text` to standard error and aborts. Async-signal-safe.
[[noreturn]] void die(const char* text);

// ---- the machine -------------------------------------------------------------------------

// The size of the file system holding `path` and what an unprivileged user may still
// write there, in bytes.
struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

// The figures above, or nothing with errno set when the system cannot tell.
std::optional<DiskSpace> disk_space(const char* path);

// The CPU's brand text, trimmed; "" when the system does not give one.
std::string cpu_brand();

// Physical memory and swap, in bytes.
struct MemoryFigures {
  std::uint64_t total = 0;
  // Memory that is free now or the cheapest to reclaim; never above `kernel_available`.
  std::uint64_t available = 0;
  // The kernel's own estimate of memory available without swapping.
  std::uint64_t kernel_available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};

// The figures above, or an Io error when the system's source cannot be read.
Result<MemoryFigures> memory_figures();

// The memory limit of the container (control group) the process runs in and what the
// group uses now, in bytes.
struct CgroupMemory {
  std::uint64_t limit = 0;
  std::uint64_t usage = 0;
};

// The process's own group's limit and usage; absent when the group sets no limit or its
// figures cannot be read.
std::optional<CgroupMemory> cgroup_memory();

// The process's resident set in bytes, read afresh; nothing when the system does not list
// the process. An Io error when the listing exists but cannot be read.
Result<std::optional<std::uint64_t>> own_resident_bytes();

// The system's memory-pressure reading.
struct PressureReading {
  const char* source = "";  // static text naming where the reading came from
  // The level as a kernel-style code: 1 normal, 2 warning, 4 critical.
  std::int32_t raw_level = 1;
  // Shares of the last 10 s in which some or all tasks stalled on memory, in percent;
  // absent where the system does not measure them.
  std::optional<double> some_avg10;
  std::optional<double> full_avg10;
};

// The current reading; an Io error when the system has no source for it.
Result<PressureReading> memory_pressure();

// The system's default GPU device with one reference the caller gives back with
// `gpu_release`, or nullptr when there is none.
void* gpu_device();

// A GPU buffer over `length` bytes at `address`, without copying and without owning the
// memory, made on `device`; the caller owns one reference. nullptr when refused.
void* gpu_buffer_no_copy(void* device, void* address, std::size_t length);

// Gives back one reference to a GPU object; nullptr does nothing.
void gpu_release(void* object);

}  // namespace pelorin::platform
