// Chunked digests, spill files and verified reads.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/args.h"
#include "python/bindings.h"
#include "python/call.h"
#include "python/errors.h"
#include "spill/digest.h"
#include "spill/engine.h"

namespace pelorin::py {

namespace {

// The digest length, taken from the size of spill::Digest. It is used in the length checks on
// expected and in their error text.
constexpr std::size_t kDigestBytes = std::tuple_size_v<spill::Digest>;

// Wraps a digest as a bytes object of 16 bytes.
PyObject* digest_bytes(const spill::Digest& d) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data()), 16);
}

// Copies a byte span into a new bytes object.
PyObject* byte_string(std::span<const std::byte> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                   static_cast<Py_ssize_t>(b.size()));
}

// Borrows obj and, on failure, adds a note naming the argument. Returns whether the borrow worked.
bool borrow_arg(Borrowed& b, PyObject* obj, bool writable, const char* name) {
  if (b.acquire(obj, writable)) return true;
  add_argument_note(name);
  return false;
}

// Raises ValueError for an `expected` digest of `n` bytes, as the core words it.
bool wrong_digest_length(Py_ssize_t n) {
  // Goes through the InvalidArgument mapping, so the caller sees ValueError carrying the core's
  // wording, with the note naming expected.
  to_py_err(Error::invalid_argument(
      fmt::format("expected digest must be {} bytes, not {}", kDigestBytes, n)));
  add_argument_note("expected");
  return false;
}

// None; bytes or bytearray; or any sequence of ints 0 to 255 (but not a str), of 16 bytes.
// A sequence's items are checked before its length, and never more than 16 of them: its
// length is the caller's to claim.
bool to_expected(PyObject* o, std::optional<std::vector<std::byte>>* out) {
  // Absent or None leaves out untouched, so no verification is asked for.
  if (o == nullptr || o == Py_None) return true;
  if (PyBytes_Check(o) || PyByteArray_Check(o)) {
    // bytes and bytearray need no per-item conversion: after an exact length check they are copied
    // directly.
    const char* p = PyBytes_Check(o) ? PyBytes_AsString(o) : PyByteArray_AsString(o);
    const Py_ssize_t n = PyBytes_Check(o) ? PyBytes_Size(o) : PyByteArray_Size(o);
    if (n != static_cast<Py_ssize_t>(kDigestBytes)) return wrong_digest_length(n);
    const auto* b = reinterpret_cast<const std::byte*>(p);
    *out = std::vector<std::byte>(b, b + n);
    return true;
  }
  // A negative result means the check itself raised. 1 means an acceptable non-str sequence.
  const int r = sequence_not_str(o);
  if (r < 0) {
    add_argument_note("expected");
    return false;
  }
  const bool sequence = r == 1;
  if (!sequence) {
    // The TypeError names the rejected type. If its name cannot be had, None is shown in its
    // place.
    PyObject* tn = PyType_GetName(Py_TYPE(o));
    PyErr_Format(PyExc_TypeError, "expected bytes or a sequence of ints, not %S",
                 tn != nullptr ? tn : Py_None);
    Py_XDECREF(tn);
    add_argument_note("expected");
    return false;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    add_argument_note("expected");
    return false;
  }
  std::vector<std::byte> bytes;
  bytes.reserve(kDigestBytes);
  // Reads at most kDigestBytes items, so a sequence claiming a huge length is never walked. [1, 2,
  // 300] fails with OverflowError on its third item, while 20 valid ints fail on length after 16
  // are read.
  for (Py_ssize_t i = 0; i < std::min(n, static_cast<Py_ssize_t>(kDigestBytes)); ++i) {
    PyObject* item = PySequence_GetItem(o, i);
    std::uint64_t v = 0;
    // Converts with no argument name. The note added below names expected instead.
    bool ok = item != nullptr && to_u64(item, nullptr, &v);
    Py_XDECREF(item);
    if (ok && v > 255) {
      PyErr_SetString(PyExc_OverflowError, "a byte must be in 0 to 255");
      ok = false;
    }
    if (!ok) {
      add_argument_note("expected");
      return false;
    }
    bytes.push_back(static_cast<std::byte>(v));
  }
  // Length is checked only after the items that were read have passed.
  if (n != static_cast<Py_ssize_t>(kDigestBytes)) return wrong_digest_length(n);
  *out = std::move(bytes);
  return true;
}

PyObject* engine_digest(PyObject*, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"data", nullptr};
    PyObject* obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:engine_digest", const_cast<char**>(kwlist),
                                     &obj))
      return nullptr;
    Borrowed data;
    if (!borrow_arg(data, obj, false, "data")) return nullptr;
    // The digest is computed with the GIL released while data stays borrowed.
    return digest_bytes(without_gil([&] { return spill::digest({data.data(), data.size()}); }));
  });
}

PyObject* engine_digest_parts(PyObject*, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"data", nullptr};
    PyObject* obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:engine_digest_parts",
                                     const_cast<char**>(kwlist), &obj))
      return nullptr;
    Borrowed data;
    if (!borrow_arg(data, obj, false, "data")) return nullptr;
    return byte_string(without_gil([&] {
      // Hashes each chunk, then flattens the chunk hashes into one bytes string.
      return spill::parts_to_bytes(spill::digest_parts({data.data(), data.size()}));
    }));
  });
}

