"""quorvalen quickstart: what the module offers."""
import numpy as np

import quorvalen as qv

print(f"quorvalen {qv.__version__}: {qv.__doc__}")
print("functions:")
for name in qv.__all__:
    if not name.startswith("__"):
        print(f"  {name}{getattr(qv, name).__text_signature__}")

# The inverse BBP map: which population spike produces a sample spike of 4.5 at c = 1?
print("inverse_bbp(4.5, c=1.0) =", qv.inverse_bbp(4.5, 1.0))
print("inverse_bbp([2.0, 5.0, 10.0], c=0.25) =", qv.inverse_bbp(np.array([2.0, 5.0, 10.0]), 0.25))
