/*
 * Gives records a versioned stream form and a keyed form, and can frame the stream form with its
 * length. WriteWithLength runs the virtual Write twice, first on a counting stream and then on the
 * real one, so Write must produce the same bytes both times. ReadWithLength uses the length to
 * pass over what Read left unread.
 */
#include "core/foundation/Streamable.h"

#include "core/foundation/KeyCoder.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamNull.h"

namespace {
const std::string kVersionKey = "streamableVersion";
}

CStreamable::~CStreamable() = default;

bool CStreamable::Read(CStream& stream)
{
    version_ = static_cast<uint8_t>(stream.ReadChar());
    return true;
}

void CStreamable::Write(CStream& stream)
{
    stream.WriteChar(GetVersion());
}

int8_t CStreamable::GetVersion() const
{
    return 1;
}

int16_t CStreamable::GetClassNumber() const
{
    return 0;
}

int16_t CStreamable::WriteKeys(CKeyCoder& coder)
{
    coder.SetInt(kVersionKey, GetVersion());
    return 0;
}

int16_t CStreamable::ReadKeys(CKeyCoder& coder)
{
    version_ = static_cast<uint8_t>(coder.GetInt(kVersionKey));
    return 0;
}

uint32_t CStreamable::GetStreamedSize(bool withLength)
{
    CStreamNull counter;
    // Being virtual, this counts the subclass's fields along with the version byte.
    Write(counter);
    return static_cast<uint32_t>(counter.GetSize()) + (withLength ? 4 : 0);
}

void CStreamable::WriteWithLength(CStream& stream)
{
    stream.WriteULong(GetStreamedSize(false));
    Write(stream);
}

bool CStreamable::ReadWithLength(CStream& stream)
{
    uint64_t length = stream.ReadULong();
    uint64_t body = stream.GetPosition();
    bool ok = Read(stream);
    // A length past the end of the stream is damage: stop at the end instead of seeking
    // beyond it (a file stream would otherwise be asked to grow).
    uint64_t size = stream.GetSize();
    // With the body at 104, a length of 20 and a stream of 200 bytes, reading resumes at 124 even
    // if Read stopped at 110. A length of 500 would give 604, so the position becomes 200 and the
    // result false.
    uint64_t end = body + length;
    if (end > size) {
        end = size > body ? size : body;
        ok = false;
    }
    stream.SetPosition(end);
    return ok;
}

int16_t CStreamableWithGUID::WriteKeys(CKeyCoder& coder)
{
    CStreamable::WriteKeys(coder);
    coder.SetString("GUID", guid_);
    return 0;
}

int16_t CStreamableWithGUID::ReadKeys(CKeyCoder& coder)
{
    CStreamable::ReadKeys(coder);
    guid_ = coder.GetString("GUID");
    return 0;
}
