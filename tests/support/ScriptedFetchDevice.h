#pragma once
// A reading device that plays captures as the capture fetcher reads them: announcements
// through the image callback the fetcher installed, each capture's bytes (header first)
// handed to the read's sink in scripted blocks, a scripted result of the read, refusals of
// the fetch hold, and a record of holds released and captures deleted. With serveHeaders a
// capture's header can be read ahead (its header location); such a capture's read then
// brings its data alone, at offsets within the data.

#include "support/TestPixelReadDevice.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lgtest {

class CScriptedFetchDevice : public CTestPixelReadDevice {
public:
    struct sCapture {
        std::vector<uint8_t> bytes;
        /// Block lengths in order (the rest in one block when they do not add up); each with
        /// its offset, which may go back to resend.
        std::vector<std::pair<uint32_t, uint32_t>> blocks;  // {offset, length}
        ResultCode result = kVarOK;
        bool headerRead = false;  // read ahead: the capture's read brings its data alone
    };

    /// A capture read as its header block, then its data in blocks of at most blockSize bytes.
    void AddCapture(uint32_t id, const std::vector<uint8_t>& header, const std::vector<uint8_t>& data,
                    uint32_t blockSize, ResultCode result = kVarOK)
    {
        sCapture capture;
        capture.bytes = header;
        capture.bytes.insert(capture.bytes.end(), data.begin(), data.end());
        capture.blocks.emplace_back(0, uint32_t(header.size()));
        for (uint32_t offset = uint32_t(header.size()); offset < capture.bytes.size(); offset += blockSize)
            capture.blocks.emplace_back(offset, std::min<uint32_t>(blockSize, uint32_t(capture.bytes.size()) - offset));
        capture.result = result;
        std::lock_guard<std::mutex> lock(mutex_);
        captures_[id] = std::make_shared<sCapture>(std::move(capture));
    }
    void SetCapture(uint32_t id, sCapture capture)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        captures_[id] = std::make_shared<sCapture>(std::move(capture));
    }

    /// Announces an image as the camera's event thread does; the callback's answer.
    bool Announce(uint32_t id, const char* code, int32_t kind = CameraDevice::kImageMemoryCameraData)
    {
        CameraDevice::sCameraDeviceImage image = MakeImage(kind, id, 3, 0);
        // Four characters, not necessarily NUL-terminated ("M0/5").
        std::memcpy(image.tag.data(), code, std::min(std::strlen(code), image.tag.size()));
        CameraDevice::ImageCallback callback = GetImageCallback(CameraDevice::kAnyImageCallback);
        return callback && callback(image);
    }

    bool LockCapture(bool reserve) override
    {
        static_cast<void>(reserve);
        // True: busy, the hold is not taken.
        std::lock_guard<std::mutex> lock(mutex_);
        return refuseHold;
    }
    void UnlockCapture(int how) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unlocks.push_back(how);
    }
    ResultCode ReadImageData(const CameraDevice::ImageDataSink& sink, const CameraDevice::ImagePixelSink& pixels,
                             CameraDevice::sCameraDeviceImage image) override
    {
        static_cast<void>(pixels);
        // The capture is shared, not copied (a camera sends its bytes without a second copy
        // in memory); its bytes and blocks do not change once added.
        std::shared_ptr<const sCapture> held;
        bool headerRead = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = captures_.find(image.index);
            if (it == captures_.end())
                return CameraDevice::kDeviceDataKindNotAccessible;
            held = it->second;
            headerRead = it->second->headerRead;
            reads.push_back(image.index);
        }
        const sCapture& capture = *held;
        // A header read ahead is not sent again: the data follow at their own offsets.
        const uint32_t skip = headerRead && !capture.blocks.empty() ? capture.blocks[0].second : 0;
        for (size_t i = 0; i < capture.blocks.size(); ++i) {
            const auto [offset, length] = capture.blocks[i];
            if (offset > capture.bytes.size() || length > capture.bytes.size() - offset)
                break;
            const bool last = i + 1 == capture.blocks.size();
            if (offset < skip) {
                if (last)
                    sink(capture.bytes.data() + skip, 0, 0, true);
                continue;
            }
            sink(capture.bytes.data() + offset, offset - skip, length, last);
        }
        return capture.result;
    }
    /// Reads of the video location: results to give first, one per read (each a busy one
    /// moves the clock on by 10 ms), then the location's bytes; every read is recorded.
    ResultCode ReadData(CameraDevice::Location location, uint32_t offset, uint8_t* buffer, uint32_t& length) override
    {
        if (serveHeaders && CameraDevice::LocationKind(location) == CameraDevice::kImageMemoryCameraData) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = captures_.find(uint32_t(CameraDevice::LocationIndex(location)));
            if (it == captures_.end() || it->second->blocks.empty())
                return CameraDevice::kDeviceDataKindNotAccessible;
            const uint32_t header = it->second->blocks[0].second;
            if (offset > header)
                return CameraDevice::kDeviceInvalidArgument;
            length = std::min(length, header - offset);
            std::memcpy(buffer, it->second->bytes.data() + offset, length);
            it->second->headerRead = true;
            headersRead.push_back(it->first);
            return kVarOK;
        }
        if (CameraDevice::LocationKind(location) == CameraDevice::kVideoMemoryCameraData) {
            std::lock_guard<std::mutex> lock(mutex_);
            videoReads.emplace_back(offset, length);
            if (!videoResults.empty()) {
                const ResultCode result = videoResults.front();
                videoResults.erase(videoResults.begin());
                if (result == CameraDevice::kDeviceNotAvailable && clock != nullptr)
                    *clock += 10;
                if (result != kVarOK)
                    return result;
            }
        }
        return CTestPixelReadDevice::ReadData(location, offset, buffer, length);
    }
    ResultCode DeleteImageData(CameraDevice::sCameraDeviceImage image) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deleted.push_back(image.index);
        return kVarOK;
    }

    std::vector<int> Unlocks()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return unlocks;
    }
    std::vector<uint32_t> Reads()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads;
    }

    bool refuseHold = false;     // under mutex_
    bool serveHeaders = false;   // set before the captures are read
    std::vector<uint32_t> headersRead;  // under mutex_: ids whose header was read ahead
    std::vector<ResultCode> videoResults;                      // under mutex_
    std::vector<std::pair<uint32_t, uint32_t>> videoReads;     // under mutex_: {offset, length}
    uint32_t* clock = nullptr;  // the camera's clock, moved on by busy reads
    std::vector<int> unlocks;    // under mutex_
    std::vector<uint32_t> reads;  // under mutex_
    std::vector<uint32_t> deleted;  // under mutex_

    /// Guards the records above.
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<sCapture>> captures_;  // bytes and blocks fixed once added
};

}  // namespace lgtest
