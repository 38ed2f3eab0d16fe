// The buffer table: creating, freeing and describing buffers, and explicit eviction.
#include <algorithm>

#include "platform/platform.h"
#include "rt/internal.h"
#include "rt/spill.h"

namespace pelorin::rt {

// Reached past the switch only for a value that matches none of the named states.
const char* state_name(State s) {
  switch (s) {
    case State::Resident: return "resident";
    case State::Compressed: return "compressed";
    case State::Dropped: return "dropped";
    case State::Unloaded: return "unloaded";
    case State::Spilled: return "spilled";
  }
  fatal("unknown buffer state");
}

namespace {

Error unknown(std::uint64_t id) { return Error::invalid_argument(fmt::format("unknown buffer {}", id)); }

// The buffer once no other thread is working on it; it may be freed while we wait.
Result<Buf*> idle(Shared& s, Guard& g, std::uint64_t id) {
  // Waits on the runtime's condition while another thread has the buffer busy, looking it up again
  // after each wake since it may have been freed. When busy_here() holds, it fails with
  // busy_here_error instead of waiting.
  for (;;) {
    auto it = g->bufs.find(id);
    if (it == g->bufs.end()) return fail(unknown(id));
    if (!it->second.busy) return &it->second;
    if (it->second.busy_here()) return fail(busy_here_error(id));
    s.wait(g);
  }
}

}  // namespace

// The same shape rules as check_shape: at least one byte, and an element size that is a power of
// two up to 16 and divides nbytes.
Result<std::uint64_t> Runtime::alloc(std::uint64_t nbytes, std::uint64_t elem) const {
  if (auto here = usable(); !here) return fail(here.error());
  if (nbytes == 0) return fail(Error::invalid_argument("a buffer holds at least one byte"));
  if (elem == 0 || elem > 16 || (elem & (elem - 1)) != 0 || nbytes % elem != 0)
    return fail(Error::invalid_argument(fmt::format(
        "element size {} must be 1, 2, 4, 8 or 16 and divide {} bytes", elem, nbytes)));
  // A size whose rounding wraps is still a request for more than any budget holds.
  std::uint64_t rounded = platform::round_up_to_pages(nbytes);
  // For nbytes of UINT64_MAX the page rounding wraps below nbytes, so the request becomes
  // UINT64_MAX.
  if (rounded < nbytes) rounded = UINT64_MAX;
  Shared& s = *shared_;
  Guard g = s.lock();
  // Room is made for the page-rounded size before the region exists; afterwards `used` is charged
  // with the region's own length.
  if (auto room = make_room(s, g, rounded, std::nullopt, false, 0.0); !room)
    return fail(room.error());
  auto region = Region::create(nbytes);
  if (!region) return fail(region.error());
  g->used += region->len();
  g->stats.peak_used = std::max(g->stats.peak_used, g->used);
  const std::uint64_t id = g->next_id++;
  Buf& b = g->bufs[id];
  b.data = std::move(*region);
  b.codec = s.opts.codec;
  b.nbytes = nbytes;
  b.elem = elem;
  b.tick = g->tick;
  return id;
}

// Waits until the buffer is idle, refuses a pinned one, and stops if release_dependents fails,
// leaving the buffer in place. It then leaves the table, its inputs forget it as a dependent, its
// lineage is retired, and it leaves the queue and every transition naming it.
Result<void> Runtime::free(std::uint64_t id) const {
  if (auto here = usable(); !here) return fail(here.error());
  Shared& s = *shared_;
  Guard g = s.lock();
  auto found = idle(s, g, id);
  if (!found) return fail(found.error());
  Buf& b = **found;
  if (b.pins != 0) return fail(Error::invalid_argument(fmt::format("buffer {} is pinned", id)));
  if (auto ok = release_dependents(*g, id); !ok) return ok;

  // Extracted rather than erased, so its memory is unmapped only at the node's reset after the
  // bookkeeping below.
  auto node = g->bufs.extract(id);
  Buf& gone = node.mapped();
  g->used -= held_total(gone);
  if (gone.lineage && !g->bufs.empty()) {
    for (std::uint64_t input : gone.lineage->inputs) {
      auto in = g->bufs.find(input);
      if (in == g->bufs.end()) continue;
      std::erase(in->second.dependents, id);
    }
  }
  if (gone.lineage) retire(*g, std::move(*gone.lineage));
  g->queued.erase(id);
  std::erase_if(g->transitions, [id](const auto& t) {
    return t.first.first == id || t.first.second == id || t.second == id;
  });
  node = {};  // unmaps its memory
  s.broadcast();
  return {};
}

// Checks in order for bytes in memory, packed, then spilled. A buffer with none of those but a
// file or lineage to get them back is Dropped; one with neither is Unloaded.
Result<State> Runtime::state(std::uint64_t id) const {
  if (auto here = usable(); !here) return fail(here.error());
  Guard g = shared_->lock();
  auto it = g->bufs.find(id);
  if (it == g->bufs.end()) return fail(unknown(id));
  const Buf& b = it->second;
  if (b.resident()) return State::Resident;
  if (b.packed()) return State::Compressed;
  if (b.spilled()) return State::Spilled;
  if (b.rereadable() || b.lineage) return State::Dropped;
  return State::Unloaded;
}

// Does nothing on an unusable runtime. Otherwise `fn` runs with the mutex held, once for each
// buffer whose lineage has a function.
void Runtime::for_each_lineage_func(const std::function<void(LineageFunc&)>& fn) const {
  if (!usable()) return;
  Guard g = shared_->lock();
  for (auto& [id, b] : g->bufs)
    if (b.lineage && b.lineage->func) fn(*b.lineage->func);
}

Result<std::uint64_t> Runtime::nbytes(std::uint64_t id) const {
  if (auto here = usable(); !here) return fail(here.error());
  Guard g = shared_->lock();
  auto it = g->bufs.find(id);
  if (it == g->bufs.end()) return fail(unknown(id));
  return it->second.nbytes;
}

// An unusable runtime reports only its budget and reserve. Otherwise it copies the counters, sums
// resident, pinned, compressed and clean bytes from the table now, and reads the spill directory's
// live file count and size.
Stats Runtime::stats() const {
  if (!usable()) {
    Stats st;
    st.budget = shared_->opts.budget;
    st.reserve = shared_->headroom;
    return st;
  }
  Guard g = shared_->lock();
  Stats st = g->stats;
  st.used = g->used;
  st.buffers = g->bufs.size();
  for (const auto& [id, b] : g->bufs) {
    if (const Region* r = std::get_if<Region>(&b.data)) {
      st.resident_bytes += r->len();
      if (b.pins != 0) st.pinned_bytes += r->len();
    } else if (const Packed* p = std::get_if<Packed>(&b.data)) {
      st.compressed_bytes += p->stored;
    }
    if (b.clean_pieces) st.clean_bytes += b.clean_pieces->stored;
  }
  if (shared_->spill) {
    st.spill_files = shared_->spill->files.load();
    st.spill_file_bytes = shared_->spill->bytes.load();
  }
  return st;
}

Result<Pin> Runtime::pin(std::uint64_t id, bool write) const {
  return pin_with(shared_, id, write, false, true);
}

// Returns true when the call gave memory back. A resident buffer with a clean copy only loses its
// region. One with no file or lineage to come back from is spilled or compressed. One that can be
// reread or recomputed has its data dropped.
Result<bool> Runtime::evict(std::uint64_t id) const {
  if (auto here = usable(); !here) return fail(here.error());
  Shared& s = *shared_;
  Guard g = s.lock();
  auto found = idle(s, g, id);
  if (!found) return fail(found.error());
  Buf& b = **found;
  if (b.pins > 0) return false;
  if (b.resident() && b.has_clean()) {
    drop_region(*g, id);
    return true;
  }
  if (!b.rereadable() && !b.recomputable()) {
    const bool can_spill = spill_allowed(s, *g);
    if (b.packed() && (can_spill || b.clean_file)) return spill_buffer(s, g, id);
    if (!b.resident()) return false;
    if (!b.incompressible) probe_buffer(s, *g, b);
    // A buffer whose measured saving falls short of min_saving is marked incompressible. A ratio
    // of 1.25 saves 1 - 0.8 = 0.2, which is under a min_saving of 0.25.
    if (!b.incompressible && s.opts.min_saving > 1.0 - 1.0 / *b.ratio) b.incompressible = true;
    if (b.incompressible) return can_spill && spill_buffer(s, g, id);
    if (can_spill && !s.opts.spill_compressed) {
      // The cheaper way per byte freed, as making room weighs them.
      const Inner& in = *g;
      const double nb = static_cast<double>(b.nbytes);
      const double held = static_cast<double>(held_size(b.data));
      // Both costs are seconds per byte freed. Packing is compression plus decompression over the
      // bytes saved; disk is writing plus reading back over all bytes held. At a 2:1 ratio only
      // half the held bytes are freed, which doubles the pack price.
      const double pack =
          (nb / in.compress_rate(b.codec).speed() + nb / in.decompress_rate(b.codec).speed()) /
          ((1.0 - 1.0 / *b.ratio) * held);
      const double disk =
          (spill_write_seconds(in, b.nbytes) + spill_read_seconds(in, b.nbytes)) / held;
      if (disk < pack) return spill_buffer(s, g, id);
    }
    // compress reports nothing, so success is judged by whether `used` fell.
    const std::uint64_t before = g->used;
    compress(s, g, id);
    return g->used < before;
  }
  // A buffer that can come back by reread or recomputation and holds data just drops it.
  if (!b.has_data()) return false;
  drop_data(*g, id);
  return true;
}

}  // namespace pelorin::rt
