// Every instruction-set copy of the kernels returns the same bits.
//
// This driver is compiled once per instruction-set level (x86-64, x86-64-v3, x86-64-v4)
// with a single copy of every hot loop (QV_NO_MULTIVERSION), runs a fixed battery of
// computations and prints one digest line per case; compare_isa.cmake runs every level
// the processor supports and requires identical output.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/invariant.hpp"
#include "isa_cases.hpp"

namespace quorvalen::testing {

std::uint64_t digest_bytes(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

void report(const std::string& name, const void* data, std::size_t size) {
  std::printf("%s %016llx\n", name.c_str(), static_cast<unsigned long long>(digest_bytes(data, size)));
}

void run_case(const std::string&, const std::function<void()>& body) { body(); }

std::vector<double> random_spectrum(std::size_t p, std::uint32_t seed, double spread) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, spread);
  std::vector<double> v(p);
  for (double& x : v) x = u(gen);
  return v;
}

}  // namespace quorvalen::testing

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--levels") == 0) {
    __builtin_cpu_init();
    std::printf("base%s%s\n", __builtin_cpu_supports("x86-64-v3") ? " v3" : "",
                __builtin_cpu_supports("x86-64-v4") ? " v4" : "");
    return 0;
  }
  quorvalen::testing::run_all_cases();
  return 0;
}
