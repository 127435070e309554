#pragma once
// Helpers of the adjustment layer tests: lists of a given size and tile factor (a factor
// other than the default comes only from an archive), keyed forms as XML bytes, and shapes.

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/AdjustmentLayer.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LayerTest {

/// The record's keyed form as an XML property list.
inline std::string ToXml(CStreamable& record)
{
    CKeyCoderMac coder;
    record.WriteKeys(coder);
    CStreamDirectMemory s(nullptr, 4096);
    coder.WriteToStream(s, false);
    return std::string(reinterpret_cast<const char*>(s.GetData()), s.GetPosition());
}

inline std::unique_ptr<CKeyCoderMac> Parse(const std::string& xml)
{
    CStreamDirectMemory s(const_cast<char*>(xml.data()), xml.size());
    return std::make_unique<CKeyCoderMac>(s, static_cast<uint32_t>(xml.size()));
}

/// A new list read from the XML.
inline std::unique_ptr<CAdjustmentLayerList> ReadList(const std::string& xml)
{
    auto list = std::make_unique<CAdjustmentLayerList>();
    list->ReadKeys(*Parse(xml));
    return list;
}

/// An empty list of the size with the tile factor.
inline std::unique_ptr<CAdjustmentLayerList> MakeList(uint32_t width, uint32_t height, int32_t tileFactor = 2)
{
    CKeyCoderMac coder;
    coder.SetInt("Width", int32_t(width));
    coder.SetInt("Height", int32_t(height));
    coder.SetInt("TileFactor", tileFactor);
    auto list = std::make_unique<CAdjustmentLayerList>();
    list->ReadKeys(coder);
    return list;
}

inline CAdjustmentLayerEllipse Ellipse(double cx, double cy, double rx, double ry, double feather = 0,
                                       double rotation = 0, bool invert = false)
{
    CAdjustmentLayerEllipse e;
    e.Center = {cx, cy};
    e.RadiusX = rx;
    e.RadiusY = ry;
    e.Feather = feather;
    e.Rotation = rotation;
    e.Invert = invert;
    return e;
}

inline CAdjustmentLayerGradient Gradient(double x0, double y0, double x1, double y1)
{
    CAdjustmentLayerGradient g;
    g.From = {x0, y0};
    g.To = {x1, y1};
    return g;
}

/// A layer with an amount for the parameter and, when asked, one ellipse over the middle.
inline std::unique_ptr<CAdjustmentLayer> Layer(int32_t parameter, double amount, bool withShape = true)
{
    auto layer = std::make_unique<CAdjustmentLayer>();
    if (withShape)
        layer->GetEllipses().push_back(Ellipse(0.5, 0.5, 0.25, 0.25, 0.2));
    layer->SetAmount(parameter, amount);
    return layer;
}

/// The plain per-pixel ellipse weight, written straight from its formula.
inline float ReferenceEllipseWeight(const CAdjustmentLayerEllipse& e, int width, int height, int x, int y)
{
    const double rx = e.RadiusX * width, ry = e.RadiusY * height, f = e.Feather;
    if (std::abs(rx) < 1 || std::abs(ry) < 1)
        return 0;
    const double dx = x - e.Center.x * width, dy = y - e.Center.y * height;
    const double u = dx * std::cos(e.Rotation) - dy * std::sin(e.Rotation);
    const double v = dx * std::sin(e.Rotation) + dy * std::cos(e.Rotation);
    const double r = std::sqrt((u / rx) * (u / rx) + (v / ry) * (v / ry));
    auto S = [](double q) { return q <= 0 ? 0.0 : q >= 1 ? 1.0 : (1 - std::cos(3.1415927f * float(q))) / 2; };
    const double w = e.Invert ? S((r - (1 - f)) / (2 * f)) : S(1 - (r - (1 - f)) / (2 * f));
    return float(w);
}

}  // namespace LayerTest
