#pragma once
// CAlertPresenter: where alerts, questions and user notifications are shown. The desktop
// shell installs its own; until then the headless presenter logs each one and writes it to
// stderr (stdout carries the host protocol) and answers with the first button.

#include <memory>
#include <string>

class CAlertPresenter {
public:
    virtual ~CAlertPresenter();
    /// A one-button alert.
    virtual void Alert(const std::string& text) = 0;
    /// Up to three buttons; the second and third only when their titles are not empty.
    /// 1 for the first button, -1 for the third, 0 otherwise.
    virtual int AlertWithButtons(const std::string& message, const std::string& informative, const std::string& first,
                                 const std::string& second, const std::string& third) = 0;
    /// A two-button question; true exactly when the first (OK) button was chosen.
    virtual bool Confirm(const std::string& text) = 0;
    /// A user notification; skipped where notifications are not available.
    virtual void Notify(const std::string& title, const std::string& subtitle, const std::string& text) = 0;
    /// A one-button alert with a "do not show again" box; true when the box was ticked.
    /// Without a box to offer, the alert is shown plainly and the answer is false.
    virtual bool AlertWithSuppression(const std::string& message, const std::string& informative);
};

/// No user to ask: every alert is logged and written to stderr; questions take the first
/// button, which is also what a user who only presses Return would choose.
class CHeadlessAlertPresenter : public CAlertPresenter {
public:
    /// Writes to the given descriptor (stderr unless told otherwise).
    explicit CHeadlessAlertPresenter(int fd = 2);
    void Alert(const std::string& text) override;
    int AlertWithButtons(const std::string& message, const std::string& informative, const std::string& first,
                         const std::string& second, const std::string& third) override;
    bool Confirm(const std::string& text) override;
    void Notify(const std::string& title, const std::string& subtitle, const std::string& text) override;

private:
    void Show(const std::string& kind, const std::string& text);
    int fd_;
};

/// Installs the presenter; null restores the headless one. Thread-safe.
void SetAlertPresenter(std::shared_ptr<CAlertPresenter> presenter);
/// The installed presenter, never null.
std::shared_ptr<CAlertPresenter> GetAlertPresenter();
