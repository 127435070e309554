/*
 * Stores local adjustment layers in keyed form and keeps the change stamps that tell caches which
 * parameter masks are out of date. A layer holds amounts, shapes and tiles plus a plain pointer to
 * its owning list. Changes to its amounts or mask go through that pointer to BumpStamp, which
 * raises one parameter's stamp and the list's overall stamp. Lists hold layers by shared pointer
 * and can share them, but a layer names one owner at a time, so each path that adds, drops or
 * shares layers must also set or clear that pointer.
 */
#include "core/records/AdjustmentLayer.h"

#include "core/foundation/Base64.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/records/AdjustmentLayerPrivate.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The archive key and the text shown to the user are kept apart, so a display text can change
// without touching stored data. Shadow is the entry where they differ: "Shadow" is stored, "Shadow
// Fill" is shown.
struct sParameterName {
    const char* key;
    const char* display;
};

// Indexed directly by eAdjustmentParameter, so the order must follow the enum: entry 8 has to be
// Shadow because kAdjustmentShadow is 8. A missing row would still compile and leave null pointers
// at the end.
constexpr sParameterName kParameterNames[kAdjustmentParameterCount] = {
    {"EV", "EV"},
    {"Saturation", "Saturation"},
    {"Contrast", "Contrast"},
    {"Sharpness", "Sharpness"},
    {"Moire", "Moire"},
    {"Temp", "Temp"},
    {"Tint", "Tint"},
    {"Recovery", "Recovery"},
    {"Shadow", "Shadow Fill"},
    {"Clarity", "Clarity"},
    {"Defringe", "Defringe"},
};

// Guards the table index: 0 to 10 pass, while kAdjustmentNone (-1) and the count itself (11) do
// not.
bool IsKnownParameter(int32_t parameter)
{
    return parameter >= 0 && parameter < kAdjustmentParameterCount;
}

// These strings are the stored format, used by both WriteKeys and ReadKeys. Changing one makes
// values in existing archives unreachable.
const char kFrom[] = "From";
const char kTo[] = "To";
const char kCenter[] = "Center";
const char kRadiusX[] = "RadiusX";
const char kRadiusY[] = "RadiusY";
const char kFeather[] = "Feather";
const char kRotation[] = "Rotation";
const char kInvert[] = "Invert";
const char kName[] = "Name";
const char kActive[] = "Active";
const char kEllipseList[] = "EllipseList";
const char kGradientList[] = "GradientList";
const char kTileStringList[] = "TileStringList";
// Read as a fallback when "TileStringList" is absent; WriteKeys does not produce it.
const char kTileList[] = "TileList";
const char kWidth[] = "Width";
const char kHeight[] = "Height";
const char kTileFactor[] = "TileFactor";
const char kLayers[] = "Layers";

// One encoder state runs through all blocks, because a block of 1048576 bytes is not a multiple of
// 3: one byte is left over and has to be joined with the start of the next block. Text is appended
// at the running offset, and EncodeEnd flushes what remains even for empty input.
std::string EncodeBase64(const std::vector<uint8_t>& bytes)
{
    std::string text(Base64::EncodedLength(bytes.size()) + 4, '\0');
    Base64::sEncodeState state;
    size_t written = 0;
    // The encoder takes int counts: feed it in blocks.
    constexpr size_t kBlock = 1 << 20;
    for (size_t at = 0; at < bytes.size(); at += kBlock) {
        int n = int(std::min(kBlock, bytes.size() - at));
        written += size_t(Base64::EncodeBlock(bytes.data() + at, n, text.data() + written, state));
    }
    written += size_t(Base64::EncodeEnd(text.data() + written, state));
    // The buffer was sized with room to spare, so it is cut to what was really written; otherwise
    // zero characters would trail the text.
    text.resize(written);
    return text;
}

