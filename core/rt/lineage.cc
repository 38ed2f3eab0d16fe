// Derived buffers: computing them, computing them again when their data was dropped, and
// keeping their lineages true when an input is written or freed.
#include "rt/lineage.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "rt/internal.h"
#include "rt/tier.h"

namespace pelorin::rt {

namespace {

// The byte slices of held pins, in pin order.
std::vector<std::span<const std::byte>> slices_of(const std::vector<Pin>& pins) {
  std::vector<std::span<const std::byte>> out;
  out.reserve(pins.size());
  for (const Pin& p : pins) out.emplace_back(p.ptr(), p.nbytes());
  return out;
}

// Internal read pins of `ids`, in order; each brings its buffer back first.
Result<std::vector<Pin>> pin_inputs(const std::shared_ptr<Shared>& s,
                                    const std::vector<std::uint64_t>& ids) {
  std::vector<Pin> pins;
  pins.reserve(ids.size());
  for (std::uint64_t input : ids) {
    auto pin = pin_with(s, input, false, false, false);
    if (!pin) return fail(pin.error());  // the pins taken so far go with `pins`
    pins.push_back(std::move(*pin));
  }
  return pins;
}

// Where the inputs' writes stand: the version of each, or a mark for an input that is
// gone or open for writing now (its bytes may change at any moment).
constexpr std::uint64_t kUnsettled = UINT64_MAX;
std::vector<std::uint64_t> input_versions(const Inner& in, const std::vector<std::uint64_t>& ids) {
  std::vector<std::uint64_t> out;
  out.reserve(ids.size());
  for (std::uint64_t id : ids) {
    auto it = in.bufs.find(id);
    out.push_back(it == in.bufs.end() || it->second.writers != 0 ? kUnsettled
                                                                   : it->second.version);
  }
  return out;
}

bool same_digest(const spill::Digest& a, const spill::Digest& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

void retire(Inner& in, Lineage&& lineage) {
  if (lineage.func) in.retired.push_back(std::move(lineage.func));
}

Result<void> release_dependents(Inner& in, std::uint64_t id) {
  auto it = in.bufs.find(id);
  if (it == in.bufs.end() || it->second.dependents.empty()) return {};
  std::vector<std::uint64_t> blocking;
  for (std::uint64_t d : it->second.dependents) {
    auto dep = in.bufs.find(d);
    if (dep != in.bufs.end() && dep->second.lineage && !dep->second.has_data())
      blocking.push_back(d);
  }
  if (!blocking.empty())
    return fail(Error::invalid_argument(fmt::format(
        "buffer {} is needed to re-compute buffers [{}], which are not in memory; use them "
        "(pin) or free them first",
        id, fmt::join(blocking, ", "))));
  for (std::uint64_t d : std::exchange(it->second.dependents, {})) {
    auto dep = in.bufs.find(d);
    if (dep == in.bufs.end() || !dep->second.lineage) continue;
    retire(in, std::move(*dep->second.lineage));
    dep->second.lineage.reset();
  }
  return {};
}

void forget_lineage(Inner& in, std::uint64_t id) {
  auto it = in.bufs.find(id);
  if (it == in.bufs.end() || !it->second.lineage) return;
  Lineage lineage = std::move(*it->second.lineage);
  it->second.lineage.reset();
  for (std::uint64_t input : lineage.inputs) {
    auto in_it = in.bufs.find(input);
    if (in_it != in.bufs.end()) std::erase(in_it->second.dependents, id);
  }
  retire(in, std::move(lineage));
}

Result<std::uint64_t> Runtime::derive(std::vector<std::uint64_t> inputs, std::uint64_t nbytes,
                                      std::uint64_t elem,
                                      std::shared_ptr<LineageFunc> func) const {
  if (auto here = usable(); !here) return fail(here.error());
  if (nbytes == 0) return fail(Error::invalid_argument("a buffer holds at least one byte"));
  if (elem == 0 || elem > 16 || (elem & (elem - 1)) != 0 || nbytes % elem != 0)
    return fail(Error::invalid_argument(fmt::format(
        "element size {} must be 1, 2, 4, 8 or 16 and divide {} bytes", elem, nbytes)));
  {
    Guard g = shared_->lock();
    for (std::uint64_t input : inputs)
      if (!g->bufs.contains(input))
        return fail(Error::invalid_argument(fmt::format("unknown buffer {}", input)));
  }

  auto made = alloc(nbytes, elem);
  if (!made) return fail(made.error());
  const std::uint64_t id = *made;

  struct Computed {
    spill::Digest digest;
    double seconds;
    bool reproducible;  // the inputs stayed as they were and the output was not kept
  };
  std::vector<std::uint64_t> versions;
  auto compute = [&]() -> Result<Computed> {
    auto pins = pin_inputs(shared_, inputs);
    if (!pins) return fail(pins.error());
    versions = input_versions(*shared_->lock(), inputs);
    auto pinned = pin_with(shared_, id, true, true, false);
    if (!pinned) return fail(pinned.error());
    const std::span<std::byte> bytes(pinned->ptr(), static_cast<std::size_t>(pinned->nbytes()));
    std::optional<Pin> out(std::move(*pinned));
    const auto slices = slices_of(*pins);
    const double t0 = now_seconds();
    auto kept = func->compute(slices, Output{bytes, &out, nullptr});
    if (!kept) return fail(kept.error());
    const double seconds = now_seconds() - t0;
    if (*kept) return Computed{{}, seconds, false};
    return Computed{spill::digest(bytes), seconds, true};
  };  // the output pin goes, then the input pins
  auto computed = compute();
  if (!computed) {
    // Never handed out; a failure to free (a kept output pin) changes nothing for the caller.
    (void)free(id);
    return fail(computed.error());
  }

  Guard g = shared_->lock();
  Buf& b = g->bufs.at(id);
  // Bytes that another thread's write to an input, or a view of the output that the
  // function kept, may have made different from what the inputs give are not a function
  // of them: such a buffer is kept as an ordinary one.
  const auto now = input_versions(*g, inputs);
  const bool settled = std::find(now.begin(), now.end(), kUnsettled) == now.end();
  if (!computed->reproducible || !settled || now != versions) {
    b.written = true;
    return id;
  }
  b.written = false;
  if (b.lineage) retire(*g, std::move(*b.lineage));
  b.lineage = Lineage{inputs, computed->digest, std::move(func), computed->seconds};
  for (std::uint64_t input : inputs)
    if (auto it = g->bufs.find(input); it != g->bufs.end()) it->second.dependents.push_back(id);
  return id;
}

namespace {

// The outermost re-computation a thread runs in one runtime. Re-computations that cannot
// get room while an older one runs give way to it: they give back their inputs and their
// busy mark, wait for it to end and try again, so the oldest one always goes on.
struct Computation {
  const Shared* shared;
  std::uint64_t ticket;  // from Inner::next_computation; lower is older
  bool gave_way = false;
};
thread_local Computation* computing = nullptr;

// One attempt at computing the buffer again.
Result<bool> compute_again(const std::shared_ptr<Shared>& sp, Guard& g, std::uint64_t id) {
  Shared& s = *sp;
  Buf& first = g->bufs.at(id);
  const std::vector<std::uint64_t> inputs = first.lineage->inputs;
  const spill::Digest digest = first.lineage->digest;
  const std::shared_ptr<LineageFunc> func = first.lineage->func;
  const std::uint64_t nbytes = first.nbytes;
  const std::uint64_t need = platform::round_up_to_pages(nbytes);
  first.set_busy();

  bool reserved = false;
  double seconds = 0;
  // Runs with the mutex released but for making room.
  auto rebuild = [&]() -> Result<Region> {
    auto pinned = pin_inputs(sp, inputs);
    if (!pinned) return fail(pinned.error());
    const std::vector<Pin> pins = std::move(*pinned);
    {
      g.lock().lock();
      auto room = make_room(s, g, need, id, false, 0.0);
      if (room) {
        g->used += need;
        g->stats.peak_used = std::max(g->stats.peak_used, g->used);
        reserved = true;
      }
      g.lock().unlock();
      if (!room) return fail(room.error());
    }
    auto made = Region::create(nbytes, platform::Populate::Now);
    if (!made) return fail(made.error());
    std::optional<Region> region(std::move(*made));
    const auto slices = slices_of(pins);
    const double t0 = now_seconds();
    // A callback that keeps the region leaves a copy in its place, so what is checked and
    // installed below is never memory anything else can reach.
    if (auto ok = func->compute(slices, Output{region->bytes(), nullptr, &region}); !ok)
      return fail(ok.error());
    seconds = now_seconds() - t0;
    PELORIN_CHECK(region.has_value() && region->size() == nbytes,
                  "a derive callback took the output region of buffer {} without a copy", id);
    if (!same_digest(spill::digest(region->bytes()), digest))
      return fail(Error::integrity(fmt::format(
          "re-computing buffer {} gave different data: its computation is not deterministic "
          "or its inputs changed",
          id)));
    return std::move(*region);
  };  // the input pins go here, before the lock is taken again
  // A busy buffer is never freed, so it is still in the table.
  auto settle = [&](bool ok) -> Buf& {
    Buf& b = g->bufs.at(id);
    b.clear_busy();
    if (!ok && reserved) g->used -= need;
    s.broadcast();
    return b;
  };
  Result<Region> rebuilt = unlocked(s, g, rebuild, [&] { settle(false); });
  Buf& b = settle(rebuilt.has_value());
  if (!rebuilt) return fail(rebuilt.error());
  g->used -= held_size(b.data);
  b.data = std::move(*rebuilt);
  if (b.lineage) b.lineage->seconds = 0.3 * seconds + 0.7 * b.lineage->seconds;
  g->stats.recomputes += 1;
  g->stats.recompute_bytes += nbytes;
  g->stats.recompute_seconds += seconds;
  return true;
}

}  // namespace

Error gave_way_error() { return Error::budget("an older re-computation goes first"); }

bool give_way(const Shared& s, Inner& in) {
  if (computing == nullptr || computing->shared != &s || in.computations.empty() ||
      *in.computations.begin() >= computing->ticket)
    return false;
  computing->gave_way = true;
  return true;
}

Result<bool> restore_lineage(const std::shared_ptr<Shared>& sp, Guard& g, std::uint64_t id) {
  Shared& s = *sp;
  // Inputs re-computed on the way belong to the re-computation that needs them.
  if (computing != nullptr && computing->shared == &s) return compute_again(sp, g, id);
  Computation own{&s, g->next_computation++};
  g->computations.insert(own.ticket);
  Computation* const outer = computing;
  computing = &own;
  auto done = [&](Result<bool> r) {
    g->computations.erase(own.ticket);
    computing = outer;
    s.broadcast();  // computations that gave way to this one try again
    return r;
  };
  try {
    for (;;) {
      Result<bool> r = compute_again(sp, g, id);
      if (r || !std::exchange(own.gave_way, false)) return done(std::move(r));
      // Everything this attempt took is given back; the older computations end first (each
      // end broadcasts).
      while (*g->computations.begin() < own.ticket) s.wait(g);
      auto it = g->bufs.find(id);
      if (it == g->bufs.end() || it->second.busy || it->second.has_data() ||
          !it->second.lineage)
        return done(false);  // the caller looks again
    }
  } catch (...) {
    if (!g.lock().owns_lock()) g.lock().lock();
    (void)done(false);
    throw;
  }
}

namespace {

// A derived buffer: dropped, and computed again from its inputs when it is needed.
class RecomputeTier final : public Tier {
 public:
  void offer(Market& m, std::uint64_t id, Buf& b, std::vector<Offer>& out) const override {
    if (b.pins > 0 || b.rereadable() || !b.recomputable()) return;
    const double held = static_cast<double>(held_size(b.data));
    const double again = m.recompute_seconds(b);
    if (b.resident() && !b.has_clean()) {
      out.push_back(Offer{this, id, 0, again, held});
    } else if (b.packed()) {
      // Its decompression is paid either way; computing costs only what it adds.
      const double unpack = static_cast<double>(b.nbytes) / m.in.decompress_rate(b.codec).speed();
      out.push_back(Offer{this, id, 0, std::max(again - unpack, 0.1 * again), held});
    }
  }

  void take(Shared&, Guard& g, const Offer& o) const override { drop_data(*g, o.id); }
};

}  // namespace

double Market::recompute_seconds(const Buf& b) const {
  if (!b.lineage) return 0;
  double seconds = b.lineage->seconds;
  for (std::uint64_t input : b.lineage->inputs)
    if (auto c = restore_cost.find(input); c != restore_cost.end()) seconds += c->second;
  return seconds;
}

const Tier& recompute_tier() {
  static const RecomputeTier tier;
  return tier;
}

}  // namespace pelorin::rt
