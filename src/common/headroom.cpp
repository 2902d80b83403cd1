#include "common/headroom.hpp"

#include <sys/mman.h>

#include <exception>
#include <new>

namespace quorvalen {
namespace {

class Mapping {
 public:
  Mapping(std::size_t bytes, int protection) : bytes_(bytes) {
    if (bytes_ == 0) return;
    p_ = mmap(nullptr, bytes_, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p_ == MAP_FAILED) throw std::bad_alloc();
  }
  ~Mapping() {
    if (bytes_ != 0) munmap(p_, bytes_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

 private:
  std::size_t bytes_;
  void* p_ = nullptr;
};

}  // namespace

void ensure_headroom(std::size_t writable, std::size_t reserved) {
  const Mapping memory(writable, PROT_READ | PROT_WRITE);
  const Mapping address_space(reserved, PROT_NONE);
}

void prepare_exception_state() noexcept {
  // libstdc++ declares std::uncaught_exceptions pure, so a call whose result is unused may
  // be dropped; the volatile store keeps it (tests/cpp/exception_state_calls.py checks).
  [[maybe_unused]] volatile int pending = std::uncaught_exceptions();
}

}  // namespace quorvalen
