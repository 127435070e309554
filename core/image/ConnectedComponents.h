#pragma once
// CConnectedComponents: labels the white pixels of a CLabelImage into 4-connected objects,
// numbered 2, 3, ... in the raster order of their first pixel, and fills the image's feature
// table; then keeps or drops objects, finds them by size and boxes them.
//
// The labelling joins provisional 32-bit labels with a union-find, so one object never ends
// with two labels whatever its shape; an image of more than 65533 objects (labels past 65534)
// is refused. Messages go through the debug manager's trace; most need the debug key "Logcc".

#include <cstdint>
#include <vector>

class CLabelImage;
struct sCcFeatures;

class CConnectedComponents {
public:
    /// Most objects one image may hold: labels 2 .. 65534.
    static constexpr int32_t kMaxObjects = 65533;

    /// maxCycles and capacity are the limits of the caller's earlier equivalence-table scheme;
    /// the capacity must be positive ("CConnectedComponents::CConnectedComponents()
    /// fCleqsize=%d" otherwise, and the object labels nothing).
    CConnectedComponents(int32_t maxCycles, int32_t capacity);

    /// Empties the state between two labellings.
    void ResetCleq();
    /// Labels the image in place (every non-zero pixel is foreground) and installs its feature
    /// table; fNobjreal, fNobjtot and fMaxLabel describe the result and fDirty is cleared.
    /// 0 on success (also for an all-black image, which gets no table); -1 for more objects
    /// than labels, an image too large to label, or an object that was not constructed.
    int32_t Labelize_binary(CLabelImage& image);

    /// Keeps the listed objects and erases the others. Step -1 keeps their labels; a step s of
    /// 1 or more renumbers them 2, 2 + s, 2 + 2s, ... and carries their feature and fNBStats
    /// records along. 0, or -1 (a null list also clears the image).
    int32_t Select_objs(CLabelImage& image, const int32_t* objects, int32_t count, int32_t step);
    /// The labels whose size lies in [minimum, maximum], ascending; count receives their number.
    std::vector<int32_t> Find_Objects_By_Size(const CLabelImage& image, int32_t minimum, int32_t maximum,
                                              int32_t* count);
    /// The box over labels 2 .. labels - 1 (label 2 alone for labels <= 3), or over the listed
    /// ones. 0, or -1.
    int32_t get_extreme_obj_coor(const sCcFeatures* table, int32_t labels, const int32_t* objects, int32_t count,
                                 int32_t* left, int32_t* right, int32_t* top, int32_t* bottom);
    /// True when the list is null or holds the label.
    static bool IsObjectInList(int32_t label, int32_t count, const int32_t* objects);

    bool fSaturated = false;
    int32_t fLastLine = 0;
    int32_t fMaxcycles = 0;
    int32_t fCleqsize = 0;
    int32_t fTimecc = 0;
    int32_t fLogcc = 0;

private:
    std::vector<uint32_t> parent_;
    std::vector<uint32_t> provisional_;
};
