// The chunked codec: codec_pack and the Compressed object.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "spill/digest.h"
#include "python/args.h"
#include "python/bindings.h"
#include "python/errors.h"

namespace pelorin::py {

namespace {

// Where a Compressed's pieces are: made by the core and owned, or lying in a buffer that
// stays borrowed (so it can neither go nor be resized) while the object lives.
struct Pieces {
  // Pieces made by codec_pack, one buffer each. The views point into these, so this vector must
  // not change once views is filled.
  std::vector<codec::Bytes> owned;
  // Set only by from_pieces. It holds the caller's buffer that every view points into, and the
  // buffer is released when this Pieces is deleted.
  std::unique_ptr<Borrowed> source;
  // Both ways of building a Compressed fill this one list, so tobytes, digest, unpack_into and
  // piece_sizes read only views and never owned or source.
  std::vector<std::span<const std::byte>> views;  // every piece, in chunk order

  // Sums the view lengths afresh on each call. This is the value stored_bytes and repr report, and
  // the size tobytes gives its output besides head.
  std::uint64_t total() const {
    std::uint64_t n = 0;
    for (const auto& p : views) n += p.size();
    return n;
  }
};

// Instance layout of Compressed. make_compressed sets every field right after allocation, and
// Python cannot call the type directly, so each instance made here has pieces set.
struct CompressedObject {
  PyObject_HEAD
  Pieces* pieces;  // owned; freed (and its buffer released) with the object
  // Length of the uncompressed data. unpack_into requires a destination of exactly this many
  // bytes.
  std::uint64_t raw_bytes;
  // Element width handed back to the core when unpacking.
  std::uint64_t itemsize;
  codec::CodecId codec;  // what made every piece
};

CompressedObject* as_compressed(PyObject* self) { return reinterpret_cast<CompressedObject*>(self); }

// Raises ValueError with the core error's message and returns nullptr, so a caller can return its
// result directly.
PyObject* value_error(const Error& e) {
  const std::string text = e.message();
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

// A new Compressed holding `pieces`; nullptr with the error set (the pieces then go).
PyObject* make_compressed(std::unique_ptr<Pieces> pieces, std::uint64_t raw_bytes,
                          std::uint64_t itemsize, codec::CodecId codec) {
  // If the type cannot be had, the error is already set and the unique_ptr still owns the pieces,
  // freeing them on return.
  PyTypeObject* type = compressed_type();
  if (type == nullptr) return nullptr;
  // Allocation goes through the type's own tp_alloc slot, found with PyType_GetSlot because the
  // type is built from a spec.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  CompressedObject* c = as_compressed(self);
  // Ownership passes to the object only after allocation succeeded. From here compressed_dealloc
  // deletes it.
  c->pieces = pieces.release();
  c->raw_bytes = raw_bytes;
  c->itemsize = itemsize;
  c->codec = codec;
  return self;
}

// Parses the arguments and borrows data. It then picks a codec, possibly by sampling, compresses
// with the GIL released, and wraps the owned pieces in a new Compressed.
PyObject* codec_pack(PyObject*, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"data", "itemsize", "level", "codec", nullptr};
    PyObject *data_obj, *itemsize_obj, *level_obj = nullptr, *codec_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|OO:codec_pack", const_cast<char**>(kwlist),
                                     &data_obj, &itemsize_obj, &level_obj, &codec_obj))
      return nullptr;
    // Read-only borrow, released when this function returns. The compressed pieces are owned
    // buffers, so nothing needs the input afterwards.
    Borrowed data;
    if (!data.acquire(data_obj, false)) {
      add_argument_note("data");
      return nullptr;
    }
    std::uint64_t itemsize = 0;
    // Level is 1 unless the caller passes one.
    std::int32_t level = 1;
    if (!to_u64(itemsize_obj, "itemsize", &itemsize)) return nullptr;
    if (level_obj != nullptr && !to_i32(level_obj, "level", &level)) return nullptr;
    // With no codec argument, DEFAULT_CODEC is used. to_codec_or_auto sets automatic rather than a
    // fixed id when auto is asked for.
    codec::CodecId id = codec::DEFAULT_CODEC;
    bool automatic = false;
    if (codec_obj != nullptr && !to_codec_or_auto(codec_obj, "codec", &id, &automatic))
      return nullptr;

