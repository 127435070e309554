// The painted mask: PNG tiles checked by outside readers (pngcheck, Python's png module and
// plistlib), the tiles of an archive, filling the mask from an image, and the brush.
#include "core/foundation/Base64.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/MaskTilePng.h"
#include "records/AdjustmentLayerTestSupport.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <set>

namespace {

using namespace LayerTest;

// Debian's own interpreter, which the python3-png package installs into.
const std::string kPython = "/usr/bin/python3";

std::string Bytes(const std::vector<uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

std::vector<uint8_t> FromString(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A tile of distinct values that exercise both bytes of every sample.
std::vector<uint16_t> PatternTile()
{
    std::vector<uint16_t> pixels(CAdjustmentLayerTile::kPixelCount);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(i * 2654435761u >> 16);
    return pixels;
}

uint16_t Pixel(CAdjustmentLayer& layer, size_t tile, int x, int y)
{
    auto t = layer.GetTilePixels(tile);
    return t && !t->GetPixels().empty() ? t->GetPixels()[size_t(y) * 256 + size_t(x)] : 0;
}

TEST(AdjustmentLayerTiles, OutsideReadersReadOurTile)
{
    lgtest::TempFolder tmp;
    const std::vector<uint16_t> pixels = PatternTile();
    CAdjustmentLayerTile tile(pixels);
    const std::vector<uint8_t>& png = tile.GetPng();
    ASSERT_FALSE(png.empty());
    lgtest::WriteFile(tmp / "tile.png", Bytes(png));

    auto check = lgtest::RunCommand("pngcheck -v " + (tmp / "tile.png") + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("256 x 256 image, 16-bit grayscale, non-interlaced"), std::string::npos)
        << check.output;
    // No chunks beyond those a PNG needs.
    std::set<std::string> chunks;
    for (size_t at = check.output.find("chunk "); at != std::string::npos; at = check.output.find("chunk ", at + 1))
        chunks.insert(check.output.substr(at + 6, 4));
    EXPECT_EQ(chunks, (std::set<std::string>{"IHDR", "IDAT", "IEND"})) << check.output;

    auto read = lgtest::RunCommand(kPython + " -c \"import png,sys; w,h,rows,info=png.Reader(filename=sys.argv[1]).read(); "
                                             "v=[x for r in rows for x in r]; "
                                             "print(w,h,info['bitdepth'],info['greyscale'],info['alpha'],len(v),sum(v),v[1],v[256*77+200],v[-1])\" " +
                                   (tmp / "tile.png"));
    ASSERT_EQ(read.status, 0) << read.output;
    const uint64_t sum = std::accumulate(pixels.begin(), pixels.end(), uint64_t(0));
    EXPECT_EQ(read.output, "256 256 16 True False 65536 " + std::to_string(sum) + " " + std::to_string(pixels[1]) + " " +
                               std::to_string(pixels[256 * 77 + 200]) + " " + std::to_string(pixels.back()) + "\n");

    auto decoded = CAdjustmentLayerTile::FromPng(png);
    EXPECT_EQ(decoded->GetPixels(), pixels);
}

// PNG images that Python writes: only 256 x 256 16-bit grey gives pixels.
TEST(AdjustmentLayerTiles, OnlyOurKindOfPngGivesPixels)
{
    lgtest::TempFolder tmp;
    struct sCase {
        const char* name;
        const char* writer;  // arguments of png.Writer, then the row expression over x and y
        bool accepted;
    };
    const sCase cases[] = {
        {"grey16", "256,256,greyscale=True,bitdepth=16); r=[[(x*256+y)%65536 for x in range(256)]", true},
        {"grey8", "256,256,greyscale=True,bitdepth=8); r=[[x for x in range(256)]", false},
        {"rgb16", "256,256,greyscale=False,bitdepth=16); r=[[x for x in range(768)]", false},
        {"grey16_128", "128,128,greyscale=True,bitdepth=16); r=[[x for x in range(128)]", false},
        {"grey16_alpha", "256,256,greyscale=True,alpha=True,bitdepth=16); r=[[x for x in range(512)]", false},
        {"grey16_interlaced", "256,256,greyscale=True,bitdepth=16,interlace=True); r=[[(x*256+y)%65536 for x in range(256)]", true},
    };
    for (const sCase& c : cases) {
        const std::string path = tmp / (std::string(c.name) + ".png");
        std::string rows = c.writer;
        const std::string height = rows.find("128,128") == 0 ? "128" : "256";
        auto made = lgtest::RunCommand(kPython + " -c \"import png,sys; w=png.Writer(" + rows + " for y in range(" + height +
                                       ")]; f=open(sys.argv[1],'wb'); w.write(f,r); f.close()\" " + path);
        ASSERT_EQ(made.status, 0) << c.name << made.output;
        auto tile = CAdjustmentLayerTile::FromPng(FromString(lgtest::ReadFile(path)));
        EXPECT_TRUE(tile->HasData()) << c.name;
        const auto& pixels = tile->GetPixels();
        EXPECT_EQ(!pixels.empty(), c.accepted) << c.name;
        if (c.accepted && !pixels.empty()) {
            EXPECT_EQ(pixels[size_t(3) * 256 + 5], 5 * 256 + 3) << c.name;
            EXPECT_EQ(pixels[size_t(255) * 256 + 255], (255 * 256 + 255) % 65536) << c.name;
        }
        // Whatever it holds, the tile is written again from its own bytes.
        EXPECT_EQ(tile->GetPng(), FromString(lgtest::ReadFile(path))) << c.name;
    }
}

// Damaged or foreign bytes never end the process: the tile gives no pixels.
TEST(AdjustmentLayerTiles, DamagedPngGivesNoPixels)
{
    const std::vector<uint8_t> good = CAdjustmentLayerTile(PatternTile()).GetPng();
    ASSERT_GT(good.size(), 100u);
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(n)); };
    auto flip = [&](size_t at) {
        auto bytes = good;
        bytes[at] ^= 0x55;
        return bytes;
    };
    struct sCase {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const sCase cases[] = {
        {"signature only", cut(8)},
        {"header cut", cut(20)},
        {"image data cut", cut(good.size() / 2)},
        {"header damaged", flip(20)},
        {"image data damaged", flip(good.size() / 2)},
        {"not a PNG", FromString("GIF89a and more bytes that are no image")},
        {"one byte", {0x89}},
    };
    for (const sCase& c : cases) {
        auto tile = CAdjustmentLayerTile::FromPng(c.bytes);
        EXPECT_TRUE(tile->GetPixels().empty()) << c.name;
    }
    // The encoder's own libpng errors come back as a failure too.
    std::vector<uint8_t> png = {1, 2, 3};
    EXPECT_FALSE(MaskTilePng::Encode({}, 0, 256, png));  // libpng refuses a width of 0
    EXPECT_TRUE(png.empty());
    std::vector<uint16_t> few(10);
    EXPECT_FALSE(MaskTilePng::Encode(few, 256, 256, png));
    EXPECT_TRUE(png.empty());
}

// The archive carries standard Base64 of the PNG bytes, an empty first entry as " ".
TEST(AdjustmentLayerTiles, ArchiveHoldsBase64OfThePngBytes)
{
    lgtest::TempFolder tmp;
    auto list = MakeList(768, 256, 1);  // three tiles across
    list->AddLayer(Layer(kAdjustmentEV, 1, false));
    auto layer = list->GetLayer(0);
    layer->AddStrokePoint({400, 100}, false, 30, 0.5, 2);
    layer->EndStroke();
    ASSERT_EQ(layer->GetTileCount(), 3u);
    ASSERT_FALSE(layer->HasTileData(0));
    ASSERT_TRUE(layer->HasTileData(1));
    const std::vector<uint8_t> png = layer->GetTilePng(1);
    lgtest::WriteFile(tmp / "tile.png", Bytes(png));
    lgtest::WriteFile(tmp / "list.plist", ToXml(*list));

    auto r = lgtest::RunCommand(
        kPython + " -c \"import plistlib,base64,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                  "t=d['Layers'][0]['TileStringList']; p=open(sys.argv[2],'rb').read(); "
                  "print(len(t), repr(t[0]), base64.b64decode(t[1], validate=True)==p, t[1]==base64.b64encode(p).decode(), repr(t[2]))\" " +
        (tmp / "list.plist") + " " + (tmp / "tile.png"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "3 ' ' True True ''\n");

    auto back = ReadList(ToXml(*list));
    auto read = back->GetLayer(0);
    ASSERT_EQ(read->GetTileCount(), 3u);
    EXPECT_EQ(read->GetTile(0), nullptr);
    EXPECT_EQ(read->GetTile(2), nullptr);
    EXPECT_EQ(read->GetTile(1)->GetPng(), png);
    EXPECT_EQ(read->GetTile(1)->GetPixels(), layer->GetTile(1)->GetPixels());
}

TEST(AdjustmentLayerTiles, OldArchivesCarryRawPngBlocks)
{
    const std::vector<uint8_t> png = CAdjustmentLayerTile(PatternTile()).GetPng();
    CKeyCoderMac coder;
    coder.SetString("Name", "old");
    coder.SetBool("Active", true);
    coder.SetDouble("EV", 0.5);
    coder.SetDataArray("TileList", {png, {}});
    CAdjustmentLayer layer;
    layer.ReadKeys(coder);
    ASSERT_EQ(layer.GetTileCount(), 2u);
    EXPECT_EQ(layer.GetTile(0)->GetPixels(), PatternTile());
    EXPECT_EQ(layer.GetTile(1), nullptr);
    EXPECT_EQ(layer.GetChangeCount(), 1);

    // Text that is not all Base64 decodes what its valid characters give.
    const std::string text = std::string(" ") + "\n";
    std::string encoded(Base64::EncodedLength(png.size()) + 4, '\0');
    Base64::sEncodeState state;
    int n = Base64::EncodeBlock(png.data(), int(png.size()), encoded.data(), state);
    n += Base64::EncodeEnd(encoded.data() + n, state);
    encoded.resize(size_t(n));
    std::string broken = encoded;
    broken.insert(40, "\n\t!*");
    const std::string texts[] = {text, broken, "@@@"};
    CKeyCoderMac strings;
    strings.SetStringArray("TileStringList", texts, 3);
    CAdjustmentLayer fromText;
    fromText.ReadKeys(strings);
    ASSERT_EQ(fromText.GetTileCount(), 3u);
    EXPECT_EQ(fromText.GetTile(0), nullptr);
    EXPECT_EQ(fromText.GetTile(1)->GetPixels(), PatternTile());
    EXPECT_EQ(fromText.GetTile(2), nullptr);
}

TEST(AdjustmentLayerTiles, SetMaskImage)
{
    auto list = MakeList(600, 520, 2);  // mask 300 x 260: 2 x 2 tiles, the edge ones partly used
    list->AddLayer(Layer(kAdjustmentEV, 1, false));
    auto layer = list->GetLayer(0);

    layer->SetMaskImage(std::vector<uint16_t>(300 * 260 - 1, 7));  // wrong size: ignored
    EXPECT_EQ(layer->GetTileCount(), 0u);
    EXPECT_EQ(layer->GetChangeCount(), 0);

    layer->SetMaskImage(std::vector<uint16_t>(300 * 260, 0));
    ASSERT_EQ(layer->GetTileCount(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(layer->GetTile(i), nullptr) << i;
    EXPECT_EQ(layer->GetChangeCount(), 1);

    std::vector<uint16_t> image(300 * 260, 0);
    image[size_t(10) * 300 + 20] = 100;     // tile 0
    image[size_t(259) * 300 + 299] = 200;   // tile 3, last used pixel
    layer->SetMaskImage(image);
    EXPECT_EQ(Pixel(*layer, 0, 20, 10), 100);
    EXPECT_EQ(Pixel(*layer, 3, 299 - 256, 259 - 256), 200);
    EXPECT_EQ(layer->GetTile(1), nullptr);
    EXPECT_EQ(layer->GetTile(2), nullptr);

    layer->ClearTiles();
    EXPECT_EQ(layer->GetTileCount(), 0u);
    EXPECT_EQ(layer->GetChangeCount(), 3);
}

TEST(AdjustmentLayerTiles, DabsAddAndTruncate)
{
    auto list = MakeList(256, 256, 1);
    list->AddLayer(Layer(kAdjustmentEV, 1, false));
    auto layer = list->GetLayer(0);
    // Radius 20, feather 0.5, flow 1: 6553.5 at the centre, truncated after every dab.
    const uint16_t expected[] = {6553, 13106, 19659, 26212, 32765, 39318, 45871, 52424, 58977, 65530, 65535};
    for (uint16_t value : expected) {
        layer->AddStrokePoint({128, 128}, false, 20, 0.5, 1);
        const int32_t changes = layer->GetChangeCount();
        layer->AddStrokePoint({128, 128}, false, 20, 0.5, 1);  // a segment of length 0 paints nothing
        EXPECT_EQ(layer->GetChangeCount(), changes);
        layer->EndStroke();
        EXPECT_EQ(Pixel(*layer, 0, 128, 128), value);
    }
    // The ramp: full inside the inner radius 10, nothing beyond the outer radius 30.
    EXPECT_EQ(Pixel(*layer, 0, 128 + 9, 128), 65535);
    EXPECT_EQ(Pixel(*layer, 0, 128 + 30, 128), 0);
    EXPECT_GT(Pixel(*layer, 0, 128 + 20, 128), 0);
}

// Image points become mask points divided by the tile factor; the radius too.
TEST(AdjustmentLayerTiles, TileFactorScalesTheDab)
{
    struct sCase {
        int32_t factor;
        int x;  // mask pixel on the dab's row
        uint16_t value;
    };
    const sCase cases[] = {{1, 100, 6553}, {1, 118, 6553}, {1, 121, 0}, {2, 50, 6553}, {2, 59, 6553}, {2, 60, 0}};
    for (const sCase& c : cases) {
        auto list = MakeList(512, 512, c.factor);
        list->AddLayer(Layer(kAdjustmentEV, 1, false));
        auto layer = list->GetLayer(0);
        layer->AddStrokePoint({100, 100}, false, 20, 0, 1);  // feather 0: a hard edge
        EXPECT_EQ(Pixel(*layer, 0, c.x, 100 / c.factor), c.value) << c.factor << " " << c.x;
    }
}

// Along a stroke the dabs lie 2 s apart, the first two 3 s apart (s = 1 for radius 10). With
// a hard dab, a pixel holds 6553 for each dab centre closer than 10 pixels.
TEST(AdjustmentLayerTiles, DabSpacingAlongAStroke)
{
    auto list = MakeList(256, 256, 1);
    list->AddLayer(Layer(kAdjustmentEV, 1, false));
    auto layer = list->GetLayer(0);
    layer->AddStrokePoint({50, 100}, false, 10, 0, 1);
    layer->AddStrokePoint({90, 100}, false, 10, 0, 1);
    // Dabs at 50, 53, 55, 57, ..., 91.
    const int dabs[] = {1, 1, 1, 2, 2, 3, 3, 4};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Pixel(*layer, 0, 41 + i, 100), 6553 * dabs[i]) << 41 + i;
    EXPECT_EQ(Pixel(*layer, 0, 100, 100), 6553);  // only the dab at 91, beyond the last point
    EXPECT_EQ(Pixel(*layer, 0, 101, 100), 0);
    EXPECT_EQ(layer->GetStrokePoints().size(), 2u);
}

TEST(AdjustmentLayerTiles, EraseToAnEmptyEntry)
{
    auto list = MakeList(512, 256, 1);
    list->AddLayer(Layer(kAdjustmentEV, 1, false));
    auto layer = list->GetLayer(0);
    layer->AddStrokePoint({384, 128}, false, 20, 0.5, 1);
    layer->EndStroke();
    ASSERT_TRUE(layer->HasTileData(1));
    const int32_t changes = layer->GetChangeCount();
    layer->AddStrokePoint({100, 100}, true, 20, 0.5, 1);  // nothing there to erase
    layer->EndStroke();
    EXPECT_EQ(layer->GetChangeCount(), changes);
    EXPECT_EQ(layer->GetTile(0), nullptr);
    layer->AddStrokePoint({384, 128}, true, 20, 0.5, 2);
    layer->EndStroke();
    EXPECT_EQ(layer->GetTile(1), nullptr);

    auto coder = Parse(ToXml(*list));
    auto layers = coder->GetCoderArray("Layers");
    std::string texts[2];
    size_t count = 2;
    layers[0]->GetStringArray("TileStringList", texts, &count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(texts[0], " ");
    EXPECT_EQ(texts[1], "");
}

// Painting replaces a tile by a changed copy: a layer that shares the tile keeps it.
TEST(AdjustmentLayerTiles, OtherHoldersKeepTheirTile)
{
    auto list = MakeList(256, 256, 1);
    list->AddLayer(Layer(kAdjustmentEV, 1, false));
    auto layer = list->GetLayer(0);
    layer->AddStrokePoint({128, 128}, false, 20, 0.5, 1);
    layer->EndStroke();
    auto copy = list->AddLayerCopy(*layer);
    const AdjustmentTilePtr shared = copy->GetTile(0);
    ASSERT_EQ(shared, layer->GetTile(0));
    const std::vector<uint16_t> before = shared->GetPixels();
    layer->AddStrokePoint({128, 128}, false, 20, 0.5, 1);
    EXPECT_NE(layer->GetTile(0), shared);
    EXPECT_EQ(copy->GetTile(0), shared);
    EXPECT_EQ(shared->GetPixels(), before);
    EXPECT_EQ(Pixel(*layer, 0, 128, 128), 13106);
}

// A painted tile that went through its PNG form paints on exactly like the original.
TEST(AdjustmentLayerTiles, PaintEncodeDecodePaintIsExact)
{
    auto list = MakeList(300, 300, 1);
    list->AddLayer(Layer(kAdjustmentEV, 1, false));
    auto layer = list->GetLayer(0);
    layer->AddStrokePoint({60, 60}, false, 25, 0.7, 0.37);
    layer->AddStrokePoint({250, 270}, false, 25, 0.7, 0.37);
    layer->EndStroke();
    auto back = ReadList(ToXml(*list));
    auto read = back->GetLayer(0);
    for (auto* l : {layer.get(), read.get()}) {
        l->AddStrokePoint({200, 40}, false, 40, 0.3, 0.61);
        l->AddStrokePoint({70, 290}, false, 40, 0.3, 0.61);
        l->EndStroke();
        l->AddStrokePoint({150, 150}, true, 30, 0.5, 0.5);
        l->EndStroke();
    }
    ASSERT_EQ(read->GetTileCount(), layer->GetTileCount());
    for (size_t i = 0; i < layer->GetTileCount(); ++i) {
        ASSERT_EQ(read->HasTileData(i), layer->HasTileData(i)) << i;
        if (layer->HasTileData(i)) {
            EXPECT_EQ(read->GetTilePixels(i)->GetPixels(), layer->GetTilePixels(i)->GetPixels()) << i;
        }
    }
}

// Dabs beside or far from the image paint nothing, and the brush without a list does nothing.
TEST(AdjustmentLayerTiles, StrokesOutsideTheImagePaintNothing)
{
    // Each stroke runs along the image's edge, or far from it, from (x, y) to (x + dx, y + dy).
    struct sCase {
        const char* name;
        double x, y, dx, dy, radius;
    };
    const sCase cases[] = {
        {"left of the image", -45, 100, 0, 30, 10},    {"above the image", 100, -45, 30, 0, 10},
        {"right of the image", 560, 100, 0, 30, 10},   {"below the image", 100, 300, 30, 0, 10},
        {"far away", -1e9, 5e8, 1e3, 0, 10},            {"huge", 1e300, -1e300, 0, 0, 1e300},
        {"not a number", std::nan(""), 10, 0, 30, 10}, {"radius below one", 100, 100, 0, 30, 0.9},
    };
    for (const sCase& c : cases) {
        auto list = MakeList(512, 256, 1);
        list->AddLayer(Layer(kAdjustmentEV, 1, false));
        auto layer = list->GetLayer(0);
        layer->AddStrokePoint({c.x, c.y}, false, c.radius, 0.5, 1);
        layer->AddStrokePoint({c.x + c.dx, c.y + c.dy}, false, c.radius, 0.5, 1);
        for (size_t i = 0; i < layer->GetTileCount(); ++i)
            EXPECT_FALSE(layer->HasTileData(i)) << c.name << " " << i;
        EXPECT_EQ(layer->GetChangeCount(), 0) << c.name;
    }
    CAdjustmentLayer unowned;
    unowned.AddStrokePoint({10, 10}, false, 20, 0.5, 1);
    EXPECT_EQ(unowned.GetTileCount(), 0u);
    EXPECT_EQ(unowned.GetStrokePoints().size(), 1u);
    unowned.EndStroke();
    EXPECT_TRUE(unowned.GetStrokePoints().empty());
    EXPECT_EQ(unowned.GetStrokeDistance(), 0);
}

}  // namespace
