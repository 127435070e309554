// lumigrade-host: starts the helper as a child and speaks the tether protocol to it.
//
//   lumigrade-host [-w MS] PROGRAM [ARGS...]
//
// Reads one request per line from stdin: a name, then KEY=VALUE parameters. A value that
// reads whole as a number goes as a number, anything else (or a value in double quotes) as
// a string; a request without parameters carries nil. Lines starting with # are skipped.
// The line "wait NAME [MS]" sends nothing: it prints what arrives until a message named NAME
// has come, for at most MS milliseconds (default 60000); one that never comes makes the
// host's exit status 1. A message of that name already printed since the last wait counts:
// a quick reply is often read while the host waits after its request.
// Replies and notifications are printed as text as they arrive; after each request the host
// waits up to MS milliseconds (default 500) for them. At the end of its input the host
// closes the helper's stdin, prints what is still sent and exits with the helper's status.
#include "tools/host/RoduduHost.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::unique_ptr<AgLuaTE> ValueElement(const std::string& text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return std::make_unique<AgLuaTEString>(text.substr(1, text.size() - 2));
    if (!text.empty()) {
        char* end = nullptr;
        double number = std::strtod(text.c_str(), &end);
        if (end != nullptr && *end == '\0')
            return std::make_unique<AgLuaTENumber>(number);
    }
    return std::make_unique<AgLuaTEString>(text);
}

void PrintMessage(const CRCMessage& message)
{
    std::printf("<- %s id=%d %s\n", message.messageName ? message.messageName->StringValue().c_str() : "",
                message.messageId, RoduduElementText(message.messageData.get()).c_str());
    std::fflush(stdout);
}

// Names of the messages printed after requests and not yet passed by a wait, in order.
std::vector<std::string> gUnawaited;

void PrintWaiting(CRoduduHost& host, int waitMs)
{
    while (std::unique_ptr<CRCMessage> message = host.ReadMessage(waitMs)) {
        PrintMessage(*message);
        gUnawaited.push_back(message->messageName ? message->messageName->StringValue() : std::string());
    }
}

// Prints messages until one named `name` has been printed; false when none came in time. One
// printed since the last wait is taken first, with the messages before it.
bool WaitFor(CRoduduHost& host, const std::string& name, int waitMs)
{
    for (size_t i = 0; i < gUnawaited.size(); ++i) {
        if (gUnawaited[i] == name) {
            gUnawaited.erase(gUnawaited.begin(), gUnawaited.begin() + std::ptrdiff_t(i) + 1);
            return true;
        }
    }
    gUnawaited.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        std::unique_ptr<CRCMessage> message = host.ReadMessage(static_cast<int>(left.count()));
        if (!message)
            return false;
        PrintMessage(*message);
        if (message->messageName && message->messageName->StringValue() == name)
            return true;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int waitMs = 500;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "-w") {
        waitMs = std::atoi(argv[2]);
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s [-w MS] PROGRAM [ARGS...]  (requests on stdin: NAME [KEY=VALUE ...])\n", argv[0]);
        return 2;
    }
    CRoduduHost host;
    if (!host.Start(argv[first], std::vector<std::string>(argv + first + 1, argv + argc), {}, false)) {
        std::perror("lumigrade-host: cannot start the helper");
        return 2;
    }

    int32_t nextId = 1;
    bool waitsMet = true;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string name;
        if (!(words >> name) || name[0] == '#')
            continue;
        if (name == "wait") {
            std::string awaited, limit;
            words >> awaited >> limit;
            const int limitMs = limit.empty() ? 60000 : std::atoi(limit.c_str());
            if (awaited.empty() || limitMs <= 0) {
                std::fprintf(stderr, "lumigrade-host: \"%s\" is not wait NAME [MS]\n", line.c_str());
                waitsMet = false;
            } else if (!WaitFor(host, awaited, limitMs)) {
                std::fprintf(stderr, "lumigrade-host: no %s within %d ms\n", awaited.c_str(), limitMs);
                waitsMet = false;
            }
            continue;
        }
        std::unique_ptr<AgLuaTETable> params;
        std::string pair;
        while (words >> pair) {
            size_t equals = pair.find('=');
            if (equals == std::string::npos || equals == 0) {
                std::fprintf(stderr, "lumigrade-host: parameter \"%s\" is not KEY=VALUE\n", pair.c_str());
                continue;
            }
            if (!params)
                params = std::make_unique<AgLuaTETable>();
            params->SetValue(pair.substr(0, equals).c_str(), ValueElement(pair.substr(equals + 1)));
        }
        int32_t id = nextId++;
        std::printf("-> %s id=%d %s\n", name.c_str(), id, params ? RoduduElementText(params.get()).c_str() : "nil");
        std::fflush(stdout);
        if (!host.SendRequest(id, name, params.get())) {
            std::fprintf(stderr, "lumigrade-host: the helper no longer reads its input\n");
            break;
        }
        PrintWaiting(host, waitMs);
    }
    host.CloseInput();
    PrintWaiting(host, 10000);
    int status = host.WaitForExit(10000);
    std::printf("helper exited with status %d\n", status);
    if (status < 0)
        return 1;
    return status != 0 ? status : waitsMet ? 0 : 1;
}
