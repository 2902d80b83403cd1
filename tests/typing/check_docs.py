"""Type-checks the documented code against the installed stub: every ```python block of
README.md and every script in examples/, with plain mypy as a user would run it.

The README's blocks are fragments of one session: later blocks use the names that earlier
ones define (lam, c, m, ...). They are checked in order as one module, after a prelude that
defines, with the types NumPy's own functions give them, the few names that the README
leaves to its reader's context (a spectrum x, a sample covariance S, a correlation matrix r).

The examples import optional extras (matplotlib, dask) that need not be installed; only those
imports may be missing. The quorvalen stub must be found: a missing one is an error.

    python tests/typing/check_docs.py [extra mypy options]

Exits with mypy's status; errors in README blocks are reported at their README.md lines.
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))

PRELUDE = '''\
import numpy as np
_X = np.random.default_rng(0).standard_normal((1000, 400))
S = _X.T @ _X / 1000                          # a sample covariance matrix
_d = np.sqrt(np.diag(S))
r = S / np.outer(_d, _d)                      # a sample correlation matrix
x = np.linalg.eigvalsh(S)                     # a spectrum
'''

CONFIG = '''\
[mypy]
[mypy-matplotlib.*]
ignore_missing_imports = True
[mypy-dask.*]
ignore_missing_imports = True
[mypy-distributed.*]
ignore_missing_imports = True
'''

FENCE = re.compile(r"^(\s*)```(\w*)\s*$")


def python_blocks(text):
    """(first README line of the code, the code dedented by its fence's indent) per block."""
    blocks = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        i += 1
        if not m:
            continue
        indent, language = m.group(1), m.group(2)
        start, body = i, []
        while i < len(lines) and not FENCE.match(lines[i]):
            line = lines[i]
            if line.strip() and not line.startswith(indent):
                sys.exit(f"README.md:{i + 1}: a line less indented than its block's fence")
            body.append(line[len(indent):])
            i += 1
        if i == len(lines):
            sys.exit(f"README.md:{start}: a code block that is never closed")
        i += 1  # the closing fence
        if language == "python":
            blocks.append((start + 1, body))
    return blocks


def main():
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    if not blocks:
        sys.exit("README.md has no python blocks")
    with tempfile.TemporaryDirectory() as tmp:
        module = Path(tmp) / "readme_blocks.py"
        lines = PRELUDE.splitlines()
        origin = {}  # line of the module -> line of README.md
        for first, body in blocks:
            lines.append(f"# README.md line {first}")
            for offset, line in enumerate(body):
                lines.append(line)
                origin[len(lines)] = first + offset
        module.write_text("\n".join(lines) + "\n", encoding="utf-8")
        config = Path(tmp) / "mypy.ini"
        config.write_text(CONFIG, encoding="utf-8")
        command = [sys.executable, "-m", "mypy", "--config-file", config.name, "--no-incremental",
                   "--cache-dir", "cache", *sys.argv[1:], module.name, *map(str, EXAMPLES)]
        run = subprocess.run(command, capture_output=True, text=True, cwd=tmp)
        where = re.compile(r"^" + re.escape(module.name) + r":(\d+):")
        for line in (run.stdout + run.stderr).splitlines():
            line = where.sub(lambda m: f"README.md:{origin[int(m.group(1))]}:"
                             if int(m.group(1)) in origin else f"(prelude):{m.group(1)}:", line)
            print(line)
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
