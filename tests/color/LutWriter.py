# Writes a colour LUT property list with Python's plistlib, so that the reader is checked
# against an outside writer. argv: output path, JSON of the keys. A key whose value is
# {"grid": [CbS, CbE, CrS, CrE], "add": [dCb, dCr]} becomes the table of that grid whose
# pairs are the grid points times "scale" (default 1) moved by (dCb, dCr); "nan" in a list becomes a NaN real; a
# value {"raw": "text"} makes the whole file that text instead.
import json
import plistlib
import sys


def value(v):
    if isinstance(v, dict) and "grid" in v:
        cb_s, cb_e, cr_s, cr_e = v["grid"]
        d_cb, d_cr = v.get("add", [0, 0])
        scale = v.get("scale", 1)
        out = []
        for cr in range(cr_s, cr_e + 1):
            for cb in range(cb_s, cb_e + 1):
                out += [float(scale * cb + d_cb), float(scale * cr + d_cr)]
        return out
    if isinstance(v, list):
        return [float("nan") if x == "nan" else x for x in v]
    return v


keys = json.loads(sys.argv[2])
with open(sys.argv[1], "wb") as f:
    if "raw" in keys:
        f.write(keys["raw"].encode())
    else:
        plistlib.dump({k: value(v) for k, v in keys.items()}, f, fmt=plistlib.FMT_XML)
