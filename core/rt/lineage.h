// What a derived buffer is computed by, and the backing files of file-backed buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "error/error.h"
#include "platform/platform.h"
#include "rt/pin.h"
#include "rt/region.h"
#include "spill/digest.h"

namespace pelorin::rt {

// The inputs of one computation: all bytes of each input buffer, in lineage order.
using InputSlices = std::span<const std::span<const std::byte>>;

// Where one computation writes, and what owns that memory: the buffer's output pin in its
// first computation, a region not yet in the table when it is computed again.
struct Output {
  std::span<std::byte> bytes;
  std::optional<Pin>* pin = nullptr;
  std::optional<Region>* region = nullptr;
};

// Computes a derived buffer from its inputs. Called on any thread that pins the buffer,
// never with the runtime mutex held, possibly for several buffers at once. It must fill
// all of `out.bytes` and give the same bytes from the same inputs every time.
//
// A callback that lets the output memory be reached after it returns takes its owner and
// returns true: the output pin, which keeps the buffer pinned as long as it likes (the
// buffer is then not a function of its inputs: its bytes may still change), or the region,
// in whose place it leaves a region holding a copy of the bytes. Otherwise false.
struct LineageFunc {
  virtual ~LineageFunc() = default;
  virtual Result<bool> compute(InputSlices inputs, const Output& out) = 0;
};

// A file registered with a runtime, kept open for as long as any buffer refers to it.
struct SourceFile {
  struct Mtime {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    friend bool operator==(const Mtime&, const Mtime&) = default;
  };

  // Opens a regular file read-only without waiting and records what it is (device and
  // inode), its size and its modification time.
  static Result<std::shared_ptr<SourceFile>> open(const std::string& path);

  // Integrity error when the open file's size or modification time is no longer the
  // recorded one. Asks the descriptor, so a file deleted or renamed since still counts.
  Result<void> check_unchanged() const;

  // Fills `dst` from `offset`, bypassing the page cache as far as the system allows, and
  // returns the digest of what was read, checked against `expected` when given.
  Result<spill::Digest> read_into(std::uint64_t offset, std::span<std::byte> dst,
                                  std::optional<std::span<const std::byte>> expected) const;

  std::string path;
  std::optional<Mtime> mtime;
  std::uint64_t size = 0;
  std::uint64_t device = 0, inode = 0;
  platform::UniqueFd file;
};

// The key under which a path is kept in the runtime's map of files: the same for paths
// that differ only in repeated or trailing separators or interior "." components. Nothing
// is resolved against the file system.
std::string path_key(const std::string& path);

}  // namespace pelorin::rt
