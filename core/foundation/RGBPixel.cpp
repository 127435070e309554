/*
 * Does 16-bit arithmetic on the components of a colour and moves them to and from a key coder.
 * Sums are formed in 64 bits and reduced by one shared helper, which the key reader uses too.
 */
#include "core/foundation/RGBPixel.h"

#include "core/foundation/KeyCoder.h"

namespace {

uint16_t Wrap(int64_t v)
{
    // Keeps the low 16 bits: 65535 + 1 becomes 0, and 0 - 1 becomes 65535.
    return static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFF);
}

}  // namespace

CRGBPixel::~CRGBPixel() = default;

CRGBPixel& CRGBPixel::operator+=(int v)
{
    r = Wrap(int64_t(r) + v);
    g = Wrap(int64_t(g) + v);
    b = Wrap(int64_t(b) + v);
    return *this;
}

CRGBPixel& CRGBPixel::operator-=(int v)
{
    r = Wrap(int64_t(r) - v);
    g = Wrap(int64_t(g) - v);
    b = Wrap(int64_t(b) - v);
    return *this;
}

CRGBPixel& CRGBPixel::operator+=(const CRGBPixel& o)
{
    r = Wrap(int64_t(r) + o.r);
    g = Wrap(int64_t(g) + o.g);
    b = Wrap(int64_t(b) + o.b);
    return *this;
}

CRGBPixel& CRGBPixel::operator-=(const CRGBPixel& o)
{
    r = Wrap(int64_t(r) - o.r);
    g = Wrap(int64_t(g) - o.g);
    b = Wrap(int64_t(b) - o.b);
    return *this;
}

// The pointer leads into this object, so writing through it changes the pixel, and it must not
// outlive the pixel.
uint16_t* CRGBPixel::GetChannel(int channel)
{
    switch (channel) {
    case 0:
        return &r;
    case 1:
        return &g;
    case 2:
        return &b;
    default:
        return nullptr;
    }
}

// The keyed form leaves the base out on purpose: the stored colours of the preferences hold
// the three components alone.
int16_t CRGBPixel::WriteKeys(CKeyCoder& coder)
{
    coder.SetInt("R", r);
    coder.SetInt("G", g);
    coder.SetInt("B", b);
    return 0;
}

int16_t CRGBPixel::ReadKeys(CKeyCoder& coder)
{
    // A stored value out of range wraps instead of failing: 65537 reads as 1.
    r = Wrap(coder.GetInt("R"));
    g = Wrap(coder.GetInt("G"));
    b = Wrap(coder.GetInt("B"));
    return 0;
}
