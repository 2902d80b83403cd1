// How numbers print inside the module's messages.
#pragma once

#include <string>

namespace quorvalen::python {

// The shortest decimal that reads back as the same double, positional, never with an
// exponent; integral values without a point ("2", "1000000", "-0"); "NaN", "inf", "-inf".
std::string format_double(double x);

// Scientific notation with three digits after the point and a bare exponent ("1.000e-10",
// "2.500e3").
std::string format_sci3(double x);

}  // namespace quorvalen::python
