/*
 * Connects the library's backend interfaces to the simulated bus and one camera. A handle is bound
 * to its camera and makes bulk transfers for it; a thin wrapper forwards Submit and Cancel to a
 * shared transfer object. That object carries the request together with its progress, which is
 * guarded by the bus lock.
 */
#pragma once
// Handles and asynchronous transfers of the simulated bus (private to the simulator).

#include "SimBus.h"
#include "SimCamera.h"

#include <chrono>
#include <memory>

namespace usbsim {

// Has to be owned by a shared_ptr before shared_from_this is used, or that call throws. The bus is
// a plain reference and must outlive the transfer, while the camera is kept alive by the share
// held here.
class SimTransfer : public USB::BackendTransfer, public std::enable_shared_from_this<SimTransfer> {
public:
    SimTransfer(SimBus& bus, std::shared_ptr<SimCamera> camera, uint8_t endpoint, uint8_t* buffer, size_t length,
                unsigned timeoutMs, Completion done, void* user)
        : bus(bus), camera(std::move(camera)), endpoint(endpoint), buffer(buffer), length(length), timeoutMs(timeoutMs),
          done(done), user(user)
    {
    }
    int Submit() override;
    int Cancel() override;

    SimBus& bus;
    std::shared_ptr<SimCamera> camera;
    uint8_t endpoint;
    // Not owned: the memory has to stay valid for as long as the transfer may touch it.
    uint8_t* buffer;
    size_t length;
    unsigned timeoutMs;
    Completion done;
    void* user;
    // Guarded by the bus lock.
    bool pending = false;
    bool cancelled = false;
    // On the steady clock, so a change of the system time does not shift the timeout.
    std::chrono::steady_clock::time_point deadline;
};

/// The library owns its transfer objects; the bus keeps the simulation's own share.
class SimTransferHandle : public USB::BackendTransfer {
public:
    explicit SimTransferHandle(std::shared_ptr<SimTransfer> transfer) : mTransfer(std::move(transfer)) {}
    int Submit() override { return mTransfer->Submit(); }
    int Cancel() override { return mTransfer->Cancel(); }

private:
    std::shared_ptr<SimTransfer> mTransfer;
};

class SimHandle : public USB::BackendHandle {
public:
    SimHandle(SimBus& bus, std::shared_ptr<SimCamera> camera) : mBus(bus), mCamera(std::move(camera)) {}
    std::string ReadString(USB::StringKind kind) override;
    int ClaimInterface(int number) override;
    // Reports success for whatever number is passed and changes nothing.
    int ReleaseInterface(int) override { return USB::BACKEND_SUCCESS; }
    int BulkTransfer(uint8_t endpoint, uint8_t* data, size_t length, size_t& actual, unsigned timeoutMs) override;
    int ClearHalt(uint8_t) override;
    int ResetDevice() override { return USB::BACKEND_SUCCESS; }
    std::unique_ptr<USB::BackendTransfer> NewBulkTransfer(uint8_t endpoint, uint8_t* buffer, size_t length,
                                                          unsigned timeoutMs, USB::BackendTransfer::Completion done,
                                                          void* user) override;

private:
    SimBus& mBus;
    std::shared_ptr<SimCamera> mCamera;
};

}  // namespace usbsim
