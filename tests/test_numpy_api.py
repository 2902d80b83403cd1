"""The module loads NumPy's array interface itself and checks its versions."""
import subprocess
import sys
import textwrap

import pytest

FAKE_NUMPY = '''
import ctypes, sys, types

UINT = ctypes.CFUNCTYPE(ctypes.c_uint)
INT = ctypes.CFUNCTYPE(ctypes.c_int)
abi = UINT(lambda: {abi})
endian = INT(lambda: {endian})
feature = UINT(lambda: {feature})
table = (ctypes.c_void_p * 212)()
table[0] = ctypes.cast(abi, ctypes.c_void_p).value
table[210] = ctypes.cast(endian, ctypes.c_void_p).value
table[211] = ctypes.cast(feature, ctypes.c_void_p).value
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

class NumpyVersion:
    def __init__(self, v):
        self.major = int(v.split(".")[0])

numpy = types.ModuleType("numpy")
numpy.__version__ = "{version}"
numpy.lib = types.SimpleNamespace(NumpyVersion=NumpyVersion)
core_name = "numpy._core" if int("{version}".split(".")[0]) >= 2 else "numpy.core"
core = types.ModuleType(core_name)
multiarray = types.ModuleType(core_name + ".multiarray")
multiarray._ARRAY_API = new_capsule(ctypes.addressof(table), None, None)
sys.modules.update({{"numpy": numpy, core_name: core, core_name + ".multiarray": multiarray}})
'''

PROBE = '''
import quorvalen
for attempt in range(2):
    try:
        quorvalen.ledoit_wolf_shrinkage(object(), 0.5)
    except BaseException as e:
        print(type(e).__name__, isinstance(e, Exception), str(e), sep="|")
'''


def run(prelude):
    code = textwrap.dedent(prelude) + PROBE
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.strip().splitlines()
    assert len(lines) == 2 and lines[0] == lines[1]  # a later call tries again, and fails alike
    name, is_exception, message = lines[0].split("|")
    assert name == "PanicException" and is_exception == "False"
    return message


PREFIX = "Failed to access NumPy array API capsule: "


@pytest.mark.parametrize("version,abi,feature,endian,expected", [
    ("2.0.0", 0x3000000, 0x12, 1,
     "RuntimeError: module compiled against ABI version 0x2000000 but this version of numpy is 0x3000000"),
    ("1.14.0", 0x1000009, 0xb, 1,
     "RuntimeError: module was compiled against NumPy C-API version 0xc (NumPy 1.15) but the "
     "running NumPy has C-API version 0xb"),
    ("2.1.0", 0x2000000, 0x13, 2,
     "RuntimeError: module compiled as little endian, but detected different endianness at runtime"),
])
def test_version_checks(version, abi, feature, endian, expected):
    prelude = FAKE_NUMPY.format(version=version, abi=abi, feature=feature, endian=endian)
    assert run(prelude) == PREFIX + expected


def test_numpy_missing():
    message = run("import sys\nsys.modules['numpy'] = None\n")
    assert message.startswith(PREFIX + "ModuleNotFoundError")


def test_accepted_table_of_numpy_1_layout_is_used():
    # NumPy 1.x is read from numpy.core; a table that passes the checks is accepted (the
    # call then fails in its own conversion, not with a panic).
    prelude = FAKE_NUMPY.format(version="1.26.4", abi=0x1000009, feature=0x11, endian=1)
    code = textwrap.dedent(prelude) + "import quorvalen\nprint(quorvalen.inverse_bbp(4.5, 1.0))\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "3.0"
