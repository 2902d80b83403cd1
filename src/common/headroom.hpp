// Memory for a library step that ends the process when its own allocation fails (FFTW's
// allocator; glibc's start-up of a thread and its thread-local storage). Before such a
// step the caller checks that the memory is there, and reports a shortfall as
// std::bad_alloc while it still can.
#pragma once

#include <cstddef>

namespace quorvalen {

// Throws std::bad_alloc unless the process can now map `writable` more bytes of private
// writable memory (the kind malloc takes from the system, counted by the address-space and
// data limits and by strict overcommit) and, beside them, reserve `reserved` more bytes of
// address space (counted by the address-space limit only, as glibc's reservation for a
// thread's malloc arena). Nothing is kept or touched. Another thread may take the memory in
// between, so this narrows the window rather than closing it: a process whose memory runs
// out in one call at a time always gets the exception.
void ensure_headroom(std::size_t writable, std::size_t reserved = 0);

// Makes the calling thread's C++ exception state (libstdc++'s per-thread globals, which
// glibc allocates on a thread's first use of them and which it cannot fail gracefully:
// it ends the process) while memory is still there, so that a later std::bad_alloc can
// be thrown on this thread. Cheap after the first call on a thread.
void prepare_exception_state() noexcept;

}  // namespace quorvalen
