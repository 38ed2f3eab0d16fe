// Pager construction, the reserved address space and its regions, and teardown.
#include "rt/pager/pager_shared.h"

#include <limits>
#include <system_error>
#include <utility>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/memory.h"

namespace pelorin::rt::pager {

std::atomic<Slot*> SLOTS[kSlots];

namespace {

constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kHugePage = 2097152;
// Mappings left to the rest of the process when the pager checks the system's limit.
constexpr std::uint64_t kMappingsForOthers = 1024;

// The records SLOTS publishes: entry i holds g_records[i] while a pager owns the entry.
Slot g_records[kSlots];
// Claims and releases of SLOTS entries; never taken by the fault path.
std::mutex g_slots_mu;

// Every live pager, so a fork can wait until none is in the middle of a batch: the child
// then starts from a consistent table and unlocked mutexes.
std::mutex g_live_mu;
std::vector<PagerShared*> g_live;  // guarded by g_live_mu

void fork_prepare() {
  g_slots_mu.lock();
  g_live_mu.lock();
  for (PagerShared* s : g_live) s->mu.lock();
}
void fork_done() {
  for (PagerShared* s : g_live) s->mu.unlock();
  g_live_mu.unlock();
  g_slots_mu.unlock();
}

// A child has no pager thread: chunks that were not resident at the fork must fault into
// the signal path, which ends the child with a message, never read as zeros.
void hide_unreachable(PagerShared& s) {
  const std::uint64_t chunk = s.params.chunk;
  bool refused = false;
  for (const auto& [start, n] : s.state.regions_map) {
    std::uint64_t j = start;
    while (j < start + n && !refused) {
      if (s.slot->state(j) == RESIDENT) {
        ++j;
        continue;
      }
      std::uint64_t k = j;
      while (k < start + n && s.slot->state(k) != RESIDENT) ++k;
      refused = !s.backend->hide_in_child(s.chunk_ptr(j), (k - j) * chunk);
      j = k;
    }
  }
  if (!refused) return;
  // Too many mappings for the system: the child gives up the resident chunks too.
  (void)s.backend->hide_in_child(s.chunk_ptr(0), s.slot->len);
  for (const auto& [start, n] : s.state.regions_map)
    for (std::uint64_t j = start; j < start + n; ++j)
      if (s.slot->state(j) == RESIDENT) s.slot->set_state(j, ZERO);
}

// A child has no reclaimer either: the chunks it was compressing at the fork stay as they
// were, out of the eviction order for good (as incompressible chunks are), so that freeing
// their regions neither waits for them nor looks for them in the order.
void settle_in_child(PagerShared& s) {
  State& st = s.state;
  if (st.in_flight == 0) return;
  for (const auto& [start, n] : st.regions_map)
    for (std::uint64_t j = start; j < start + n; ++j) {
      if (s.slot->state(j) != MOVING) continue;
      Chunk& c = st.chunks.at(j);
      c.incompressible = true;
      st.kept += s.params.chunk;
    }
  st.in_flight = 0;
}

void fork_child() {
  for (PagerShared* s : g_live) settle_in_child(*s);
  for (PagerShared* s : g_live) hide_unreachable(*s);
  // The threads whose handlers were pinned on a record are the parent's, not the child's.
  for (Slot& r : g_records) r.users.store(0, std::memory_order_relaxed);
  fork_done();
}

// Gives back the descriptor and state bytes an unpublished record still holds, unless a
// fault handler is pinned on it. True when the record is free for the next pager. Under
// g_slots_mu.
bool release_record(Slot& r) {
  if (!r.held) return true;
  if (r.users.load(std::memory_order_seq_cst) != 0) return false;
  platform::UniqueFd(r.request_fd).reset();
  platform::unmap(r.states, r.len / r.chunk);
  r.held = false;
  return true;
}

// After the record left SLOTS and its state bytes read UNMAPPED: a handler still pinned on
// it leaves at its next look. One the system keeps from running is waited for a while;
// after that the record stays held, and the next pager to claim the entry gives it back.
void give_back(Slot& r) {
  for (int i = 0; i < 20000 && r.users.load(std::memory_order_seq_cst) != 0; ++i)
    platform::sleep_for_ns(50000);  // 50 µs
  std::lock_guard<std::mutex> l(g_slots_mu);
  (void)release_record(r);
}

void register_live(PagerShared* s) {
  static std::once_flag once;
  std::call_once(once, [] { (void)platform::on_fork(fork_prepare, fork_done, fork_child); });
  std::lock_guard<std::mutex> l(g_live_mu);
  g_live.push_back(s);
}

void unregister_live(PagerShared* s) {
  std::lock_guard<std::mutex> l(g_live_mu);
  std::erase(g_live, s);
}

// A pipe with both ends close-on-exec and non-blocking.
Result<std::pair<platform::UniqueFd, platform::UniqueFd>> make_pipe() {
  platform::UniqueFd r, w;
  if (!platform::make_pipe(&r, &w)) return fail(Error::last_os());
  return std::pair{std::move(r), std::move(w)};
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::string hex(std::uintptr_t a) { return fmt::format("{:#x}", a); }

}  // namespace

PagerShared::PagerShared(const Params& p, Slot* sl, int idx, std::unique_ptr<Backend> b,
                         platform::UniqueFd req, platform::UniqueFd stop_r, platform::UniqueFd stop_w)
    : params(p),
      slot(sl),
      limit(p.budget - p.chunk),
      index(idx),
      backend(std::move(b)),
      request_read(std::move(req)),
      stop_read(std::move(stop_r)),
      stop_write(std::move(stop_w)) {}

std::uint64_t reservation_len(std::uint64_t total, std::uint64_t chunk) {
  const std::uint64_t cap = std::max<std::uint64_t>(64 * kGiB, sat_mul(chunk, 8388608));
  std::uint64_t w;
  if (total < 8 * kGiB)
    w = 64 * kGiB;
  else if (total > std::numeric_limits<std::uint64_t>::max() / 8)
    w = cap;
  else
    w = std::min(8 * total, cap);
  return w / chunk * chunk;
}

Result<std::shared_ptr<Pager>> Pager::create(const Params& p) {
  const std::uint64_t page = platform::page_size();
  const std::uint64_t chunk = p.chunk, elem = p.elem;
  const bool elem_ok = elem != 0 && elem < 32 && (elem & (elem - 1)) == 0;
  if (chunk == 0 || !elem_ok || chunk > kMaxChunk || chunk % page != 0 || chunk % elem != 0)
    return fail(Error::invalid_argument(fmt::format(
        "chunk {} must be a multiple of the page size ({}) and of the element size {}, at most {}",
        chunk, page, elem, kMaxChunk)));
  if (!(p.budget >= chunk && p.budget - chunk >= chunk))
    return fail(Error::invalid_argument(
        fmt::format("a budget of {} bytes cannot hold two chunks of {}", p.budget, chunk)));
  if (auto known = codec::codec_name(p.codec); !known)
    return fail(Error::invalid_argument(known.error().message()));

  // Chunks of whole huge pages start on huge-page boundaries, in a range advised for them.
  const bool huge = chunk % kHugePage == 0;
  std::unique_ptr<Backend> owned;
  if (p.backend == BackendKind::Signals) {
    owned = make_signal_backend(chunk, huge);
  } else {
    auto kernel = make_queue_backend(chunk, platform::QueueMode::Kernel);
    if (kernel) {
      owned = std::move(*kernel);
    } else if (auto user = make_queue_backend(chunk, platform::QueueMode::UserOnly)) {
      owned = std::move(*user);
    } else if (p.backend == BackendKind::Auto) {
      owned = make_signal_backend(chunk, huge);
    } else {
      return fail(Error::not_supported(fmt::format(
          "the kernel refused userfaultfd (kernel mode: {}; user mode only: {}); kernel-mode "
          "faults need vm.unprivileged_userfaultfd=1 or CAP_SYS_PTRACE, user-mode-only faults "
          "Linux 5.11 or later; backend=\"signals\" works without it",
          kernel.error().message(), user.error().message())));
    }
  }
  Backend& backend = *owned;
  if (const char* why = backend.install())
    return fail(Error::not_supported(fmt::format("cannot install the page fault handler: {}", why)));
  backend.refresh();

  // Held until the record is published, so no other pager can claim the same entry.
  std::unique_lock<std::mutex> claim(g_slots_mu);
  int index = -1;
  for (int i = 0; i < kSlots && index < 0; ++i)
    if (SLOTS[i].load(std::memory_order_acquire) == nullptr && release_record(g_records[i]))
      index = i;
  if (index < 0) return fail(Error::not_supported(fmt::format("at most {} pagers at once", kSlots)));

  std::uint64_t total = 0;
  if (auto m = platform::memory_figures()) total = m->total;
  std::uint64_t len = reservation_len(total, chunk);
  const std::size_t align = huge ? kHugePage : page;
  void* base = nullptr;
  for (;;) {
    base = backend.reserve(len, align, huge);
    if (base != nullptr) break;
    if (len <= kGiB) return fail(Error::last_os());
    len = len / 2 / chunk * chunk;
  }
  auto drop_reservation = [&] { backend.release_reservation(base, len); };

  auto req = make_pipe();
  if (!req) {
    drop_reservation();
    return fail(req.error());
  }
  auto stop = make_pipe();
  if (!stop) {
    drop_reservation();
    return fail(stop.error());
  }

  const std::uint64_t nchunks = len / chunk;
  // Only the pages that are touched take memory.
  void* states = platform::map_anonymous(nchunks, platform::Populate::OnTouch);
  if (states == nullptr) {
    const Error e = Error::last_os();
    drop_reservation();
    return fail(e);
  }
  // Unpublished and unpinned (release_record said so): no handler reads it meanwhile.
  Slot* slot = &g_records[index];
  slot->states = static_cast<std::uint8_t*>(states);
  slot->base = reinterpret_cast<std::uintptr_t>(base);
  slot->len = len;
  slot->chunk = chunk;
  slot->epoch.store(0, std::memory_order_relaxed);
  slot->request_fd = req->second.release();  // the record's until it is given back
  slot->pid = platform::current_pid();
  slot->held = true;
  SLOTS[index].store(slot, std::memory_order_seq_cst);
  claim.unlock();

  auto shared =
      std::make_shared<PagerShared>(p, slot, index, std::move(owned), std::move(req->first),
                                    std::move(stop->first), std::move(stop->second));
  State& st = shared->state;
  st.free_ranges.emplace(0, nchunks);
  st.stats.budget = p.budget;
  st.stats.limit = shared->limit;
  st.stats.limit_low = shared->limit;

  std::shared_ptr<Pager> pager(new Pager(shared));
  try {
    platform::may_start_thread();
    pager->thread_.emplace([s = shared] { pager_main(s); });
    if (p.reclaimer) {
      platform::may_start_thread();
      pager->reclaimer_.emplace([s = shared] { reclaimer_main(s); });
    }
  } catch (const std::system_error& e) {
    // The pager goes without a thread: its destructor releases the entry and the space.
    return fail(Error::os(e.code().value()));
  }
  register_live(shared.get());
  return pager;
}

std::uint64_t Pager::limit() const { return shared_->limit; }
std::uintptr_t Pager::base() const { return shared_->slot->base; }
std::uint64_t Pager::reserved() const { return shared_->slot->len; }
std::uint64_t Pager::chunk() const { return shared_->params.chunk; }
const char* Pager::backend() const { return shared_->backend->name(); }
bool Pager::serves_system_calls() const { return shared_->backend->serves_system_calls(); }

Pager::~Pager() {
  PagerShared& s = *shared_;
  const bool forked = s.slot->pid != platform::current_pid();
  if (reclaimer_) {
    if (forked) {
      new std::thread(std::move(*reclaimer_));  // the parent's, like the pager thread
    } else {
      {
        std::lock_guard<std::mutex> l(s.mu);
        s.state.stopping = true;
      }
      s.reclaim.notify_all();
      if (reclaimer_->joinable()) reclaimer_->join();
    }
    reclaimer_.reset();
  }
  if (thread_) {
    unregister_live(&s);
    if (forked) {
      // A forked child has no pager thread: its handle is left alone, the stop pipe too
      // (it is the parent's).
      new std::thread(std::move(*thread_));
    } else {
      const char one = 1;
      (void)platform::write_some(s.stop_write.get(), &one, 1);
      if (thread_->joinable()) thread_->join();
    }
    thread_.reset();
  }
  SLOTS[s.index].store(nullptr, std::memory_order_seq_cst);
  const std::uint64_t nchunks = s.slot->len / s.params.chunk;
  // Zero pages read as UNMAPPED; a handler still looking at this slot hands its fault on.
  // Should the system keep the pages, every state is cleared by hand instead.
  if (!platform::discard(s.slot->states, nchunks))
    for (std::uint64_t i = 0; i < nchunks; ++i) s.slot->set_state(i, UNMAPPED);
  s.backend->release_reservation(s.chunk_ptr(0), s.slot->len);
  give_back(*s.slot);
}

Result<std::uintptr_t> Pager::map(std::uint64_t nbytes) const {
  PagerShared& s = *shared_;
  if (nbytes == 0) return fail(Error::invalid_argument("a region holds at least one byte"));
  if (s.slot->pid != platform::current_pid())
    return fail(Error::not_supported(
        "this pager belongs to the process this one was forked from; it serves only that one"));
  s.backend->refresh();
  const std::uint64_t chunk = s.params.chunk;
  const std::uint64_t n = nbytes / chunk + (nbytes % chunk != 0 ? 1 : 0);
  std::lock_guard<std::mutex> l(s.mu);
  State& st = s.state;
  if (auto refused = refuse_while_thrashing(s, st)) return fail(*refused);
  auto it = st.free_ranges.begin();
  while (it != st.free_ranges.end() && it->second < n) ++it;
  if (it == st.free_ranges.end())
    return fail(Error::budget(
        fmt::format("the pager's {} GiB of address space is used up", s.slot->len / kGiB)));

  // Each resident chunk may become a memory mapping of its own, and the inaccessible range
  // after it another; at the system's limit changing a chunk's access would fail where no
  // error can be reported, so the map is refused now instead.
  const std::uint64_t chunks_after = st.mapped_chunks + n;
  const std::uint64_t resident_most = s.params.budget / chunk + 9;
  const std::uint64_t per_chunk =
      s.backend->mapping_per_chunk() ? 2 * std::min(chunks_after, resident_most) : 0;
  const std::uint64_t need = per_chunk + 2 * (st.stats.regions + 1) + 2;
  if (auto most = platform::max_mappings(); most && need > *most / 4) {
    if (auto c = platform::count_mappings(s.slot->base, s.slot->base + s.slot->len)) {
      const std::uint64_t others = c->total - c->inside;
      if (others + need + kMappingsForOthers > *most)
        return fail(Error::budget(fmt::format(
            "mapping {} more bytes could take the pager past the system's limit of {} memory "
            "mappings",
            n * chunk, *most)));
    }
  }

  const std::uint64_t start = it->first, count = it->second;
  if (!s.backend->open_region(s.chunk_ptr(start), n * chunk)) return fail(Error::last_os());
  st.free_ranges.erase(it);
  if (count > n) st.free_ranges.emplace(start + n, count - n);
  st.regions_map.emplace(start, n);
  for (std::uint64_t j = start; j < start + n; ++j) {
    Chunk& c = st.chunks[j];
    forget_chunk(st, j, c);
    drop_data(s, st, c);
    s.slot->set_state(j, ZERO);
  }
  st.mapped_chunks += n;
  st.stats.regions += 1;
  st.stats.mapped_bytes += n * chunk;
  return s.slot->base + start * chunk;
}

Result<std::uint64_t> Pager::unmap(std::uintptr_t address) const {
  PagerShared& s = *shared_;
  const std::uint64_t chunk = s.params.chunk;
  auto foreign = [&] {
    return fail(Error::invalid_argument(fmt::format("{} is not a region of this pager", hex(address))));
  };
  if (address < s.slot->base || address - s.slot->base >= s.slot->len ||
      (address - s.slot->base) % chunk != 0)
    return foreign();
  std::unique_lock<std::mutex> l(s.mu);
  State& st = s.state;
  const std::uint64_t start = (address - s.slot->base) / chunk;
  auto r = st.regions_map.find(start);
  if (r == st.regions_map.end()) return foreign();
  // Chunks being compressed without the lock keep their table entries until they settle.
  s.settled.wait(l, [&] { return st.in_flight == 0; });
  r = st.regions_map.find(start);
  if (r == st.regions_map.end()) return foreign();
  const std::uint64_t n = r->second;
  st.regions_map.erase(r);
  for (std::uint64_t j = start; j < start + n; ++j) {
    s.slot->set_state(j, UNMAPPED);
    auto c = st.chunks.find(j);
    if (c == st.chunks.end()) continue;
    forget_chunk(st, j, c->second);
    drop_data(s, st, c->second);
    st.chunks.erase(c);
  }
  st.mapped_chunks -= n;
  st.stats.regions -= 1;
  st.stats.mapped_bytes -= n * chunk;
  if (!s.backend->close_region(s.chunk_ptr(start), n * chunk)) return fail(Error::last_os());

  std::uint64_t lo = start, cnt = n;
  auto next = st.free_ranges.lower_bound(start);
  if (next != st.free_ranges.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      lo = prev->first;
      cnt += prev->second;
      st.free_ranges.erase(prev);
    }
  }
  if (next != st.free_ranges.end() && next->first == start + n) {
    cnt += next->second;
    st.free_ranges.erase(next);
  }
  st.free_ranges.emplace(lo, cnt);
  return n * chunk;
}

std::optional<std::uint64_t> Pager::owns(std::uintptr_t address) const {
  PagerShared& s = *shared_;
  const std::uint64_t chunk = s.params.chunk;
  if (address < s.slot->base || address - s.slot->base >= s.slot->len ||
      (address - s.slot->base) % chunk != 0)
    return std::nullopt;
  std::lock_guard<std::mutex> l(s.mu);
  auto r = s.state.regions_map.find((address - s.slot->base) / chunk);
  if (r == s.state.regions_map.end()) return std::nullopt;
  return r->second * chunk;
}

PagerStats Pager::stats() const {
  PagerShared& s = *shared_;
  std::lock_guard<std::mutex> l(s.mu);
  PagerStats out = s.state.stats;
  out.resident_bytes = s.state.resident;
  out.compressed_bytes = s.state.compressed;
  out.spilled_bytes = s.state.spilled;
  out.used = s.state.resident + s.state.compressed;
  out.backend = s.backend->name();
  return out;
}

std::optional<std::uint64_t> Pager::take_thrash_notice() const {
  std::atomic<std::uint64_t>& n = shared_->notice;
  if (n.load(std::memory_order_relaxed) == 0) return std::nullopt;
  const std::uint64_t seen = n.exchange(0, std::memory_order_acquire);
  if (seen == 0) return std::nullopt;
  return seen;
}

Result<std::uint64_t> Pager::prefault(std::uintptr_t address, std::uint64_t nbytes) const {
  PagerShared& s = *shared_;
  const std::uint64_t chunk = s.params.chunk;
  if (nbytes == 0) return 0;
  if (address < s.slot->base || address - s.slot->base >= s.slot->len ||
      s.slot->len - (address - s.slot->base) < nbytes)
    return fail(Error::invalid_argument(
        fmt::format("{} bytes at {} are not memory of this pager", nbytes, hex(address))));
  if (s.slot->pid != platform::current_pid()) return 0;
  const std::uint64_t first = (address - s.slot->base) / chunk;
  const std::uint64_t last = (address - s.slot->base + nbytes - 1) / chunk;
  std::vector<std::uint64_t> ids;
  std::uint64_t end;
  {
    std::lock_guard<std::mutex> l(s.mu);
    const State& st = s.state;
    // As many chunks as fit beside what can never leave, counted from the pager's ceiling.
    const std::uint64_t ceiling =
        std::max(s.limit, st.compressed + st.kept + 8 * chunk) - st.compressed - st.kept;
    const std::uint64_t most = std::max<std::uint64_t>(ceiling / chunk, 2) - 1;
    end = std::min(last + 1, first + most);
    for (std::uint64_t i = first; i < end; ++i) {
      const std::uint8_t v = s.slot->state(i);
      if (v == UNMAPPED) break;
      if (v != RESIDENT) ids.push_back(i | kWriteRequest);
    }
  }
  // In batches like the pager thread's, so faults of other threads are served in between.
  constexpr std::size_t kBatch = 64;
  // The chunks are held from every eviction while a batch makes them resident. From room
  // made ahead of need they are held throughout, and after the call, while the caller's
  // system call writes into them: until the next fault is served, which a caller reading
  // into them does not cause. Between batches a fault that needs room may take them.
  // What is resident from the start is counted as the last batch ends, while its chunks are
  // still held: a fault of another thread in between could otherwise take the first of them
  // and leave the caller no room at all.
  std::uint64_t i = first;
  auto count = [&] {
    while (i <= last && s.slot->state(i) == RESIDENT) ++i;
  };
  for (std::size_t k = 0; k < ids.size(); k += kBatch) {
    {
      std::unique_lock<std::mutex> l(s.mu);
      State& st = s.state;
      st.hold_lo = first;
      st.hold_hi = end;
      st.hold_until = std::numeric_limits<std::uint64_t>::max();
      st.hold_firm = true;
      serve_batch(s, st, ids.data() + k, std::min(kBatch, ids.size() - k), &l);
      if (k + kBatch >= ids.size()) {
        count();
        st.hold_until = st.tick + 1;
      }
      st.hold_firm = false;
    }
    s.slot->epoch.fetch_add(1, std::memory_order_seq_cst);
    s.slot->changed();
  }
  if (ids.empty()) {
    std::lock_guard<std::mutex> l(s.mu);
    count();
  }
  const std::uint64_t upto = std::min<std::uint64_t>(s.slot->base + i * chunk, address + nbytes);
  return upto > address ? upto - address : 0;
}

}  // namespace pelorin::rt::pager
