/*
 * Computes the chunked content digest: XXH3-128 of each DIGEST_CHUNK slice, then XXH3-128 of the
 * little-endian 8-byte length followed by those slice hashes. digest_parts hashes a contiguous
 * buffer's chunks in parallel, and digest_of_segments yields the same parts for scattered
 * segments. Both feed combine, whose byte layout comes from store_le64 and store_hash.
 */
#include "spill/digest.h"

#include "pool/parallel.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace pelorin::spill {

namespace {

void store_le64(std::uint64_t v, std::byte* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>(v >> (8 * i));
}

std::uint64_t load_le64(const std::byte* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

}  // namespace

Hash128 hash_bytes(std::span<const std::byte> data) {
  XXH128_hash_t h = XXH3_128bits(data.data(), data.size());
  return {h.low64, h.high64};
}

void store_hash(Hash128 h, std::span<std::byte, 16> out) {
  store_le64(h.low, out.data());
  store_le64(h.high, out.data() + 8);
}

Hash128 load_hash(std::span<const std::byte, 16> in) {
  return {load_le64(in.data()), load_le64(in.data() + 8)};
}

Digest to_digest(Hash128 h) {
  Digest d;
  store_hash(h, d);
  return d;
}

std::vector<std::byte> parts_to_bytes(std::span<const Hash128> parts) {
  std::vector<std::byte> out(parts.size() * 16);
  for (std::size_t i = 0; i < parts.size(); ++i)
    store_hash(parts[i], std::span<std::byte, 16>(out.data() + 16 * i, 16));
  return out;
}

Result<std::vector<Hash128>> parts_from_bytes(std::span<const std::byte> bytes) {
  if (bytes.size() % 16 != 0)
    return fail(Error::invalid_argument(
        fmt::format("digest parts take 16 bytes each, got {} bytes", bytes.size())));
  std::vector<Hash128> parts(bytes.size() / 16);
  for (std::size_t i = 0; i < parts.size(); ++i)
    parts[i] = load_hash(std::span<const std::byte, 16>(bytes.data() + 16 * i, 16));
  return parts;
}

std::vector<Hash128> digest_parts(std::span<const std::byte> data) {
  // Example: 10 MiB of data gives k = 3 chunks of 4, 4 and 2 MiB; an empty buffer gives k = 0 and
  // no parts.
  const std::size_t k = chunk_count(data.size());
  std::vector<Hash128> parts(k);
  std::atomic<std::size_t> written{0};
  pool::for_each_index(k, [&](std::size_t i) {
    const std::size_t offset = i * DIGEST_CHUNK;
    parts[i] =
        hash_bytes(data.subspan(offset, std::min<std::size_t>(DIGEST_CHUNK, data.size() - offset)));
    written.fetch_add(1, std::memory_order_relaxed);
  });
  // Each index writes only its own slot, so parts needs no lock; the counter confirms that the
  // pool ran all k indices before parts is returned.
  PELORIN_CHECK(written.load() == k, "{} of {} digest parts computed", written.load(), k);
  return parts;
}

Digest combine(std::uint64_t length, std::span<const Hash128> parts) {
  // Example: 3 parts make an 8 + 48 = 56-byte buffer; with no parts only the 8 length bytes are
  // hashed. Every byte is stored below, so the uninitialised allocation is never hashed unset.
  const std::size_t n = 8 + 16 * parts.size();
  auto buf = std::make_unique_for_overwrite<std::byte[]>(n);
  store_le64(length, buf.get());
  for (std::size_t i = 0; i < parts.size(); ++i)
    store_hash(parts[i], std::span<std::byte, 16>(buf.get() + 8 + 16 * i, 16));
  return to_digest(hash_bytes({buf.get(), n}));
}

Digest digest(std::span<const std::byte> data) {
  return combine(data.size(), digest_parts(data));
}

Digest digest_of_segments(std::span<const std::span<const std::byte>> segments) {
  std::vector<std::uint64_t> starts(segments.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    starts[i] = total;
    total += segments[i].size();
  }
  // Chunks are cut over the joined length exactly as digest_parts cuts one buffer, and a streamed
  // XXH3 state hashes like one call over the same bytes, so the result equals the digest of the
  // joined bytes.
  const std::size_t k = chunk_count(total);
  std::vector<Hash128> parts(k);
  pool::for_each_index(k, [&](std::size_t c) {
    const std::uint64_t lo = c * DIGEST_CHUNK, hi = std::min(total, lo + DIGEST_CHUNK);
    std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(XXH3_createState(),
                                                                          XXH3_freeState);
    if (!state) fatal("out of memory for a hash state");
    XXH3_128bits_reset(state.get());
    // From the last segment that starts at or before the chunk, on through the chunk.
    std::size_t s = static_cast<std::size_t>(
        std::upper_bound(starts.begin(), starts.end(), lo) - starts.begin());
    // upper_bound finds the first segment starting after lo, so one back is the segment holding
    // lo. Example: sizes 3, 0 and 5 MiB give starts 0, 3 and 3 MiB; chunk 1 (lo 4 MiB) lands on
    // segment 2 and reads from 1 MiB into it. Empty segments give b == a and are skipped.
    for (s = s == 0 ? 0 : s - 1; s < segments.size() && starts[s] < hi; ++s) {
      const std::uint64_t a = std::max(lo, starts[s]);
      const std::uint64_t b = std::min(hi, starts[s] + segments[s].size());
      if (b > a) XXH3_128bits_update(state.get(), segments[s].data() + (a - starts[s]), b - a);
    }
    const XXH128_hash_t h = XXH3_128bits_digest(state.get());
    parts[c] = {h.low64, h.high64};
  });
  return combine(total, parts);
}

}  // namespace pelorin::spill
