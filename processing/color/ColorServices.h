#pragma once
// Start-up registration of colour management in the layers below: the "icc" stage of the RGB
// chain, the profile-kind service and the closed-loop calibration maker of the image
// correction.

class CFileSpec;

/// The kind a named profile is output in, as the image correction counts: 1 RGB, 2 CMYK,
/// 3 grey, 0 none (colour-space profiles included).
int ColorProfileKindOf(const CFileSpec& profile);

void RegisterColorServices();
