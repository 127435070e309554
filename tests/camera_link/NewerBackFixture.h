#pragma once
// A protocol object of any generation over the simulated back, handed over from a generic
// link object as the device layer does, with the loop channel and the live-video page of the
// newer backs installed beside the classic protocol.

#include "LinkFixture.h"
#include "SimClassic.h"
#include "SimNewer.h"
#include "camera/link/LinkCamera.h"
#include "camera/link/ProtocolGenerations.h"

#include <array>
#include <utility>
#include <vector>
#include <memory>
#include <string>

/// Reaches the protected state the tests set up instead of the body settings reads.
template <class T>
class CTestable : public T {
public:
    using T::T;
    void SetLiveVideoCapabilities(uint32_t word) { this->lvCap_ = word; }
    void SetCameraCapabilities(uint32_t word) { this->cCap_ = word; }
    void SetBodyTypeValue(uint32_t type) { this->body_.type = type; }
    void SetFirmware(uint32_t version) { this->identity_.firmwareVersion = version; }
    void SetVersion34(uint32_t word) { this->identity_.version34 = word; }
    void ClearBackInitialized() { this->backInitialized_ = false; }
    /// A queue of the given entries, as polling would leave it.
    void SetQueue(std::vector<sRemoteExposure> entries)
    {
        this->ClearRemoteExposures();
        for (size_t i = 0; i < entries.size(); ++i)
            this->remote_[i] = entries[i];
        this->remoteCount_ = static_cast<uint32_t>(entries.size());
    }
    sRemoteExposure& Entry(uint32_t i) { return this->remote_[i]; }
    /// A picture being read: its kind, and its size when already known.
    void SetPicture(uint32_t size)
    {
        this->capture_.dataKind = 1;
        this->capture_.imageSize = size;
    }
    void SetImageBlockSize(uint32_t bytes) { this->disk_.imageBlockSize = bytes; }
};

/// The camera object's side of the link: its settings, and what the link reports to it.
struct CReportingCamera : CLinkCamera {
    uint32_t aperture = 0;
    uint32_t shutter = 0;
    double iso = 0;
    std::vector<std::pair<std::string, uint32_t>> reports;  // "A", "S", "ISO", "Type"
    uint32_t GetAperture() override { return aperture; }
    uint32_t GetShutter() override { return shutter; }
    double GetIso(int) override { return iso; }
    void SetCameraApertureValue(uint32_t value, const char*) override { reports.emplace_back("A", value); }
    void SetCameraShutterValue(uint32_t value, const char*) override { reports.emplace_back("S", value); }
    void SetCameraTypeValue(int32_t code, const char*) override { reports.emplace_back("Type", code); }
    void SetISOValue(const char*, double value) override { reports.emplace_back("ISO", static_cast<uint32_t>(value)); }
};

class NewerBackFixture : public LinkFixture {
protected:
    static constexpr const char* kGeneration1 = "EarlyBack 22";
    static constexpr const char* kGeneration3 = "Camera 3";
    static constexpr const char* kGeneration4 = "Varnelho";

    void SetUp() override
    {
        LinkFixture::SetUp();
        CCameraHW::SetProductRows(std::array<std::string, 3>{"EarlyBack 22", "Camera 3", "Camera 3b"});
    }
    void TearDown() override
    {
        hw.reset();
        video.reset();
        loop.reset();
        sim.reset();
        transport.reset();
        CCameraHW::SetProductRows(std::nullopt);
        LinkFixture::TearDown();
    }

    /// Takes the back and everything on it away again.
    void Unplug()
    {
        hw.reset();
        raw = nullptr;
        video.reset();
        loop.reset();
        sim.reset();
        transport.reset();
        rig.Remove("/dev/sg0");
    }

    /// The back with its protocols, answering INQUIRY as the product.
    void Plug(backsim::sSimClassicSetup setup, const char* product)
    {
        transport = Connect();
        back->SetInquiry("VARNELHO", product, "0412");
        sim = std::make_unique<backsim::CSimClassic>(*back, setup);
        loop = std::make_unique<backsim::CSimLoop>(*back);
        loop->SetValue32(60, 204800);  // firmware of the newest backs
        video = std::make_unique<backsim::CSimLiveVideo>(*back, *sim);
    }

    /// A generic link object identified over the back.
    std::unique_ptr<CCameraHW> Generic()
    {
        auto generic = std::make_unique<CCameraHW>(&camera);
        generic->SetClock([this] { return static_cast<uint32_t>(rig.Now()); });
        generic->SetSleep(rig.SleepFunction());
        generic->SetInterface(transport.get());
        generic->InitCamera(6000, 0, nullptr);
        return generic;
    }

    /// The protocol object T started on the back: 0 or the initialisation's error.
    template <class T>
    int Start(backsim::sSimClassicSetup setup, const char* product)
    {
        Plug(setup, product);
        auto generic = Generic();
        auto object = std::make_unique<CTestable<T>>(*generic);
        int result = object->InitCamera(6000, 0, nullptr);
        raw = object.get();
        hw = std::move(object);
        rig.ClearWire();
        return result;
    }

    template <class T>
    CTestable<T>& As()
    {
        return *static_cast<CTestable<T>*>(raw);
    }

    std::vector<const backsim::sWireRecord*> Commands(uint8_t opcode)
    {
        std::vector<const backsim::sWireRecord*> found;
        for (const auto& record : rig.Wire())
            if (!record.cdb.empty() && record.cdb[0] == opcode)
                found.push_back(&record);
        return found;
    }

    CReportingCamera camera;
    std::unique_ptr<CHWInterfaceSCSITaskMac> transport;
    std::unique_ptr<backsim::CSimClassic> sim;
    std::unique_ptr<backsim::CSimLoop> loop;
    std::unique_ptr<backsim::CSimLiveVideo> video;
    std::unique_ptr<CCameraHW> hw;
    CCameraHW* raw = nullptr;
};
