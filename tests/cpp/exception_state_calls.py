"""The set-up of each thread's C++ exception state is really called, in the built module.

glibc makes libstdc++'s per-thread exception state on a thread's first use of it and ends
the process when that allocation fails, so the module makes it before memory can run out:
on every calling thread (in the call frame of each entry) and on every pool thread (as the
thread starts). libstdc++ declares the functions that touch that state pure or
const, so a call whose result is unused may be compiled away; this check reads the module's
machine code. It requires:
  - quorvalen::prepare_exception_state() to call std::uncaught_exceptions() or
    __cxa_get_globals();
  - the pool's thread routine to call prepare_exception_state();
  - each of the twelve entries to call it, directly or through its call frame.
Usage: exception_state_calls.py <objdump> <module>.
"""
import re
import subprocess
import sys

ENTRIES = ["stieltjes_transform", "stieltjes_transform_with_deriv", "shrink_eigenvalues",
           "ledoit_wolf_shrinkage", "direct_precision_shrinkage", "detect_spikes_bema",
           "detect_spikes_tracy_widom", "inverse_bbp", "analyze_spikes",
           "estimate_population_eigenvalues", "deconvolve_spiked", "clean_correlation_matrix"]
SETUP = "quorvalen::prepare_exception_state()"
HEADER = re.compile(r"^[0-9a-f]+ <(.*)>:$")
BRANCH = re.compile(r"\s(?:call|jmp)\s+[0-9a-f]+ <(.*)>$")


def callees(objdump, module):
    """Every function of the module's code, with the functions it calls or jumps to."""
    text = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", module], check=True,
                          capture_output=True, text=True).stdout
    out, current = {}, None
    for line in text.splitlines():
        header = HEADER.match(line)
        if header:
            current = header.group(1)
            out.setdefault(current, set())
            continue
        branch = BRANCH.search(line)
        if branch and current is not None:
            out[current].add(re.sub(r"@plt$|\+0x[0-9a-f]+$", "", branch.group(1)))
    return out


def main(objdump, module):
    code = callees(objdump, module)
    failures = []
    setup = code.get(SETUP)
    if setup is None:
        failures.append(f"{SETUP} is not in the module")
    elif not setup & {"std::uncaught_exceptions()", "__cxa_get_globals"}:
        failures.append(f"{SETUP} makes no call that touches the exception state: {setup}")
    start = code.get("quorvalen::pool::(anonymous namespace)::member_main(void*)")
    if start is None or SETUP not in start:
        failures.append("the pool's thread routine does not call the set-up")
    for entry in ENTRIES:
        body = f"quorvalen::python::entry_{entry}(_object*, _object*, _object*)"
        frames = [f for f in code if f == body or (
            f.startswith("_object* quorvalen::python::call_frame<") and body in f)]
        if not frames:
            failures.append(f"no code for entry {entry}")
        elif not any(SETUP in code[f] for f in frames):
            failures.append(f"entry {entry} does not call the set-up")
    for f in failures:
        print(f)
    print(f"{len(ENTRIES)} entries and the pool's thread routine checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
