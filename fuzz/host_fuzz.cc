// The host parsers on arbitrary text: /proc/meminfo, /proc/self/statm, /proc/self/cgroup,
// mountinfo, cgroup limit and count files, /proc/pressure/memory and cpuinfo. None may
// crash, read out of bounds or break the figures' own rules.
//
// Input: one byte choosing the parser, then the file's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace h = pelorin::platform::linux_host;
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      const auto m = h::memory_of(text);
      if (m.available > m.kernel_available) std::abort();
      break;
    }
    case 1:
      (void)h::resident_of(text);
      break;
    case 2: {
      const auto p = h::cgroup_paths_of(text);
      if (p.v2) (void)h::cgroup_dir({"/", "/sys/fs/cgroup"}, *p.v2);
      break;
    }
    case 3: {
      const auto m = h::cgroup_mounts_of(text);
      if (m.v2) (void)h::cgroup_dir(*m.v2, "/a/b");
      if (m.v1_memory) (void)h::cgroup_dir(*m.v1_memory, m.v1_memory->root);
      break;
    }
    case 4: {
      const auto l = h::cgroup_limit_of(text);
      if (l && *l >= (std::uint64_t{1} << 62)) std::abort();  // "no limit" must read as none
      (void)h::count_of(text);
      break;
    }
    case 5: {
      const auto s = h::stall_of(text, "/proc/pressure/memory");
      if (s) {
        const auto level = h::stall_level(*s);
        if (level != 1 && level != 2 && level != 4) std::abort();
      }
      break;
    }
    case 6: {
      const auto brand = h::cpu_brand_of(text);
      if (brand.size() > text.size()) std::abort();
      break;
    }
    default: {
      // The mount's root given as the group path itself must resolve to the mount point.
      const auto m = h::cgroup_mounts_of(text);
      if (m.v2 && h::cgroup_dir(*m.v2, m.v2->root) != m.v2->point) std::abort();
      break;
    }
  }
  return 0;
}
