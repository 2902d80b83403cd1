# One place for the compile settings of every target, so that flags cannot drift apart.
#
# Results are reproducible to the last bit: the compiler must not contract a*b+c into a
# fused multiply-add on its own (-ffp-contract=off), and no fast-math style flag may ever
# appear. Fused multiply-adds are written as std::fma exactly where the arithmetic needs
# them. -fno-math-errno only drops the errno side effect of sqrt and friends; it changes
# no value.
function(quorvalen_apply_compile_settings target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE
    -O3 -ffp-contract=off -fno-math-errno
    -Wall -Wextra -Wpedantic -Wshadow
    -fno-semantic-interposition
    # GCC 12 reports std::string concatenation at -O3 as overlapping memcpy (GCC bug 105329).
    -Wno-restrict)
  if(QUORVALEN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(QUORVALEN_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
