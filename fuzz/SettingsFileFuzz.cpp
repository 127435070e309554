// Preset and name-preset files come from disk, where anyone may have put them. The bytes are
// read as a preset archive and as a name preset; an archive that reads is written again.
#include "core/foundation/KeyCoder.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/ArchiveFiles.h"
#include "core/records/NamePreset.h"

#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    InitStreamFactory();
    CStreamDirectMemory stream(const_cast<uint8_t*>(data), size);
    std::unique_ptr<CKeyCoder> archive = ArchiveFiles::ReadArchive(stream);
    if (archive) {
        CStreamDirectMemory out(nullptr, 4096);
        archive->WriteToStream(out, false);
    }
    CStreamDirectMemory again(const_cast<uint8_t*>(data), size);
    CNamePreset preset;
    if (ReadNamePreset(preset, again)) {
        std::unique_ptr<CKeyCoder> written = gStreamFactory->NewKeyCoder(nullptr, 0);
        preset.WriteKeys(*written);
    }
    return 0;
}