// The decoder state is likewise kept across blocks, so a group of characters split at a block
// border continues in the next one.
std::vector<uint8_t> DecodeBase64(const std::string& text)
{
    std::vector<char> bytes;
    Base64::sDecodeState state;
    constexpr size_t kBlock = 1 << 20;
    for (size_t at = 0; at < text.size(); at += kBlock)
        Base64::DecodeBlock(text.data() + at, int(std::min(kBlock, text.size() - at)), bytes, state);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Reads an array of nested records, each into a new default record.
template <typename Record>
void ReadRecordArray(CKeyCoder& coder, const char* key, std::vector<Record>& into)
{
    // The first call, with no target, asks for the number of records; the second fills them.
    size_t count = 0;
    count = coder.GetStreamableArray(key, nullptr, &count);
    if (count == 0)
        return;
    // The vector gets its full size before addresses are taken. Growing it afterwards could move
    // the records and leave the pointers dangling.
    std::vector<Record> records(count);
    std::vector<CStreamable*> pointers;
    for (Record& r : records)
        pointers.push_back(&r);
    coder.GetStreamableArray(key, pointers.data(), &count);
    // The second call may report another count. Taking the smaller drops records that were not
    // filled and never adds unread ones.
    records.resize(std::min(count, records.size()));
    // Records are appended, not replaced, so reading twice into the same layer would double its
    // shapes.
    into.insert(into.end(), records.begin(), records.end());
}

// The pointers refer to the caller's records and are needed only during the call.
template <typename Record>
void WriteRecordArray(CKeyCoder& coder, const char* key, std::vector<Record>& records)
{
    std::vector<CStreamable*> pointers;
    for (Record& r : records)
        pointers.push_back(&r);
    coder.SetStreamableArray(key, pointers.data(), pointers.size());
}

}  // namespace

std::string AdjustmentKeyString(int32_t parameter)
{
    if (!IsKnownParameter(parameter))
        throw std::runtime_error("AdjustmentKeyString: No value for " + std::to_string(parameter));
    return kParameterNames[parameter].key;
}

// ---- gradient and ellipse

int16_t CAdjustmentLayerGradient::WriteKeys(CKeyCoder& coder)
{
    CStreamable::WriteKeys(coder);
    coder.SetStreamable(kFrom, &From);
    coder.SetStreamable(kTo, &To);
    return 0;
}

int16_t CAdjustmentLayerGradient::ReadKeys(CKeyCoder& coder)
{
    CStreamable::ReadKeys(coder);
    coder.GetStreamable(kFrom, &From);
    coder.GetStreamable(kTo, &To);
    return 0;
}

// Values are written as held. Feather is not limited to 0 .. 1 here, so code that uses it has to
// do that.
int16_t CAdjustmentLayerEllipse::WriteKeys(CKeyCoder& coder)
{
    CStreamable::WriteKeys(coder);
    coder.SetStreamable(kCenter, &Center);
    coder.SetDouble(kRadiusX, RadiusX);
    coder.SetDouble(kRadiusY, RadiusY);
    coder.SetDouble(kFeather, Feather);
    coder.SetDouble(kRotation, Rotation);
    coder.SetBool(kInvert, Invert);
    return 0;
}

int16_t CAdjustmentLayerEllipse::ReadKeys(CKeyCoder& coder)
{
    CStreamable::ReadKeys(coder);
    coder.GetStreamable(kCenter, &Center);
    RadiusX = coder.GetDouble(kRadiusX);
    RadiusY = coder.GetDouble(kRadiusY);
    Feather = coder.GetDouble(kFeather);
    Rotation = coder.GetDouble(kRotation);
    Invert = coder.GetBool(kInvert);
    return 0;
}

// ---- layer

int16_t CAdjustmentLayer::WriteKeys(CKeyCoder& coder)
{
    CStreamable::WriteKeys(coder);
    coder.SetString(kName, name_);
    coder.SetBool(kActive, active_);
    // AdjustmentKeyString throws for an unknown number, but SetAmount and ReadKeys let only 0 to
    // 10 into the map, so writing does not meet that case.
    for (const auto& [parameter, amount] : amounts_)
        coder.SetDouble(AdjustmentKeyString(parameter), amount);
    // Empty shape lists write no key; the reader then gets a count of 0 and adds nothing.
    if (!ellipses_.empty())
        WriteRecordArray(coder, kEllipseList, ellipses_);
    if (!gradients_.empty())
        WriteRecordArray(coder, kGradientList, gradients_);
    if (!tiles_.empty()) {
        // One text per entry, empty ones included, since the position in the array is the tile's
        // place in the mask. Skipping an empty entry would shift all later tiles.
        std::vector<std::string> texts(tiles_.size());
        for (size_t i = 0; i < tiles_.size(); ++i) {
            // GetPng may have to encode the pixels here, so the first save of a freshly painted
            // layer costs more than later ones.
            if (tiles_[i] && tiles_[i]->HasData())
                texts[i] = EncodeBase64(tiles_[i]->GetPng());
        }
        // An empty first entry is written as one space.
        if (texts[0].empty())
            texts[0] = " ";
        coder.SetStringArray(kTileStringList, texts.data(), texts.size());
    }
    return 0;
}

