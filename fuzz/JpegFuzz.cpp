// JPEG data from cameras, raw files and peers, decoded by the stream factory.
#include "core/foundation/StreamFactory.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    InitStreamFactory();
    // Well below the fuzzer's memory budget: larger claims take the normal refusal path.
    static_cast<CStreamFactoryMac*>(gStreamFactory)->SetMaxJpegPixels(4000000);
    gStreamFactory->DecompressJpeg(data, size);
    return 0;
}
