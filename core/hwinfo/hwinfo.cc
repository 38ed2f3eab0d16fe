/*
 * Gathers CPU, disk, memory, resident-set and pressure readings from the platform layer into
 * hwinfo records and turns platform failures into Error results. memory() clamps the system
 * figures and works out the container's headroom, so usable_bytes can take the tighter of the two
 * limits.
 */
#include "hwinfo/hwinfo.h"

#include <algorithm>
#include <cstdio>

#include "error/text.h"
#include "platform/host.h"

namespace pelorin::hwinfo {

std::uint64_t Memory::usable_bytes() const {
  // With a group, the smaller of its headroom and the system's: 2 GiB free in the group and 6 GiB
  // available gives 2 GiB.
  return cgroup ? std::min(cgroup->free_bytes, available_bytes) : available_bytes;
}

Cpu cpu() { return Cpu{platform::cpu_brand(), platform::online_cpus()}; }

Result<Disk> disk(std::string_view path) {
  const std::string p(path);
  // c_str() would end the path at the NUL and ask about a different path.
  if (p.find('\0') != std::string::npos)
    return fail(Error::invalid_argument("path contains a NUL byte: " + quoted(path)));
  const std::optional<platform::DiskSpace> space = platform::disk_space(p.c_str());
  // disk_space leaves errno set on failure, and last_os reads it straight away.
  if (!space) return fail(Error::last_os());
  return Disk{p, space->total, space->available};
}

Result<Memory> memory() {
  Result<platform::MemoryFigures> m = platform::memory_figures();
  if (!m) return fail(m.error());
  if (m->total == 0)
    return fail(Error::invalid_argument("the operating system reported 0 bytes of memory"));
  Memory out{};
  if (std::optional<platform::CgroupMemory> g = platform::cgroup_memory())
    out.cgroup = Cgroup{g->limit, g->usage < g->limit ? g->limit - g->usage : 0};
  out.total_bytes = m->total;
  // available is clamped so it never exceeds total.
  out.available_bytes = std::min(m->available, m->total);
  out.kernel_available_bytes = m->kernel_available;
  out.swap_total_bytes = m->swap_total;
  out.swap_free_bytes = m->swap_free;
  return out;
}

Result<std::uint64_t> process_rss() {
  Result<std::optional<std::uint64_t>> rss = platform::own_resident_bytes();
  if (!rss) return fail(rss.error());
  // A failed outer Result is already an Io error; an empty value means the system does not list
  // the process.
  if (!*rss) return fail(Error::invalid_argument("current process not found"));
  return **rss;
}

Result<Pressure> pressure_current() {
  Result<platform::PressureReading> r = platform::memory_pressure();
  if (!r) return fail(r.error());
  return Pressure{level_word(r->raw_level), r->source, r->some_avg10, r->full_avg10,
                  r->raw_level};
}

const char* level_word(std::int32_t raw_level) {
  // 4 and above is critical, 2 and 3 warning, and anything else, 1 or 0 included, normal.
  if (raw_level > 3) return "critical";
  if (raw_level == 2 || raw_level == 3) return "warning";
  return "normal";
}

}  // namespace pelorin::hwinfo