int16_t CAdjustmentLayer::ReadKeys(CKeyCoder& coder)
{
    CStreamable::ReadKeys(coder);
    name_ = coder.GetString(kName);
    active_ = coder.GetBool(kActive);
    // A missing amount and a stored 0 are treated alike: neither makes an entry. UsesParameter
    // counts both as unused, so nothing is lost.
    for (int32_t p = 0; p < kAdjustmentParameterCount; ++p) {
        double amount = coder.GetDouble(kParameterNames[p].key);
        if (amount != 0)
            amounts_[p] = amount;
    }
    ReadRecordArray(coder, kEllipseList, ellipses_);
    ReadRecordArray(coder, kGradientList, gradients_);

    tiles_.clear();
    std::vector<std::vector<uint8_t>> blocks;
    if (coder.HasKey(kTileStringList)) {
        size_t count = 0;
        count = coder.GetStringArray(kTileStringList, nullptr, &count);
        std::vector<std::string> texts(count);
        if (count > 0)
            coder.GetStringArray(kTileStringList, texts.data(), &count);
        texts.resize(std::min(count, texts.size()));
        for (const std::string& text : texts)
            blocks.push_back(DecodeBase64(text));
    } else if (coder.HasKey(kTileList)) {
        blocks = coder.GetDataArray(kTileList);
    }
    // Empty blocks keep their index as null entries: blocks of data, nothing, data give three
    // entries with the middle one null. Code that walks tiles_ must expect nulls.
    tiles_.resize(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (!blocks[i].empty())
            tiles_[i] = CAdjustmentLayerTile::FromPng(std::move(blocks[i]));
    }
    // While a list is being read its new layers have no owner yet, so this raises just the change
    // count; the list bumps its stamps once at the end.
    Changed();
    return 0;
}

double CAdjustmentLayer::GetAmount(int32_t parameter) const
{
    auto it = amounts_.find(parameter);
    return it != amounts_.end() ? it->second : 0.0;
}

void CAdjustmentLayer::SetAmount(int32_t parameter, double value)
{
    if (!IsKnownParameter(parameter)) {
        DebugLog("Error! CAdjustmentLayer::SetAmount() no adjustment parameter %d", parameter);
        return;
    }
    // A missing amount is entered as 0 first, so setting 0 on an absent parameter returns here
    // without moving a stamp.
    auto [it, inserted] = amounts_.try_emplace(parameter, 0.0);
    if (it->second == value)
        return;
    // Both answers depend on this layer's old amount, so they must be taken before the new value
    // is stored.
    bool wasSingle = owner_ != nullptr && owner_->IsUsedByAtMostOneLayer(parameter);
    bool wasUnused = owner_ != nullptr && owner_->IsUnused(parameter);
    it->second = value;
    // A single user before and after: its 16-bit mask does not depend on the amount, so only
    // the list's stamp moves.
    bool skip = false;
    // For a sole user, going from 0.5 to 0.8 skips the parameter's stamp. Going from 0 to 0.5 does
    // not, as the parameter was unused before; nor does it when another layer already uses it,
    // since there are then two users and the sum of masks depends on the amounts.
    if (!wasUnused && wasSingle && owner_->IsUsedByAtMostOneLayer(parameter))
        skip = !owner_->IsUnused(parameter);
    if (owner_ != nullptr && active_ && UsesParameter(parameter))
        owner_->BumpStamp(parameter, skip);
}

