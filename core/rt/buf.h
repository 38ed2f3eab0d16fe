// One buffer of the runtime's table and the forms its bytes take.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "codec/codec.h"
#include "rt/region.h"

namespace pelorin::spill {
struct File;  // one spill file; removed from disk when the last reference goes
}  // namespace pelorin::spill

namespace pelorin::rt {

// One compressed 4 MiB chunk of a buffer.
struct Piece {
  Region region;         // size = bytes stored
  std::uint64_t raw_len;  // length of the chunk it restores
  bool raw;               // the region holds the chunk unchanged, not a codec piece
  codec::CodecId codec = codec::DEFAULT_CODEC;  // what made the piece, unless raw
};

// The compressed form of a buffer: one piece per chunk, in order.
struct Packed {
  std::vector<Piece> pieces;
  std::uint64_t stored = 0;  // mapped length of all piece regions, charged in `used`
};

// No bytes in memory.
struct Absent {};

// How a derived buffer is computed again from its inputs.
struct LineageFunc;
struct Lineage {
  std::vector<std::uint64_t> inputs;
  std::array<std::byte, 16> digest{};  // of the bytes the function produced
  std::shared_ptr<LineageFunc> func;
  double seconds = 0.0;  // estimated time to compute it
};

// The file region a file-backed buffer is read from.
struct SourceFile;
struct Source {
  std::optional<std::array<std::byte, 16>> digest;  // recorded by the first load
  std::shared_ptr<SourceFile> file;
  std::uint64_t offset = 0;
};

// The bytes are in a spill file of the runtime's own: no memory held.
struct Spilled {
  std::shared_ptr<const spill::File> file;
};

// Who holds one pin of a buffer.
struct Holder {
  std::thread::id thread;  // the thread that took it
  bool user;  // a pin handed to the caller, for as long as it likes; not one the runtime
              // takes for a computation and gives back when that ends
  bool operator==(const Holder&) const = default;
};

// Resident data is a Region whose first `nbytes` bytes are the buffer.
using Data = std::variant<Absent, Region, Packed, Spilled>;

struct Buf {
  std::optional<double> ratio;           // known compression ratio (input per stored byte)
  codec::CodecId codec = codec::DEFAULT_CODEC;  // what compresses it; `ratio` is this codec's
  std::optional<std::uint64_t> next;     // buffer whose recorded pin followed this one's
  std::vector<std::uint64_t> dependents;  // derived buffers naming this one as an input
  std::optional<Lineage> lineage;
  Data data;
  std::optional<Source> source;
  std::uint64_t nbytes = 0;
  std::uint64_t elem = 1;
  std::uint64_t tick = 0;      // Inner::tick at the last recorded pin
  double interval = 0.0;       // smoothed ticks between recorded pins; 0 = no estimate
  std::uint64_t uses = 0;      // recorded pins
  std::uint32_t pins = 0;      // pins held now, of any kind
  std::vector<Holder> holders;  // one per pin held now
  std::uint32_t writers = 0;   // of those, writable pins
  std::uint64_t version = 0;   // counts writable pins taken and given back
  bool written = false;
  bool busy = false;           // a thread works on it with the lock released
  std::thread::id busy_by;     // that thread, while busy
  bool incompressible = false;
  bool prefetched = false;
  bool reused = false;
  bool seen = false;
  // Set when a failed compression could not put the bytes back: the data is gone and
  // every pin fails with this text until the buffer is freed.
  std::optional<std::string> broken;
  // While resident and unchanged since it came back: the form it came back from, kept so
  // that evicting it again only drops the region. At most one is set; a write ends both.
  // Kept pieces are charged in `used`; a kept file holds no memory.
  std::optional<Packed> clean_pieces;
  std::shared_ptr<const spill::File> clean_file;

  bool resident() const { return std::holds_alternative<Region>(data); }
  bool packed() const { return std::holds_alternative<Packed>(data); }
  bool spilled() const { return std::holds_alternative<Spilled>(data); }
  bool has_data() const { return !std::holds_alternative<Absent>(data); }
  bool has_clean() const { return clean_pieces || clean_file; }
  // Can be read again from its file, verified against the digest of the first load.
  bool rereadable() const { return source && source->digest && !written; }
  bool recomputable() const { return lineage.has_value(); }

  void set_busy() {
    busy = true;
    busy_by = std::this_thread::get_id();
  }
  void clear_busy() {
    busy = false;
    busy_by = {};
  }
  // Busy with work the calling thread is doing itself: waiting for it would never end.
  bool busy_here() const { return busy && busy_by == std::this_thread::get_id(); }
};

// Bytes `used` accounts for the buffer's data.
inline std::uint64_t held_size(const Data& d) {
  if (const Region* r = std::get_if<Region>(&d)) return r->len();
  if (const Packed* p = std::get_if<Packed>(&d)) return p->stored;
  return 0;
}

// Bytes `used` accounts for the buffer: its data and the pieces of a clean copy.
inline std::uint64_t held_total(const Buf& b) {
  return held_size(b.data) + (b.clean_pieces ? b.clean_pieces->stored : 0);
}

}  // namespace pelorin::rt
