#pragma once
// The camera link names its devices with the device identity of the capture records.

#include "core/records/DeviceID.h"
