#pragma once
// The camera body behind a simulated back: the camera-body page (0x25), the body's I2C relay
// page (0x2D) and the adapter and body lists that data channel 82 hands out.
//
// The page is built from the body's state on every read, as long as the body's firmware makes
// it (pageLength data bytes). A write changes only what its write mask selects; every write
// is kept with its mask. Events are raised by the test and cleared by a write with the
// event-acknowledge mask.

#include "SimBack.h"
#include "SimClassic.h"

#include <cstdint>
#include <string>
#include <vector>

namespace backsim {

struct sSimBodyEntry {
    std::string make;
    std::string model;
    uint32_t flags = 0;  // bit 2: not selectable
};

struct sSimBodyState {
    uint32_t pageLength = 148;  // bytes of the page, header included
    bool wideEntries = true;  // 88-byte list entries, else the older 72-byte ones
    std::vector<sSimBodyEntry> adapters;
    std::vector<sSimBodyEntry> bodies;
    uint16_t bodyIndex = 0;
    uint8_t adapterIndex = 0;
    uint32_t cameraCapabilities = 0;
    uint32_t liveVideoCapabilities = 0;
    uint32_t mCapabilities = 0;
    uint32_t focusCapabilities = 0;
    uint32_t ranges[6] = {};  // aperture, shutter and focus ranges
    uint32_t aperture = 0;
    uint32_t shutter = 0;
    uint16_t exposureMode = 0;
    int16_t evTwelfths = 0;
    uint32_t lightmeterMode = 0;
    uint32_t focusMode = 0;
    uint16_t lightmeterRange = 0;
    uint16_t mirrorPosition = 0;
    uint16_t step = 0;
    uint32_t events = 0;
    uint32_t relayVersion = 0;  // the body's version word on the relay page
    uint16_t relayBodyId = 0;
};

class CSimCameraBody {
public:
    CSimCameraBody(CSimBack& back, CSimClassic& classic, sSimBodyState state = {});
    CSimCameraBody(const CSimCameraBody&) = delete;
    CSimCameraBody& operator=(const CSimCameraBody&) = delete;

    struct sWrite {
        uint32_t mask = 0;
        std::vector<uint8_t> page;  // the whole buffer the host wrote
    };

    sSimBodyState& State() { return state_; }
    /// Rebuilds the lists of data channel 82 after State() changed them.
    void PublishLists();
    const std::vector<sWrite>& Writes() const { return writes_; }
    void ClearWrites() { writes_.clear(); }
    std::vector<uint32_t> Masks() const;
    int16_t LastFocusSteps() const { return focusSteps_; }

private:
    std::vector<uint8_t> Fields() const;
    sReply Write(const sScsiCommand& command, const uint8_t* dataOut);

    CSimBack& back_;
    CSimClassic& classic_;
    sSimBodyState state_;
    std::vector<sWrite> writes_;
    CSimBack::Handler previous_;
    int16_t focusSteps_ = 0;
};

}  // namespace backsim
