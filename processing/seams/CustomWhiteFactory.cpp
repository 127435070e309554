/*
 * Hands out working copies of a correction's stored custom white in the class that fits the
 * sensor, and keeps seam strips cut from raw images in two slots. SeamLessCollectData fills a slot
 * and labels it with the file's path; CopyCwSmlData and UpdateCwSmlData later give a caller its
 * own copy, provided the path matches. The slots and the gain buffer are shared by all users of
 * the single instance, so access to them goes through fMutex. Collecting must come before copying,
 * because a copy finds only what a slot holds at that moment.
 */
#include "processing/seams/CustomWhiteFactory.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/Mutex.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageCorrection.h"
#include "processing/seams/CustomWhite.h"
#include "processing/seams/CustomWhiteRU60.h"

#include <cstdint>

namespace {

bool IsTileSensor(int32_t sensorType)
{
    return sensorType == 12 || sensorType == 14;
}

bool HasVerticalSplit(int32_t sensorType)
{
    // A superset of IsTileSensor: type 16 accepts stored versions from 200 up but gets a plain
    // CCustomWhite from WorkingCopy.
    return sensorType == 12 || sensorType == 14 || sensorType == 16;
}

int32_t LogLevel()
{
    return int32_t(CwKeyValue("LogCW", 0));
}

std::string PathOf(CRawImageFile* file)
{
    // A null file yields an empty path, which lets callers compare without a separate null test.
    return file != nullptr ? file->GetFileSpec().GetFullPath() : std::string();
}

CCustomWhite* StoredCustomWhite(CImageCorrection* correction)
{
    // The result is null also when the correction holds an object of another class. The correction
    // keeps ownership.
    return correction != nullptr ? dynamic_cast<CCustomWhite*>(correction->GetCustomWhite()) : nullptr;
}

// Steps shared by both ways to a working copy: none, or the copy of the fitting class.
std::unique_ptr<CCustomWhite> WorkingCopy(const CCustomWhite* stored, int32_t sensorType, const char* ru60Text,
                                          const char* oldText, int32_t logAbove, int32_t compare)
{
    // Versions from 200 up are refused for sensors outside HasVerticalSplit, so the caller gets no
    // custom white at all instead of a mismatched one.
    if (stored == nullptr || (!HasVerticalSplit(sensorType) && stored->fVersion >= 200))
        return nullptr;
    // Both conditions count: version 200 on type 12 gives the RU60 class, while version 2 on type
    // 12 or version 200 on type 16 gives the plain one.
    const bool ru60 = IsTileSensor(sensorType) && stored->fVersion == 200;
    if (LogLevel() > logAbove)
        DebugTrace(ru60 ? ru60Text : oldText, stored->fName.c_str(), compare);
    if (ru60)
        return std::make_unique<CCustomWhiteRU60>(*stored, 0, true);
    return std::make_unique<CCustomWhite>(*stored, 0);
}

}  // namespace

CCustomWhiteFactory& CCustomWhiteFactory::Instance()
{
    // A function-local static is built on first use, and the language makes that initialisation
    // safe across threads.
    static CCustomWhiteFactory factory;
    return factory;
}

CCustomWhiteFactory::CCustomWhiteFactory() : fMutex(CMutexMac::Create()) {}

CCustomWhiteFactory::~CCustomWhiteFactory() = default;

bool CCustomWhiteFactory::UseCWTS60()
{
    return !CwKeySet("UseOldCW");
}

std::unique_ptr<CCustomWhite> CCustomWhiteFactory::CreateCustomWhite(CImageCorrection* correction,
                                                                     int32_t sensorType)
{
    // The final 0 fills the `compare` parameter, which these two texts do not print.
    return WorkingCopy(StoredCustomWhite(correction), sensorType, "%s UseCWTS60", "%s Use Old CW", 2, 0);
}

