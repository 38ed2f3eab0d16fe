// Files, directories and descriptors. Part of the platform layer; each OS provides these
// in one file. Flags and the status record are the system's own (open(2), struct stat).
// Every call may be made from any thread; a failure returns as documented with errno set,
// and a call the system interrupted is not retried unless it says so.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::platform {

// Owns one open file descriptor (or none, -1) and closes it when destroyed; close
// failures are ignored because the descriptor is gone either way. Moved, never copied.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing; returns the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor, if any, and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `path` with open(2) `flags` (and `mode` for a file it creates). An empty UniqueFd
// with errno set on failure.
UniqueFd open_file(const char* path, int flags, mode_t mode = 0);

// As open_file, for `name` inside the open directory `dir`.
UniqueFd open_in(int dir, const char* name, int flags, mode_t mode = 0);

// The status of the open file `fd`. False with errno set.
bool file_status(int fd, struct stat* st);

// The status of `path`, following symbolic links. False with errno set.
bool path_status(const char* path, struct stat* st);

// The status of `name` inside the open directory `dir`, not following a symbolic link
// there. False with errno set.
bool status_in(int dir, const char* name, struct stat* st);

// Removes the file `path`. False with errno set.
bool remove_file(const char* path);

// Removes the file `name` inside the open directory `dir`. False with errno set.
bool remove_in(int dir, const char* name);

// The names in the open directory `dir` ("." and ".." left out), read from the start
// through a descriptor of its own. Nothing, with errno set, when it cannot be listed.
std::optional<std::vector<std::string>> list_directory(int dir);

// Sets the length of the open file `fd`, retrying when interrupted. False with errno set.
bool set_length(int fd, std::uint64_t length);

// Reads up to `n` bytes at `offset` of `fd` (pread(2)): the count, 0 at the end of the
// file, -1 with errno set.
ssize_t read_at(int fd, void* buf, std::size_t n, std::uint64_t offset);

// Writes up to `n` bytes at `offset` of `fd` (pwrite(2)): the count, -1 with errno set.
ssize_t write_at(int fd, const void* buf, std::size_t n, std::uint64_t offset);

// Reads up to `n` bytes from a pipe or queue `fd`: the count, 0 at its end, -1 with errno
// set (EAGAIN: nothing there and `fd` does not wait).
ssize_t read_some(int fd, void* buf, std::size_t n);

// Writes up to `n` bytes to a pipe `fd`: the count, -1 with errno set (EAGAIN: the pipe is
// full and `fd` does not wait). Async-signal-safe.
ssize_t write_some(int fd, const void* buf, std::size_t n);

// Makes reads of `fd` wait for data again. Failure is ignored: reads of a regular file
// never wait either way.
void set_blocking(int fd);

// Makes a pipe whose ends are close-on-exec and never wait. False with errno set (nothing
// is then open).
bool make_pipe(UniqueFd* read_end, UniqueFd* write_end);

// One descriptor to wait on: `fd` (negative ones are skipped) and, afterwards, whether it
// is readable, at its end or broken.
struct Waiting {
  int fd = -1;
  bool ready = false;
};

// Waits until one of `n` descriptors is ready or `timeout_ms` passed (-1: no limit). The
// number ready, 0 on time-out, -1 with errno set (EINTR: a signal came first).
int wait_readable(Waiting* w, std::size_t n, int timeout_ms);

// Tells the system the file's cached pages in [offset, offset + length) will not be read
// again soon, so it can drop them. Advice only: failure is ignored; length 0 does nothing.
void drop_cached(int fd, std::uint64_t offset, std::uint64_t length);

// The user the process acts as when it makes and removes files.
std::uint32_t effective_user();

}  // namespace pelorin::platform
