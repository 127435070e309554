#pragma once
// The raw correction's services to the layers built below it.

/// Registers the raw correction's services with the layers below it: the calibration header
/// reader, the store of ".CCD" files and the calibration engine of raw files; the dust spots of
/// image corrections, the "dust" stage of the chains and the dust estimation of the
/// process-buffer task server. Called by start-up and by tests.
void RegisterRawCorrectionServices();
