// Bytes from a companion on the network: cut into frames by the connection, parsed as
// property lists and dispatched by the server (login, camera settings, GPS, capture and the
// rest) over a proxy that reports a camera. The first byte says whether the client starts
// with its password passed; the rest arrives in chunks whose sizes the next bytes choose.
#include "app/mobile/MobileController.h"
#include "tests/camera_control/FakeCameraProxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <span>

namespace {

class CCameraThere : public lgtest::CBaseProxy {
public:
    bool HasDevice() override { return true; }
    bool CanDoThisCaptureType(int, bool, bool) override { return true; }
};

struct sServer {
    CRunLoop loop;
    CCameraThere proxy;
    MobileController controller{loop};
    sServer()
    {
        controller.setupCaptureFlow(nullptr, &proxy, nullptr, nullptr);
        controller.initClientIF();
        controller.allowRemoteConnections(true);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static sServer instance;  // one server for the whole run, as in the program
    sServer* server = &instance;
    if (size < 1)
        return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    server->controller.addConnectionWithFileDescriptor(fds[0]);
    if (server->controller.clients().empty()) {
        ::close(fds[1]);
        return 0;
    }
    MobileClient* client = server->controller.clients().back().get();
    client->passwordOK = (data[0] & 1) != 0;
    std::span<const uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        const size_t chunk = std::min<size_t>(rest.size(), size_t(rest[0]) * 16 + 1);
        bool gone = true;
        for (const auto& c : server->controller.clients())
            gone = gone && c.get() != client;
        if (gone)
            break;
        client->connection().dataReceived(rest.first(chunk));
        rest = rest.subspan(chunk);
    }
    for (const auto& c : server->controller.clients()) {
        if (c.get() == client) {
            server->controller.closeConnection(client);
            break;
        }
    }
    // What the dispatch queued on the loop (delayed closes) runs now.
    server->loop.RunUntil([] { return false; }, 0);
    ::close(fds[1]);
    return 0;
}
