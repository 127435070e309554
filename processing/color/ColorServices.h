#pragma once
// Start-up registration of colour management in the layers below: the "icc" stage of the RGB
// chain, the profile-kind service and the closed-loop calibration maker of the image
// correction, the raw colour correction of the capture buffer, the colour temperature
// conversion of the white-balance stage, the white-balance service of the raw file readers,
// the capture flow and the preferences, and the colour tables of the DNG export.

class CFileSpec;

/// The kind a named profile is output in, as the image correction counts: 1 RGB, 2 CMYK,
/// 3 grey, 0 none (colour-space profiles included).
int ColorProfileKindOf(const CFileSpec& profile);

void RegisterColorServices();