std::unique_ptr<CCustomWhite> CCustomWhiteFactory::SelectCustomWhite(CImageCorrection* correction,
                                                                     int32_t sensorType, int32_t compare)
{
    CCustomWhite* stored = StoredCustomWhite(correction);
    std::unique_ptr<CCustomWhite> working =
        WorkingCopy(stored, sensorType, "%s UseCWTS60 compare=%d", "%s Use Old CW compare=%d", 3, compare);
    if (working == nullptr)
        return working;
    // Decides whether the stored object may be exchanged, not whether the caller gets a copy.
    // Version 10, as built from a gain-map opcode, ends here with a trace and its working copy.
    const bool valid = (stored->fVersion == 1 || stored->fVersion == 2 || stored->fVersion == 200) &&
                       stored->fWidth >= 2 && stored->fHeight >= 2 && stored->HasGrid();
    if (!valid) {
        DebugTrace("corr->GetScene() %s not active", stored->fName.c_str());
        return working;
    }
    const bool workingTiled = dynamic_cast<CCustomWhiteRU60*>(working.get()) != nullptr;
    const bool storedTiled = dynamic_cast<CCustomWhiteRU60*>(stored) != nullptr;
    std::unique_ptr<CCustomWhite> replacement;
    // Brings the stored object into the class its version calls for. A version 200 grid held as a
    // plain CCustomWhite is exchanged when a tile sensor asks for it; an RU60 object below version
    // 200 goes the other way. The replacement is made from the working copy, which the caller
    // still receives.
    if (workingTiled && !storedTiled && stored->fVersion == 200)
        replacement = std::make_unique<CCustomWhiteRU60>(*working, 0, true);
    else if (!workingTiled && storedTiled && stored->fVersion < 200)
        replacement = std::make_unique<CCustomWhite>(*working, 0);
    if (replacement != nullptr) {
        // The name has to be taken before SetCustomWhite, since `stored` is no longer valid
        // afterwards.
        replacement->fName = stored->fName;
        // The correction hands the stored object back; it is freed here.
        correction->SetCustomWhite(std::move(replacement));
    }
    return working;
}

bool CCustomWhiteFactory::SeamLessCollectData(int32_t sensorType, CRawImageFile& file, const uint16_t* raw,
                                              int32_t width, int32_t height, int32_t slot,
                                              const CFileSpec* firstFile, const CFileSpec* secondFile)
{
    const int32_t logLevel = LogLevel();
    // Nothing to collect counts as success, so callers need not test the sensor type first.
    if (!IsTileSensor(sensorType) || !UseCWTS60()) {
        if (logLevel > 2)
            DebugTrace("Use Old CW -> no SeamLessCollectData");
        return true;
    }
    if (slot < -1 || slot > 1) {
        DebugTrace("Error! CCustomWhiteFactory::SeamLessCollectData() slot %d refused", slot);
        return false;
    }
    CMutexProtector lock(fMutex.get());
    const std::string path = PathOf(&file);
    if (logLevel > 2)
        DebugTrace("UseCWTS60 -> SeamLessCollectData from %s", path.c_str());

    // Slot -1 lets the method choose. Given both files, the second goes to slot 1 and anything
    // else to slot 0. Without them slot 0 is used, unless slot 1 is filled and either slot already
    // holds this file. An explicit slot 0 or 1 is collected again even if it holds the same file.
    if (slot == -1) {
        if (firstFile != nullptr && secondFile != nullptr) {
            slot = path == secondFile->GetFullPath() ? 1 : 0;
            if (IsSameFile(fCwSmlData[slot].get(), path))
                return true;
        } else if (fCwSmlData[1] == nullptr) {
            slot = 0;
        } else if (IsSameFile(fCwSmlData[1].get(), path) || IsSameFile(fCwSmlData[0].get(), path)) {
            return true;
        } else {
            slot = 0;
        }
    }

    fCwSmlData[slot].reset();
    auto record = std::make_unique<sCwSmlData>();
    record->fFileName = path;

    // Every strip must lie inside the buffer: the strip positions are those of the nominal
    // image size, and a smaller buffer would be read past its end.
    bool fits = raw != nullptr && width > 0 && height > 0;
    int32_t rect[4][4] = {};
    for (int32_t i = 0; i < 4 && fits; ++i) {
        const int32_t x = CCustomWhiteRU60::GetSeamStripX(i), y = CCustomWhiteRU60::GetSeamStripY(i);
        const int32_t w = CCustomWhiteRU60::GetSeamStripWidth(i, width);
        const int32_t h = CCustomWhiteRU60::GetSeamStripHeight(i, height);
        // The sums are made in 64 bits so that a large position plus size cannot wrap and pass the
        // test. The loop ends at the first strip that does not fit.
        fits = x >= 0 && y >= 0 && w > 0 && h > 0 && int64_t(x) + w <= width && int64_t(y) + h <= height;
        rect[i][0] = x, rect[i][1] = y, rect[i][2] = w, rect[i][3] = h;
    }
    if (!fits) {
        DebugTrace("Error! CCustomWhiteFactory::SeamLessCollectData() the seam strips do not fit a raw buffer of "
                   "%d x %d of %s: no strips",
                   width, height, path.c_str());
        // The record is stored with its name but no strips. CopySlot then finds the file, sees
        // that HasStrips fails and returns null, instead of handing out strips of an earlier
        // image.
        fCwSmlData[slot] = std::move(record);
        return true;
    }
    // The const_cast is there because the constructor takes a non-const pointer.
    CMosaicImage whole(width, height, 1, 1, CGenImage::kWrap, const_cast<uint16_t*>(raw), -1, 0);
    const bool dump = CwKeySet("DumpCW");
    if (dump) {
        whole.DumpRaw("SeamlOrg");
        CMosaicImage::DumpRawChannels(width, height, raw, "SeamlOrg");
    }
    for (int32_t i = 0; i < 4; ++i) {
        // The arguments go in as x, width, y, height, hence the index order 0, 2, 1, 3.
        record->fStrips[i] = std::make_unique<CMosaicImage>(rect[i][0], rect[i][2], rect[i][1], rect[i][3], whole);
        if (dump) {
            char name[32];
            std::snprintf(name, sizeof(name), "Seaml%dcrop", i);
            const CMosaicImage& strip = *record->fStrips[i];
            strip.DumpRaw(name);
            CMosaicImage::DumpRawChannels(strip.fWidth, strip.fHeight, strip.fBuffer.pUS, name);
        }
    }
    fCwSmlData[slot] = std::move(record);
    return true;
}

