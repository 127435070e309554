#pragma once
// Local adjustment layers: each layer adds amounts to some adjustment parameters (exposure,
// saturation, ...) inside the shapes that say where: linear gradients, ellipses with a soft
// edge and a painted 16-bit mask held in 256 x 256 tiles. An image's layers form one
// CAdjustmentLayerList, which the renderers ask for per-parameter weight masks over any
// rectangle of the image they render.
//
// The records are stored only in their keyed form; their stream form is the version byte.
// Shape coordinates are fractions of the image width (x) and height (y). The painted mask
// has (Width / TileFactor) x (Height / TileFactor) pixels of the owning list; its tiles
// travel as Base64 text of 256 x 256 16-bit grey PNG images under "TileStringList".
//
// Threads: masks may be made on several threads at once from one list, as long as nothing
// changes the list or its layers meanwhile. A tile's lazy PNG decoding and encoding run once
// per tile whatever the number of threads that reach it.

#include "core/foundation/Geometry.h"
#include "core/foundation/Streamable.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CKeyCoder;
class CAdjustmentLayerList;

/// The adjustment parameters a layer can change; the number -1 stands for none.
enum eAdjustmentParameter : int32_t {
    kAdjustmentNone = -1,
    kAdjustmentEV = 0,
    kAdjustmentSaturation = 1,
    kAdjustmentContrast = 2,
    kAdjustmentSharpness = 3,
    kAdjustmentMoire = 4,
    kAdjustmentTemp = 5,
    kAdjustmentTint = 6,
    kAdjustmentRecovery = 7,
    kAdjustmentShadow = 8,
    kAdjustmentClarity = 9,
    kAdjustmentDefringe = 10,
    kAdjustmentParameterCount = 11,
};

/// The key of the parameter's amount in a layer's keyed form ("EV", "Saturation", ...).
/// Throws std::runtime_error("AdjustmentKeyString: No value for <n>") outside 0 to 10.
std::string AdjustmentKeyString(int32_t parameter);

/// A linear gradient: the weight rises from 0 at From to 1 at To.
class CAdjustmentLayerGradient : public CStreamable {
public:
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    CTemplatePoint<double> From;
    CTemplatePoint<double> To;
};

/// An ellipse with a soft edge: the weight falls from 1 to 0 between the ellipse scaled by
/// 1 - Feather and the one scaled by 1 + Feather (Feather is taken within 0 .. 1). The
/// RadiusX axis is turned by Rotation radians towards the top of the image.
class CAdjustmentLayerEllipse : public CStreamable {
public:
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    CTemplatePoint<double> Center;
    double RadiusX = 0;  // fraction of the image width
    double RadiusY = 0;  // fraction of the image height
    double Feather = 0;
    double Rotation = 0;
    bool Invert = false;  // weight 1 outside and 0 inside
};

/// One 256 x 256 square of a painted mask, shared by the layers and copies that hold it and
/// never changed once shared: painting replaces a tile by a changed copy. It holds raw
/// pixels, PNG bytes or both; the missing form is made on first demand, once.
class CAdjustmentLayerTile {
public:
    static constexpr int kSide = 256;
    static constexpr size_t kPixelCount = size_t(kSide) * kSide;

    /// A tile without data.
    CAdjustmentLayerTile() = default;
    /// A tile of pixels (65535 is full weight, row by row); any other count than 65536
    /// gives a tile without data.
    explicit CAdjustmentLayerTile(std::vector<uint16_t> pixels);
    /// A tile of PNG bytes, decoded when its pixels are first asked for.
    static std::shared_ptr<CAdjustmentLayerTile> FromPng(std::vector<uint8_t> png);

    CAdjustmentLayerTile(const CAdjustmentLayerTile&) = delete;
    CAdjustmentLayerTile& operator=(const CAdjustmentLayerTile&) = delete;

    /// Whether the tile holds pixels or PNG bytes.
    bool HasData() const { return hasData_; }
    /// The 65536 pixels, decoding the PNG on the first call; empty when there are none or
    /// the PNG is not a 256 x 256 16-bit grey image.
    const std::vector<uint16_t>& GetPixels();
    /// The PNG bytes, encoding the pixels on the first call; empty when there is nothing to
    /// encode or libpng fails.
    const std::vector<uint8_t>& GetPng();

private:
    std::vector<uint16_t> pixels_;
    std::vector<uint8_t> png_;
    bool hasData_ = false;
    std::once_flag decodeOnce_;
    std::once_flag encodeOnce_;
};

using AdjustmentTilePtr = std::shared_ptr<CAdjustmentLayerTile>;

/// One local adjustment: amounts per parameter, the shapes and the painted mask.
class CAdjustmentLayer : public CStreamable {
public:
    CAdjustmentLayer() = default;
    CAdjustmentLayer(const CAdjustmentLayer&) = delete;
    CAdjustmentLayer& operator=(const CAdjustmentLayer&) = delete;

