/*
 * Passes progress calls on to one sink and keeps the values the getters hand back. Begin has to
 * set a positive total before ApplySubRange can turn the range into fractions.
 */
#include "core/image/ProgressRelay.h"

#include "core/foundation/Progress.h"

#include <cstring>
#include <string>

CProgressRelay::CProgressRelay(CProgress* target) : fTarget(target) {}

void CProgressRelay::Begin(int32_t total, const char* text)
{
    fTotal = total;
    if (fTarget != nullptr)
        fTarget->Start(uint32_t(total), text != nullptr ? text : "");
}

void CProgressRelay::SetRange(int32_t start, int32_t end)
{
    // The range is kept without the offset, so GetRange and ApplySubRange see the plain values and
    // only the sink's value is shifted.
    fStart = start;
    fEnd = end;
    if (fTarget != nullptr)
        fTarget->UpdateValue(start + fOffset);
}

void CProgressRelay::GetRange(int32_t* start, int32_t* end) const
{
    if (start != nullptr)
        *start = fStart;
    if (end != nullptr)
        *end = fEnd;
}

void CProgressRelay::SetOffset(int32_t offset)
{
    if (fTarget == nullptr)
        return;
    fOffset = offset;
    fTarget->UpdateValue(offset);
    fTarget->SetMessage("");
}

CProgress* CProgressRelay::ApplySubRange()
{
    // The total starts at -1, so the sub-range is left alone until Begin is called. A range of 50
    // to 100 in a total of 200 gives 0.25 to 0.5.
    if (fTotal > 0 && fTarget != nullptr)
        fTarget->SetSubRange(double(fStart) / double(fTotal), double(fEnd) / double(fTotal));
    return fTarget;
}

void CProgressRelay::SetMessage(const char* text)
{
    if (fTarget == nullptr)
        return;
    // The kept copy is cut to the field; the sink gets the same cut text.
    const size_t length = text != nullptr ? strnlen(text, sizeof fMessage - 1) : 0;
    std::memcpy(fMessage, text != nullptr ? text : "", length);
    fMessage[length] = '\0';
    fTarget->SetMessage(fMessage);
}

void CProgressRelay::SetProgressText(const char* text)
{
    if (fTarget != nullptr)
        fTarget->SetText(text != nullptr ? text : "");
}

bool CProgressRelay::IsCancelled() const { return fTarget != nullptr && fTarget->IsCancelled(); }
