// The moire mask and chroma against recorded results: digests of every output image of the
// mask generator (the mask, the chroma grid, the mask as the chroma builder leaves it), of its
// grid maps, and of the scalar quad filter on hand-drawn masks, over scenes and suppression
// indices that reach the labelling, growth and chroma passes. The digests were taken from the
// plain implementation; a faster one must give the same bytes.
#include "processing/noise/MoireChromaBuilder.h"
#include "processing/noise/MoireMaskGenerator.h"
#include "processing/noise/MoireMaskPrivate.h"

#include "MoireScene.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/demosaic_interp/BayerGridMap.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// FNV-1a over the image's rows (its samples only, not the row padding); 0 for no image.
uint64_t Digest(const CGenImage* image)
{
    if (image == nullptr)
        return 0;
    uint64_t h = 1469598103934665603ull;
    const int32_t bytes = image->fWidth * image->fChannels * CGenImage::ElementSizeOfType(image->fType);
    for (int32_t y = 0; y < image->fHeight; ++y) {
        const uint8_t* row = image->GetRow(y);
        for (int32_t i = 0; i < bytes; ++i) {
            h ^= row[i];
            h *= 1099511628211ull;
        }
    }
    return h;
}

std::string Hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%016" PRIx64, v);
    return text;
}

// The bench's kind of scene: a zone plate on a grey ground under a slow colour wash, with the
// noise of a linear congruential generator.
std::unique_ptr<CMosaicImage> WashedZonePlate(int32_t w, int32_t h, double radius)
{
    auto m = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    uint32_t seed = 12345;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t phase = ((y & 1) << 1) | (x & 1);
            const double wash[4] = {0.8 + 0.2 * std::sin(x / 700.0), 1.0, 1.0, 0.7 + 0.2 * std::cos(y / 500.0)};
            const double dx = x - w / 2, dy = y - h / 2, r2 = dx * dx + dy * dy;
            const double level = r2 < radius * radius ? 0.5 + 0.4 * std::cos(M_PI * r2 / 600.0) : 0.3;
            seed = seed * 1664525u + 1013904223u;
            const double noise = (double(seed >> 20) / 4096.0 - 0.5) * 60;
            reinterpret_cast<uint16_t*>(m->GetRow(y))[x] =
                uint16_t(std::clamp(300 + 40000 * level * wash[phase] + noise, 0.0, 65535.0));
        }
    return m;
}

struct sOutputs {
    uint64_t mask, chroma, maskAfter;
};

sOutputs MaskAndChroma(const CMosaicImage& mosaic, int32_t l, double scale, double blackSD)
{
    CMoireMaskGenerator generator(l, false, nullptr, scale, blackSD);
    std::unique_ptr<CGenImage> mask = generator.CreateMoireMask(&mosaic, CXRect(0, 0, mosaic.fWidth, mosaic.fHeight));
    sOutputs out{Digest(mask.get()), 0, 0};
    if (mask == nullptr)
        return out;
    CBayerGridMap grid;
    grid.Init(mosaic.fWidth, mosaic.fHeight, generator.fGridSize, generator.fGridSize, 0, 0, 2, 5);
    std::unique_ptr<CGenImage> chroma = generator.CreateMoireChroma(mask.get(), &grid);
    out.chroma = Digest(chroma.get());
    out.maskAfter = Digest(mask.get());
    return out;
}

