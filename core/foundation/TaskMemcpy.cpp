/*
 * Copies a block in pieces on its own thread: the constructor sets the first piece, and each work
 * command names the next. Every pass posts one reply, even when it copied nothing. Finish takes
 * one reply before it posts the quit, so the caller must already have taken those of earlier
 * pieces.
 */
#include "core/foundation/TaskMemcpy.h"

#include <cstring>

CJpegWriter::~CJpegWriter() = default;

CTaskMemcpy::CTaskMemcpy(uint8_t* destination, const uint8_t* source, uint32_t firstLength, CJpegWriter* writer)
    : destination_(destination), source_(source), length_(firstLength), writer_(writer)
{
    SetName("Memcpy");
}

int CTaskMemcpy::Run()
{
    SetCurrentThreadName(GetName());
    uint64_t offset = 0;
    for (;;) {
        if (destination_ != nullptr && source_ != nullptr && length_ != 0) {
            std::memcpy(destination_ + offset, source_ + offset, length_);
            // The count runs from the start of the destination, so pieces must come in order
            // without gaps: offset 4096 with length 1024 reports 2560 samples.
            if (writer_ != nullptr)
                writer_->AddAvailableSamples(reinterpret_cast<const uint16_t*>(destination_), (offset + length_) / 2);
        }
        PostReply(CThreadMessage(CThreadMessage::kWork));
        CThreadMessage command;
        GetCommand(command, true);
        if (command.GetType() == CThreadMessage::kQuit)
            break;
        if (command.GetType() == CThreadMessage::kWork) {
            offset = command.object;
            length_ = static_cast<uint32_t>(command.GetValue());
        } else {
            length_ = 0;
        }
    }
    return 0;
}

void CTaskMemcpy::Finish()
{
    CThreadMessage reply;
    GetReply(reply, true);
    PostCommand(CThreadMessage(CThreadMessage::kQuit));
}
