#pragma once
// CCodecProgress: what the codecs need of a progress object. The decoder reports the
// fraction done within the object's current sub-range and asks whether to stop; the
// program's progress objects answer through this interface.

class CCodecProgress {
public:
    virtual ~CCodecProgress() = default;
    /// Start and end of the current sub-range, as fractions of the whole.
    virtual double GetSubRangeStart() const = 0;
    virtual double GetSubRangeEnd() const = 0;
    /// Stores a fraction of the whole.
    virtual void SetFraction(double fraction) = 0;
    /// True when the work should stop.
    virtual bool IsCancelled() = 0;
};
