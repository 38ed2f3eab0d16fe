// Thrashing: the chunks in use do not fit the budget, and the pager brings back, fault after
// fault, chunks it compressed out moments ago. A pass that touches every chunk in turn (a
// column of a row-major array, say) defeats every choice of victim; the bounded answer is
// to run over the budget while it lasts, where the pager's owner allows it.
#pragma once

#include <array>
#include <cstdint>

namespace pelorin::rt::pager {

// Watches the faults the pager serves, over a sliding window of the last kWindow, for
// thrash restores: a chunk restored fewer than twice the budget's chunks ticks after it
// was evicted, and restored at least once before (a second pass over data written once is
// not thrashing; a third is). An episode starts when most of a full window are thrash
// restores, and ends once the program has faulted on as many other chunks as the working
// set held, without a thrash restore among them: its attention has moved on.
//
// The working set is estimated as the chunks resident plus the ticks between a thrashed
// chunk's faults: with the resident chunks staying put, that is how many others the program
// faults on before it comes back to the same one. At the start of an episode the window's
// mean counts; later only thrash restores while the memory the pager may use is full (it
// runs over as far as it may and still thrashes) raise the estimate.
//
// Plain data, guarded by the pager's mutex like the rest of its State.
class ThrashWatch {
 public:
  static constexpr int kWindow = 64;

  // Whether a restore at tick `tick` of a chunk evicted at `evicted` (0: never), with
  // `faults` faults served on it before this one, is a thrash restore under a budget of
  // `budget_chunks` chunks.
  static bool thrash_restore(std::uint64_t tick, std::uint64_t evicted, std::uint64_t faults,
                             std::uint64_t budget_chunks);

  // Records one served fault that made a chunk resident: `thrash` as above, `distance` the
  // ticks since that chunk's previous fault, `resident_chunks` the chunks resident before
  // it, `full` whether the pager's limit (raised or not) left room for few more. True when
  // an episode starts with it.
  bool note(bool thrash, std::uint64_t distance, std::uint64_t resident_chunks, bool full);

  bool thrashing() const { return thrashing_; }
  // The largest working set seen in the current or last episode, in chunks (0: none yet).
  std::uint64_t working_set() const { return working_set_; }
  // Forgets the window and ends an episode: what follows needs fresh evidence.
  void reset();

 private:
  std::array<std::uint64_t, kWindow> distance_{};  // per fault in the window; 0: not thrash
  int next_ = 0;           // slot of the next fault in distance_
  int filled_ = 0;         // faults in the window, up to kWindow
  int thrash_ = 0;         // thrash restores in the window
  std::uint64_t sum_ = 0;  // of distance_ over the window
  std::uint64_t calm_ = 0;  // faults since the last thrash restore
  bool thrashing_ = false;
  std::uint64_t working_set_ = 0;
};

}  // namespace pelorin::rt::pager