TEST(MoireMaskDigest, MaskAndChromaKeepTheirRecordedResults)
{
    const auto scene = moirescene::RenderMosaic();
    const auto washed = WashedZonePlate(720, 560, 230);
    struct sCase {
        const char* name;
        const CMosaicImage* mosaic;
        int32_t l;
        double scale, blackSD;
        sOutputs want;
    } cases[] = {
        {"scene L1", scene.get(), 1, 1.0, 20, {0xac3d0900ae8695d3ull, 0x7119db4c50ef45a0ull, 0xac3d0900ae8695d3ull}},
        {"scene L2", scene.get(), 2, 1.0, 20, {0xee5cfa82a2781d59ull, 0xeacb9040f05b464cull, 0xee5cfa82a2781d59ull}},
        {"scene L3", scene.get(), 3, 1.0, 20, {0x5d2a5853004b8d02ull, 0xff90dbb92e0a9c2aull, 0x5d2a5853004b8d02ull}},
        {"scene L4", scene.get(), 4, 1.0, 20, {0xe1d4f60f69cd5215ull, 0xa4d69188783b5d38ull, 0xe1d4f60f69cd5215ull}},
        {"scene L5 (grid 4)", scene.get(), 5, 1.0, 20, {0x05480a9af526fe8bull, 0xf1bc1b88b6a5f460ull, 0x05480a9af526fe8bull}},
        {"scene L6 (grid 4)", scene.get(), 6, 1.0, 20, {0x3a3f2129b9920249ull, 0x0050930c17762f6full, 0x3a3f2129b9920249ull}},
        {"scene L3 scale 2.5", scene.get(), 3, 2.5, 20, {0x1a93c7baacc0d18eull, 0x7b4d24ed9027b920ull, 0x1a93c7baacc0d18eull}},
        {"washed L3", washed.get(), 3, 1.0, 20, {0x0de68ab8bf6efb51ull, 0x6eef8f87efa8474bull, 0x0de68ab8bf6efb51ull}},
        {"washed L4 black 40", washed.get(), 4, 1.0, 40, {0xf0b29d3ca385f463ull, 0x90db26fd1442eebeull, 0xf0b29d3ca385f463ull}},
        {"washed L3 scale 0.7", washed.get(), 3, 0.7, 20, {0x15c865c8cc081be3ull, 0x3b13d9b4a0e3e590ull, 0x15c865c8cc081be3ull}},
    };
    // With vector code and without it ("nosimd"): the quad filter's lanes and its scalar loop
    // give the same bytes.
    for (bool vector : {true, false}) {
        lgtest::ScopedKeys keys(vector ? std::initializer_list<std::pair<std::string, double>>{}
                                       : std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
        for (const auto& c : cases) {
            const sOutputs got = MaskAndChroma(*c.mosaic, c.l, c.scale, c.blackSD);
            const std::string name = std::string(c.name) + (vector ? "" : " nosimd");
            EXPECT_EQ(Hex(got.mask), Hex(c.want.mask)) << name << " mask";
            EXPECT_EQ(Hex(got.chroma), Hex(c.want.chroma)) << name << " chroma";
            EXPECT_EQ(Hex(got.maskAfter), Hex(c.want.maskAfter)) << name << " mask after the chroma";
        }
    }
}

TEST(MoireMaskDigest, GridMapsKeepTheirRecordedResults)
{
    const auto scene = moirescene::RenderMosaic();
    struct sCase {
        int32_t l;
        double scale;
        bool labelling;
        uint64_t lab, edges, texture, rawMask;
    } cases[] = {
        {3, 1.0, true, 0xccb24d40180606c8ull, 0x0a8fccd46bcafcd4ull, 0, 0x7a2e6d53a91658b5ull},
        {3, 2.5, false, 0x522fe7350cbb0634ull, 0x135e7126c8a0e050ull, 0x721844bc21a49f4cull, 0x3717fea9e095c98full},
        {4, 0.7, false, 0xf76392a79f69a64dull, 0x3d4eb0de2b0aec33ull, 0x802e3528b5b15b07ull, 0x7c54661e2f91e823ull},
        {5, 1.0, true, 0x37e16969f3bc91aaull, 0x276c236119f43655ull, 0, 0xf70ad9b6590b3b46ull},
    };
    for (bool vector : {true, false})
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, double>> keyList;
        if (!c.labelling)
            keyList.emplace_back("noMoireLab", 1);
        if (!vector)
            keyList.emplace_back("nosimd", 1);
        lgtest::ScopedKeys keys(keyList);
        CMoireMaskGenerator generator(scene.get(), c.l, CXRect(0, 0, scene->fWidth, scene->fHeight), false,
                                      nullptr, c.scale, 20);
        std::string name = "L";
        name.append(std::to_string(c.l)).append(" scale ").append(std::to_string(c.scale));
        name.append(vector ? "" : " nosimd");
        const auto lab = generator.MakeLabMap(generator.fGridSize);
        ASSERT_NE(lab, nullptr) << name;
        std::unique_ptr<CGenImage> texture;
        const auto edges = generator.MakeColorEdgeMap(*lab, c.labelling ? nullptr : &texture);
        // A gradient image with structure everywhere: the scene's own samples, scaled.
        auto gradient = std::make_unique<CGenImage>(scene->fWidth, scene->fHeight, 1, 5, CGenImage::kZeroed, nullptr);
        for (int32_t y = 0; y < scene->fHeight; ++y)
            for (int32_t x = 0; x < scene->fWidth; ++x)
                reinterpret_cast<float*>(gradient->GetRow(y))[x] =
                    float(((x * 7 + y * 13) % 17) / 60.0 *
                          (reinterpret_cast<const uint16_t*>(scene->GetRow(y))[x] / 40000.0));
        const auto raw = c.labelling ? generator.MakeRawMask(*gradient) : generator.MakeRawMaskNoLab(*gradient);
        // The edge suppression on a copy and on the image itself give the same samples; an
        // edge map that does not cover the image is refused both ways.
        const auto suppressed = generator.SuppressEdgeGradients(*gradient, *edges);
        const auto inPlace =
            generator.SuppressEdgeGradients(std::make_unique<CGenImage>(*gradient, CGenImage::kCopy), *edges);
        ASSERT_NE(suppressed, nullptr) << name;
        EXPECT_EQ(Hex(Digest(inPlace.get())), Hex(Digest(suppressed.get()))) << name << " edge suppression";
        EXPECT_NE(Digest(suppressed.get()), Digest(gradient.get())) << name << " nothing suppressed";
        const CGenImage smallEdges(edges->fWidth / 2, edges->fHeight, 3, 0, CGenImage::kZeroed, nullptr);
        EXPECT_EQ(generator.SuppressEdgeGradients(*gradient, smallEdges), nullptr) << name;
        EXPECT_EQ(generator.SuppressEdgeGradients(std::make_unique<CGenImage>(*gradient, CGenImage::kCopy), smallEdges),
                  nullptr)
            << name;
        EXPECT_EQ(Hex(Digest(lab.get())), Hex(c.lab)) << name << " Lab map";
        EXPECT_EQ(Hex(Digest(edges.get())), Hex(c.edges)) << name << " edge map";
        EXPECT_EQ(Hex(Digest(texture.get())), Hex(c.texture)) << name << " texture map";
        EXPECT_EQ(Hex(Digest(raw.get())), Hex(c.rawMask)) << name << " raw mask";
    }
}

