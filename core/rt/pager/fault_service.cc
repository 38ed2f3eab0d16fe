// The fault path: the handler's side (find the pager, ask for the chunk, wait) and the
// pager thread that serves the requests.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/host.h"
#include "pool/parallel.h"
#include "rt/clock.h"
#include "rt/pager/pager_shared.h"

// ThreadSanitizer's hooks, present only in its builds (null otherwise).
extern "C" void __tsan_ignore_thread_begin() __attribute__((weak));
extern "C" void __tsan_ignore_thread_end() __attribute__((weak));

namespace pelorin::rt::pager {

UnseenByTsan::UnseenByTsan() {
  if (__tsan_ignore_thread_begin != nullptr) __tsan_ignore_thread_begin();
}
UnseenByTsan::~UnseenByTsan() {
  if (__tsan_ignore_thread_end != nullptr) __tsan_ignore_thread_end();
}

namespace {

// Checks of the state byte that yield the processor before the waiting thread sleeps (in
// all about as long as a restore takes, a few hundred microseconds to a millisecond, and
// also while the chunk is on its way in): a wake from sleep takes a trip through the
// scheduler, often longer than the pager thread needs, and a yield also lets the pager
// thread or the workers restoring the chunk run at once when they share this processor.
constexpr int kYields = 1024;

// How often the pager thread makes sure the fault handler is still the one the system
// calls: code that installs a handler of its own later (Python's signal.signal) would
// otherwise leave a faulting thread retrying the access for ever.
constexpr auto kHandlerCheck = std::chrono::milliseconds(20);

// Chunks of one batch of requests restored together at most.
constexpr std::size_t kArrivingAtOnce = 4;

// How long the pager thread looks for the next request after a batch before it sleeps.
constexpr auto kLookAfterBatch = std::chrono::milliseconds(1);

// Chunks of a sequential pass restored beside the one a fault waits for.
constexpr std::size_t kAheadWithFault = 1;

// The longest a faulting thread sleeps before it looks at its chunk again, should a wake
// be missed (a request the full pipe dropped is sent again only by a waiter that looks).
constexpr long kSleepBound = 2000000;  // 2 ms

}  // namespace

// Formats a fatal line of the pager thread and aborts; a faulting thread is waiting for a
// chunk that cannot come.
[[noreturn]] void pager_fatal(const char* what, const std::string& cause) {
  const std::string line = fmt::format("pelorin pager: {} ({})\n", what, cause);
  platform::die(line.c_str());
}

// Reads a spilled chunk's one piece back into `dst`, verified against the file's digest,
// and decompresses it there unless it was written as it is.
Result<void> read_spilled(const PagerShared& s, const spill::File& f, std::span<std::byte> dst,
                          std::vector<std::byte>& buf) {
  // Often under the pager's mutex, on its thread: waiting for a task of the pool, this
  // thread could take up another caller's task that touches pager memory and waits for a
  // fault only the pager can serve. One chunk is read on this thread alone.
  pool::OnThisThread alone;
  if (f.pieces.size() != 1 || f.pieces[0].raw_len != dst.size())
    return fail(Error::integrity(fmt::format("spill file {} does not hold one chunk", f.path())));
  const spill::PieceShape& shape = f.pieces[0];
  // The file goes as soon as its chunk is back: its cached pages go with it.
  constexpr auto cache = spill::Cache::Keep;
  if (shape.raw) {
    const std::span<std::byte> dsts[1] = {dst};
    return spill::read_pieces(f, dsts, cache);
  }
  buf.resize(shape.size);
  const std::span<std::byte> dsts[1] = {buf};
  if (auto r = spill::read_pieces(f, dsts, cache); !r) return r;
  return codec::unpack_chunk(buf, s.params.elem, dst, shape.codec);
}

namespace {

// Waits until chunk `i` of the pinned `slot` is resident (true) or not the pager's (false).
// After a few yields it sleeps on the slot's change count, which the pager moves on (and
// wakes its sleepers with) after every state change and every answered batch. A waiter
// reads the count before it looks at the state, so a change after the look always wakes
// it or keeps it from sleeping; the sleep is bounded all the same.
bool wait_for_chunk(Slot& slot, std::uint64_t i) {
  bool sent = false;
  std::uint64_t sent_epoch = 0;
  int yields = 0;
  for (;;) {
    const std::uint32_t seen = slot.changes.load(std::memory_order_seq_cst);
    const std::uint8_t v = slot.state(i);
    if (v == RESIDENT) return true;
    if (v == UNMAPPED) return false;
    if (slot.pid != platform::current_pid())
      platform::die(
          "pelorin pager: a forked child touched pager memory that is not resident in it; "
          "only the process that made the pager can bring it back\n");
    if (v != MOVING) {  // never ask while it is being evicted
      const std::uint64_t e = slot.epoch.load(std::memory_order_acquire);
      if (!sent || e > sent_epoch) {
        // A full pipe drops the request; it is sent again after the next batch. A write
        // that failed otherwise (interrupted) is tried again at once.
        sent = platform::write_some(slot.request_fd, &i, sizeof i) == sizeof i || errno == EAGAIN;
        sent_epoch = e;
      }
    }
    if (yields < kYields) {
      ++yields;
      platform::yield_thread();
      continue;
    }
    slot.sleepers.fetch_add(1, std::memory_order_seq_cst);
    platform::wait_on_word(slot.changes, seen, kSleepBound);
    slot.sleepers.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace

bool serve_fault(void* address) {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  for (auto& entry : SLOTS) {
    Slot* s = entry.load(std::memory_order_acquire);
    if (s == nullptr) continue;
    // Pinned before anything else of it is read: teardown unpublishes the record, then
    // keeps its descriptor and state bytes until no handler is pinned. Seen published
    // after the pin, the record holds the fields of the pager that published it.
    s->users.fetch_add(1, std::memory_order_seq_cst);
    if (entry.load(std::memory_order_seq_cst) != s || a < s->base || a - s->base >= s->len) {
      s->users.fetch_sub(1, std::memory_order_release);
      continue;
    }
    const bool served = wait_for_chunk(*s, (a - s->base) / s->chunk);
    s->users.fetch_sub(1, std::memory_order_release);
    return served;
  }
  return false;
}

namespace {

// Restores chunk `a` (taken by take_arriving) straight into its pages, with the lock held,
// and settles it: for a chunk that has no other to be restored beside.
void restore_here(PagerShared& s, State& st, Arriving& a) {
  const std::uint64_t chunk = s.params.chunk;
  const double t0 = now_seconds();
  note_fault(st, a.i, st.chunks.at(a.i), a.tick);
  std::byte* p = s.chunk_ptr(a.i);
  Result<void> ok;
  {
    UnseenByTsan unseen;
    ok = s.backend->fill(p, chunk, [&](std::span<std::byte> dst) {
      return a.file ? read_spilled(s, *a.file, dst, st.spill_buf)
                    : codec::unpack_chunk(a.stored, s.params.elem, dst, a.codec);
    });
  }
  // Bytes that are not the ones written never reach the chunk: the process ends.
  if (!ok && a.file)
    pager_fatal(fmt::format("a chunk could not be read back from spill file {}", a.file->path())
                    .c_str(),
                ok.error().display());
  if (!ok) pager_fatal("a compressed chunk could not be restored", ok.error().display());
  if (a.file) {
    st.stats.spill_reads += 1;
  } else {
    st.figures[a.codec].add_unpack(static_cast<double>(chunk), seconds_since(t0));
  }
  st.stats.restores += 1;
  s.slot->set_state(a.i, RESIDENT);
  st.in_flight -= 1;
  st.stats.peak_used = std::max(st.stats.peak_used, st.resident + st.compressed);
  st.stats.restore_seconds += seconds_since(t0);
  s.settled.notify_all();
}

}  // namespace

void serve_batch(PagerShared& s, State& st, const std::uint64_t* ids, std::size_t n,
                 std::unique_lock<std::mutex>* lock) {
  const std::uint64_t chunk = s.params.chunk;
  if (st.chunks.empty()) {
    st.stats.faults += n;
    st.tick += n;
    return;
  }
  // With the lock ours to release, the compressed chunks of a batch (faults of several
  // threads, or a range made resident at once) are restored together on the pool, up to
  // kArrivingAtOnce at a time, each into a buffer this thread keeps (outside the budget, as
  // the backend's scratch pages are), and placed after; a batch of one is restored straight
  // into its pages.
  thread_local std::vector<codec::Bytes> buffers;
  std::vector<Arriving> arriving;
  auto settle_arriving = [&] {
    if (!arriving.empty()) restore_arriving(s, *lock, arriving, buffers);
    arriving.clear();
  };
  auto wait_settled = [&] {
    settle_arriving();  // ours first: they are in flight too
    s.settled.wait(*lock, [&] { return st.in_flight == 0; });
  };
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t i = ids[k] & ~kWriteRequest;
    const bool write = (ids[k] & kWriteRequest) != 0;
    st.stats.faults += 1;
    const std::uint64_t t = ++st.tick;
    if (lock != nullptr && st.in_flight > 0 && s.slot->state(i) == MOVING) {
      // Being compressed by the reclaimer, or on its way in: served once it is settled, as
      // it then needs.
      wait_settled();
    }
    auto found = st.chunks.find(i);
    if (found == st.chunks.end()) continue;
    note_sequence(st, i);
    if (found->second.data == ChunkData::Resident) {
      st.stats.spurious += 1;
      continue;
    }
    if (lock != nullptr && st.in_flight > arriving.size() && !has_room(s, st, chunk)) {
      // The chunks in flight make room sooner than a compression of our own would.
      wait_settled();
      found = st.chunks.find(i);
      if (found == st.chunks.end() || found->second.data == ChunkData::Resident) continue;
    }
    if (!evict_to_fit(s, st, chunk, i)) st.stats.overruns += 1;
    Chunk& c = st.chunks.at(i);
    const ChunkData was = c.data;
    watch_thrashing(s, st, c, t, was != ChunkData::Zero);
    if (was != ChunkData::Zero) {
      arriving.push_back(take_arriving(s, st, i, c, t));
      if (lock == nullptr) {
        restore_here(s, st, arriving.back());
        arriving.clear();
      } else if (arriving.size() == kArrivingAtOnce) {
        settle_arriving();
      }
      continue;
    }
    const double t0 = now_seconds();
    c.data = ChunkData::Resident;
    note_fault(st, i, c, t);
    Result<void> ok;
    {
      UnseenByTsan unseen;
      ok = s.backend->open_zero(s.chunk_ptr(i), chunk, write);
    }
    if (!ok) pager_fatal("a chunk could not be made accessible", ok.error().message());
    st.stats.zero_fills += 1;
    s.slot->set_state(i, RESIDENT);
    st.resident += chunk;
    st.stats.peak_used = std::max(st.stats.peak_used, st.resident + st.compressed);
    st.stats.restore_seconds += seconds_since(t0);
  }
  // A sequential pass: the chunk after the one it waits for comes in beside it.
  if (lock != nullptr && s.params.read_ahead && arriving.size() == 1)
    take_ahead_with_fault(s, st, arriving, kAheadWithFault);
  if (arriving.size() == 1) {
    restore_here(s, st, arriving.front());
    arriving.clear();
  }
  settle_arriving();
}

void pager_main(std::shared_ptr<PagerShared> sp) {
  pool::name_own_thread("pelorin-pager");
  PagerShared& s = *sp;
  const int timeout = s.params.process_budget ? 10 : static_cast<int>(kHandlerCheck.count());
  const int queue = s.backend->fault_fd();
  auto checked = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> served_at;
  try {
    for (;;) {
      if (const auto now = std::chrono::steady_clock::now(); now - checked >= kHandlerCheck) {
        s.backend->refresh();
        checked = now;
      }
      platform::Waiting fds[3] = {{s.request_read.get()}, {s.stop_read.get()}, {queue}};
      const int nfds = queue >= 0 ? 3 : 2;
      // Just after a batch the next fault of a pass is often moments away: looked for a
      // while, yielding to any thread that wants the processor, it is served without the
      // trip through the scheduler that waking from a sleep takes.
      int r = 0;
      if (served_at) {
        while ((r = platform::wait_readable(fds, nfds, 0)) == 0 &&
               std::chrono::steady_clock::now() - *served_at < kLookAfterBatch)
          platform::yield_thread();
        served_at.reset();
      }
      if (r == 0) r = platform::wait_readable(fds, nfds, timeout);
      if (r < 0) continue;
      if (r == 0 && !s.params.process_budget) continue;
      if (r == 0) {
        std::lock_guard<std::mutex> l(s.mu);
        const std::uint64_t before = s.state.stats.evictions;
        (void)evict_to_fit(s, s.state, 0, std::nullopt);
        s.state.stats.trims += s.state.stats.evictions - before;
        continue;
      }
      if (fds[1].ready) return;
      std::uint64_t buf[64];
      std::size_t n = 0;
      if (queue >= 0 && fds[2].ready) {
        n = s.backend->take_faults(buf, 64);
      } else {
        const ssize_t got = platform::read_some(s.request_read.get(), buf, sizeof buf);
        if (got < 1) continue;
        n = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
      }
      if (n == 0) continue;
      {
        std::unique_lock<std::mutex> l(s.mu);
        serve_batch(s, s.state, buf, n, &l);
        if (reclaim_wanted(s, s.state) || ahead_wanted(s, s.state)) s.reclaim.notify_one();
      }
      s.slot->epoch.fetch_add(1, std::memory_order_seq_cst);
      s.slot->changed();
      served_at = std::chrono::steady_clock::now();
      if (queue >= 0 && fds[2].ready) {
        // Faults on chunks that were already resident, or were protected only while being
        // evicted, are resolved by touching again. Out of range (an unmapped region) the
        // touch ends like any invalid access.
        const std::uint64_t chunks = s.slot->len / s.params.chunk;
        for (std::size_t k = 0; k < n; ++k) {
          const std::uint64_t i = buf[k] & ~kWriteRequest;
          if (i < chunks) s.backend->wake(s.chunk_ptr(i), s.params.chunk);
        }
      }
      if (s.params.reclaimer) continue;
      // Without a reclaimer, make room for the next two faults while the faulting threads
      // work on what they got: they then find room, and pages to reuse, without waiting for
      // a compression. One chunk at a time, so a request that comes meanwhile waits for one
      // at most.
      for (std::uint64_t ahead = 1; ahead <= 2; ++ahead) {
        platform::Waiting more{s.request_read.get()};
        if (platform::wait_readable(&more, 1, 0) != 0) break;
        std::lock_guard<std::mutex> l(s.mu);
        (void)evict_to_fit(s, s.state, ahead * s.params.chunk, std::nullopt, true);
      }
    }
  } catch (const FatalError&) {
    // The text is on standard error. Threads waiting for chunks could never go on.
    std::abort();
  }
}

}  // namespace pelorin::rt::pager
