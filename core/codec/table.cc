// The table of codecs, indexed by the id every piece records.
#include "codec/codecs.h"

#include <array>

namespace pelorin::codec {

// Each codec's own file defines its object.
const Codec& shuffle_zstd();

Result<const Codec*> find(CodecId id) {
  // The ids are stored with pieces: an entry keeps its place forever.
  static const std::array<const Codec*, 1> table = {
      &shuffle_zstd(),  // SHUFFLE_ZSTD
  };
  if (id >= table.size()) return fail(Error::io(fmt::format("unknown codec {}", id)));
  return table[id];
}

}  // namespace pelorin::codec