// An entry with amount 0 counts as no use, so zeros left in the map by SetAmount do no harm.
bool CAdjustmentLayer::UsesParameter(int32_t parameter) const
{
    if (!active_ || !HasShapesOrTiles())
        return false;
    auto it = amounts_.find(parameter);
    return it != amounts_.end() && it->second != 0;
}

// The cheap tests on state and amount come first, so the geometric test runs only for layers that
// could matter. Whether there are shapes at all is left to IntersectsRect.
bool CAdjustmentLayer::UsesParameterInRect(int32_t parameter, int32_t width, int32_t height, const CXRect& rect)
{
    if (!active_)
        return false;
    auto it = amounts_.find(parameter);
    if (it == amounts_.end() || it->second == 0)
        return false;
    return IntersectsRect(width, height, rect);
}

void CAdjustmentLayer::Changed()
{
    // Counted even without an owner or while inactive, so a holder of the layer alone can still
    // notice the change.
    ++changeCount_;
    if (owner_ == nullptr || !active_)
        return;
    for (const auto& entry : amounts_) {
        if (UsesParameter(entry.first))
            owner_->BumpStamp(entry.first, false);
    }
}

// The owner, the stroke being painted and the change count stay this layer's own. Tiles are shared
// by pointer, which works because a shared tile is not modified in place.
void CAdjustmentLayer::CopyFrom(const CAdjustmentLayer& other)
{
    name_ = other.name_;
    active_ = other.active_;
    amounts_ = other.amounts_;
    ellipses_ = other.ellipses_;
    gradients_ = other.gradients_;
    tiles_ = other.tiles_;
    Changed();
}

// ---- list

CAdjustmentLayerList::~CAdjustmentLayerList()
{
    DropOwnership({});
}

// Clears the owner of layers this list is about to let go, except those in keep. Layers can
// outlive the list through other shared pointers, and a stale owner would then be a dangling
// pointer. A layer that already names another list is left alone. Call it before layers_ is
// replaced or cleared.
void CAdjustmentLayerList::DropOwnership(const std::vector<AdjustmentLayerPtr>& keep)
{
    for (const AdjustmentLayerPtr& layer : layers_) {
        if (layer->owner_ == this && std::find(keep.begin(), keep.end(), layer) == keep.end())
            layer->owner_ = nullptr;
    }
}

int16_t CAdjustmentLayerList::WriteKeys(CKeyCoder& coder)
{
    CStreamable::WriteKeys(coder);
    coder.SetInt(kWidth, int32_t(width_));
    coder.SetInt(kHeight, int32_t(height_));
    coder.SetInt(kTileFactor, int32_t(tileFactor_));
    if (!layers_.empty()) {
        std::vector<CStreamable*> pointers;
        for (const AdjustmentLayerPtr& layer : layers_)
            pointers.push_back(layer.get());
        coder.SetStreamableArray(kLayers, pointers.data(), pointers.size());
    }
    return 0;
}

int16_t CAdjustmentLayerList::ReadKeys(CKeyCoder& coder)
{
    CStreamable::ReadKeys(coder);
    width_ = uint32_t(coder.GetInt(kWidth));
    height_ = uint32_t(coder.GetInt(kHeight));
    // The painted mask is the image divided by the tile factor: one below 1 (only a damaged
    // archive has it) is taken as 1.
    int32_t factor = coder.HasKey(kTileFactor) ? coder.GetInt(kTileFactor) : 1;
    // Keeps the factor at least 1, which Resize relies on when it divides by it.
    tileFactor_ = factor < 1 ? 1u : uint32_t(factor);

    std::vector<AdjustmentLayerPtr> layers;
    size_t count = 0;
    count = coder.GetStreamableArray(kLayers, nullptr, &count);
    if (count > 0) {
        std::vector<CStreamable*> pointers;
        for (size_t i = 0; i < count; ++i) {
            layers.push_back(std::make_shared<CAdjustmentLayer>());
            pointers.push_back(layers.back().get());
        }
        coder.GetStreamableArray(kLayers, pointers.data(), &count);
        layers.resize(std::min(count, layers.size()));
    }
    // The old layers must be released while layers_ still holds them; after the move they could no
    // longer be reached from here.
    DropOwnership(layers);
    layers_ = std::move(layers);
    for (const AdjustmentLayerPtr& layer : layers_)
        layer->owner_ = this;
    BumpUsedParameters();
    return 0;
}

