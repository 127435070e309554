#pragma once
// Settings of the kit that only its own tests change: they apply from the next OBKInit.

#include "ObturaSerialMgr.h"

#include <memory>

namespace ObturaKit {

/// The options the next OBKInit gives its manager. The port search always starts from the
/// environment variable "OBTURAKIT_PORT", read at OBKInit.
void SetManagerOptions(const sManagerOptions& options);
sManagerOptions GetManagerOptions();

/// The running manager, or none before OBKInit and after OBKExit.
std::shared_ptr<CObturaSerialMgr> CurrentManager();

}  // namespace ObturaKit
