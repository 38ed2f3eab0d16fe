// The work-stealing pool every per-chunk task runs on.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "error/error.h"

namespace pelorin::pool {

// Whether this process may run work on worker threads of the task scheduler (this pool's
// and the spill write pool's). The first process to ask claims the scheduler; a child
// forked from it has none of its worker threads (the scheduler does not support use in
// such a child: work handed to it would wait forever), so there the answer is false for
// good and every loop below runs serially on the calling thread. A child whose parent never
// asked claims a scheduler of its own. Any thread.
bool workers_usable();

// While one lives on a thread, every loop below and run_in_write_pool run on that thread
// alone, in index order: for a thread that must never take up another caller's tasks while
// it waits for its own, such as a pager's thread (those tasks may touch pager memory and
// wait for the very faults it serves). Nests. The thread that made it must end it.
class OnThisThread {
 public:
  OnThisThread();
  ~OnThisThread();
  OnThisThread(const OnThisThread&) = delete;
  OnThisThread& operator=(const OnThisThread&) = delete;
};

// True while an OnThisThread lives on the calling thread.
bool on_this_thread();

// Names the calling thread, one that pelorin started and owns for good (a runtime's
// service thread, a pager's thread). A worker the task scheduler starts from such a thread
// inherits its name, so that the thread looks owned by a runtime or pager it outlives: each
// worker takes the process's name back at its first task (settle_worker_name).
void name_own_thread(const char* name);

// On a worker thread that inherited the name of a thread name_own_thread named: gives it
// the process's name. Does anything only the first time a thread calls it; every task of
// the loops below calls it.
void settle_worker_name();

// Runs body(i) for every i in [0, count), one task per index, on the task arena of the
// calling thread (the process-wide pool, or the arena the caller is a worker of), and
// returns when all are done; in a forked child (see workers_usable) in index order on the
// calling thread instead. Anything a body throws reaches the caller. Any thread.
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& body);

// As for_each_index, but while the calling thread waits for the loop's tasks it takes up
// no task from outside the loop: for a thread that other tasks may wait for, such as a
// pager's threads, whose faults those tasks may make. Runs in index order on the calling
// thread where for_each_index would.
void for_each_index_isolated(std::size_t count, const std::function<void(std::size_t)>& body);

// As for_each_index, for bodies that can fail: once one has failed no further index is
// started, and the first error recorded is the result.
Result<void> for_each_until_error(std::size_t count,
                                  const std::function<Result<void>(std::size_t)>& body);

// Runs produce(0), produce(1), ... in order on the calling thread, and consume(i) for each
// produced index as a task of the calling thread's arena, so that consuming one index
// overlaps producing the next: one sequential stream (reading a file, which the system's
// read-ahead serves best) with the work on each piece spread over the pool. Stops producing
// at the first failure, which is the result, once every consumer started has finished.
// Anything consume throws reaches the caller. In a forked child each consume(i) runs on
// the calling thread right after produce(i).
Result<void> produce_in_order(std::size_t count,
                              const std::function<Result<void>(std::size_t)>& produce,
                              const std::function<void(std::size_t)>& consume);

// Runs `work` on the calling thread with every loop above that it starts at low priority:
// the worker threads serve those loops only while no loop of normal priority wants them,
// such as a caller's waiting for its bytes. For threads that work ahead of need (a
// runtime's service thread). Anything `work` throws reaches the caller. Any thread.
void run_in_background(const std::function<void()>& work);

}  // namespace pelorin::pool