    // Declared here as a failed Result so it can be assigned inside the GIL-free block below.
    Result<std::vector<codec::Bytes>> pieces = fail(Error::io(""));
    {
      // The GIL is released for sampling and compression. data stays borrowed the whole time, so
      // its buffer cannot go meanwhile.
      WithoutGil nogil;
      const std::span<const std::byte> src{data.data(), data.size()};
      // "auto" times each codec on a megabyte from the middle, past any header or padding.
      if (automatic && codec::check_elem(itemsize, src.size())) {
        // The sample is at most 1 << 20 bytes. A smaller buffer is sampled whole, and start is
        // then 0.
        const std::size_t sample = std::min<std::size_t>(src.size(), 1 << 20);
        std::size_t start = (src.size() - sample) / 2;
        // Rounds start down to an element boundary, which also keeps start + sample within src.
        // For example, 3 MiB of 3-byte items gives start 1048576, trimmed to 1048575.
        start -= start % itemsize;
        id = codec::choose(src.subspan(start, sample), itemsize, level);
      }
      pieces = codec::pack(src, itemsize, level, id);
    }
    // Any compression failure becomes ValueError.
    if (!pieces) return value_error(pieces.error());
    auto held = std::make_unique<Pieces>();
    held->owned = std::move(*pieces);
    // One view per owned piece, in the order pack returned them.
    held->views.assign(held->owned.begin(), held->owned.end());
    // raw_bytes is the input length, and id is the codec actually used, including one chosen by
    // auto.
    return make_compressed(std::move(held), data.size(), itemsize, id);
  });
}

// Pieces that came from elsewhere, left where they are and every one checked before the
// object is made: a hostile list never makes the core decode, or make room for, more than
// its pieces can hold.
PyObject* compressed_from_pieces(PyObject*, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"data", "sizes", "raw_bytes", "itemsize", "codec_id", nullptr};
    PyObject *data_obj, *sizes_obj, *raw_obj, *itemsize_obj, *codec_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO|O:from_pieces", const_cast<char**>(kwlist),
                                     &data_obj, &sizes_obj, &raw_obj, &itemsize_obj, &codec_obj))
      return nullptr;
    // The Pieces is built first and holds the borrow from the start, so every early return
    // releases the buffer through the unique_ptr.
    auto held = std::make_unique<Pieces>();
    held->source = std::make_unique<Borrowed>();
    // A read alias only. The borrow itself stays in held and then in the object, so views cut from
    // it remain valid while the object lives.
    const Borrowed& data = *held->source;
    if (!held->source->acquire(data_obj, false)) {
      add_argument_note("data");
      return nullptr;
    }
    std::vector<std::uint64_t> sizes;
    // codec_id falls back to DEFAULT_CODEC when it is not passed.
    std::uint64_t raw_bytes = 0, itemsize = 0, codec_id = codec::DEFAULT_CODEC;
    if (!to_u64_list(sizes_obj, "sizes", &sizes) || !to_u64(raw_obj, "raw_bytes", &raw_bytes) ||
        !to_u64(itemsize_obj, "itemsize", &itemsize) ||
        (codec_obj != nullptr && !to_u64(codec_obj, "codec_id", &codec_id)))
      return nullptr;
    // Known before any piece is looked at: an array of no bytes has no piece to tell.
    const auto id = static_cast<codec::CodecId>(codec_id);
    // The cast must round-trip, so an id too wide for CodecId is rejected rather than truncated.
    // codec_name must also know the id.
    if (codec_id != id || !codec::codec_name(id))
      return PyErr_Format(PyExc_ValueError, "unknown codec %llu",
                          static_cast<unsigned long long>(codec_id));
    // The element size is checked against raw_bytes before any piece is looked at.
    if (auto ok = codec::check_elem(itemsize, raw_bytes); !ok) return value_error(ok.error());
    // Rounds up to one piece per CODEC_CHUNK of raw data, with the last possibly short. raw_bytes
    // 0 needs 0 pieces, and 2 * CODEC_CHUNK + 1 needs 3.
    const std::uint64_t count = (raw_bytes + codec::CODEC_CHUNK - 1) / codec::CODEC_CHUNK;
    if (sizes.size() != count)
      return PyErr_Format(PyExc_ValueError, "%llu bytes take %llu pieces, not %zu",
                          static_cast<unsigned long long>(raw_bytes),
                          static_cast<unsigned long long>(count), sizes.size());
    // Sums the sizes without overflow. Each size is compared with what remains of data, and after
    // one fails the total stops growing, so huge sizes cannot wrap around to data.size().
    std::uint64_t total = 0;
    bool fits = true;
    for (std::uint64_t n : sizes) {
      fits = fits && n <= data.size() - total;
      if (fits) total += n;
    }
    // The sizes must cover data exactly. Bytes left over at the end are refused as well.
    if (!fits || total != data.size())
      return PyErr_Format(PyExc_ValueError, "the pieces' sizes do not add up to %zu bytes",
                          data.size());
    // Walks data in order, cutting piece i at offset at with sizes[i] bytes. The check above keeps
    // every slice inside the buffer.
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::span<const std::byte> piece(data.data() + at, sizes[i]);
      // The raw length this piece must expand to: CODEC_CHUNK for all pieces but the last, and the
      // remainder for the last. With raw_bytes 2 * CODEC_CHUNK + 1, piece 2 wants 1.
      const std::uint64_t want =
          std::min<std::uint64_t>(codec::CODEC_CHUNK, raw_bytes - i * codec::CODEC_CHUNK);
      // Each piece is checked against want and the codec without being decoded. The first failure
      // is reported with its index, and no object is made.
      if (auto ok = codec::check_piece(piece, want, id); !ok) {
        const std::string text = "piece " + std::to_string(i) + ": " + ok.error().message();
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return nullptr;
      }
      held->views.push_back(piece);
      at += sizes[i];
    }
    // The views and the borrow move into the object together.
    return make_compressed(std::move(held), raw_bytes, itemsize, id);
  });
}

