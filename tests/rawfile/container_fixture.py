#!/usr/bin/env python3
"""Writes and reads raw video containers for the container track tests, apart from the code
under test: the tail is "<IQQQQQQII" (60 bytes) at the end of the file, the table records
"<QQHH" (20 bytes each).

  container_fixture.py write <path> <json>   json: {"size": bytes of data before the table,
      "records": [[offset, length, track, reserved], ...], "table": table offset,
      "tail": [nine tail fields] or null, "after": bytes to add after the table (tail-less files)}
      Every data byte at file offset o holds pattern(o).
  container_fixture.py read <path>            prints the tail and the table it points to as JSON
"""
import json
import struct
import sys

TAIL = struct.Struct("<IQQQQQQII")
RECORD = struct.Struct("<QQHH")


def pattern(o):
    return (o * 7 + (o >> 8) * 13 + 3) & 0xFF


def write(path, spec):
    size = spec["size"]
    # The pattern repeats every 65536 bytes, so large files are tiled from one period.
    period = bytes(pattern(o) for o in range(min(size, 65536)))
    data = bytearray((period * (size // 65536 + 1))[:size]) if size else bytearray()
    table = b"".join(RECORD.pack(*r) for r in spec["records"])
    start = spec["table"]
    if len(data) < start:
        data.extend(b"\0" * (start - len(data)))
    data[start:start + len(table)] = table
    data.extend(b"\0" * spec.get("after", 0))
    if spec.get("tail") is not None:
        data.extend(TAIL.pack(*spec["tail"]))
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    tail = TAIL.unpack(data[-TAIL.size:])
    count, offset = tail[1], tail[2]
    records = [list(RECORD.unpack_from(data, offset + i * RECORD.size)) for i in range(count)]
    end_of_table = offset + count * RECORD.size
    print(json.dumps({"tail": list(tail), "records": records, "tableEnd": end_of_table, "size": len(data)}))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], json.loads(sys.argv[3]))
    else:
        read(sys.argv[2])
