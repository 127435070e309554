#pragma once
// CRGBPixel: a 16-bit RGB value, streamable. Its stream form is the version byte alone; its
// keyed form holds "R", "G" and "B" and nothing else (no "streamableVersion").

#include "core/foundation/Streamable.h"

#include <cstdint>

class CRGBPixel : public CStreamable {
public:
    struct sRGB16 {
        uint16_t r, g, b;
    };

    CRGBPixel() = default;
    CRGBPixel(uint16_t red, uint16_t green, uint16_t blue) : r(red), g(green), b(blue) {}
    explicit CRGBPixel(const sRGB16& v) : r(v.r), g(v.g), b(v.b) {}
    /// From three values in the order r, g, b.
    explicit CRGBPixel(const uint16_t* v) : r(v[0]), g(v[1]), b(v[2]) {}
    ~CRGBPixel() override;

    // Arithmetic wraps modulo 65536 per component.
    CRGBPixel& operator+=(int v);
    CRGBPixel& operator-=(int v);
    CRGBPixel& operator+=(const CRGBPixel& o);
    CRGBPixel& operator-=(const CRGBPixel& o);
    bool operator==(const CRGBPixel& o) const { return r == o.r && g == o.g && b == o.b; }

    /// The component of channel 0, 1 or 2; null for any other channel.
    uint16_t* GetChannel(int channel);

    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    uint16_t r = 0;
    uint16_t g = 0;
    uint16_t b = 0;
};
