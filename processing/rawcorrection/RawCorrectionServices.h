#pragma once
// The raw correction's services to the layers built below it.

/// Registers the raw correction's services with the raw file layers: the calibration
/// header reader and the store of ".CCD" files. Called by start-up and by tests.
void RegisterRawCorrectionServices();
