// The signal backend: inaccessible pages fault with a memory-protection signal, whose
// handler asks the pager thread for the chunk and waits for it.
#include <cerrno>

#include "platform/platform.h"
#include "platform/vm.h"
#include "rt/pager/backend.h"
#include "rt/pager/pager.h"

namespace pelorin::rt::pager {

namespace {

class SignalBackend final : public Backend {
 public:
  const char* install() override { return platform::install_fault_handler(serve_fault); }

  void refresh() override { platform::reassert_fault_handler(); }

  void* reserve(std::size_t len, std::size_t align, bool huge) override {
    return platform::reserve(len, align, huge);
  }

  void release_reservation(void* p, std::size_t len) override { platform::unmap(p, len); }

  Result<void> open_zero(std::byte* p, std::size_t len) override {
    if (!platform::protect(p, len, platform::Access::ReadWrite)) return fail(Error::last_os());
    // One call makes every page present, instead of a kernel fault per page later.
    platform::populate_for_write(p, len);
    return {};
  }

  Result<void> fill(std::byte* p, std::size_t len,
                    const std::function<Result<void>(std::span<std::byte>)>& write) override {
    void* scratch = platform::map_anonymous(len, platform::Populate::Now);
    if (scratch == nullptr) return fail(Error::last_os());
    auto* bytes = static_cast<std::byte*>(scratch);
    if (auto ok = write({bytes, len}); !ok) {
      platform::unmap(scratch, len);
      return ok;
    }
    // The filled pages move into place whole: no thread sees the chunk half written.
    if (!platform::move_pages(scratch, p, len)) {
      const int e = errno;
      platform::unmap(scratch, len);
      return fail(Error::io("mremap: " + os_error_text(e)));
    }
    return {};
  }

  bool freeze(std::byte* p, std::size_t len) override {
    return platform::protect(p, len, platform::Access::Read);
  }

  void thaw(std::byte* p, std::size_t len) override {
    (void)platform::protect(p, len, platform::Access::ReadWrite);
  }

  bool release(std::byte* p, std::size_t len, bool huge) override {
    return platform::decommit(p, len, huge);
  }
};

}  // namespace

Backend& signal_backend() {
  static SignalBackend b;
  return b;
}

}  // namespace pelorin::rt::pager
