/*
 * Formats doubles as text for the module's messages. Both functions start from std::to_chars in
 * scientific form and then rewrite its text. format_double takes the shortest round-trip digits
 * and spreads them into positional notation using the decimal exponent. format_sci3 keeps three
 * fractional digits and trims the exponent to a bare signed integer.
 */
#include "python/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quorvalen::python {
namespace {

// Splits "d.ddde[+-]xx" into its digits and its decimal exponent.
void split_scientific(std::string_view s, std::string& digits, int& exponent) {
  // Scientific to_chars output always has an 'e', so e is a real position. The '.' is skipped, so
  // "1.2345e+03" gives digits "12345".
  const std::size_t e = s.find('e');
  digits.clear();
  for (char ch : s.substr(0, e))
    if (ch != '.') digits += ch;
  // atoi reads a leading '+' as well as '-', so "+03" gives 3 and "-03" gives -3.
  exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
}

}  // namespace

std::string format_double(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return std::signbit(x) ? "-0" : "0";

  char buf[64];
  // The shortest form that round-trips is used because no precision is passed. The sign is handled
  // apart, so the digits are never signed.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string digits;
  int exponent = 0;
  split_scientific(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), digits, exponent);

  std::string out = std::signbit(x) ? "-" : "";
  if (exponent >= 0) {
    const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    // For 1e6, to_chars gives "1e+06": digits are "1", the exponent is 6 and int_len is 7, so six
    // zeros are padded and the result is "1000000" with no point.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      // For 1234.5 the digits are "12345" and int_len is 4, which yields "1234" + "." + "5".
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    // A negative exponent -k puts k-1 zeros after "0.". For 0.00125 the text is "1.25e-03", which
    // gives "0.00125".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string format_sci3(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  // With a precision given, the exponent has at least two digits, so 2500 comes out as
  // "2.500e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 3);
  const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = s.find('e');
  std::string out(s.substr(0, e + 1));
  std::string_view exp = s.substr(e + 1);
  // A '+' sign is dropped and a '-' is kept, so "e-10" stays "-10".
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    if (exp[0] == '-') out += '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out += exp;
  return out;
}

}  // namespace quorvalen::python
