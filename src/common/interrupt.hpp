// Stopping a long computation at the caller's request.
//
// A computation that can run for minutes takes an InterruptCheck and calls it now and then
// (never inside a Python object: the caller decides what a check does). When the check
// returns true the computation throws Interrupted, and RAII frees what it held on the way
// out; the caller that asked for the stop knows why and reports it.
#pragma once

#include "common/function_ref.hpp"

namespace quorvalen {

using InterruptCheck = FunctionRef<bool()>;

struct Interrupted {};

// The check of a caller that never stops a computation.
inline constexpr auto kNeverInterrupted = [] { return false; };

}  // namespace quorvalen
