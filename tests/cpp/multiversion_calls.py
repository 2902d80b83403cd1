"""Every call of a QV_MULTIVERSION function from its own file goes through multiversioned().

GCC calls the clones of a function from the file that defines them through a dispatcher it
takes for one that cannot throw, so an exception leaving a copy there would end the process
(see src/common/multiversion.hpp). This check reads the sources: in each file, the name of
every function marked QV_MULTIVERSION may appear before an opening parenthesis only in its
definition. Usage: multiversion_calls.py <src directory>.
"""
import pathlib
import re
import sys

DEFINITION = re.compile(r"QV_MULTIVERSION\s+[^;{(]*?\b(\w+)\s*\(")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def direct_calls(text):
    found = []
    for definition in DEFINITION.finditer(text):
        name = definition.group(1)
        for call in re.finditer(r"(?<![\w.>])" + name + r"\s*\(", text):
            if call.start() != definition.start(1):
                found.append((name, text.count("\n", 0, call.start()) + 1))
    return found


def main(src):
    failures = []
    checked = 0
    for path in sorted(pathlib.Path(src).rglob("*.[ch]pp")):
        # Comments become blank lines, so that line numbers stay.
        text = COMMENT.sub(lambda m: "\n" * m.group().count("\n"), path.read_text())
        if "#define QV_MULTIVERSION" in text:
            continue
        checked += len(DEFINITION.findall(text))
        failures += [f"{path}:{line}: direct call of {name}" for name, line in direct_calls(text)]
    for f in failures:
        print(f)
    print(f"{checked} multiversioned functions, {len(failures)} direct calls from their own files")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
