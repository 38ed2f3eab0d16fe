// The runtime's disk tier: buffers written to spill files of its own (the bytes as they
// are, or a packed buffer's pieces) and read back verified against the digest taken when
// they were written.
#pragma once

#include <cstdint>

#include "error/error.h"
#include "rt/buf.h"
#include "rt/runtime.h"
#include "spill/target.h"

namespace pelorin::rt {

// Seconds a spill file of `bytes` takes to write or read at the measured rates.
double spill_write_seconds(const Inner& in, std::uint64_t bytes);
double spill_read_seconds(const Inner& in, std::uint64_t bytes);
// Seconds to bring back a buffer whose bytes are in `f`.
double spilled_back_seconds(const Inner& in, const spill::File& f, std::uint64_t nbytes);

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

}  // namespace pelorin::rt
