// The cases of the instruction-set agreement test. Each family of kernels puts its cases
// in a file isa_cases_<family>.cpp and registers them with a static CaseGroup; the driver
// runs every group in name order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/cplx.hpp"

namespace quorvalen::testing {

void report(const std::string& name, const void* data, std::size_t size);

template <class T>
void report_vector(const std::string& name, const std::vector<T>& v) {
  report(name, v.data(), v.size() * sizeof(T));
}

// Runs one case.
void run_case(const std::string& name, const std::function<void()>& body);

// Uniform values in [0, spread), reproducible for a seed.
std::vector<double> random_spectrum(std::size_t p, std::uint32_t seed, double spread);

struct CaseGroup {
  CaseGroup(const char* name, void (*run)());
};

void run_all_cases();

}  // namespace quorvalen::testing
