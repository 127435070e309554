/*
 * Announces one service by running an Avahi client on the program's run loop. Create builds the
 * publisher, and its Start opens the client on an adapter that turns Avahi's watches and timeouts
 * into loop watches and timers. Once the client runs, CreateGroup registers the service, and the
 * daemon's answer comes back later through GroupCallback. Errors after the client is open end in
 * Fail, which tells the caller once. Avahi keeps raw pointers into the adapter, so the adapter has
 * to outlive the client.
 */
#include "app/mobile/DnsSdPublisher.h"

#include "core/foundation/DebugManager.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

#include <sys/time.h>

#include <algorithm>
#include <map>

CDnsSdPublisher::~CDnsSdPublisher() = default;

namespace {
// Declared ahead because the two structs below point back to it.
class CAvahiRunLoopPoll;
}

// Avahi's headers only declare this type and leave its definition to whoever supplies the poll
// interface. It must therefore sit at global scope under this exact name, as must AvahiTimeout.
struct AvahiWatch {
    CAvahiRunLoopPoll* poll = nullptr;
    int fd = -1;
    AvahiWatchEvent wanted = AvahiWatchEvent(0);
    // The events of the latest wake-up, kept so that WatchGetEvents can answer from inside the
    // callback.
    AvahiWatchEvent last = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    // The loop's handle for the registration; 0 means that nothing is registered.
    CRunLoop::Token token = 0;
};

struct AvahiTimeout {
    CAvahiRunLoopPoll* poll = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    CRunLoop::Token token = 0;
};


namespace {

// Avahi's poll interface over the main loop: its watches and timeouts become the loop's, so
// every Avahi callback runs on the main thread.
class CAvahiRunLoopPoll {
public:
    explicit CAvahiRunLoopPoll(CRunLoop& loop) : _loop(loop)
    {
        // The static functions get only the AvahiPoll pointer and find this object again through
        // userdata.
        _api.userdata = this;
        _api.watch_new = &WatchNew;
        _api.watch_update = &WatchUpdate;
        _api.watch_get_events = &WatchGetEvents;
        _api.watch_free = &WatchFree;
        _api.timeout_new = &TimeoutNew;
        _api.timeout_update = &TimeoutUpdate;
        _api.timeout_free = &TimeoutFree;
    }
    // A copy would hold an _api.userdata, and watches with poll pointers, that still lead to the
    // first object.
    CAvahiRunLoopPoll(const CAvahiRunLoopPoll&) = delete;
    CAvahiRunLoopPoll& operator=(const CAvahiRunLoopPoll&) = delete;
    ~CAvahiRunLoopPoll()
    {
        // Avahi frees its watches and timeouts when the client goes; whatever is left is ours.
        for (auto& [w, owned] : _watches)
            _loop.RemoveWatch(w->token);
        for (auto& [t, owned] : _timeouts)
            _loop.CancelTimer(t->token);
    }
    const AvahiPoll* api() const { return &_api; }

private:
    friend struct ::AvahiWatch;
    friend struct ::AvahiTimeout;

    static unsigned ToLoop(AvahiWatchEvent events)
    {
        // Only reading and writing can be asked for. A request with neither bit gives 0, which Arm
        // treats as no watch at all.
        return ((events & AVAHI_WATCH_IN) ? CRunLoop::kReadable : 0u) | ((events & AVAHI_WATCH_OUT) ? CRunLoop::kWritable : 0u);
    }
    static AvahiWatchEvent FromLoop(unsigned events)
    {
        // Hang-up and error are passed on when the loop reports them, although ToLoop has no bits
        // to request them: readable with hang-up becomes AVAHI_WATCH_IN | AVAHI_WATCH_HUP.
        int e = 0;
        if (events & CRunLoop::kReadable)
            e |= AVAHI_WATCH_IN;
        if (events & CRunLoop::kWritable)
            e |= AVAHI_WATCH_OUT;
        if (events & CRunLoop::kHangUp)
            e |= AVAHI_WATCH_HUP;
        if (events & CRunLoop::kError)
            e |= AVAHI_WATCH_ERR;
        return AvahiWatchEvent(e);
    }

    static void Arm(AvahiWatch* w);
    static AvahiWatch* WatchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                                void* userdata);
    static void WatchUpdate(AvahiWatch* w, AvahiWatchEvent event);
    static AvahiWatchEvent WatchGetEvents(AvahiWatch* w);
    static void WatchFree(AvahiWatch* w);
    static void ArmTimeout(AvahiTimeout* t, const struct timeval* tv);
    static AvahiTimeout* TimeoutNew(const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback callback,
                                    void* userdata);
    static void TimeoutUpdate(AvahiTimeout* t, const struct timeval* tv);
    static void TimeoutFree(AvahiTimeout* t);

