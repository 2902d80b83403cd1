// Stopping a long computation at the caller's request.
//
// A computation that can run for minutes takes an InterruptCheck and asks it now and then,
// through one InterruptPoll (never inside a Python object: the caller decides what a check
// does). When the check returns true the computation throws Interrupted, and RAII frees
// what it held on the way out; the caller that asked for the stop knows why and reports it.
#pragma once

#include <chrono>

#include "common/function_ref.hpp"

namespace quorvalen {

using InterruptCheck = FunctionRef<bool()>;

struct Interrupted {};

// The check of a caller that never stops a computation.
inline constexpr auto kNeverInterrupted = [] { return false; };

// Asks the caller's check whether to stop when 200 ms have passed since it last did: often
// enough for a prompt stop, rarely enough that a check that has to wait (for the
// interpreter lock, held by another thread) costs little. Between checks a poll costs one
// reading of the clock, so a loop may poll once per row of a matrix. One poll serves every
// stage of a computation, so that stages too short to reach a check on their own still add
// up to one.
class InterruptPoll {
 public:
  explicit InterruptPoll(InterruptCheck check) : check_(check), next_(Clock::now() + kPeriod) {}

  // True when the check said stop. For code that no exception may leave (a function with
  // instruction-set copies).
  bool stop() {
    if (Clock::now() < next_) return false;
    if (check_()) return true;
    next_ = Clock::now() + kPeriod;
    return false;
  }

  // Throws Interrupted when the check said stop.
  void throw_if_stopped() {
    if (stop()) throw Interrupted{};
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{200};
  InterruptCheck check_;
  Clock::time_point next_;
};

}  // namespace quorvalen