// The first bump moves the list's stamp even when no parameter is used. With two used parameters
// the list's stamp rises by 3 and each of their own stamps by 1.
void CAdjustmentLayerList::BumpUsedParameters()
{
    BumpStamp(kAdjustmentNone, false);
    for (int32_t p = 0; p < kAdjustmentParameterCount; ++p) {
        if (!IsUnused(p))
            BumpStamp(p, false);
    }
}

void CAdjustmentLayerList::SetSize(uint32_t width, uint32_t height)
{
    // Setting the present size again keeps the layers; only a real change drops them.
    if (width == width_ && height == height_)
        return;
    width_ = width;
    height_ = height;
    tileFactor_ = baseTileFactor_;
    DropOwnership({});
    layers_.clear();
    BumpStamp(kAdjustmentNone, false);
}

void CAdjustmentLayerList::Resize(uint32_t width, uint32_t height)
{
    if (width == width_ && height == height_)
        return;
    if (layers_.empty()) {
        SetSize(width, height);
        return;
    }
    // Entries without data do not count as painted: with nothing in the mask there is no grid to
    // preserve, and the base factor can be used.
    const bool painted = std::any_of(layers_.begin(), layers_.end(), [](const AdjustmentLayerPtr& layer) {
        for (size_t i = 0; i < layer->GetTileCount(); ++i)
            if (layer->HasTileData(i))
                return true;
        return false;
    });
    uint32_t factor = baseTileFactor_;
    if (painted) {
        // Looks for the smallest factor that gives the same mask size in both directions. From
        // 4000 x 3000 at factor 2 the mask is 2000 x 1500; a new size of 8000 x 6000 matches at
        // factor 4. For 5000 x 3750 factor 2 gives 2500 and factor 3 gives 1666, so none fits. A
        // mask side of 0 also ends without a match.
        const uint32_t maskWidth = width_ / tileFactor_, maskHeight = height_ / tileFactor_;
        factor = 0;
        for (uint32_t f = 1; f <= kMaxTileFactor && factor == 0 && maskWidth > 0 && maskHeight > 0; ++f)
            if (width / f == maskWidth && height / f == maskHeight)
                factor = f;
        if (factor == 0) {
            DebugLog("Warning! CAdjustmentLayerList::Resize() the painted mask of %u x %u stays for %u x %u", width_,
                     height_, width, height);
            return;
        }
    }
    width_ = width;
    height_ = height;
    tileFactor_ = factor;
    BumpStamp(kAdjustmentNone, false);
}

// Makes this list the owner without telling a list that held the layer before. Null is ignored. A
// layer that is inactive or has no effective amount moves no stamp, as it alters no mask.
void CAdjustmentLayerList::TakeLayer(AdjustmentLayerPtr layer)
{
    if (!layer)
        return;
    layer->owner_ = this;
    layers_.push_back(layer);
    for (const auto& entry : layer->amounts_) {
        if (layer->UsesParameter(entry.first))
            BumpStamp(entry.first, false);
    }
}

void CAdjustmentLayerList::AddLayer(std::unique_ptr<CAdjustmentLayer> layer)
{
    TakeLayer(AdjustmentLayerPtr(std::move(layer)));
}

void CAdjustmentLayerList::AddLayer(AdjustmentLayerPtr layer)
{
    TakeLayer(std::move(layer));
}

AdjustmentLayerPtr CAdjustmentLayerList::AddLayerCopy(const CAdjustmentLayer& layer)
{
    auto copy = std::make_shared<CAdjustmentLayer>();
    // Copied while it has no owner, so the Changed inside CopyFrom reaches no list and TakeLayer
    // bumps each used parameter once.
    copy->CopyFrom(layer);
    TakeLayer(copy);
    return copy;
}