    CRunLoop& _loop;
    AvahiPoll _api{};
    // Avahi's C interface holds raw pointers; the poll owns what they point to.
    std::map<AvahiWatch*, std::unique_ptr<AvahiWatch>> _watches;
    std::map<AvahiTimeout*, std::unique_ptr<AvahiTimeout>> _timeouts;
};

}  // namespace

namespace {

// Replaces the loop registration with one that fits w->wanted. The old one goes first, so a
// descriptor has at most one registration for each AvahiWatch.
void CAvahiRunLoopPoll::Arm(AvahiWatch* w)
{
    CRunLoop& loop = w->poll->_loop;
    if (w->token != 0)
        loop.RemoveWatch(w->token);
    w->token = 0;
    const unsigned events = ToLoop(w->wanted);
    if (events == 0)
        return;
    CAvahiRunLoopPoll* poll = w->poll;
    w->token = loop.AddWatch(w->fd, events, [poll, w](int fd, unsigned ready) {
        // Looks w up by address before reading it, because Avahi may have freed the watch before
        // this call runs.
        if (poll->_watches.count(w) == 0)
            return;
        // Stored before the callback, which may ask for the events. Nothing touches w afterwards,
        // since the callback may free it.
        w->last = FromLoop(ready);
        w->callback(w, fd, w->last, w->userdata);
    });
}

AvahiWatch* CAvahiRunLoopPoll::WatchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event,
                                        AvahiWatchCallback callback, void* userdata)
{
    auto* poll = static_cast<CAvahiRunLoopPoll*>(api->userdata);
    auto owned = std::make_unique<AvahiWatch>();
    AvahiWatch* w = owned.get();
    w->poll = poll;
    w->fd = fd;
    w->wanted = event;
    w->callback = callback;
    w->userdata = userdata;
    // Entered in the map before Arm, because the loop's callback ignores a watch that is not
    // listed there.
    poll->_watches.emplace(w, std::move(owned));
    Arm(w);
    return w;
}

void CAvahiRunLoopPoll::WatchUpdate(AvahiWatch* w, AvahiWatchEvent event)
{
    w->wanted = event;
    Arm(w);
}

AvahiWatchEvent CAvahiRunLoopPoll::WatchGetEvents(AvahiWatch* w)
{
    return w->last;
}

void CAvahiRunLoopPoll::WatchFree(AvahiWatch* w)
{
    if (w->token != 0)
        w->poll->_loop.RemoveWatch(w->token);
    // Destroys the object, so w is invalid from here on; the loop registration had to go first.
    w->poll->_watches.erase(w);
}

// Sets, moves or stops a timeout. A null tv leaves it stopped but still owned, so TimeoutUpdate
// can start it again later.
void CAvahiRunLoopPoll::ArmTimeout(AvahiTimeout* t, const struct timeval* tv)
{
    CRunLoop& loop = t->poll->_loop;
    if (t->token != 0)
        loop.CancelTimer(t->token);
    t->token = 0;
    if (tv == nullptr)
        return;
    const AvahiUsec left = avahi_age(tv);  // negative while in the future
    // A time already reached fires at once. Otherwise microseconds are cut to whole milliseconds,
    // so 2,500,000 ahead gives 2500. The cap of one day, 86,400,000 ms, keeps the value within
    // uint32_t.
    const uint32_t ms = left >= 0 ? 0 : uint32_t(std::min<AvahiUsec>(-left / 1000, 24LL * 3600 * 1000));
    CAvahiRunLoopPoll* poll = t->poll;
    t->token = loop.AddTimer(ms, false, [poll, t] {
        if (poll->_timeouts.count(t) == 0)
            return;
        // Cleared before the callback: the one-shot timer is spent, and the callback may call
        // TimeoutUpdate, whose new token must not be overwritten. It may also free t.
        t->token = 0;
        t->callback(t, t->userdata);
    });
}

AvahiTimeout* CAvahiRunLoopPoll::TimeoutNew(const AvahiPoll* api, const struct timeval* tv,
                                            AvahiTimeoutCallback callback, void* userdata)
{
    auto* poll = static_cast<CAvahiRunLoopPoll*>(api->userdata);
    auto owned = std::make_unique<AvahiTimeout>();
    AvahiTimeout* t = owned.get();
    t->poll = poll;
    t->callback = callback;
    t->userdata = userdata;
    poll->_timeouts.emplace(t, std::move(owned));
    ArmTimeout(t, tv);
    return t;
}

void CAvahiRunLoopPoll::TimeoutUpdate(AvahiTimeout* t, const struct timeval* tv)
{
    ArmTimeout(t, tv);
}

