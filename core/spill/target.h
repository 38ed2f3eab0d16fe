// The spill target: a directory of private spill files, each written once in parallel with
// its digest, read back verified against that digest, and removed when its record goes.
// It knows bytes and pieces, not buffers: whoever spills keeps its own record of what a
// file holds for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "error/error.h"
#include "platform/files.h"
#include "spill/digest.h"

namespace pelorin::spill {

// The directory spill files go to. Opened once: files are created, read and removed
// relative to that descriptor, so renaming or replacing the path later redirects nothing.
// The counters are read and changed without a lock, from any thread.
struct Dir {
  std::string path;
  platform::UniqueFd fd;
  std::optional<std::uint64_t> limit;    // bytes all files written through this Dir may hold
  std::atomic<std::uint64_t> bytes{0};    // in those files now (reserved before writing)
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> removed{0};  // files removed so far: disk space came back

  // Opens `path` (a directory; empty is the current one) and removes the spill files there
  // of processes that no longer exist. Io error when it cannot be opened or the path holds
  // a NUL byte; InvalidArgument for a non-directory. Any thread.
  static Result<std::shared_ptr<Dir>> open(const std::string& path,
                                           std::optional<std::uint64_t> limit);
};

// One piece of a file written from compressed pieces.
struct PieceShape {
  std::uint64_t raw_len;  // bytes of the chunk it restores
  std::uint64_t size;     // bytes in the file
  bool raw;               // the chunk unchanged, not a codec piece
  codec::CodecId codec = codec::DEFAULT_CODEC;
};

// One spill file. Private (0600, created exclusively, never through a link) and named
// "{pid}-{ns since epoch}-{counter}.plspill", so no other process or runtime makes the
// same name. Removed from disk when the record goes, unless something else has taken its
// name meanwhile; its bytes then go back to the directory's limit.
struct File {
  std::shared_ptr<Dir> dir;
  std::string name;
  std::uint64_t dev = 0, ino = 0;  // the file as created
  std::uint64_t length = 0;        // bytes in the file
  Digest digest{};                 // of the file's bytes, taken as they were written
  std::vector<PieceShape> pieces;  // empty: the bytes as they are

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The directory's path joined with the name, for messages.
  std::string path() const;
};

// Writes `bytes` to a new file of `dir`, in parallel on the spill write pool. The file's
// digest is digest(bytes), the bytes' own. Any failure removes what was created and gives
// the reservation back; a full disk is an Io error with ENOSPC, the limit an Io error
// "spill_limit of ... reached". Any thread; the caller's bytes must not change meanwhile.
Result<std::shared_ptr<File>> write_file(const std::shared_ptr<Dir>& dir,
                                         std::span<const std::byte> bytes);

// The same for `pieces`, one after another, each described by the shape at its index
// (whose size is the piece's). The digest combines one hash per piece.
Result<std::shared_ptr<File>> write_file(const std::shared_ptr<Dir>& dir,
                                         std::span<const std::span<const std::byte>> pieces,
                                         std::vector<PieceShape> shapes);

// Whether `e`, a write_file error, says the disk or the directory's limit is full.
bool disk_full(const Error& e);

// Reads a file written from bytes into `dst`, which must be its length, dropping the pages
// from the system's cache as it goes and making each chunk of `dst` present just before it
// is read into (for fresh memory mapped with Populate::ByFiller). Integrity error when the
// file is gone, replaced, resized or its bytes do not match the digest; `dst` may then
// hold anything. Any thread.
Result<void> read_file(const File& f, std::span<std::byte> dst);

// Whether a read leaves the file's pages in the system's cache: worth dropping for a file
// that stays, of no use for one removed once read.
enum class Cache : bool { Drop, Keep };

// Reads each piece of a file written from pieces into the destination at its index, which
// must be the piece's size, verified as read_file verifies. Any thread.
Result<void> read_pieces(const File& f, std::span<const std::span<std::byte>> dsts,
                         Cache cache = Cache::Drop);

namespace testing {
// The next file writes fail with `errnum` after `segments` of their segments (chunks or
// pieces) have been written; `count` writes fail, then the seam clears itself. Off
// unless set.
void fail_writes(int count, int segments, int errnum);
// Runs `fn` once, on the thread of the next file write, before anything is reserved or
// written: other threads can act meanwhile, as they may while any spill file is written.
void run_during_next_write(std::function<void()> fn);
}  // namespace testing

}  // namespace pelorin::spill
