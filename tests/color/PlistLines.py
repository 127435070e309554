# Reads a property list with Python's plistlib and prints one line per value, so that a test
# checks what we wrote against an outside reader: "<path> <kind> <values>", kinds string,
# integer, real, data (its byte count), array (its count, then its values) and dict (its
# keys follow as path.key). argv: the property list's path.
import plistlib
import sys


def show(path, v):
    if isinstance(v, bool):
        print(path, "bool", int(v))
    elif isinstance(v, int):
        print(path, "integer", v)
    elif isinstance(v, float):
        print(path, "real", repr(v))
    elif isinstance(v, str):
        print(path, "string", v)
    elif isinstance(v, bytes):
        print(path, "data", len(v))
    elif isinstance(v, list):
        print(path, "array", len(v), " ".join(repr(x) for x in v))
    elif isinstance(v, dict):
        print(path, "dict", len(v))
        for k, x in v.items():
            show(path + "." + k if path else k, x)
    else:
        print(path, "other", type(v).__name__)


with open(sys.argv[1], "rb") as f:
    root = plistlib.load(f)
for key, value in root.items():
    show(key, value)
