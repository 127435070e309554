#pragma once
// The services the seam corrections register with the layers below them at start-up.

/// Registers the seam corrections' services: the stream form of the stitch recipe that
/// capture info records carry (through CStitchInterface's SaveCorrection and ReadCorrection).
void RegisterSeamServices();
