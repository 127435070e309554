#pragma once
// The raw correction's services to the layers built below it.

/// Registers the raw correction's implementation of the raw file object's calibration
/// service (the calibration header reader). Called by start-up and by tests.
void RegisterRawCorrectionServices();
