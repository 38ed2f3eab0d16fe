// The runtime's disk tier: buffers written to spill files of its own and read back
// verified against the digest taken when they were written.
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

#include "error/error.h"
#include "platform/platform.h"
#include "rt/buf.h"
#include "rt/runtime.h"
#include "spill/digest.h"

namespace pelorin::rt {

// The directory one runtime spills to. Opened once: files are created, read and removed
// relative to that descriptor, so renaming or replacing the path later redirects nothing.
struct SpillDir {
  std::string path;
  platform::UniqueFd fd;
  std::optional<std::uint64_t> limit;    // bytes all of this runtime's files may hold
  std::atomic<std::uint64_t> bytes{0};    // in this runtime's files now (reserved first)
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> removed{0};  // files removed so far: disk space came back

  // Opens `path` (a directory) and removes the spill files there of processes that no
  // longer exist. Io error when it cannot be opened; InvalidArgument for a non-directory.
  static Result<std::shared_ptr<SpillDir>> open(const std::string& path,
                                                std::optional<std::uint64_t> limit);
};

// One piece of a file written from compressed pieces.
struct PieceShape {
  std::uint64_t raw_len;  // bytes of the buffer it restores
  std::uint64_t size;     // bytes in the file
  bool raw;
  codec::CodecId codec = codec::DEFAULT_CODEC;
};

// One spill file. Private (0600, created exclusively, never through a link) and named
// "{pid}-{ns since epoch}-{counter}.plspill", so no other process or runtime makes the
// same name. Removed from disk when the record goes, unless something else has taken its
// name meanwhile.
struct SpillFile {
  std::shared_ptr<SpillDir> dir;
  std::string name;
  std::uint64_t dev = 0, ino = 0;  // the file as created
  std::uint64_t length = 0;        // bytes in the file
  spill::Digest digest{};          // of the file's bytes, taken as they were written
  std::vector<PieceShape> pieces;  // empty: the buffer's bytes as they are

  SpillFile() = default;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  std::string path() const;
};

// Writes `bytes` to a new spill file. Any failure removes what was created and leaves the
// source untouched; a full disk or the limit gives an Io error with ENOSPC.
Result<std::shared_ptr<SpillFile>> write_spill(const std::shared_ptr<SpillDir>& dir,
                                               std::span<const std::byte> bytes);
// The same for a compressed buffer: its pieces, one after another.
Result<std::shared_ptr<SpillFile>> write_spill(const std::shared_ptr<SpillDir>& dir,
                                               const Packed& packed);

// Reads a file of raw bytes back into `dst` (its length). Integrity error when the file
// is gone, replaced, resized or its bytes do not match the digest.
Result<void> read_spill(const SpillFile& f, std::span<std::byte> dst);
// Reads a file of pieces back into memory, verified the same way.
Result<Packed> read_spill_pieces(const SpillFile& f);

// Seconds a spill file of `bytes` takes to write or read at the measured rates.
double spill_write_seconds(const Inner& in, std::uint64_t bytes);
double spill_read_seconds(const Inner& in, std::uint64_t bytes);
// Seconds to bring back a buffer whose bytes are in `f`.
double spilled_back_seconds(const Inner& in, const SpillFile& f, std::uint64_t nbytes);

// Whether spilling may be tried now: a spill directory is set and no failure blocks it.
bool spill_allowed(const Shared& s, Inner& in);

// Writes an unpinned, idle buffer (resident without a clean copy, or packed) to a spill
// file with the mutex released meanwhile, then gives its memory back. On failure the
// buffer is left as it was, spilling is blocked for a while and false is returned.
bool spill_buffer(Shared& s, Guard& g, std::uint64_t id);

// Brings a spilled buffer back: a file of raw bytes into a resident region (the file
// stays as the clean copy), a file of pieces into memory as a packed buffer (the file
// stays as the clean copy of the pieces). False when another thread is on it or it is no
// longer spilled in the file it was in when called.
Result<bool> restore_spilled(Shared& s, Guard& g, std::uint64_t id, bool for_prefetch,
                             double next_use);

// A resident buffer with a clean copy becomes that copy again; nothing is written.
void drop_region(Inner& in, std::uint64_t id);

// Ends a resident buffer's clean copy (its bytes are about to change, or the pieces are
// wanted for room).
void end_clean(Inner& in, Buf& b);

namespace testing {
// The next spill writes fail with `errnum` after `segments` segments of the file have
// been written; `count` writes fail, then the seam clears itself. Off unless set.
void fail_spill_writes(int count, int segments, int errnum);
// Runs `fn` once, on the thread of the next spill write, before anything is written and
// with the runtime's mutex released: other threads can act on the table meanwhile, as
// they may while any spill file is written.
void run_during_next_spill_write(std::function<void()> fn);
}  // namespace testing

}  // namespace pelorin::rt
