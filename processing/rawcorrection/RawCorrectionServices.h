#pragma once
// The raw correction's services to the layers built below it.

/// Registers the raw correction's services with the raw file layers: the calibration
/// header reader, the store of ".CCD" files and the calibration engine of raw files. Called by start-up and by tests.
void RegisterRawCorrectionServices();