PyObject* engine_digest_combine(PyObject*, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"length", "parts", nullptr};
    PyObject *length_obj, *parts_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:engine_digest_combine",
                                     const_cast<char**>(kwlist), &length_obj, &parts_obj))
      return nullptr;
    std::uint64_t length = 0;
    if (!to_u64(length_obj, "length", &length)) return nullptr;
    // Only exact bytes is accepted here, unlike expected, which also takes bytearray and
    // sequences.
    if (!PyBytes_Check(parts_obj)) {
      PyObject* tn = PyType_GetName(Py_TYPE(parts_obj));
      PyErr_Format(PyExc_TypeError, "expected bytes, not %S", tn != nullptr ? tn : Py_None);
      Py_XDECREF(tn);
      add_argument_note("parts");
      return nullptr;
    }
    const auto* p = reinterpret_cast<const std::byte*>(PyBytes_AsString(parts_obj));
    auto parts = spill::parts_from_bytes({p, static_cast<std::size_t>(PyBytes_Size(parts_obj))});
    // parts_from_bytes fails when the length is not a whole number of 16-byte entries.
    if (!parts) {
      PyErr_SetString(PyExc_ValueError, "parts must be 16 bytes each");
      return nullptr;
    }
    // Combining is done with the GIL held.
    return digest_bytes(spill::combine(length, *parts));
  });
}

PyObject* engine_read_source_into(PyObject*, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"path", "offset", "dst", "expected", nullptr};
    PyObject *path_obj, *offset_obj, *dst_obj, *expected_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO|O:engine_read_source_into",
                                     const_cast<char**>(kwlist), &path_obj, &offset_obj, &dst_obj,
                                     &expected_obj))
      return nullptr;
    std::string path;
    std::uint64_t offset = 0;
    Borrowed dst;
    std::optional<std::vector<std::byte>> expected;
    if (!to_path(path_obj, "path", &path) || !to_u64(offset_obj, "offset", &offset) ||
        !borrow_arg(dst, dst_obj, true, "dst") || !to_expected(expected_obj, &expected))
      return nullptr;
    // want views the storage of expected, which lives until this function returns, so it outlasts
    // the core call.
    std::optional<std::span<const std::byte>> want;
    if (expected) want = std::span<const std::byte>(*expected);
    // A failure is mapped by to_py_err with path, so an I/O error becomes OSError carrying that
    // filename.
    auto d = call_core(
        [&] {
          // The read length is always len(dst), so the whole destination gets filled.
          return spill::Engine::read_source_into(path, offset, dst.size(),
                                                 {dst.data(), dst.size()}, want);
        },
        to_py_err, &path);
    if (!d) return nullptr;
    return digest_bytes(*d);
  });
}

PyObject* engine_write(PyObject*, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"data", "directory", nullptr};
    PyObject *data_obj, *dir_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:engine_write", const_cast<char**>(kwlist),
                                     &data_obj, &dir_obj))
      return nullptr;
    Borrowed data;
    std::string directory;
    if (!borrow_arg(data, data_obj, false, "data") || !to_path(dir_obj, "directory", &directory))
      return nullptr;
    // On failure the directory, not the new file, becomes the OSError filename.
    auto written = call_core(
        [&] { return spill::Engine::write({data.data(), data.size()}, directory); }, to_py_err,
        &directory);
    if (!written) return nullptr;

    // Decodes the written path with the filesystem encoding and turns it into pathlib.Path. Each
    // step runs only if the one before succeeded, and the first failure's error is what is raised.
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(
        written->path.data(), static_cast<Py_ssize_t>(written->path.size()));
    PyObject* pathlib = text != nullptr ? PyImport_ImportModule("pathlib") : nullptr;
    PyObject* path =
        pathlib != nullptr ? PyObject_CallMethod(pathlib, "Path", "O", text) : nullptr;
    // The temporaries are released whether or not Path succeeded.
    Py_XDECREF(pathlib);
    Py_XDECREF(text);
    if (path == nullptr) return nullptr;
    // N hands over the references to path and to the digest bytes, and K carries length.
    return Py_BuildValue("(NKN)", path, static_cast<unsigned long long>(written->length),
                         digest_bytes(written->digest));
  });
}

}  // namespace

PyMethodDef engine_digest_def = {"engine_digest", PELORIN_FN(engine_digest), PELORIN_ARGS,
                                 "engine_digest(data)\n--\n\nDigest (16 bytes) of a buffer."};
PyMethodDef engine_digest_parts_def = {
    "engine_digest_parts", PELORIN_FN(engine_digest_parts), PELORIN_ARGS,
    "engine_digest_parts(data)\n--\n\n"
    "Per-chunk hashes of a buffer (16 bytes per `DIGEST_CHUNK`, concatenated); see\n"
    "`engine_digest_combine`. Lets Python verify large tensors piece by piece (0061 F1)."};
PyMethodDef engine_digest_combine_def = {
    "engine_digest_combine", PELORIN_FN(engine_digest_combine), PELORIN_ARGS,
    "engine_digest_combine(length, parts)\n--\n\n"
    "Digest (16 bytes) of `length` bytes whose chunk hashes are `parts` (from "
    "`engine_digest_parts`\n"
    "over consecutive pieces whose lengths are multiples of `DIGEST_CHUNK`)."};
PyMethodDef engine_read_source_into_def = {
    "engine_read_source_into", PELORIN_FN(engine_read_source_into), PELORIN_ARGS,
    "engine_read_source_into(path, offset, dst, expected=None)\n--\n\n"
    "Fill `dst` from `len(dst)` bytes of `path` at `offset`; verify against `expected` if "
    "given.\n"
    "Returns the digest of what was read."};
PyMethodDef engine_write_def = {
    "engine_write", PELORIN_FN(engine_write), PELORIN_ARGS,
    "engine_write(data, directory)\n--\n\n"
    "Write a buffer to a new `0600` spill file in `directory`; returns `(path, length, "
    "digest)`."};

}  // namespace pelorin::py