void CAvahiRunLoopPoll::TimeoutFree(AvahiTimeout* t)
{
    if (t->token != 0)
        t->poll->_loop.CancelTimer(t->token);
    t->poll->_timeouts.erase(t);
}

class CAvahiPublisher : public CDnsSdPublisher {
public:
    CAvahiPublisher(CRunLoop& loop, std::string name, std::string type, uint16_t port, FailureCall onFailure)
        : _poll(loop), _name(std::move(name)), _type(std::move(type)), _port(port), _onFailure(std::move(onFailure))
    {
    }
    ~CAvahiPublisher() override
    {
        // The group goes before the client, because avahi_client_free also frees the groups that
        // belong to it and would leave _group dangling.
        if (_group != nullptr)
            avahi_entry_group_free(_group);
        if (_client != nullptr)
            avahi_client_free(_client);
    }

    bool Start()
    {
        int error = 0;
        // Without the no-fail flag, avahi_client_new returns null when the daemon cannot be
        // reached, which makes Create return null.
        _client = avahi_client_new(_poll.api(), AvahiClientFlags(0), &ClientCallback, this, &error);
        if (_client == nullptr) {
            DebugLog("MobileController: no DNS-SD daemon (%s); the server runs unannounced", avahi_strerror(error));
            return false;
        }
        if (avahi_client_get_state(_client) == AVAHI_CLIENT_S_RUNNING)
            CreateGroup();
        return true;
    }

private:
    static void ClientCallback(AvahiClient* client, AvahiClientState state, void* userdata)
    {
        auto* self = static_cast<CAvahiPublisher*>(userdata);
        // CreateGroup, called just below, needs _client already set.
        if (self->_client == nullptr)
            self->_client = client;  // the first call comes before avahi_client_new returns
        if (state == AVAHI_CLIENT_S_RUNNING && self->_group == nullptr)
            self->CreateGroup();
        else if (state == AVAHI_CLIENT_FAILURE)
            self->Fail(avahi_strerror(avahi_client_errno(client)));
    }
    static void GroupCallback(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata)
    {
        auto* self = static_cast<CAvahiPublisher*>(userdata);
        // These results arrive after the commit has returned; the states in between are ignored.
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
            DebugLog("MobileController: service \"%s\" announced", self->_name.c_str());
        else if (state == AVAHI_ENTRY_GROUP_COLLISION)
            self->Fail("the name is taken on the network");
        else if (state == AVAHI_ENTRY_GROUP_FAILURE)
            self->Fail(avahi_strerror(avahi_client_errno(self->_client)));
    }
    void CreateGroup()
    {
        _group = avahi_entry_group_new(_client, &GroupCallback, this);
        if (_group == nullptr) {
            Fail(avahi_strerror(avahi_client_errno(_client)));
            return;
        }
        // Offers the service on all interfaces over IPv4 only. The null domain and host mean the
        // daemon's defaults, and the last null ends an empty list of TXT entries.
        const int error = avahi_entry_group_add_service(_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                        _name.c_str(), _type.c_str(), nullptr, nullptr, _port, nullptr);
        // A clash with a service this daemon already holds shows up here at once; one with another
        // machine comes through GroupCallback.
        if (error == AVAHI_ERR_COLLISION) {
            Fail("the name is taken on the network");
            return;
        }
        if (error < 0 || avahi_entry_group_commit(_group) < 0) {
            // A failed add returns its own error number and skips the commit; for a failed commit
            // the number is read from the client.
            Fail(avahi_strerror(error < 0 ? error : avahi_client_errno(_client)));
            return;
        }
    }
    // Passes on the first failure only. The call may come from inside an Avahi callback or before
    // Create has returned, when the caller does not have the publisher yet.
    void Fail(const std::string& description)
    {
        if (_failed)
            return;
        _failed = true;
        if (_onFailure)
            _onFailure(description);
    }

    // The destructor body frees the client while this member still exists, which Avahi needs to
    // release its watches and timeouts.
    CAvahiRunLoopPoll _poll;
    std::string _name, _type;
    uint16_t _port;
    FailureCall _onFailure;
    AvahiClient* _client = nullptr;
    AvahiEntryGroup* _group = nullptr;
    bool _failed = false;
};

}  // namespace

std::unique_ptr<CDnsSdPublisher> CDnsSdPublisher::Create(CRunLoop& loop, const std::string& name,
                                                         const std::string& type, uint16_t port, FailureCall onFailure)
{
    auto publisher = std::make_unique<CAvahiPublisher>(loop, name, type, port, std::move(onFailure));
    // Null stands only for a client that could not be opened. A failure while registering the
    // service goes to onFailure, and the publisher is still returned.
    if (!publisher->Start())
        return nullptr;
    return publisher;
}