    int16_t WriteKeys(CKeyCoder& coder) override;
    /// Reads into a newly made layer: non-zero amounts, shapes and the tiles (as PNG bytes,
    /// decoded on first use), then Changed.
    int16_t ReadKeys(CKeyCoder& coder) override;

    /// The amount, 0 when the layer has none for the parameter.
    double GetAmount(int32_t parameter) const;
    /// Sets the amount and moves the owner's stamps: only the list's stamp when the layer
    /// is the single user of the parameter before and after. Parameters outside 0 to 10
    /// are refused (logged), since no archive can carry them.
    void SetAmount(int32_t parameter, double value);
    const std::map<int32_t, double>& GetAmounts() const { return amounts_; }
    /// Active, with a shape or a tile entry, and a non-zero amount for the parameter.
    bool UsesParameter(int32_t parameter) const;
    /// UsesParameter limited to what the mask can reach inside the rectangle.
    bool UsesParameterInRect(int32_t parameter, int32_t width, int32_t height, const CXRect& rect);
    /// Counts a change of the mask and bumps the owner's stamps of the parameters it uses.
    void Changed();
    int32_t GetChangeCount() const { return changeCount_; }
    /// Takes the other layer's name, state, amounts, shapes and tiles (shared), then Changed.
    void CopyFrom(const CAdjustmentLayer& other);

    const std::string& GetName() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    bool IsActive() const { return active_; }
    void SetActive(bool active) { active_ = active; }
    CAdjustmentLayerList* GetOwner() const { return owner_; }
    std::vector<CAdjustmentLayerGradient>& GetGradients() { return gradients_; }
    const std::vector<CAdjustmentLayerGradient>& GetGradients() const { return gradients_; }
    std::vector<CAdjustmentLayerEllipse>& GetEllipses() { return ellipses_; }
    const std::vector<CAdjustmentLayerEllipse>& GetEllipses() const { return ellipses_; }
    bool HasShapesOrTiles() const { return !gradients_.empty() || !ellipses_.empty() || !tiles_.empty(); }

    // The painted mask.

    /// The number of tile entries (entries may be empty).
    size_t GetTileCount() const { return tiles_.size(); }
    bool HasTileData(size_t index) const;
    /// The tile at index, made empty there when the entry is empty, with its pixels decoded;
    /// none when index is not below the count.
    AdjustmentTilePtr GetTilePixels(size_t index);
    /// The tile's PNG bytes (encoded when needed), made empty there when the entry is empty;
    /// empty when index is not below the count.
    std::vector<uint8_t> GetTilePng(size_t index);
    /// The tile entry as held (possibly empty).
    AdjustmentTilePtr GetTile(size_t index) const { return index < tiles_.size() ? tiles_[index] : nullptr; }
    /// Replaces the painted mask by an image of mw x mh values, row by row; an image of
    /// another size, or a layer without an owning list, changes nothing.
    void SetMaskImage(const std::vector<uint16_t>& image);
    void ClearTiles();
    /// Adds a brush point (image pixels of the owning list's size) and paints the dabs it
    /// completes: radius in image pixels, feather 0 .. 1, flow 1 = a tenth of full weight
    /// per dab, erase to take weight away.
    void AddStrokePoint(const CTemplatePoint<double>& point, bool erase, double radius, double feather, double flow);
    void EndStroke();
    const std::vector<CTemplatePoint<double>>& GetStrokePoints() const { return strokePoints_; }
    double GetStrokeDistance() const { return strokeDistance_; }

    // Masks over a rectangle of an image of width x height pixels; an all-zero rectangle
    // is the whole image, pixels outside the image take the nearest pixel inside.

    /// One value in 0 .. 1 per pixel of the rectangle, row by row.
    std::vector<float> CreateMask(int32_t width, int32_t height, const CXRect& rect);
    /// The float mask times 32767, truncated.
    std::vector<int16_t> CreateMask16(int32_t width, int32_t height, const CXRect& rect);
    /// False only when the mask is 0 everywhere in the rectangle (a conservative test).
    bool IntersectsRect(int32_t width, int32_t height, const CXRect& rect);

private:
    friend class CAdjustmentLayerList;

    struct sMaskGrid;
    struct sBrush;
    /// Receives row oy of a mask: one value per pixel of the rectangle.
    using MaskRowSink = std::function<void(size_t oy, const float* row)>;
    /// The layer's mask over the rectangle (not all zero), row by row.
    void MakeMaskRows(int32_t width, int32_t height, const CXRect& rect, const MaskRowSink& sink);
    using TileWork = std::map<size_t, std::vector<uint16_t>>;
    bool GetMaskGrid(sMaskGrid& grid) const;
    void PaintDab(double cx, double cy, const sBrush& brush, const sMaskGrid& grid, TileWork& work);

