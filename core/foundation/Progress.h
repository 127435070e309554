#pragma once
// CProgress: the sink through which long operations report progress and ask whether the user
// cancelled. It maps a fraction within the current sub-range onto an integer range; subclasses
// decide where the value goes: CProgressBackground to a task server's replies, CProgressMacNG
// to a progress display of the user interface. CTaskQueues is a small step counter that
// reports into a CProgress.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CTaskServer;

class CProgress {
public:
    CProgress() = default;
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;
    virtual ~CProgress();

    /// Delivers a new integer value; empty here.
    virtual void UpdateValue(int32_t value);
    /// Range 0..maximum, sub-range 0..1, started. The text is for a display.
    virtual void Start(uint32_t maximum, const std::string& text);
    virtual void Stop();
    virtual bool IsCancelled();
    virtual void SetMessage(const std::string& text);
    virtual void SetText(const std::string& text);
    virtual void Reserved1() {}
    virtual void Reserved2() {}
    virtual bool Reserved3() { return true; }
    virtual void SetCancelEnabled(bool enabled);
    virtual void SetCaptureProgress(uint32_t step, uint32_t value, uint32_t remainingSeconds);

    /// An end above 1.0 is stored as 1.0.
    void SetSubRange(double start, double end);
    double GetSubRangeStart() const { return subRangeStart_; }
    double GetSubRangeEnd() const { return subRangeEnd_; }
    /// Maps the fraction of the current stage onto the range, rounds half away from zero,
    /// keeps the value and delivers it.
    void SetFraction(double fraction);
    bool IsStarted() const { return started_; }
    double GetLastValue() const { return lastValue_; }
    uint32_t GetRangeStart() const { return rangeStart_; }
    uint32_t GetRangeEnd() const { return rangeEnd_; }
    bool IsCancelEnabled() const { return cancelEnabled_; }
    void SetEventsPumped(bool pumped) { eventsPumped_ = pumped; }
    bool GetEventsPumped() const { return eventsPumped_; }
    void SetCancelMessage(const std::string& text) { cancelMessage_ = text; }
    const std::string& GetCancelMessage() const { return cancelMessage_; }

private:
    uint32_t rangeStart_ = 0;
    uint32_t rangeEnd_ = 1000;
    double subRangeStart_ = 0.0;
    double subRangeEnd_ = 1.0;
    bool started_ = false;
    double lastValue_ = 0.0;
    bool cancelEnabled_ = true;
    bool eventsPumped_ = false;
    std::string cancelMessage_;
};

/// The progress of a job on a server's worker thread: values, messages and cancel checks
/// become the server's progress and status replies and its cancel check.
class CProgressBackground : public CProgress {
public:
    /// The server is not owned and may be null (a child).
    explicit CProgressBackground(CTaskServer* server);
    ~CProgressBackground() override;

    void UpdateValue(int32_t value) override;
    void Start(uint32_t maximum, const std::string& text) override;
    void Stop() override {}
    /// Once true, true until the next Start; a newly seen cancel reaches every child.
    bool IsCancelled() override;
    void SetMessage(const std::string& text) override;

    /// A new child without a server that this object owns.
    CProgressBackground* CreateChild();
    void DeleteChildren();
    void SetCancelled(bool cancelled);

private:
    CTaskServer* server_;
    bool cancelled_ = false;
    std::vector<std::unique_ptr<CProgressBackground>> children_;
};

/// What a progress display of the user interface offers; every message is optional and
/// does nothing unless the display overrides it.
class CProgressDelegate {
public:
    virtual ~CProgressDelegate();
    virtual void setProgressValue(double) {}
    virtual void setProgressIndeterminate(bool) {}
    virtual void setProgressCancelled(bool) {}
    virtual void setCancelMessage(const std::string&) {}
    virtual bool progressCancelled() { return false; }
    virtual void setProgressMessage(const std::string&) {}
    virtual void setProgressText(const std::string&) {}
    virtual void setProgressEnableCancel(bool) {}
    virtual void setCaptureProgress(uint32_t, uint32_t, uint32_t) {}
    /// Lets a pending click on the display's cancel button take effect while a long
    /// operation blocks the main thread.
    virtual void pumpCancelEvents() {}
};

/// Forwards progress to a display delegate; keeps its cancel button usable while a long
/// operation runs on the main thread.
class CProgressMacNG : public CProgress {
public:
    /// Clock of milliseconds; GetTickMilliseconds unless one is given (tests).
    using Clock = uint32_t (*)();
    explicit CProgressMacNG(std::shared_ptr<CProgressDelegate> delegate, Clock clock = nullptr);

    void UpdateValue(int32_t value) override;
    void Start(uint32_t maximum, const std::string& text) override;
    void Stop() override;
    bool IsCancelled() override;
    void SetMessage(const std::string& text) override;
    void SetText(const std::string& text) override;
    void SetCancelEnabled(bool enabled) override;
    void SetCaptureProgress(uint32_t step, uint32_t value, uint32_t remainingSeconds) override;

    bool IsIndeterminate() const { return indeterminate_; }

private:
    void PumpEvents(bool forced);

    std::shared_ptr<CProgressDelegate> delegate_;
    Clock clock_;
    uint32_t lastPump_;
    int32_t lastValueSent_ = -1;
    int32_t maximum_ = 1000;
    bool indeterminate_ = false;
};

/// A step counter with 16-bit totals that reports done / total into a CProgress.
class CTaskQueues {
public:
    CTaskQueues() = default;
    /// The progress object is not owned and may be null.
    explicit CTaskQueues(CProgress* progress) : progress_(progress) {}
    virtual ~CTaskQueues();
    virtual void Reserved1() {}
    virtual bool IsCancelled();
    virtual void ReportProgress(uint32_t packed);
    virtual uint32_t GetPackedProgress();
    virtual void Reserved2() {}

    void SetTotal(uint16_t total);
    void SetProgressBase(uint16_t base) { base_ = base; }
    void SetProgressRange(uint16_t from, uint16_t to);
    /// Reports min(base + n, total); the base stays.
    void AdvanceProgress(uint16_t n);
    uint16_t GetProgressSpan() const { return span_; }
    /// The progress object reported into; null when there is none.
    CProgress* GetProgressObject() const { return progress_; }
    void ReadProgress(uint16_t& done, uint16_t& total);

private:
    void Report(uint32_t done);

    uint16_t total_ = 0;
    uint16_t base_ = 0;
    uint16_t span_ = 0;
    CProgress* progress_ = nullptr;
    uint32_t lastReported_ = 0;
    uint32_t lastRead_ = 0;
};
