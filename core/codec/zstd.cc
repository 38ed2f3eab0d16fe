// The byte shuffle followed by one zstd frame: the first codec, and the form of every piece
// stored before pieces named their codec.
#include <zstd.h>

#include <memory>
#include <utility>

#include "codec/codecs.h"
#include "codec/shuffle.h"

namespace pelorin::codec {

namespace {

// Per-thread zstd state, made on a thread's first chunk and freed when the thread ends.
class Worker {
 public:
  // A worker compressing at `level`; an error from setting the context up is returned.
  static Result<std::unique_ptr<Worker>> create(std::int32_t level) {
    std::unique_ptr<Worker> w(new Worker(level));
    if (w->cctx_ == nullptr || w->dctx_ == nullptr)
      fatal("zstd returned null pointer when creating new context");
    for (std::size_t r : {ZSTD_CCtx_setParameter(w->cctx_, ZSTD_c_compressionLevel, level),
                          ZSTD_CCtx_loadDictionary(w->cctx_, nullptr, 0),
                          ZSTD_DCtx_loadDictionary(w->dctx_, nullptr, 0)}) {
      if (ZSTD_isError(r)) return fail(Error::io(ZSTD_getErrorName(r)));
    }
    return w;
  }

  ~Worker() {
    ZSTD_freeCCtx(cctx_);
    ZSTD_freeDCtx(dctx_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  ZSTD_CCtx* cctx() { return cctx_; }
  ZSTD_DCtx* dctx() { return dctx_; }
  std::int32_t level() const { return level_; }
  // Holds one shuffled chunk; kept between calls, so it grows to one chunk at most.
  Bytes& scratch() { return scratch_; }

  bool borrowed = false;

 private:
  explicit Worker(std::int32_t level)
      : cctx_(ZSTD_createCCtx()), dctx_(ZSTD_createDCtx()), level_(level) {}

  ZSTD_CCtx* cctx_;
  ZSTD_DCtx* dctx_;
  std::int32_t level_;
  Bytes scratch_;
};

thread_local std::unique_ptr<Worker> tls_worker;

// Exclusive use of the thread's worker for one chunk operation.
class Borrow {
 public:
  Worker& operator*() const { return *w_; }
  Worker* operator->() const { return w_; }
  ~Borrow() {
    if (w_ != nullptr) w_->borrowed = false;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

  // For compression: the worker must use `level`; it is replaced when it does not.
  static Result<Borrow> for_level(std::int32_t level) {
    if (!tls_worker || tls_worker->level() != level) {
      PELORIN_CHECK(!tls_worker || !tls_worker->borrowed, "codec worker used re-entrantly");
      auto w = Worker::create(level);
      if (!w) return fail(w.error());
      tls_worker = std::move(*w);
    }
    return Borrow(tls_worker.get());
  }

  // For decompression any level serves; a thread without a worker gets one at level 3.
  static Result<Borrow> any() {
    if (!tls_worker) return for_level(3);
    return Borrow(tls_worker.get());
  }

  Borrow(Borrow&& other) noexcept : w_(std::exchange(other.w_, nullptr)) {}

 private:
  explicit Borrow(Worker* w) : w_(w) {
    PELORIN_CHECK(!w->borrowed, "codec worker used re-entrantly");
    w->borrowed = true;
  }
  Worker* w_;
};

class ShuffleZstd final : public Codec {
 public:
  std::string_view name() const override { return "zstd"; }

  // Shuffles `src` into the worker's scratch and compresses it into `out`, sized to the
  // bound. One-byte elements are their own shuffled form and go to zstd as they are.
  Result<void> pack(std::span<const std::byte> src, std::size_t elem, std::int32_t level,
                    Bytes& out) const override {
    auto w = Borrow::for_level(level);
    if (!w) return fail(w.error());
    std::span<const std::byte> input = src;
    if (elem != 1) {
      Bytes& scratch = (*w)->scratch();
      scratch.resize(src.size());
      shuffle(src, elem, scratch);
      input = scratch;
    }
    out.clear();
    out.resize(ZSTD_compressBound(src.size()));
    const std::size_t n =
        ZSTD_compress2((*w)->cctx(), out.data(), out.size(), input.data(), input.size());
    if (ZSTD_isError(n)) {
      out.clear();
      return fail(Error::io(ZSTD_getErrorName(n)));
    }
    out.resize(n);
    return {};
  }

  Result<std::size_t> unpack(std::span<const std::byte> piece, std::size_t elem,
                             std::span<std::byte> dst) const override {
    auto w = Borrow::any();
    if (!w) return fail(w.error());
    // One-byte elements need no unshuffle, so they decompress straight into place.
    Bytes& scratch = (*w)->scratch();
    std::byte* out = dst.data();
    if (elem != 1) {
      scratch.resize(dst.size());
      out = scratch.data();
    }
    // The frame is decoded into the chunk's length, never into what its header claims.
    const std::size_t n =
        ZSTD_decompressDCtx((*w)->dctx(), out, dst.size(), piece.data(), piece.size());
    if (ZSTD_isError(n)) return fail(Error::io(ZSTD_getErrorName(n)));
    if (elem != 1 && n == dst.size()) unshuffle(scratch, elem, dst);
    return n;
  }

  Result<std::optional<std::uint64_t>> declared_size(
      std::span<const std::byte> piece) const override {
    const unsigned long long size = ZSTD_getFrameContentSize(piece.data(), piece.size());
    if (size == ZSTD_CONTENTSIZE_ERROR) return fail(Error::io("the piece is no zstd frame"));
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
    return std::optional<std::uint64_t>(size);
  }

  // A zstd block gives at most 128 KiB and takes at least 4 bytes (a run of one byte).
  std::uint64_t max_ratio() const override { return 131072 / 4; }
};

}  // namespace

const Codec& shuffle_zstd() {
  static const ShuffleZstd codec;
  return codec;
}

}  // namespace pelorin::codec