    CAdjustmentLayerList* owner_ = nullptr;  // the list holding the layer, not owned
    std::vector<CAdjustmentLayerGradient> gradients_;
    std::vector<CAdjustmentLayerEllipse> ellipses_;
    std::vector<AdjustmentTilePtr> tiles_;
    std::map<int32_t, double> amounts_;
    std::string name_;
    bool active_ = true;
    std::vector<CTemplatePoint<double>> strokePoints_;  // the stroke being painted, not stored
    double strokeDistance_ = 0;                         // 0 = no dab painted yet
    int32_t changeCount_ = 0;
};

using AdjustmentLayerPtr = std::shared_ptr<CAdjustmentLayer>;

/// The layers of one image, with change stamps that the caches of processed tiles compare.
class CAdjustmentLayerList : public CStreamable {
public:
    CAdjustmentLayerList() = default;
    CAdjustmentLayerList(const CAdjustmentLayerList&) = delete;
    CAdjustmentLayerList& operator=(const CAdjustmentLayerList&) = delete;
    /// Layers that still name this list as their owner are left without one.
    ~CAdjustmentLayerList() override;

    int16_t WriteKeys(CKeyCoder& coder) override;
    /// Replaces the layers by those of the archive; a missing or non-positive "TileFactor"
    /// reads as 1.
    int16_t ReadKeys(CKeyCoder& coder) override;

    /// A new size drops every layer and resets the tile factor.
    void SetSize(uint32_t width, uint32_t height);
    /// A new size that keeps the layers: shapes are fractions of the image and stay as they
    /// are; a painted mask keeps its grid, the tile factor taking the new size onto the same
    /// mask size. When no factor up to kMaxTileFactor does, the list keeps its size (logged):
    /// its masks still cover the same parts of any image. An empty list is SetSize.
    void Resize(uint32_t width, uint32_t height);
    static constexpr uint32_t kMaxTileFactor = 64;
    uint32_t GetWidth() const { return width_; }
    uint32_t GetHeight() const { return height_; }
    uint32_t GetTileFactor() const { return tileFactor_; }

    void AddLayer(std::unique_ptr<CAdjustmentLayer> layer);
    void AddLayer(AdjustmentLayerPtr layer);
    /// Appends a copy of the layer (tiles shared) and returns it.
    AdjustmentLayerPtr AddLayerCopy(const CAdjustmentLayer& layer);
    /// Removes the layer (by identity); nothing when the list does not hold it.
    void RemoveLayer(const CAdjustmentLayer* layer);
    std::vector<AdjustmentLayerPtr> GetLayers() const { return layers_; }
    size_t GetLayerCount() const { return layers_.size(); }
    AdjustmentLayerPtr GetLayer(size_t index) const { return index < layers_.size() ? layers_[index] : nullptr; }

    int32_t GetStamp() const { return stamp_; }
    int32_t GetParameterStamp(int32_t parameter) const;
    /// Raises the parameter's stamp (unless parameter is -1 or skipParameter) and the
    /// list's stamp.
    void BumpStamp(int32_t parameter, bool skipParameter);

    /// Fewer than two active layers use the parameter.
    bool IsUsedByAtMostOneLayer(int32_t parameter) const;
    bool IsUnused(int32_t parameter) const;
    bool IsParameterUsedInRect(int32_t parameter, int32_t width, int32_t height, const CXRect& rect) const;
    /// The display texts of the parameters that any layer uses, sorted.
    std::set<std::string> GetUsedParameterNames() const;

    /// A list with a copy of every layer (tiles shared), the same size and stamps.
    std::unique_ptr<CAdjustmentLayerList> Clone() const;
    /// Shares the other list's layers (they now name this list as owner) and takes its size.
    void Assign(const CAdjustmentLayerList& other);

    /// The sum over the active layers using the parameter of amount x mask (not limited).
    std::vector<float> CreateParameterMask(int32_t parameter, int32_t width, int32_t height, const CXRect& rect) const;
    /// Whether painted masks made at width x height read reduced copies of their tiles (the
    /// size is at most half the masks' own both ways): each mask call makes its reduced
    /// copies anew, so a caller making a mask a band of rows at a time keeps them tall.
    bool ReducesPaintedTiles(int32_t width, int32_t height) const;
    /// The scale of the 16-bit parameter mask: value x scale is the summed weighted amount.
    double GetParameterAmount(int32_t parameter) const;
    /// Values within -32767 .. 32767; with a single user its mask times 32767, which does
    /// not depend on its amount.
    std::vector<int16_t> CreateParameterMask16(int32_t parameter, int32_t width, int32_t height,
                                               const CXRect& rect) const;

private:
    void TakeLayer(AdjustmentLayerPtr layer);
    void BumpUsedParameters();
    void DropOwnership(const std::vector<AdjustmentLayerPtr>& keep);

    std::vector<AdjustmentLayerPtr> layers_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t baseTileFactor_ = 2;
    uint32_t tileFactor_ = 2;
    int32_t stamp_ = 0;
    std::map<int32_t, int32_t> parameterStamps_;
};