void CAdjustmentLayerList::RemoveLayer(const CAdjustmentLayer* layer)
{
    auto it = std::find_if(layers_.begin(), layers_.end(),
                           [layer](const AdjustmentLayerPtr& held) { return held.get() == layer; });
    if (it == layers_.end())
        return;
    // This extra reference keeps the layer alive after the erase, since the list may have held the
    // last one and owner_ is still touched below.
    AdjustmentLayerPtr removed = *it;
    for (const auto& entry : removed->amounts_) {
        if (removed->UsesParameter(entry.first))
            BumpStamp(entry.first, false);
    }
    layers_.erase(it);
    if (removed->owner_ == this)
        removed->owner_ = nullptr;
    // With no layers left no painted mask depends on the current factor, so it returns to the base
    // value.
    if (layers_.empty())
        tileFactor_ = baseTileFactor_;
}

int32_t CAdjustmentLayerList::GetParameterStamp(int32_t parameter) const
{
    auto it = parameterStamps_.find(parameter);
    return it != parameterStamps_.end() ? it->second : 0;
}

// The list's stamp moves in every case, so comparing it alone shows that something changed; the
// parameter stamps tell what. The first bump of a parameter creates its entry at 0 and raises it
// to 1, matching the 0 that GetParameterStamp returns for a missing one.
void CAdjustmentLayerList::BumpStamp(int32_t parameter, bool skipParameter)
{
    if (parameter != kAdjustmentNone && !skipParameter)
        ++parameterStamps_[parameter];
    ++stamp_;
}

// Also true when no layer uses the parameter, which is why SetAmount asks IsUnused as well. The
// search stops at the second user.
bool CAdjustmentLayerList::IsUsedByAtMostOneLayer(int32_t parameter) const
{
    int users = 0;
    for (const AdjustmentLayerPtr& layer : layers_) {
        if (layer->UsesParameter(parameter) && ++users >= 2)
            return false;
    }
    return true;
}

bool CAdjustmentLayerList::IsUnused(int32_t parameter) const
{
    return std::none_of(layers_.begin(), layers_.end(),
                        [parameter](const AdjustmentLayerPtr& layer) { return layer->UsesParameter(parameter); });
}

bool CAdjustmentLayerList::IsParameterUsedInRect(int32_t parameter, int32_t width, int32_t height,
                                                 const CXRect& rect) const
{
    return std::any_of(layers_.begin(), layers_.end(), [&](const AdjustmentLayerPtr& layer) {
        return layer->UsesParameterInRect(parameter, width, height, rect);
    });
}

std::set<std::string> CAdjustmentLayerList::GetUsedParameterNames() const
{
    // The set orders by display text, not by parameter number.
    std::set<std::string> names;
    for (int32_t p = 0; p < kAdjustmentParameterCount; ++p) {
        if (!IsUnused(p))
            names.insert(kParameterNames[p].display);
    }
    return names;
}

std::unique_ptr<CAdjustmentLayerList> CAdjustmentLayerList::Clone() const
{
    auto clone = std::make_unique<CAdjustmentLayerList>();
    clone->width_ = width_;
    clone->height_ = height_;
    clone->baseTileFactor_ = baseTileFactor_;
    clone->tileFactor_ = tileFactor_;
    for (const AdjustmentLayerPtr& layer : layers_) {
        auto copy = std::make_shared<CAdjustmentLayer>();
        copy->CopyFrom(*layer);  // before it has an owner: the stamps are copied below
        copy->owner_ = clone.get();
        clone->layers_.push_back(copy);
    }
    // Equal stamps let the clone count as the same state as the original; from here on the two
    // lists count separately.
    clone->stamp_ = stamp_;
    clone->parameterStamps_ = parameterStamps_;
    return clone;
}

// Both lists hold the same layer objects afterwards, but later changes to a layer bump this list
// alone, as it is now the owner. Assigning a list to itself skips the copying yet still reclaims
// layers that another list had taken over.
void CAdjustmentLayerList::Assign(const CAdjustmentLayerList& other)
{
    if (&other != this) {
        width_ = other.width_;
        height_ = other.height_;
        tileFactor_ = other.tileFactor_;
        // Layers present in both lists are kept out of the release; the others lose their owner
        // before layers_ is overwritten.
        DropOwnership(other.layers_);
        layers_ = other.layers_;
    }
    for (const AdjustmentLayerPtr& layer : layers_)
        layer->owner_ = this;
    BumpUsedParameters();
}
