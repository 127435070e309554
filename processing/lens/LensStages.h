#pragma once
// The lens correction of a capture in the layers around it: the "Aberration" and "RGBLens"
// stages in the stage table of the render chains, and the lens correction that moves dust
// spot positions. Called from RegisterLensServices.

void RegisterLensCorrectionStages();
