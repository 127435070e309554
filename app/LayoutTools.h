#pragma once
// The tool part of a window layout: which tools each of the four work modes shows, in what
// order, and where tool windows float.
//
// A tool set is stored as an integer array: the set index (0 capture, 1 browse, 2 adjust,
// 3 export), then one packed entry per tool: bits 0-15 the tool type, bit 16 set when the
// tool is hidden, bits 20-30 the whole part of the entry's value (0 to 2047). Bit 31 is
// never written; readers skip negative entries. Bit 17 marked a floating tool in the older
// flat form of a layout.

#include "core/foundation/Streamable.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class CKeyCoder;

/// Where one tool window floats.
class CLayoutToolFloatInfo : public CStreamable {
public:
    static constexpr const char* kToolTypeKey = "ToolType";
    static constexpr const char* kIsFloatingKey = "ToolIsFloating";
    static constexpr const char* kSizeKnownKey = "ToolIFloatSizeKnown";
    static constexpr const char* kOriginXKey = "ToolFloatOriginX";
    static constexpr const char* kOriginYKey = "ToolFloatOriginY";
    static constexpr const char* kWidthKey = "ToolIFloatWidth";
    static constexpr const char* kHeightKey = "ToolFloatHeight";

    CLayoutToolFloatInfo() = default;
    CLayoutToolFloatInfo(const CLayoutToolFloatInfo&) = default;
    CLayoutToolFloatInfo& operator=(const CLayoutToolFloatInfo&) = default;
    ~CLayoutToolFloatInfo() override;

    void Set(int32_t toolType, bool isFloating, bool floatSizeKnown, double originX, double originY, double width,
             double height);
    /// 2: version 1 stored the width under the height's key and the height under the width's.
    int8_t GetVersion() const override { return 2; }
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// A stored tool type 20 reads as its alternative 9.
    int16_t ReadKeys(CKeyCoder& coder) override;

    int32_t toolType = 0;
    bool isFloating = false;
    bool floatSizeKnown = false;
    double originX = 0;
    double originY = 0;
    double width = 0;
    double height = 0;
};

/// One tool of a tool set. Only the whole part of value, from 0 to 2047, is stored.
struct CLayoutToolEntry {
    int32_t toolType = 0;
    bool isShown = true;
    double value = 0;
};

using CLayoutToolSet = std::vector<CLayoutToolEntry>;

class CLayoutTools : public CStreamable {
public:
    static constexpr size_t kSetCount = 4;
    static constexpr int32_t kHiddenBit = 0x10000;
    static constexpr int32_t kFlatFloatingBit = 0x20000;
    static constexpr int32_t kMaxValue = 2047;
    static constexpr int kValueShift = 20;
    /// Tools 9 and 20 are alternatives: a set shows one of them.
    static constexpr int32_t kAlternativeTool = 9, kAlternativeToolOther = 20;
    static constexpr const char* kCurrentSetKey = "ToolCurrentSet";
    static constexpr const char* kFloatInfoKey = "ToolFloatInfo";
    static constexpr std::array<const char*, kSetCount> kSetKeys = {"ToolsForCapture", "ToolsForBrowse",
                                                                    "ToolsForAdjust", "ToolsForExport"};

    CLayoutTools() = default;
    /// Deep copies: every placement is copied into a new object.
    CLayoutTools(const CLayoutTools& other);
    CLayoutTools& operator=(const CLayoutTools& other);
    ~CLayoutTools() override;

    /// Current set 0, sets emptied, placements deleted.
    void Reset();
    void ClearToolSets();
    void ClearFloatInfos();
    /// A copy of the set; empty for an index above 3.
    CLayoutToolSet GetToolSet(uint32_t set) const;
    /// Nothing for an index above 3.
    void SetToolSet(uint32_t set, const CLayoutToolSet& tools);
    /// Appends a tool to the set; nothing for an index above 3.
    void AddTool(uint32_t set, int32_t toolType, bool isShown, double value);
    /// True when a set from first to last (at most 3) holds the tool type.
    bool HasTool(int32_t toolType, uint32_t firstSet, uint32_t lastSet) const;
    /// The current placements deleted, copies of the given ones appended in order.
    void SetFloatInfos(const std::vector<const CLayoutToolFloatInfo*>& infos);

    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    /// The packed entry of a tool; its value is clamped to 0 ... 2047 so that it can never
    /// reach the sign bit or spill out of its bits.
    static int32_t PackEntry(const CLayoutToolEntry& entry);
    /// A set holds one of the alternatives 9 and 20: of two found, the first is kept unless
    /// only the second is shown; the one dropped is set to -1. Type-20 entries are rewritten
    /// on the way (hidden: 0x10009; shown: exactly 20). values[0] is the set index.
    static void MergeAlternativeTools(int32_t* values, size_t count);

    std::array<CLayoutToolSet, kSetCount> toolSets;
    std::vector<std::unique_ptr<CLayoutToolFloatInfo>> floatInfos;
    int32_t currentSet = 0;
};
