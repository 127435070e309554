/*
 * Stores a correction and a description together as one archive at the start of a stream and reads
 * them back. Both directions share the two keys, so they must change together or stored archives
 * no longer read. Both return false when gStreamFactory or an argument is null.
 */
#include "core/records/CaptureFlowValues.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"

namespace {

constexpr const char* kCorrectionKey = "ImageCorrection";
constexpr const char* kDescriptionKey = "ImageDescription";

}  // namespace

bool CImageDataValues::WriteCorrectionAndDescription(CImageCorrection* correction, CImageDescription* description,
                                                     CStream* stream)
{
    if (correction == nullptr || description == nullptr || stream == nullptr || gStreamFactory == nullptr)
        return false;
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    if (coder == nullptr)
        return false;
    coder->SetStreamable(kCorrectionKey, correction);
    coder->SetStreamable(kDescriptionKey, description);
    // Whatever position the caller left, writing starts at the beginning, where the reader looks.
    stream->SetPosition(0);
    return coder->WriteToStream(*stream, true) == 0;
}

bool CImageDataValues::ReadCorrectionAndDescription(CImageCorrection* correction, CImageDescription* description,
                                                    CStream* stream)
{
    if (correction == nullptr || description == nullptr || stream == nullptr || gStreamFactory == nullptr)
        return false;
    stream->SetPosition(0);
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(stream, 0);
    // Both keys are checked before either object is filled, so an archive with only one of them
    // cannot leave a new correction beside an old description.
    if (coder == nullptr || !coder->HasKey(kCorrectionKey) || !coder->HasKey(kDescriptionKey)) {
        DebugLog("CImageDataValues::ReadCorrectionAndDescription() the archive does not decode; nothing changed");
        return false;
    }
    coder->GetStreamable(kCorrectionKey, correction);
    coder->GetStreamable(kDescriptionKey, description);
    return true;
}
