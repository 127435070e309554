#pragma once
// RGB to hue, saturation and value and back, on doubles: hue in degrees, the rest 0..1.

class CHSV {
public:
    CHSV() = default;
    virtual ~CHSV() = default;

    /// v = max, s = (max - min) / max (0 for black), h = 0 for grey.
    static void RgbToHsv(double& h, double& s, double& v, double r, double g, double b);
    /// The sector floor(h / 60) 0 to 6 (6 wraps to 0); a hue below 0 or from 420 on leaves
    /// r, g and b as they are.
    static void HsvToRgb(double& r, double& g, double& b, double h, double s, double v);
};