TEST(MoireMaskDigest, LabMapLanesMatchThePlainCellsAtEveryRowWidth)
{
    // The Lab map at grid size 2 is made eight cells a step with vector code and the rest of
    // the row plainly: rows of fewer cells than a step, whole steps and every rest, on samples
    // from 0 to 65535 so that the bytes clip at both ends and land on every value between.
    for (int32_t w : {10, 16, 17, 30, 33, 48, 63})
        for (double scale : {1.0, 0.7, 3.0}) {
            const int32_t h = 12;
            auto mosaic = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const uint32_t hash = (uint32_t(x) * 2654435761u) ^ (uint32_t(y) * 40503u);
                    reinterpret_cast<uint16_t*>(mosaic->GetRow(y))[x] =
                        (x + y) % 5 == 0 ? uint16_t(65535 * ((x / 2) & 1)) : uint16_t(hash >> 16);
                }
            uint64_t digests[2] = {};
            for (int32_t vector = 0; vector < 2; ++vector) {
                lgtest::ScopedKeys keys(vector != 0 ? std::initializer_list<std::pair<std::string, double>>{}
                                                    : std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
                CMoireMaskGenerator generator(mosaic.get(), 3, CXRect(0, 0, w, h), false, nullptr, scale, 20);
                const auto lab = generator.MakeLabMap(2);
                ASSERT_NE(lab, nullptr) << w;
                digests[vector] = Digest(lab.get());
            }
            EXPECT_EQ(Hex(digests[1]), Hex(digests[0])) << "width " << w << " scale " << scale;
        }
}

