#pragma once
// An alert presenter that keeps the texts of the one-button alerts it is shown and answers
// every question with its first button.

#include "core/foundation/AlertPresenter.h"

#include <string>
#include <vector>

namespace lgtest {

class CRecordingAlerts : public CAlertPresenter {
public:
    void Alert(const std::string& text) override { alerts.push_back(text); }
    int AlertWithButtons(const std::string&, const std::string&, const std::string&, const std::string&,
                         const std::string&) override
    {
        return 1;
    }
    bool Confirm(const std::string&) override { return true; }
    void Notify(const std::string&, const std::string&, const std::string&) override {}
    std::vector<std::string> alerts;
};

}  // namespace lgtest
