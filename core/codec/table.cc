// The table of codecs, indexed by the id every piece records.
#include "codec/codecs.h"

#include <array>
#include <string>

namespace pelorin::codec {

// Each codec's own file defines its object.
const Codec& shuffle_zstd();
const Codec& shuffle_lz4();
const Codec& shuffle_lz4_blocks();

namespace {

// The ids are stored with pieces: an entry keeps its place forever.
const std::array<const Codec*, CODEC_COUNT>& table() {
  static const std::array<const Codec*, CODEC_COUNT> codecs = {
      &shuffle_zstd(),        // SHUFFLE_ZSTD
      &shuffle_lz4(),         // SHUFFLE_LZ4
      &shuffle_lz4_blocks(),  // SHUFFLE_LZ4_BLOCKS
  };
  return codecs;
}

}  // namespace

Result<const Codec*> find(CodecId id) {
  if (id >= table().size()) return fail(Error::io(fmt::format("unknown codec {}", id)));
  return table()[id];
}

Result<std::string_view> codec_name(CodecId id) {
  auto c = find(id);
  if (!c) return fail(c.error());
  return (*c)->name();
}

Result<CodecId> codec_named(std::string_view name) {
  std::string known;
  for (const CodecId id : WRITABLE_CODECS) {
    if (table()[id]->name() == name) return id;
    known += fmt::format("{}\"{}\"", known.empty() ? "" : ", ", table()[id]->name());
  }
  return fail(Error::invalid_argument(
      fmt::format("unknown codec \"{}\"; the codecs are {}", name, known)));
}

}  // namespace pelorin::codec
