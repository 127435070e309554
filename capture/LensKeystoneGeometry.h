#pragma once
// The capture flow's keystone geometry over the lens layer's CKeystone: the preview warp of a
// mode-1 keystone (rotation and mirror folded in, as the preview is not turned apart), and the
// export's matrix and outer rectangle of a mode-0 keystone (the export turns and mirrors on
// its own).

#include "capture/KeystoneGeometry.h"

#include <memory>

/// A new geometry over the lens layer; the caller shares it.
std::shared_ptr<const CKeystoneGeometry> NewLensKeystoneGeometry();

/// Registers the lens layer's geometry with SetKeystoneGeometry; called once at start-up.
void RegisterKeystoneGeometry();
