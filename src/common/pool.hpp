// The process-wide work-stealing thread pool: oneTBB schedules the work, on threads that
// the pool makes itself, created on the first parallel call, up to one per hardware thread
// the process may use.
//
// The pool runs with the threads it can get. Where the system refuses another thread (a
// cap on the user's threads, memory running short) the pool stays smaller, down to the
// calling thread alone, and later calls try again now and then. No result depends on the
// number of threads.
//
// Every call returns only when all of its work is done. An exception thrown by a work
// item (a broken invariant, exhausted memory) is carried back and rethrown on the
// calling thread.
#pragma once

#include <cstddef>

#include "common/function_ref.hpp"

namespace quorvalen::pool {

// T: the number of threads that can run a call now: the pool's own threads and the caller.
std::size_t concurrency();

// Runs body(begin, end) over disjoint pieces of [0, n) that cover it, each piece at least
// `grain` long (but the last), split adaptively by the pool. The pieces run in no
// particular order, so body must write only the part of the output its indices own.
void parallel_for(std::size_t n, std::size_t grain,
                  FunctionRef<void(std::size_t begin, std::size_t end)> body);

// Runs left on the current thread while right is offered to the other threads; returns
// when both have finished. From a thread outside the pool the whole fork-join is handed
// to the pool, with the caller taking part.
void fork_join(FunctionRef<void()> left, FunctionRef<void()> right);

}  // namespace quorvalen::pool