// `head`, then the pieces one after another, as one new bytes object: packed data is made
// with a single copy of its pieces.
PyObject* compressed_tobytes(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"head", nullptr};
    // head is optional. Without it, only the pieces are written.
    PyObject* head_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:tobytes", const_cast<char**>(kwlist),
                                     &head_obj))
      return nullptr;
    Borrowed head;
    if (head_obj != nullptr && !head.acquire(head_obj, false)) {
      add_argument_note("head");
      return nullptr;
    }
    const Pieces& pieces = *as_compressed(self)->pieces;
    // The total is head plus every piece, so the bytes object is allocated once at its final size
    // and filled in place.
    const std::uint64_t total = (head_obj != nullptr ? head.size() : 0) + pieces.total();
    // A null source gives an uninitialised bytes object of that size, which the copy below fills
    // completely before it is returned.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
    if (out == nullptr) return nullptr;
    char* at = PyBytes_AsString(out);
    if (at == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    {
      // Copying runs without the GIL. out is not yet visible to other code, and head stays
      // borrowed until return.
      WithoutGil nogil;
      if (head_obj != nullptr && head.size() > 0) {
        std::memcpy(at, head.data(), head.size());
        at += head.size();
      }
      for (const std::span<const std::byte>& p : pieces.views) {
        // Empty pieces skip memcpy, so it never receives an empty span's pointer. at still
        // advances by zero.
        if (!p.empty()) std::memcpy(at, p.data(), p.size());
        at += p.size();
      }
    }
    return out;
  });
}

PyObject* compressed_unpack_into(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"dst", nullptr};
    PyObject* dst_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:unpack_into", const_cast<char**>(kwlist),
                                     &dst_obj))
      return nullptr;
    Borrowed dst;
    // Borrowed as writable, so read-only buffers are refused here.
    if (!dst.acquire(dst_obj, true)) {
      add_argument_note("dst");
      return nullptr;
    }
    CompressedObject* c = as_compressed(self);
    // The destination must match raw_bytes exactly, neither larger nor smaller.
    if (dst.size() != c->raw_bytes)
      return PyErr_Format(PyExc_ValueError, "destination holds %zu bytes, compressed data expands to %llu",
                          dst.size(), static_cast<unsigned long long>(c->raw_bytes));
    // A span over the object's own view list, not a copy of it.
    const std::span<const std::span<const std::byte>> pieces = c->pieces->views;
    Result<void> ok;
    {
      WithoutGil nogil;
      // Decodes every piece into dst with the codec recorded at creation, with the GIL released.
      // The caller's reference keeps self and its pieces alive meanwhile.
      ok = codec::unpack_into(pieces, c->itemsize, {dst.data(), dst.size()}, c->codec);
    }
    if (!ok) return value_error(ok.error());
    Py_RETURN_NONE;
  });
}

PyObject* compressed_raw_bytes(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_compressed(self)->raw_bytes);
}

// The digest of the pieces one after another, as engine_digest gives it for tobytes().
PyObject* compressed_digest(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    // The method takes no arguments.
    if (!no_arguments(args, kwds, ":digest")) return nullptr;
    const Pieces& pieces = *as_compressed(self)->pieces;
    spill::Digest d;
    {
      WithoutGil nogil;
      // Hashes the views as consecutive segments, so no joined copy of the pieces is ever built.
      d = spill::digest_of_segments(pieces.views);
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data()),
                                     static_cast<Py_ssize_t>(d.size()));
  });
}

// Getter that builds a new tuple holding one int per piece, in chunk order.
PyObject* compressed_piece_sizes(PyObject* self, void*) {
  const auto& pieces = as_compressed(self)->pieces->views;
  PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(pieces.size()));
  if (out == nullptr) return nullptr;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    PyObject* n = PyLong_FromSize_t(pieces[i].size());  // new; the tuple steals it
    // On failure the partly filled tuple is released. A failed PyTuple_SetItem has already
    // disposed of n.
    if (n == nullptr || PyTuple_SetItem(out, static_cast<Py_ssize_t>(i), n) < 0) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

