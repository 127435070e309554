/*
 * Runs one whole decode on the task's thread, publishes the result and then posts the reply.
 */
#include "core/codecs/TaskJpegReader.h"

#include "core/codecs/LosslessJpegReader.h"
#include "core/foundation/DebugManager.h"

CTaskJpegReader::CTaskJpegReader(CJpegReader* reader, uint16_t* output) : reader_(reader), output_(output)
{
    SetName("Jpeg Reader");
}

CTaskJpegReader::~CTaskJpegReader() = default;

int CTaskJpegReader::Run()
{
    SetCurrentThreadName(GetName());
    int32_t r = 0;
    if (reader_ == nullptr)
        DebugLog("Error! CTaskJpegReader::Run() no reader");
    else
        r = reader_->Decode(output_, CLosslessJpegReader::kDecodeAll, -1);
    // Stored before the reply goes out; otherwise a consumer woken by it could still read the
    // initial 0.
    decodeResult_.store(r, std::memory_order_release);
    PostReply(CThreadMessage(CThreadMessage::kWork));
    return r > 0 ? 1 : 0;
}
