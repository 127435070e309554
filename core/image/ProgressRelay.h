#pragma once
// CProgressRelay: what a capture's stages (shots, fetch, preview, raw file) report their
// progress through. It forwards to one progress sink, shifting every range start by an
// offset, keeps the current range and the capture's total, and asks the sink whether the
// user cancelled. Without a sink every call does nothing and nothing is cancelled.

#include <cstdint>

class CProgress;

class CProgressRelay {
public:
    explicit CProgressRelay(CProgress* target);
    ~CProgressRelay() = default;

    CProgressRelay(const CProgressRelay&) = delete;
    CProgressRelay& operator=(const CProgressRelay&) = delete;

    /// Keeps the total; the sink is started with it as its maximum and the text.
    void Begin(int32_t total, const char* text);
    /// Keeps the range; the sink's value becomes start + the offset.
    void SetRange(int32_t start, int32_t end);
    void GetRange(int32_t* start, int32_t* end) const;
    /// With a sink: keeps the offset, sets the sink's value to it and clears its message.
    void SetOffset(int32_t offset);
    /// With a positive total: the sink's sub-range becomes the current range as fractions of
    /// the total. The sink (null without one).
    CProgress* ApplySubRange();
    /// With a sink: keeps the text (its first 255 bytes) and sets it as the sink's message.
    void SetMessage(const char* text);
    void SetProgressText(const char* text);
    bool IsCancelled() const;

    CProgress* GetTarget() const { return fTarget; }
    int32_t GetOffset() const { return fOffset; }
    int32_t GetTotal() const { return fTotal; }
    const char* GetMessage() const { return fMessage; }

private:
    CProgress* fTarget;
    int32_t fOffset = 0;
    int32_t fStart = 0;
    int32_t fEnd = 2147483647;
    int32_t fTotal = -1;
    char fMessage[256] = {};
};
