// Chunked compression: a buffer of fixed-size elements becomes independent pieces, one per
// 4 MiB chunk, each made by one codec of the table (one zstd frame or one LZ4 block of the
// byte-shuffled chunk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace pelorin::codec {

// Buffer bytes one piece covers.
inline constexpr std::size_t CODEC_CHUNK = 4194304;

// Allocator whose resize leaves new bytes uninitialised: a piece is written by zstd right
// after it is sized, so zero-filling it first would be wasted work.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A growable byte vector; one holds one piece.
using Bytes = std::vector<std::byte, UninitAllocator<std::byte>>;

// Names the codec a piece was made with. It is kept beside the piece wherever pieces are
// stored, and an id once given is never reused: a piece always reads back by its own codec.
using CodecId = std::uint8_t;
// Byte shuffle, then one zstd frame. Pieces stored before they named a codec were all made
// this way, so a store that has no id to give reads as this one.
inline constexpr CodecId SHUFFLE_ZSTD = 0;
// Byte shuffle, then one LZ4 block after the chunk's length: the first LZ4 layout, still
// read, no longer made (its shuffle and block go out to memory and back between steps).
inline constexpr CodecId SHUFFLE_LZ4 = 1;
// The chunk in blocks of 128 KiB, each byte-shuffled and one LZ4 block: faster to restore
// than zstd, larger. What "lz4" makes.
inline constexpr CodecId SHUFFLE_LZ4_BLOCKS = 2;
// Codecs in the table; ids run from 0 to CODEC_COUNT - 1.
inline constexpr std::size_t CODEC_COUNT = 3;
// The codecs new pieces may be made with, each under its name.
inline constexpr CodecId WRITABLE_CODECS[] = {SHUFFLE_ZSTD, SHUFFLE_LZ4_BLOCKS};
// The codec new pieces are made with unless another is chosen.
inline constexpr CodecId DEFAULT_CODEC = SHUFFLE_ZSTD;

// The id of the codec new pieces are made with under `name` ("zstd", "lz4"); an
// invalid-argument error that lists the names when there is none.
Result<CodecId> codec_named(std::string_view name);
// The name of codec `id`; the I/O error "unknown codec N" when there is none.
Result<std::string_view> codec_name(CodecId id);

// Checks that `elem` is a valid element size (1 to 16, dividing the chunk size) that
// divides `len`. The error is an I/O error of invalid input.
Result<void> check_elem(std::size_t elem, std::size_t len);

// Compresses one chunk of at most CODEC_CHUNK bytes into `out`, which then holds exactly
// one piece of `codec`. Runs on the calling thread with the codec's state for that thread.
// An unknown codec is an I/O error of invalid input, as is every failure here.
Result<void> pack_chunk(std::span<const std::byte> src, std::size_t elem, std::int32_t level,
                        Bytes& out, CodecId codec = DEFAULT_CODEC);

// Restores one chunk: `dst` must be the length the piece decompresses to. Nothing beyond
// `dst` is written, whatever the piece holds.
Result<void> unpack_chunk(std::span<const std::byte> piece, std::size_t elem,
                          std::span<std::byte> dst, CodecId codec = DEFAULT_CODEC);

// Checks, without decoding it, that `piece` may be a piece of `codec` restoring `raw_len`
// bytes: that the codec can expand it that far and that it says so itself. A reader calls
// this on every piece before it makes room for what they restore to. The error (I/O) says
// what is wrong with the piece.
Result<void> check_piece(std::span<const std::byte> piece, std::uint64_t raw_len,
                         CodecId codec = DEFAULT_CODEC);

// Compresses a whole buffer, chunks in parallel on the calling thread's pool; pieces come
// back in chunk order. On failure no pieces are returned.
Result<std::vector<Bytes>> pack(std::span<const std::byte> src, std::size_t elem,
                                std::int32_t level, CodecId codec = DEFAULT_CODEC);

// Seconds spent per byte a codec saves, compressing a byte now and restoring it later, at
// `ratio` (raw over stored) and the given speeds (bytes per second). The lower the better;
// 0 when the codec saves nothing, which never wins a choice.
double price(double ratio, double pack_speed, double unpack_speed);

// The codec that prices `sample` lowest, each codec timed compressing and restoring it on
// the calling thread; DEFAULT_CODEC when none saves anything or the sample is too short.
// The sample should be representative and small (about a megabyte): its cost is paid once
// per codec.
CodecId choose(std::span<const std::byte> sample, std::size_t elem, std::int32_t level);

// Restores a whole buffer from its pieces, in parallel. On failure some chunks of `dst`
// may already be written.
Result<void> unpack_into(std::span<const std::span<const std::byte>> pieces, std::size_t elem,
                         std::span<std::byte> dst, CodecId codec = DEFAULT_CODEC);

}  // namespace pelorin::codec
