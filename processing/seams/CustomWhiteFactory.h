#pragma once
// CCustomWhiteFactory: chooses the custom-white class that corrects a raw file (the plain one
// or the tile-grid variant of sensor types 12 and 14) and makes the render's working copy;
// and keeps the seam strips of the raw files being worked on in two slots, handed out as
// deep copies.
//
// One factory serves the process (Instance). Raw files are read and rendered on task-server
// threads, so every operation that touches the slots holds one recursive mutex for its whole
// work.

#include "core/records/RawDescription.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CCustomWhite;
class CFileSpec;
class CImageCorrection;
class CRawImageFile;
class CXMutex;

class CCustomWhiteFactory {
public:
    /// The process's factory, empty before its first use.
    static CCustomWhiteFactory& Instance();

    CCustomWhiteFactory();
    ~CCustomWhiteFactory();
    CCustomWhiteFactory(const CCustomWhiteFactory&) = delete;
    CCustomWhiteFactory& operator=(const CCustomWhiteFactory&) = delete;

    /// True unless the debug key "UseOldCW" is present.
    static bool UseCWTS60();

    /// The working copy of the correction's custom white for a render, or none: none without
    /// one, and none for a sensor without a vertical split whose custom white is of version
    /// 200 or more. The tile-grid variant for sensor types 12 and 14 at version 200.
    static std::unique_ptr<CCustomWhite> CreateCustomWhite(CImageCorrection* correction, int32_t sensorType);
    /// As CreateCustomWhite; a valid stored custom white of the other class is replaced in the
    /// correction by a copy of the working copy that keeps its name. compare is only logged.
    static std::unique_ptr<CCustomWhite> SelectCustomWhite(CImageCorrection* correction, int32_t sensorType,
                                                           int32_t compare);

    /// Cuts the seam strips of a raw buffer (width x height samples, one a pixel) into a slot
    /// (0, 1, or -1 to choose one, with the two files of the browser when given). Only for
    /// sensor types 12 and 14 with UseCWTS60. A buffer the strips do not fit gets a record
    /// without strips, logged. False only for a slot outside -1..1.
    bool SeamLessCollectData(int32_t sensorType, CRawImageFile& file, const uint16_t* raw, int32_t width,
                             int32_t height, int32_t slot, const CFileSpec* firstFile = nullptr,
                             const CFileSpec* secondFile = nullptr);
    /// A deep copy of the strips of the file (slot 0 or 1, or -1 to choose), or none. Only a
    /// slot that holds this very file is copied.
    std::unique_ptr<sCwSmlData> CopyCwSmlData(int32_t slot, CRawImageFile* file);
    /// Replaces destination by the file's strips when it holds none or another file's; then
    /// frees the small gain. False without a file.
    bool UpdateCwSmlData(std::unique_ptr<sCwSmlData>& destination, CRawImageFile* file);
    /// A deep copy of one record, name whole; none for none or a record without strips.
    static std::unique_ptr<sCwSmlData> CpyCwSmlData(const sCwSmlData* source);

    /// Frees one slot (0 or 1).
    void Clear(int32_t slot);
    /// Frees one record; false for none.
    static bool Clear(std::unique_ptr<sCwSmlData>& record);
    /// Frees the small gain.
    void ClearSml();
    /// Whether a record holds the strips of the file at path: equal names only, so an empty
    /// name belongs only to a file without a path.
    static bool IsSameFile(const sCwSmlData* record, const std::string& path);
    static bool IsSameFile(const sCwSmlData* record, CRawImageFile* file);

    /// The name held by a slot, empty for an empty slot (for callers that only look).
    std::string SlotFileName(int32_t slot);
    /// Whether a slot holds a record with strips.
    bool SlotHasStrips(int32_t slot);

private:
    std::unique_ptr<sCwSmlData> CopySlot(int32_t slot, CRawImageFile* file);

    std::unique_ptr<CXMutex> fMutex;
    std::unique_ptr<sCwSmlData> fCwSmlData[2];
    std::vector<uint32_t> fSmlGain;
    uint64_t fSmlGainSize = 0;
};
