/*
 * Stands in for a user interface: both calls write their text to the debug log and stderr and
 * return without waiting, and a question comes back as false.
 */
#include "core/foundation/MessagePresenter.h"

#include "core/foundation/DebugManager.h"

#include <cstdio>

CMessagePresenter::~CMessagePresenter() = default;

void CHeadlessMessagePresenter::Alert(const std::string& text)
{
    DebugLog("Alert: %s", text.c_str());
    std::fprintf(stderr, "Lumigrade alert: %s\n", text.c_str());
}

bool CHeadlessMessagePresenter::Confirm(const std::string& text)
{
    DebugLog("Confirm: %s (no user interface, answered Cancel)", text.c_str());
    std::fprintf(stderr, "Lumigrade question: %s (answered Cancel)\n", text.c_str());
    return false;
}
