// Linux implementation of the platform's file, directory and descriptor calls.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/linux_sys.h"

namespace pelorin::platform {

// Closes the descriptor held now, if any (a negative value means none), before taking `fd`; so
// reset(-1) closes and empties, and any error from close() is dropped.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd open_file(const char* path, int flags, mode_t mode) {
  return UniqueFd(sys::open(path, flags, mode));
}

UniqueFd open_in(int dir, const char* name, int flags, mode_t mode) {
  return UniqueFd(sys::openat(dir, name, flags, mode));
}

bool file_status(int fd, struct stat* st) { return sys::fstat(fd, st) == 0; }

bool path_status(const char* path, struct stat* st) {
  return sys::fstatat(AT_FDCWD, path, st, 0) == 0;
}

// Unlike path_status, a final symbolic link is not followed here, so the status is the link's own.
bool status_in(int dir, const char* name, struct stat* st) {
  return sys::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool remove_file(const char* path) { return sys::unlinkat(AT_FDCWD, path, 0) == 0; }

bool remove_in(int dir, const char* name) { return sys::unlinkat(dir, name, 0) == 0; }

std::optional<std::vector<std::string>> list_directory(int dir) {
  // The injected failure comes before any descriptor is taken, so there is nothing to close on
  // this path.
  if (injected_failure(Syscall::List)) return std::nullopt;
  // A descriptor of its own: closedir() closes it, and the caller's keeps its position.
  const int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::nullopt;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    // close() may change errno, so fdopendir's error is kept and put back for the caller.
    const int e = errno;
    ::close(own);
    errno = e;
    return std::nullopt;
  }
  // A duplicate shares its position with the original: start from the beginning.
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir() returns null both at the end and on an error; clearing errno first makes a change of
  // errno the only sign of an error.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Read before closedir(), which may set errno itself.
  const int e = errno;
  ::closedir(d);
  if (e != 0) {
    errno = e;
    return std::nullopt;
  }
  return names;
}

// Retried only while ftruncate fails with EINTR; any other error returns false with errno left as
// the call set it.
bool set_length(int fd, std::uint64_t length) {
  int rc;
  do {
    rc = sys::ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

ssize_t read_at(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  return sys::pread(fd, buf, n, static_cast<off_t>(offset));
}

ssize_t write_at(int fd, const void* buf, std::size_t n, std::uint64_t offset) {
  return sys::pwrite(fd, buf, n, static_cast<off_t>(offset));
}

ssize_t read_some(int fd, void* buf, std::size_t n) { return sys::read(fd, buf, n); }

ssize_t write_some(int fd, const void* buf, std::size_t n) { return sys::write(fd, buf, n); }

// If reading the flags fails, the descriptor is left as it was and nothing is reported.
void set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

bool make_pipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  // Both ends start close-on-exec and non-blocking (set_blocking can undo the latter for one end);
  // on failure the two outputs are not touched.
  if (sys::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return true;
}

int wait_readable(Waiting* w, std::size_t n, int timeout_ms) {
  // The descriptors go into a fixed array on the stack, so more than 8 is refused with EINVAL
  // before anything is polled.
  constexpr std::size_t kMost = 8;
  if (n > kMost) {
    errno = EINVAL;
    return -1;
  }
  pollfd fds[kMost];
  for (std::size_t i = 0; i < n; ++i) fds[i] = {w[i].fd, POLLIN, 0};
  const int r = sys::poll(fds, static_cast<nfds_t>(n), timeout_ms);
  // On a timeout (0) or an error (-1) every entry is marked not ready; any nonzero revents counts,
  // so a hang-up or error on a descriptor also marks it ready.
  for (std::size_t i = 0; i < n; ++i) w[i].ready = r > 0 && fds[i].revents != 0;
  return r;
}

void drop_cached(int fd, std::uint64_t offset, std::uint64_t length) {
  // Length 0 would mean "to the end of the file" to the system.
  if (length == 0) return;
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_DONTNEED);
}

std::uint32_t effective_user() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace pelorin::platform
