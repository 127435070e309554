// Image settings arrive in raw files (binary entries), sidecars and setups (keyed archives).
// The first byte picks the form: even reads the rest as a keyed archive into a history entry,
// odd as a binary setting (big-endian). What was read is decoded, written again in both forms
// and read back.
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CHistoryEntry entry;
    CStreamDirectMemory stream(const_cast<uint8_t*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        std::unique_ptr<CKeyCoderMac> coder;
        try {
            coder = std::make_unique<CKeyCoderMac>(stream, static_cast<uint32_t>(size - 1));
        } catch (const std::runtime_error&) {
            return 0;  // not an archive
        }
        entry.ReadKeys(*coder);
        CKeyCoderMac pending;
        entry.WriteKeys(pending);  // the correction still undecoded
    } else {
        stream.SetSwap(true);
        try {
            entry.Read(stream);
        } catch (const std::exception&) {
            return 0;  // a short record
        }
    }
    entry.GetDisplayName(true, false);
    if (CImageDescription* d = entry.GetDescription()) {
        d->GetOutputWidth();
        d->GetOutputHeight();
        d->SetRelativeCropFromCrop(6000, 4000);
        d->GetEstimatedOutputBytes(1, 6000, 4000);
        d->GetTransformationTexts();
    }
    CHistoryEntry copy(entry);
    CKeyCoderMac keyed;
    copy.WriteKeys(keyed);
    CHistoryEntry again;
    again.ReadKeys(keyed);
    again.CompareSettings(entry, "", "", nullptr, nullptr);
    CStreamDirectMemory binary(nullptr, 4096);
    again.Write(binary);
    binary.SetPosition(0);
    CImageSetting fromBinary;
    try {
        fromBinary.Read(binary);
    } catch (const std::exception&) {
    }
    return 0;
}