std::unique_ptr<sCwSmlData> CCustomWhiteFactory::CopyCwSmlData(int32_t slot, CRawImageFile* file)
{
    CMutexProtector lock(fMutex.get());
    return CopySlot(slot, file);
}

// Does not lock by itself: CopyCwSmlData and UpdateCwSmlData call it with fMutex held, and a new
// caller must do the same.
std::unique_ptr<sCwSmlData> CCustomWhiteFactory::CopySlot(int32_t slot, CRawImageFile* file)
{
    const std::string path = PathOf(file);
    const int32_t sensorType = file != nullptr ? file->GetCCDType() : 0;
    const bool tile = IsTileSensor(sensorType);
    if (slot < -1 || slot > 1) {
        DebugTrace("Error! CCustomWhiteFactory::CopyCwSmlData() slot %d refused", slot);
        return nullptr;
    }
    // Turns slot -1 into a real index before the array is read. With file A in slot 0 and B in
    // slot 1, a request for A fails the test on slot 1 and falls to slot 0.
    if (fCwSmlData[1] == nullptr)
        slot = slot == -1 ? 0 : slot;
    else if (slot == -1)
        slot = IsSameFile(fCwSmlData[1].get(), path) ? 1 : 0;
    else if (fCwSmlData[slot] == nullptr && tile)
        DebugTrace("CopyCwSmlData() fCwSmlData[%d] NULL", slot);

    // Only this file's strips correct this file: a slot holding another file gives way to the
    // other slot when that one holds this file, else there is nothing to copy.
    const sCwSmlData* source = fCwSmlData[slot].get();
    if (source != nullptr && !IsSameFile(source, path)) {
        // Maps 0 to 1 and 1 to 0.
        const int32_t other = 1 - slot;
        DebugTrace("CopyCwSmlData() fCwSmlData[%d]=%s / rawName=%s mismatch", other,
                   fCwSmlData[other] != nullptr ? fCwSmlData[other]->fFileName.c_str() : "", path.c_str());
        source = IsSameFile(fCwSmlData[other].get(), path) ? fCwSmlData[other].get() : nullptr;
    }
    if (source == nullptr) {
        if (LogLevel() > 1 && tile)
            DebugTrace("CopyCwSmlData() fCwSmlData NULL");
        return nullptr;
    }
    if (!source->HasStrips()) {
        if (tile)
            DebugTrace("CopyCwSmlData() fail 1");
        return nullptr;
    }
    return CpyCwSmlData(source);
}

