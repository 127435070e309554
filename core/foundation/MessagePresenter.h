#pragma once
// CMessagePresenter: how the message factory puts an alert or a question before the user.
// The application installs a presenter with a real user interface; until then the headless
// one reports to the log and to stderr (never stdout, which belongs to the host protocol)
// and answers every question with Cancel.

#include <string>

class CMessagePresenter {
public:
    virtual ~CMessagePresenter();
    /// Shows the text with one button; returns when it is dismissed.
    virtual void Alert(const std::string& text) = 0;
    /// Asks an OK/Cancel question; true for OK.
    virtual bool Confirm(const std::string& text) = 0;
};

class CHeadlessMessagePresenter : public CMessagePresenter {
public:
    void Alert(const std::string& text) override;
    /// No one can answer: logs the question and returns false (Cancel).
    bool Confirm(const std::string& text) override;
};
