// Complex numbers as the kernels spell them out.
//
// There are deliberately no operators: every product and sum of complex values is written
// out where it is used, in the order the arithmetic needs, so that results are
// reproducible to the last bit. A vector of these is a contiguous sequence of
// (real, imaginary) pairs.
#pragma once

namespace quorvalen {

struct Cplx {
  double re;
  double im;
};

struct CplxF {
  float re;
  float im;
};

}  // namespace quorvalen
