// The capture records over hostile bytes, as raw files store them: a source info with its
// capture info (length-prefixed or bare), a capture info in the old layout of old files, and
// a raw buffer info in its old layout. The first byte chooses the byte order, whether a seam
// correction is registered, and the form.
//
// Whatever a record makes of its input, writing it and reading the bytes back must give a
// record that writes the same bytes again. Every allocation is bounded by the input's size,
// so no size limit is needed here.
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/RecordStream.h"
#include "core/records/SourceInfo.h"
#include "fuzz/CaptureRecordSeams.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

template <typename Record>
std::vector<uint8_t> WriteRecord(Record& record, bool bigEndian)
{
    CStreamDirectMemory out(nullptr, 4096);
    out.SetSwap(bigEndian);
    record.WriteWithLength(out);
    return std::vector<uint8_t>(out.GetData(), out.GetData() + out.GetPosition());
}

// Written, read back and written again, a record gives the same bytes.
template <typename Record>
void CheckStable(Record& record, bool bigEndian)
{
    std::vector<uint8_t> first = WriteRecord(record, bigEndian);
    CStreamDirectMemory in(first.data(), first.size());
    in.SetSwap(bigEndian);
    Record again;
    ReadBoundedWithLength(in, again);
    if (WriteRecord(again, bigEndian) != first)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const bool bigEndian = (mode & 1) != 0;
    const bool seams = (mode & 2) != 0;
    SetStitchCorrectionService(seams ? std::make_shared<sFuzzSeams>() : nullptr);
    std::vector<uint8_t> bytes(data + 1, data + size);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    stream.SetSwap(bigEndian);
    switch ((mode >> 2) & 3) {
    case 0: {
        CSourceInfo info;
        ReadBoundedWithLength(stream, info);
        CheckStable(info, bigEndian);
        break;
    }
    case 1: {
        CSourceInfo info;
        info.Read(stream);
        CheckStable(info, bigEndian);
        break;
    }
    case 2: {
        CRawCaptureInfo info;
        info.ReadCompatible(&stream, true);
        CheckStable(info, bigEndian);
        break;
    }
    default: {
        CRawImageBufferInfo buffer;
        buffer.ReadCompatible(&stream, true);
        CheckStable(buffer, bigEndian);
        CRawCaptureInfo info;
        info.Read(stream);
        CheckStable(info, bigEndian);
        break;
    }
    }
    SetStitchCorrectionService(nullptr);
    return 0;
}
