#pragma once
// The length-prefixed form of the capture records, read within its bounds. Records stored in
// raw files are outside input: a record is read from a copy of exactly the bytes its length
// names, so it never reads into the record that follows, and a length is trusted only as far
// as the stream holds bytes.

#include <cstdint>

class CStream;
class CStreamable;

/// Reads a u32 length, then the record from the next length bytes (reads past them give
/// zeros), and leaves the stream after those bytes. The copy never exceeds the bytes the
/// stream still holds. False when the record's read fails or the stream ends before the
/// length does.
bool ReadBoundedWithLength(CStream& stream, CStreamable& record);
/// The bytes the stream holds from its position on.
uint64_t RemainingBytes(CStream& stream);