// Returns true for other sensors without touching `destination`. True does not promise strips:
// `destination` may be null afterwards if neither slot holds this file.
bool CCustomWhiteFactory::UpdateCwSmlData(std::unique_ptr<sCwSmlData>& destination, CRawImageFile* file)
{
    if (file == nullptr)
        return false;
    if (!IsTileSensor(file->GetCCDType()))
        return true;
    CMutexProtector lock(fMutex.get());
    if (destination == nullptr) {
        destination = CopySlot(-1, file);
    } else if (!IsSameFile(destination.get(), file)) {
        // Frees the old strips before new ones are allocated, so both sets are not in memory at
        // once.
        destination.reset();
        destination = CopySlot(-1, file);
    }
    // Runs even when `destination` was already right. ClearSml locks fMutex again while it is held
    // here, so this relies on a mutex the same thread may enter twice.
    ClearSml();
    return true;
}

std::unique_ptr<sCwSmlData> CCustomWhiteFactory::CpyCwSmlData(const sCwSmlData* source)
{
    if (source == nullptr) {
        if (LogLevel() > 1)
            DebugTrace("CpyCwSmlData() srcP NULL");
        return nullptr;
    }
    // The loop below dereferences all four strips, so a record without them has to be turned away
    // first.
    if (!source->HasStrips()) {
        DebugTrace("CpyCwSmlData() fail 2");
        return nullptr;
    }
    auto copy = std::make_unique<sCwSmlData>();
    copy->fFileName = source->fFileName;
    for (int32_t i = 0; i < 4; ++i)
        copy->fStrips[i] = std::make_unique<CMosaicImage>(*source->fStrips[i], CGenImage::kCopy);
    return copy;
}

void CCustomWhiteFactory::Clear(int32_t slot)
{
    if (slot < 0 || slot > 1)
        return;
    CMutexProtector lock(fMutex.get());
    if (fCwSmlData[slot] == nullptr && LogLevel() > 3)
        DebugTrace("Clear() fCwSmlData[%d] NULL", slot);
    fCwSmlData[slot].reset();
}

// Takes no lock, because the record belongs to the caller and not to a slot. False means there was
// nothing to free.
bool CCustomWhiteFactory::Clear(std::unique_ptr<sCwSmlData>& record)
{
    if (record == nullptr) {
        if (LogLevel() > 2)
            DebugTrace("Clear() pCwSmlData NULL");
        return false;
    }
    record.reset();
    return true;
}

void CCustomWhiteFactory::ClearSml()
{
    CMutexProtector lock(fMutex.get());
    if (fSmlGain.empty() && LogLevel() > 3)
        DebugTrace("ClearSml() fSmlGain NULL");
    fSmlGain.clear();
    // clear() alone keeps the capacity; this asks the vector to give the memory back as well.
    fSmlGain.shrink_to_fit();
    fSmlGainSize = 0;
}

bool CCustomWhiteFactory::IsSameFile(const sCwSmlData* record, const std::string& path)
{
    // The paths are compared as plain text, so one file reached through two spellings counts as
    // two. A null record matches nothing.
    return record != nullptr && record->fFileName == path;
}

bool CCustomWhiteFactory::IsSameFile(const sCwSmlData* record, CRawImageFile* file)
{
    return IsSameFile(record, PathOf(file));
}

std::string CCustomWhiteFactory::SlotFileName(int32_t slot)
{
    if (slot < 0 || slot > 1)
        return {};
    CMutexProtector lock(fMutex.get());
    // The name is returned by value, so it stays valid after the lock is released and the slot
    // changes.
    return fCwSmlData[slot] != nullptr ? fCwSmlData[slot]->fFileName : std::string();
}

bool CCustomWhiteFactory::SlotHasStrips(int32_t slot)
{
    if (slot < 0 || slot > 1)
        return false;
    CMutexProtector lock(fMutex.get());
    // Can be false while SlotFileName gives a name, namely after a raw buffer that the strips did
    // not fit.
    return fCwSmlData[slot] != nullptr && fCwSmlData[slot]->HasStrips();
}
