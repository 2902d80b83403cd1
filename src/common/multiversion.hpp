// Run-time choice of instruction set for the hot loops.
//
// A function marked QV_MULTIVERSION is compiled three times, for the portable x86-64
// baseline, for x86-64-v3 (AVX2 + FMA) and for x86-64-v4 (AVX-512), and the loader picks
// the copy the processor (and the operating system's saved vector state) supports.
// Every copy returns the same bits: the code uses only correctly rounded operations
// (+, -, *, /, sqrt and std::fma, which is a library call on the baseline) in a fixed
// order, and the compiler may vectorise only across independent lanes. Put the whole hot
// loop inside the marked function: callees that are not inlined run the baseline code.
//
// QV_NO_MULTIVERSION (used by the instruction-set agreement test) compiles a single copy
// for whatever -march the translation unit is built with.
//
// Exceptions (std::bad_alloc, a broken invariant) leave every copy like any function, but
// GCC declares the dispatcher through which the marked function's own file calls it as a
// function that cannot throw: such a call gets no entry in the caller's exception table,
// and an exception leaving the copy there ends the process in std::terminate. Calls from
// another file see a plain declaration and are fine. Every call from the same file goes
// through multiversioned(f)(args...): through a pointer the compiler cannot follow it is
// an ordinary call that may throw (tests/cpp/multiversion_calls.py checks the sources).
#pragma once

#if defined(QV_NO_MULTIVERSION) || !defined(__x86_64__) || defined(__clang__)
#define QV_MULTIVERSION
#else
#define QV_MULTIVERSION \
  __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#endif

#define QV_ALWAYS_INLINE inline __attribute__((always_inline))

namespace quorvalen {

template <class F>
QV_ALWAYS_INLINE F* multiversioned(F* f) noexcept {
  asm("" : "+r"(f));
  return f;
}

}  // namespace quorvalen