PyObject* compressed_codec_id(PyObject* self, void*) {
  // The CodecId is widened to unsigned long for the Python int.
  return PyLong_FromUnsignedLong(as_compressed(self)->codec);
}

PyObject* compressed_stored_bytes(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_compressed(self)->pieces->total());
}

PyObject* compressed_repr(PyObject* self) {
  // stored is the sum of the piece sizes, computed on each call.
  const std::uint64_t stored = as_compressed(self)->pieces->total();
  return PyUnicode_FromFormat("<pelorin._core.Compressed raw_bytes=%llu stored_bytes=%llu>",
                              static_cast<unsigned long long>(as_compressed(self)->raw_bytes),
                              static_cast<unsigned long long>(stored));
}

void compressed_dealloc(PyObject* self) {
  // Deleting the Pieces frees the owned pieces, and for from_pieces objects it also releases the
  // borrowed buffer.
  delete as_compressed(self)->pieces;
  free_instance(self);
}

// from_pieces has METH_CLASS, so its first argument is the type, which the function ignores.
PyMethodDef compressed_methods[] = {
    {"unpack_into", PELORIN_FN(compressed_unpack_into), PELORIN_ARGS,
     "unpack_into($self, dst)\n--\n\n"
     "Decompress into `dst` (a writable buffer of exactly `raw_bytes`)."},
    {"tobytes", PELORIN_FN(compressed_tobytes), PELORIN_ARGS,
     "tobytes($self, /, head=b'')\n--\n\n"
     "`head` (a buffer), then the compressed chunks one after another (their lengths are\n"
     "`piece_sizes`), as one bytes object."},
    {"digest", PELORIN_FN(compressed_digest), PELORIN_ARGS,
     "digest($self, /)\n--\n\n"
     "`engine_digest` of the compressed chunks one after another, without joining them."},
    {"from_pieces", PELORIN_FN(compressed_from_pieces), PELORIN_ARGS | METH_CLASS,
     "from_pieces($type, /, data, sizes, raw_bytes, itemsize, codec_id=0)\n--\n\n"
     "Compressed data from its chunks laid one after another in `data` (a buffer, borrowed\n"
     "while the object lives: not copied, and a bytearray cannot be resized meanwhile),\n"
     "chunk i taking `sizes[i]` bytes, that expand to `raw_bytes` of `itemsize`-byte\n"
     "elements, all made by codec `codec_id` (see `codec_id`). Each chunk is checked without\n"
     "being decompressed (that it can expand that far and says it does); ValueError names\n"
     "the first that cannot, or the codec when there is none of that id."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef compressed_getset[] = {
    {"raw_bytes", compressed_raw_bytes, nullptr, "Size of the original data.", nullptr},
    {"piece_sizes", compressed_piece_sizes, nullptr,
     "Sizes of the compressed chunks, in order (a tuple).", nullptr},
    {"stored_bytes", compressed_stored_bytes, nullptr,
     "Size held in memory by the compressed chunks.", nullptr},
    {"codec_id", compressed_codec_id, nullptr,
     "The id of the codec that made every chunk, as stored beside them (0: zstd, 1: lz4).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot compressed_slots[] = {
    {Py_tp_doc, const_cast<char*>("A losslessly compressed copy of a buffer (byte shuffle, "
                                  "then zstd or lz4), owned by the native core.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(compressed_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(compressed_repr)},
    {Py_tp_methods, compressed_methods},
    {Py_tp_getset, compressed_getset},
    {0, nullptr},
};

// With DISALLOW_INSTANTIATION, Python cannot call Compressed(). Objects come only from codec_pack
// and from_pieces, through make_compressed.
PyType_Spec compressed_spec = {
    "pelorin._core.Compressed", sizeof(CompressedObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, compressed_slots};

}  // namespace

// Module-level definition of codec_pack, outside the anonymous namespace so it can be registered
// elsewhere.
PyMethodDef codec_pack_def = {
    "codec_pack", PELORIN_FN(codec_pack), PELORIN_ARGS,
    "codec_pack(data, itemsize, level=1, codec='zstd')\n--\n\n"
    "Compress a buffer of `itemsize`-byte elements with `codec` (\"zstd\" at `level`,\n"
    "\"lz4\", which restores faster and takes no level, or \"auto\", the one of them that\n"
    "costs least time per byte saved on a sample); returns a `Compressed` object."};

// Passes the same static cell to cached_type on every call.
PyTypeObject* compressed_type() {
  static PyObject* cell = nullptr;
  return cached_type(&cell, &compressed_spec, "Compressed");
}

}  // namespace pelorin::py
