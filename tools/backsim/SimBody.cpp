/*
 * Encodes a camera body's state into little-endian pages for the host and takes the host's masked
 * writes back into that state. The constructor hooks the back: pages 0x25 and 0x2D are encoded
 * from state_ when asked for, and command 0x55 goes through Write, which handles page 0x25 itself
 * and passes the rest to the handler installed before it. A field the host changes therefore shows
 * in the next page it reads. The adapter and body lists differ: they are a snapshot given to the
 * classic simulation, so PublishLists has to run again after a change.
 */
#include "SimBody.h"

#include <algorithm>

namespace backsim {

namespace {

void Put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value)
{
    // Grows the buffer with zeros when the field would end past it, so a write at 4 into 2 bytes
    // leaves 6.
    if (bytes.size() < at + 2)
        bytes.resize(at + 2, 0);
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    Put16(bytes, at, static_cast<uint16_t>(value));
    Put16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Get32(const uint8_t* p)
{
    return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16;
}

// Buffer offsets of the page (header included) into the stored fields, which start at 12.
constexpr size_t At(size_t bufferOffset)
{
    return bufferOffset - 12;
}

// Copies at most 31 characters, so a zeroed 32-byte text field keeps a closing zero. Unlike Put16
// it does not grow the buffer; the caller must have sized it.
void PutText(std::vector<uint8_t>& bytes, size_t at, const std::string& text)
{
    std::copy_n(text.begin(), std::min<size_t>(text.size(), 31), bytes.begin() + static_cast<ptrdiff_t>(at));
}

}  // namespace

CSimCameraBody::CSimCameraBody(CSimBack& back, CSimClassic& classic, sSimBodyState state)
    : back_(back), classic_(classic), state_(std::move(state))
{
    back_.SetPageHandler(0x25, [this](CSimBack&, uint8_t) -> std::optional<std::vector<uint8_t>> {
        return BuildPage(0x25, 1, Fields());
    });
    back_.SetPageHandler(0x2D, [this](CSimBack&, uint8_t) -> std::optional<std::vector<uint8_t>> {
        std::vector<uint8_t> relay(At(72), 0);
        Put32(relay, At(62), state_.relayVersion);
        Put16(relay, At(66), state_.relayBodyId);
        return BuildPage(0x2D, 1, relay);
    });
    // The old handler has to be fetched before SetHandler replaces it. It is the one CSimClassic
    // installed, which picks the date out of writes to page 0x21.
    previous_ = back_.GetHandler(0x55);
    back_.SetHandler(0x55, [this](CSimBack&, const sScsiCommand& command, const uint8_t* dataOut) {
        return Write(command, dataOut);
    });
    PublishLists();
}

void CSimCameraBody::PublishLists()
{
    // Adapters first, then bodies; the older firmware's entries keep their flags at 68.
    size_t size = state_.wideEntries ? 88 : 72;
    // In both layouts the flags are the last four bytes of the entry: 84 + 4 = 88 and 68 + 4 = 72.
    size_t flagsAt = state_.wideEntries ? 84 : 68;
    std::vector<uint8_t> lists;
    auto add = [&](const sSimBodyEntry& entry) {
        std::vector<uint8_t> bytes(size, 0);
        PutText(bytes, 2, entry.make);
        PutText(bytes, 34, entry.model);
        Put32(bytes, flagsAt, entry.flags);
        lists.insert(lists.end(), bytes.begin(), bytes.end());
    };
    std::for_each(state_.adapters.begin(), state_.adapters.end(), add);
    std::for_each(state_.bodies.begin(), state_.bodies.end(), add);
    classic_.SetChannelData(82, lists);
}

std::vector<uint8_t> CSimCameraBody::Fields() const
{
    // The 110 bytes reach just past the last field (118 + 4 = 122, less 12). All fields are filled
    // in first and the page is cut or zero-extended at the end: a pageLength of 100 leaves 88
    // bytes and drops everything from offset 100 on.
    std::vector<uint8_t> f(At(122), 0);
    Put16(f, At(16), state_.bodyIndex);
    Put32(f, At(28), state_.aperture);
    Put32(f, At(32), state_.shutter);
    for (size_t i = 0; i < 6; ++i)
        Put32(f, At(40 + 4 * i), state_.ranges[i]);
    f[At(66)] = state_.adapterIndex;
    Put32(f, At(68), state_.cameraCapabilities);
    Put32(f, At(72), state_.liveVideoCapabilities);
    Put32(f, At(76), state_.mCapabilities);
    // The counts come from the live state, while channel 82 serves the lists as last published.
    // The two agree only if PublishLists ran after the last change.
    Put16(f, At(80), static_cast<uint16_t>(state_.adapters.size()));
    Put16(f, At(82), static_cast<uint16_t>(state_.bodies.size()));
    Put32(f, At(88), state_.events);
    // Shutter and aperture appear twice, here in the reverse order of offsets 28 and 32. Both
    // copies come from the same members, so they cannot differ.
    Put32(f, At(92), state_.shutter);
    Put32(f, At(96), state_.aperture);
    Put16(f, At(100), state_.exposureMode);
    Put16(f, At(102), static_cast<uint16_t>(state_.evTwelfths));
    Put32(f, At(104), state_.lightmeterMode);
    Put32(f, At(108), state_.focusMode);
    Put16(f, At(112), state_.lightmeterRange);
    Put16(f, At(114), state_.mirrorPosition);
    Put16(f, At(116), state_.step);
    Put32(f, At(118), state_.focusCapabilities);
    // The body's firmware makes a page of pageLength bytes, header included.
    f.resize(state_.pageLength > 12 ? state_.pageLength - 12 : 0);
    return f;
}

sReply CSimCameraBody::Write(const sScsiCommand& command, const uint8_t* dataOut)
{
    // The mask fills bytes 12 to 15, so a shorter buffer cannot carry one. Byte 8 holds the page
    // code.
    if (dataOut == nullptr || command.length < 16 || dataOut[8] != 0x25)
        return previous_ ? previous_(back_, command, dataOut) : back_.DefaultReply(command, dataOut);
    // A write the default handling refuses is neither recorded nor applied.
    sReply reply = back_.DefaultReply(command, dataOut);
    if (reply.status != 0)
        return reply;
    const uint8_t* page = dataOut;
    size_t length = command.length;
    // A selected field counts only if it lies wholly inside the sent bytes. With a length of 100,
    // mask 0x8000 (bytes 96 to 99) is applied and mask 0x2000 (bytes 100 and 101) is skipped.
    auto has = [&](size_t at, size_t width) { return at + width <= length; };
    uint32_t mask = Get32(page + 12);
    // Recorded before the fields are looked at, so the log also shows mask bits whose field was
    // cut off.
    writes_.push_back({mask, std::vector<uint8_t>(dataOut, dataOut + length)});
    if ((mask & 0x1) && has(16, 2))
        state_.bodyIndex = Get16(page + 16);
    if ((mask & 0x2) && has(20, 4))
        state_.aperture = Get32(page + 20);
    if ((mask & 0x4) && has(24, 4))
        state_.shutter = Get32(page + 24);
    // Signed: 0xFFFE is -2. The value is not part of the page, and a later write replaces it.
    if ((mask & 0x80) && has(64, 2))
        focusSteps_ = static_cast<int16_t>(Get16(page + 64));
    if ((mask & 0x2000) && has(100, 2))
        state_.exposureMode = Get16(page + 100);
    // Masks 0x4 and 0x4000 both set the shutter; if a write selects both, this later one wins. The
    // aperture behaves the same with 0x2 and 0x8000.
    if ((mask & 0x4000) && has(92, 4))
        state_.shutter = Get32(page + 92);
    if ((mask & 0x8000) && has(96, 4))
        state_.aperture = Get32(page + 96);
    // Needs no field, so there is no length check, and it clears all event bits at once.
    if (mask & 0x10000)
        state_.events = 0;
    if ((mask & 0x20000) && has(104, 4))
        state_.lightmeterMode = Get32(page + 104);
    if ((mask & 0x40000) && has(102, 2))
        state_.evTwelfths = static_cast<int16_t>(Get16(page + 102));
    if ((mask & 0x80000) && has(108, 4))
        state_.focusMode = Get32(page + 108);
    if ((mask & 0x100000) && has(114, 2))
        state_.mirrorPosition = Get16(page + 114);
    if ((mask & 0x200000) && has(116, 2))
        state_.step = Get16(page + 116);
    return reply;
}

std::vector<uint32_t> CSimCameraBody::Masks() const
{
    std::vector<uint32_t> masks;
    for (const auto& write : writes_)
        masks.push_back(write.mask);
    return masks;
}

}  // namespace backsim