TEST(MoireMaskDigest, EdgeSuppressionLanesMatchThePlainCells)
{
    // The weak gradients on strong edge cells are cleared sixteen samples a step with vector
    // code: samples either side of 0.3 (as floats read as doubles), +0 and -0, negative ones
    // and strong ones, on cells just above and at the threshold, at widths with every rest of
    // a step.
    const float nearLimit[] = {0.3f, std::nextafter(0.3f, 0.0f), 0.29f, 1e-9f, 0.0f, -0.0f, -0.1f, 0.31f, 2.0f};
    for (int32_t w : {15, 16, 17, 32, 45, 64}) {
        const int32_t h = 10;
        auto gradient = std::make_unique<CGenImage>(w, h, 1, 5, CGenImage::kZeroed, nullptr);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                reinterpret_cast<float*>(gradient->GetRow(y))[x] = nearLimit[size_t(x * 3 + y) % 9];
        const auto m = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
        CMoireMaskGenerator generator(m.get(), 3, CXRect(0, 0, w, h), false, nullptr, 1.0, 20);
        CGenImage edges(w / 2 + 1, h / 2 + 1, 3, 0, CGenImage::kZeroed, nullptr);
        for (int32_t y = 0; y < edges.fHeight; ++y)
            for (int32_t x = 0; x < edges.fWidth; ++x)
                edges.GetRow(y)[3 * x + 1] = uint8_t(generator.fEdgeCellThreshold + ((x + 2 * y) % 3 == 0 ? 0 : 1));
        uint64_t digests[2] = {};
        for (int32_t vector = 0; vector < 2; ++vector) {
            lgtest::ScopedKeys keys(vector != 0 ? std::initializer_list<std::pair<std::string, double>>{}
                                                : std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
            const auto suppressed = generator.SuppressEdgeGradients(*gradient, edges);
            ASSERT_NE(suppressed, nullptr) << w;
            digests[vector] = Digest(suppressed.get());
        }
        EXPECT_EQ(Hex(digests[1]), Hex(digests[0])) << "width " << w;
        EXPECT_NE(digests[0], Digest(gradient.get())) << "width " << w << " nothing cleared";
    }
}

TEST(MoireMaskDigest, ColorEdgeMapLanesMatchThePlainCells)
{
    // The vector cells look the sides' means up when the channel offset makes every side sum
    // exact (scales 1, 2.5 and 1/3 here) and divide otherwise (0.7): on Lab maps with runs of
    // 0 and 255 (the tables' first and last entries) and noise, with and without texture, the
    // edge and texture maps must be the plain cells' bytes.
    const int32_t w = 83, h = 41;
    CGenImage lab(w, h, 3, 0, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                const uint32_t hash = (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u) ^ (uint32_t(c) * 83492791u);
                const int32_t band = (x / 5 + y / 4 + c) % 6;
                lab.GetRow(y)[3 * x + c] = band == 0 ? 0 : band == 1 ? 255 : uint8_t(hash >> 7);
            }
    const auto m = std::make_unique<CMosaicImage>(2 * w, 2 * h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (double scale : {1.0, 2.5, 1.0 / 3.0, 0.7})
        for (bool texture : {false, true}) {
            uint64_t digests[2][2] = {};
            for (int32_t vector = 0; vector < 2; ++vector) {
                lgtest::ScopedKeys keys(vector != 0 ? std::initializer_list<std::pair<std::string, double>>{}
                                                    : std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
                CMoireMaskGenerator generator(m.get(), 3, CXRect(0, 0, 2 * w, 2 * h), false, nullptr, scale, 20);
                std::unique_ptr<CGenImage> textureMap;
                const auto edges = generator.MakeColorEdgeMap(lab, texture ? &textureMap : nullptr);
                ASSERT_NE(edges, nullptr) << scale;
                digests[vector][0] = Digest(edges.get());
                digests[vector][1] = Digest(textureMap.get());
            }
            EXPECT_EQ(Hex(digests[1][0]), Hex(digests[0][0])) << "scale " << scale << " edges";
            EXPECT_EQ(Hex(digests[1][1]), Hex(digests[0][1])) << "scale " << scale << " texture";
        }
}

TEST(MoireMaskDigest, ColorEdgeMapOnFlatSidesAndEveryLuminanceKeepsItsRecordedResults)
{
    // Neighbourhoods with a flat side (a variance of 0, or rounding just below it) beside a
    // varying one, or two flat sides, pick the smaller deviation from nearly equal ones; the
    // luminance runs through every byte value, each cell's edge strength divided by its own.
    // The edge and texture maps must keep the plain implementation's bytes, with vector code
    // and without it.
    const int32_t w = 67, h = 45;
    CGenImage lab(w, h, 3, 0, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t hash = (uint32_t(x) * 2654435761u) ^ (uint32_t(y) * 40503u);
            const bool flat = ((x / 3 + y / 3) & 1) != 0;
            uint8_t* cell = lab.GetRow(y) + 3 * x;
            cell[0] = uint8_t((x + w * y) % 256);
            // Flat blocks of one level beside noise, and steps between two levels.
            cell[1] = flat ? uint8_t(90 + 40 * ((x / 6) & 1)) : uint8_t(hash >> 9);
            cell[2] = flat ? uint8_t(y < h / 2 ? 128 : 127) : uint8_t(128 + ((hash >> 17) & 7) - 3);
        }
    const auto m = std::make_unique<CMosaicImage>(2 * w, 2 * h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    struct sCase {
        double scale;
        bool texture;
        uint64_t edges, textureMap;
    } cases[] = {
        {1.0, false, 0x78615db3c0a832d9ull, 0},
        {1.0, true, 0x78615db3c0a832d9ull, 0x1bfc078c06d63b60ull},
        {0.7, true, 0x239745aed0887889ull, 0x43af3dc5f22cadbfull},
        {2.5, true, 0xee90d1e1f2696845ull, 0x1bfc078c06d63b60ull},
    };
    for (const auto& c : cases)
        for (bool vector : {true, false}) {
            lgtest::ScopedKeys keys(vector ? std::initializer_list<std::pair<std::string, double>>{}
                                           : std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
            CMoireMaskGenerator generator(m.get(), 3, CXRect(0, 0, 2 * w, 2 * h), false, nullptr, c.scale, 20);
            std::unique_ptr<CGenImage> textureMap;
            const auto edges = generator.MakeColorEdgeMap(lab, c.texture ? &textureMap : nullptr);
            ASSERT_NE(edges, nullptr) << c.scale;
            const std::string name = "scale " + std::to_string(c.scale) + (c.texture ? " texture" : "") +
                                     (vector ? "" : " nosimd");
            EXPECT_EQ(Hex(Digest(edges.get())), Hex(c.edges)) << name << " edges";
            EXPECT_EQ(Hex(Digest(textureMap.get())), Hex(c.textureMap)) << name << " texture";
        }
}

TEST(MoireMaskDigest, ColorEdgeMapLanesFinishCellsAsThePlainCells)
{
    // The lanes finish their cells too: strong and weak luminance edges, chroma edges turned
    // against the luminance's and opposed to one another, at every angle, so that each way
    // of correcting the luminance contrast occurs. The edge and texture bytes must be the
    // plain cells'.
    const int32_t w = 97, h = 61;
    struct sCase {
        const char* name;
        std::function<uint8_t(int32_t, int32_t, int32_t)> value;
    } cases[] = {
        {"rotating steps",
         [](int32_t x, int32_t y, int32_t c) -> uint8_t {
             const double angle = 1.3 * c + (x + 2 * y) / 37.0, u = x * std::cos(angle) + y * std::sin(angle);
             return std::fmod(u + 1000.0, 9.0) < 4.5 ? 35 : 215;
         }},
        {"luminance steps under weak chroma",
         [](int32_t x, int32_t y, int32_t c) -> uint8_t {
             if (c == 0)
                 return ((x / 4 + y / 3) & 1) != 0 ? 240 : 20;
             const uint32_t hash = (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u) ^ uint32_t(c);
             return uint8_t(126 + (hash >> 13) % 5);
         }},
        {"opposed chroma edges",
         [](int32_t x, int32_t y, int32_t c) -> uint8_t {
             const int32_t d = c == 0 ? x + y : c == 1 ? x - y : y - x;
             return uint8_t((d % 11 + 11) % 11 < 5 ? 60 + 30 * c : 200 - 20 * c);
         }},
    };
    CGenImage lab(w, h, 3, 0, CGenImage::kZeroed, nullptr);
    const auto m = std::make_unique<CMosaicImage>(2 * w, 2 * h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (const auto& c : cases) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (int32_t channel = 0; channel < 3; ++channel)
                    lab.GetRow(y)[3 * x + channel] = c.value(x, y, channel);
        for (double scale : {1.0, 0.7}) {
            uint64_t digests[2][2] = {};
            for (int32_t vector = 0; vector < 2; ++vector) {
                lgtest::ScopedKeys keys(vector != 0 ? std::initializer_list<std::pair<std::string, double>>{}
                                                    : std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
                CMoireMaskGenerator generator(m.get(), 3, CXRect(0, 0, 2 * w, 2 * h), false, nullptr, scale, 20);
                std::unique_ptr<CGenImage> textureMap;
                const auto edges = generator.MakeColorEdgeMap(lab, &textureMap);
                ASSERT_NE(edges, nullptr) << c.name;
                digests[vector][0] = Digest(edges.get());
                digests[vector][1] = Digest(textureMap.get());
            }
            EXPECT_EQ(Hex(digests[1][0]), Hex(digests[0][0])) << c.name << " scale " << scale << " edges";
            EXPECT_EQ(Hex(digests[1][1]), Hex(digests[0][1])) << c.name << " scale " << scale << " texture";
        }
    }
}

// The plain direction search of one 3 x 3 neighbourhood: each template's step is the rounded
// difference of its sides' means, each side summed in ascending order and divided by its
// count; the first template of the largest step wins.
int32_t PlainEdgeDirection(const double (&v)[9], double* steps)
{
    int32_t best = 0;
    double bestStep = -1;
    for (int32_t d = 0; d < 8; ++d) {
        double positive = 0, negative = 0;
        int32_t np = 0;
        for (int32_t i = 0; i < 9; ++i) {
            if (kMoireEdgeTemplates[d][i] > 0) {
                positive += v[i];
                ++np;
            } else {
                negative += v[i];
            }
        }
        steps[d] = std::fabs(positive / np - negative / (9 - np));
        if (steps[d] > bestStep) {
            bestStep = steps[d];
            best = d;
        }
    }
    return best;
}

TEST(MoireMaskDigest, ColorEdgeDirectionLanesAreThePlainSearch)
{
    // The lanes with a table of means rank templates by whole numbers and let the rounded steps
    // decide only between templates whose exact steps tie. Neighbourhoods of few byte levels
    // tie often, across side counts and with opposite signs, where the rounded steps of equal
    // exact steps differ for most offsets; every lane's direction must be the plain search's,
    // for each channel offset for which the sums are exact (scales 1, 2.5 and 1/3, and none).
    if (!ProcessorHasAvx512())
        GTEST_SKIP() << "no AVX-512: the plain search is the only one";
    const double offsets[] = {0.0, 65535.0 / 512.0, 65535.0 / (2 * 2.5 * 256), 65535.0 / (2.0 / 3.0 * 256)};
    struct sCase {
        const char* name;
        uint32_t levels;  // bytes drawn from base .. base + levels - 1
        uint32_t base;
    } cases[] = {
        {"any byte", 256, 0}, {"three levels", 3, 100}, {"two levels at the ends", 2, 254},
        {"five dark levels", 5, 0}, {"flat", 1, 77},
    };
    uint32_t seed = 2024;
    int64_t decidedByRounding = 0;
    for (const auto& c : cases)
        for (double offset : offsets) {
            std::vector<double> means(kMoireEdgeMeansSize);
            for (int32_t b = 0; b <= 3 * 255; ++b)
                means[size_t(b)] = (double(b) - 3 * offset) / 3.0;
            for (int32_t b = 0; b <= 6 * 255; ++b)
                means[size_t(kMoireEdgeMeansOfSix + b)] = (double(b) - 6 * offset) / 6.0;
            for (int32_t round = 0; round < 400; ++round) {
                // Three channels of three rows of ten values: eight cells' neighbourhoods.
                double values[3][3][10];
                for (auto& channel : values)
                    for (auto& row : channel)
                        for (double& v : row) {
                            seed = seed * 1664525u + 1013904223u;
                            v = double(c.base + (seed >> 8) % c.levels) - offset;
                        }
                const double* planes[3][3];
                for (int32_t ch = 0; ch < 3; ++ch)
                    for (int32_t dy = 0; dy < 3; ++dy)
                        planes[ch][dy] = values[ch][dy];
                const double* tables[3] = {means.data(), means.data(), means.data()};
                const double channelOffsets[3] = {offset, offset, offset};
                int32_t directions[3][8];
                double contrasts[5][8];
                MoireEdgeCellsAvx512(planes, 1.5, 0.5, tables, channelOffsets, directions, contrasts);
                for (int32_t ch = 0; ch < 3; ++ch)
                    for (int32_t j = 0; j < 8; ++j) {
                        double v[9], steps[8];
                        for (int32_t i = 0; i < 9; ++i)
                            v[i] = values[ch][i / 3][j + i % 3];
                        const int32_t want = PlainEdgeDirection(v, steps);
                        ASSERT_EQ(directions[ch][j], want)
                            << c.name << " offset " << offset << " round " << round << " lane " << j;
                        // Whether an earlier template's exact step equals the chosen one's.
                        for (int32_t d = 0; d < want; ++d)
                            decidedByRounding += std::fabs(steps[d] - steps[want]) < 1e-9;
                    }
            }
        }
    // The rounded steps must have decided between equal exact steps.
    EXPECT_GT(decidedByRounding, 100);
}

// The raw mask's rule for one 9 x 9 window, written out one class after the other as the
// plain implementation took it.
uint8_t PlainRawMaskCell(const CMoireMaskGenerator& gen, const std::vector<float>& window)
{
    const int32_t outlierCount = int32_t(81 * gen.fRatioCountFraction), minCount = int32_t(81 * gen.fMinCountFraction);
    const size_t used = (window.size() - 1) & ~size_t(1);
    const size_t perClass = used / 2;
    double mean[2] = {0, 0}, kept[2] = {-1, -1};
    int32_t large[2] = {0, 0};
    for (size_t c = 0; c < 2; ++c) {
        double sum = 0;
        for (size_t i = c; i < used; i += 2)
            sum += window[i];
        mean[c] = sum / double(perClass);
        const float limit = float(gen.fRejectFactor * mean[c]);
        double keptSum = 0;
        int32_t keptCount = 0;
        for (size_t i = c; i < used; i += 2)
            if (window[i] < limit) {
                keptSum += window[i];
                ++keptCount;
                if (window[i] >= gen.fLargeSampleFloor)
                    ++large[c];
            }
        if (keptCount > 0)
            kept[c] = keptSum / keptCount;
    }
    const size_t chosen = kept[0] > kept[1] ? 0 : 1;
    const double k = kept[chosen];
    int32_t bigCount = large[chosen];
    double ratio = k > 0 ? mean[chosen] / k : 65535.0;
    if (k < 0) {
        bigCount = 0;
        ratio = gen.fOutlierRatioHigh + 1;
    }
    const double scaled = k * gen.fMaskScale;
    const uint8_t v = !(scaled > 0) ? 0 : scaled >= 255 ? 255 : uint8_t(scaled);
    if (v >= gen.fMaskThreshold) {
        const bool outliers = ratio > gen.fOutlierRatioHigh && bigCount < outlierCount;
        const bool weak = ratio <= gen.fOutlierRatioHigh &&
                          ((ratio < gen.fOutlierRatioLow && v < gen.fMaskThreshold2) || bigCount < minCount);
        if (outliers || weak)
            return 0;
    }
    return v;
}

TEST(MoireMaskDigest, RawMaskFollowsThePlainWindowRule)
{
    // Gradients whose windows keep every sample, reject spikes, hold NaN or infinite samples,
    // or are empty, on mask widths that leave a short last batch of cells.
    struct sCase {
        const char* name;
        int32_t w, h, l;
        std::function<float(int32_t, int32_t)> value;
    } cases[] = {
        {"smooth", 61, 40, 3, [](int32_t x, int32_t y) { return float(0.02 + 0.01 * ((x * 3 + y) % 7)); }},
        {"sparse spikes", 67, 44, 3,
         [](int32_t x, int32_t y) {
             uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
             h ^= h >> 13;
             h *= 0x5bd1e995u;
             return h % 23 == 0 ? 2.5f : h % 5 == 0 ? 0.0f : float(0.03 + (h % 97) / 2000.0);
         }},
        {"checkerboard classes", 58, 42, 4,
         [](int32_t x, int32_t y) { return ((x + y) & 1) != 0 ? (x % 11 == 0 ? 0.9f : 0.2f) : 0.05f; }},
        {"NaN and infinity", 63, 40, 3,
         [](int32_t x, int32_t y) {
             if (x == 20 && y == 20)
                 return std::nanf("");
             if (x == 40 && y == 12)
                 return std::numeric_limits<float>::infinity();
             return float(0.04 + 0.002 * ((x + 2 * y) % 13));
         }},
        {"zero", 60, 40, 5, [](int32_t, int32_t) { return 0.0f; }},
        // Windows of samples under the large-sample floor, some with a NaN: at index 2 a cell
        // with too few large samples is cleared, and a class holding a NaN keeps no sample.
        {"NaN among samples under the floor", 62, 40, 2,
         [](int32_t x, int32_t y) {
             if (x % 9 == 4 && y % 7 == 3)
                 return std::nanf("");
             return float(0.045 + 0.001 * ((x + y) % 3));
         }},
    };
    // With vector code (eight cells a step, the row's last cells plain) and without it.
    for (bool vector : {true, false})
    for (const auto& c : cases) {
        lgtest::ScopedKeys keys(vector ? std::initializer_list<std::pair<std::string, double>>{}
                                       : std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
        auto gradient = std::make_unique<CGenImage>(c.w, c.h, 1, 5, CGenImage::kZeroed, nullptr);
        for (int32_t y = 0; y < c.h; ++y)
            for (int32_t x = 0; x < c.w; ++x)
                reinterpret_cast<float*>(gradient->GetRow(y))[x] = c.value(x, y);
        const auto m = std::make_unique<CMosaicImage>(c.w, c.h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
        CMoireMaskGenerator generator(m.get(), c.l, CXRect(0, 0, c.w, c.h), false, nullptr, 1.0, 20);
        const auto mask = generator.MakeRawMask(*gradient);
        ASSERT_NE(mask, nullptr) << c.name;
        const int32_t a = generator.fWindow, g = generator.fGridSize, half = a / 2;
        std::vector<float> window(size_t(a) * size_t(a));
        int32_t visited = 0;
        for (int32_t y = (a - 1) & ~1; y < ((c.h - a) & ~1); y += g)
            for (int32_t x = (a - 1) & ~1; x < ((c.w - a) & ~1); x += g) {
                size_t k = 0;
                for (int32_t dy = -half; dy <= half; ++dy)
                    for (int32_t dx = -half; dx <= half; ++dx)
                        window[k++] = reinterpret_cast<const float*>(gradient->GetRow(y + dy))[x + dx];
                ASSERT_EQ(mask->GetRow(y / g)[x / g], PlainRawMaskCell(generator, window))
                    << c.name << (vector ? "" : " nosimd") << " cell " << x / g << "," << y / g;
                ++visited;
            }
        EXPECT_GT(visited, 50) << c.name;
    }
}

TEST(MoireMaskDigest, QuadFilterOnDrawnMasksKeepsItsRecordedResults)
{
    // A textured colour scene and masks with ragged runs, weak and strong levels, holes and
    // cells at the border, so that runs of every length and both sample steps occur.
    const int32_t w = 420, h = 300;
    auto mosaic = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t phase = ((y & 1) << 1) | (x & 1);
            const double base = phase == 0 ? 3000 + 1500 * std::sin(x / 41.0) : phase == 3 ? 2500 + 900 * std::cos(y / 33.0)
                                                                                          : 6000 + 1800 * std::cos((x + y) / 57.0);
            const double stripes = 1 + 0.3 * std::sin(x * 1.9 + y * 0.4) * (((x / 60) & 1) != 0 ? 1.0 : 0.2);
            reinterpret_cast<uint16_t*>(mosaic->GetRow(y))[x] = uint16_t(std::clamp(base * stripes, 0.0, 65535.0));
        }
    struct sCase {
        const char* name;
        int32_t s, radius, index;
        std::function<uint8_t(int32_t, int32_t)> cell;
        uint64_t filtered, mask;
    } cases[] = {
        {"strong disc and ragged band, s 2", 2, 16, 3,
         [](int32_t x, int32_t y) -> uint8_t {
             const int32_t dx = x - 70, dy = y - 70;
             if (dx * dx + dy * dy < 55 * 55)
                 return 255;
             if (y > 110 && y < 140 && x > 10 + (y * 7) % 23 && x < 200 - (y * 5) % 31)
                 return (x + y) % 9 == 0 ? 0 : 255;
             return 0;
         },
         0x739eec6da42cbe18ull, 0x7550d9e70e2d0e3bull},
        {"weak and blended levels, s 2", 2, 16, 5,
         [](int32_t x, int32_t y) -> uint8_t {
             if (x < 2 || y < 2 || x > 200 || y > 140)
                 return 0;
             return uint8_t((x * 3 + y * 5) % 7 == 0 ? 0 : 20 + (x + 2 * y) % 236);
         },
         0xe83597a8b67a3dafull, 0x946b298a0b01e027ull},
        {"strong blocks, s 4", 4, 16, 6,
         [](int32_t x, int32_t y) -> uint8_t { return ((x / 9 + y / 7) & 1) != 0 && x < 100 && y < 70 ? 255 : 0; },
         0x9e682f9ae2a4c870ull, 0x3d41bb796238fc9bull},
    };
    for (bool vector : {true, false})
    for (const auto& c : cases) {
        lgtest::ScopedKeys keys(vector ? std::initializer_list<std::pair<std::string, double>>{}
                                       : std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
        auto mask = std::make_unique<CGenImage>(w / c.s + 1, h / c.s + 1, 1, 0, CGenImage::kZeroed, nullptr);
        for (int32_t y = 0; y < mask->fHeight; ++y)
            for (int32_t x = 0; x < mask->fWidth; ++x)
                mask->GetRow(y)[x] = c.cell(x, y);
        CMoireChromaBuilder builder(mosaic.get(), mask.get(), c.radius, c.index, c.s, 25, 17, 33, true, 33, false,
                                    nullptr);
        const CMosaicImage* filtered = builder.FilterMaskedQuads();
        ASSERT_NE(filtered, nullptr) << c.name;
        EXPECT_EQ(Hex(Digest(filtered)), Hex(c.filtered)) << c.name << (vector ? "" : " nosimd") << " filtered mosaic";
        EXPECT_EQ(Hex(Digest(mask.get())), Hex(c.mask)) << c.name << (vector ? "" : " nosimd") << " mask";
    }
}

TEST(MoireMaskDigest, QuadFilterRunsFollowTheMaskAsTheFilterClearsIt)
{
    // The quads' runs come from the lengths of the masked runs beside each cell, kept as the
    // pass goes: a mask with holes, runs that reach the top and bottom rows and the sides, and
    // dark samples whose quads are implausible, so the filter clears cells that the runs of
    // later quads (to their right and below) must stop at.
    const int32_t w = 380, h = 260;
    auto mosaic = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t hash = (uint32_t(x / 2) * 2654435761u) ^ (uint32_t(y / 2) * 40503u);
            const double level = 5000 + 2000 * std::sin(x * 0.9 + y * 0.35) + 600 * ((x * 5 + y * 3) % 7);
            const bool dark = hash % 29 == 0 && (x & 1) == 0 && (y & 1) == 0;
            reinterpret_cast<uint16_t*>(mosaic->GetRow(y))[x] = dark ? 0 : uint16_t(((x + y) & 1) != 0 ? level : level / 3);
        }
    struct sCase {
        const char* name;
        int32_t s, radius, index;
        std::function<uint8_t(int32_t, int32_t)> cell;
        uint64_t filtered, mask;
    } cases[] = {
        {"holes, long runs, s 2", 2, 32, 3,
         [](int32_t x, int32_t y) -> uint8_t {
             const uint32_t hash = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
             if (hash % 13 == 0 || (x > 60 && x < 64))
                 return 0;
             return (x + y) % 5 == 0 ? 40 : 255;
         },
         0x0f661fa92d4bf679ull, 0x8a8d5de493badd2full},
        {"bands to the borders, s 2", 2, 16, 4,
         [](int32_t x, int32_t y) -> uint8_t { return (y % 23 < 17 && x % 31 != 7) || x < 3 ? 255 : 0; },
         0x3ece162399572f0full, 0x452f3e01e49bea89ull},
        {"holes, s 4", 4, 32, 6,
         [](int32_t x, int32_t y) -> uint8_t {
             const uint32_t hash = uint32_t(x) * 83492791u ^ uint32_t(y) * 2971215073u;
             return hash % 7 == 0 ? 0 : 255;
         },
         0x093b9e8136bb3112ull, 0xb52419d12cb5b21bull},
    };
    for (const auto& c : cases) {
        auto mask = std::make_unique<CGenImage>(w / c.s + 1, h / c.s + 1, 1, 0, CGenImage::kZeroed, nullptr);
        for (int32_t y = 0; y < mask->fHeight; ++y)
            for (int32_t x = 0; x < mask->fWidth; ++x)
                mask->GetRow(y)[x] = c.cell(x, y);
        const uint64_t before = Digest(mask.get());
        CMoireChromaBuilder builder(mosaic.get(), mask.get(), c.radius, c.index, c.s, 25, 17, 33, true, 33, false,
                                    nullptr);
        const CMosaicImage* filtered = builder.FilterMaskedQuads();
        ASSERT_NE(filtered, nullptr) << c.name;
        EXPECT_NE(Digest(mask.get()), before) << c.name << " no cell cleared";
        EXPECT_EQ(Hex(Digest(filtered)), Hex(c.filtered)) << c.name << " filtered mosaic";
        EXPECT_EQ(Hex(Digest(mask.get())), Hex(c.mask)) << c.name << " mask";
    }
}

TEST(MoireMaskDigest, QuadFilterRecordsAtEveryRowWidthMatchThePlainOnes)
{
    // The quad records are measured sixteen quads a step with vector code and the rest of the
    // row plainly: widths below one step, of whole steps and with every kind of rest, masked
    // up to the right border, must filter as without vector code.
    for (int32_t w : {30, 34, 35, 36, 67, 69, 98, 130}) {
        const int32_t h = 60;
        auto mosaic = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const double level = 4000 + 1500 * std::sin(x * 0.7 + y * 0.3) + 700 * ((x * 7 + y * 13) % 5);
                reinterpret_cast<uint16_t*>(mosaic->GetRow(y))[x] = uint16_t(((x + y) & 1) != 0 ? level : level / 2);
            }
        uint64_t digests[2][2] = {};
        for (int32_t vector = 0; vector < 2; ++vector) {
            lgtest::ScopedKeys keys(vector != 0 ? std::initializer_list<std::pair<std::string, double>>{}
                                                : std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
            auto mask = std::make_unique<CGenImage>(w / 2 + 1, h / 2 + 1, 1, 0, CGenImage::kZeroed, nullptr);
            for (int32_t y = 0; y < mask->fHeight; ++y)
                for (int32_t x = 0; x < mask->fWidth; ++x)
                    mask->GetRow(y)[x] = (x + 2 * y) % 11 == 0 ? 0 : 255;
            CMoireChromaBuilder builder(mosaic.get(), mask.get(), 16, 3, 2, 25, 17, 33, true, 33, false, nullptr);
            const CMosaicImage* filtered = builder.FilterMaskedQuads();
            ASSERT_NE(filtered, nullptr) << w;
            digests[vector][0] = Digest(filtered);
            digests[vector][1] = Digest(mask.get());
        }
        EXPECT_EQ(Hex(digests[1][0]), Hex(digests[0][0])) << "width " << w << " filtered mosaic";
        EXPECT_EQ(Hex(digests[1][1]), Hex(digests[0][1])) << "width " << w << " mask";
    }
}

TEST(MoireMaskDigest, QuadFilterBoundsAtTheirLimitsMatchThePlainOnes)
{
    // The candidates' bounds are taken sixteen fields at a time with vector code: bounds held
    // at +-2^30, empty ranges and reversed ones must filter as the plain bounds do.
    const int32_t w = 140, h = 90;
    auto mosaic = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const double level = 9000 + 6000 * std::sin(x * 0.45 + y * 0.8) + 900 * ((x * 3 + y * 7) % 5);
            reinterpret_cast<uint16_t*>(mosaic->GetRow(y))[x] = uint16_t(((x + y) & 1) != 0 ? level : level / 2);
        }
    struct sCase {
        const char* name;
        double valueLow, valueHigh, similarity, neighbourLow, neighbourHigh;
    } cases[] = {
        {"defaults", -2.0, 0.5, 0, -2.0, 0.5},
        {"held at 2^30", -1e6, 1e6, 4e3, -1e7, 1e7},
        {"empty value range", 0.25, 0.25, 0, -2.0, 0.5},
        {"reversed ranges", 0.5, -2.0, 0, 0.5, -2.0},
        {"narrow", -0.01, 0.01, 0.002, -0.02, 0.01},
    };
    for (const auto& c : cases) {
        uint64_t digests[2][2] = {};
        for (int32_t vector = 0; vector < 2; ++vector) {
            lgtest::ScopedKeys keys(vector != 0 ? std::initializer_list<std::pair<std::string, double>>{}
                                                : std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
            auto mask = std::make_unique<CGenImage>(w / 2 + 1, h / 2 + 1, 1, 0, CGenImage::kZeroed, nullptr);
            for (int32_t y = 0; y < mask->fHeight; ++y)
                for (int32_t x = 0; x < mask->fWidth; ++x)
                    mask->GetRow(y)[x] = (x * 5 + y) % 13 == 0 ? 0 : 255;
            CMoireChromaBuilder builder(mosaic.get(), mask.get(), 16, 3, 2, 25, 17, 33, true, 33, false, nullptr);
            builder.fValueLow = c.valueLow;
            builder.fValueHigh = c.valueHigh;
            if (c.similarity != 0) {
                builder.fSimilarity = c.similarity;
                builder.fSimilarityLow = -c.similarity;
            }
            builder.fNeighbourLow = c.neighbourLow;
            builder.fNeighbourHigh = c.neighbourHigh;
            const CMosaicImage* filtered = builder.FilterMaskedQuads();
            ASSERT_NE(filtered, nullptr) << c.name;
            digests[vector][0] = Digest(filtered);
            digests[vector][1] = Digest(mask.get());
        }
        EXPECT_EQ(Hex(digests[1][0]), Hex(digests[0][0])) << c.name << " filtered mosaic";
        EXPECT_EQ(Hex(digests[1][1]), Hex(digests[0][1])) << c.name << " mask";
    }
}

TEST(MoireMaskDigest, GrowthReachStopsGrowingAtTheTenthRing)
{
    // The growth's incompatibility scan stops at index 440: from there on the core count is
    // that of the whole spiral.
    for (int32_t index : {440, 441, 839, 2208, 100000})
        EXPECT_EQ(CGenImage::GetSpiralCoreCount(index), 360) << index;
    EXPECT_LT(CGenImage::GetSpiralCoreCount(439), 360);
}

}  // namespace
