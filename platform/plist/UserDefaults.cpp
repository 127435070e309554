/*
 * Keeps named sets of settings in memory, one shared object per domain, each backed by a
 * property-list file. Lookups go through EffectiveValue, which prefers stored values over
 * registered defaults, and values are deep-copied on the way in and out. Changes stay in memory
 * until Synchronize writes them. A setter takes the effective value before its change, changes the
 * map under the mutex, then lets NotifyIfChanged compare and call observers after the lock is
 * released.
 */
#include "platform/plist/UserDefaults.h"

#include "platform/paths/Paths.h"
#include "platform/runloop/RunLoop.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <atomic>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex gDomainsMutex;  // guards gDomains
std::map<std::string, std::shared_ptr<CUserDefaults>> gDomains;

// A settings file is small; anything beyond this is not ours.
constexpr off_t kMaxDefaultsFile = 64 * 1024 * 1024;

bool ReadWholeFile(const std::string& path, PropertyList::Data& out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxDefaultsFile;
    if (ok) {
        // The buffer takes the size fstat gave. If the file has become shorter since, read returns
        // 0 early and the final resize cuts off the unread tail.
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        out.resize(done);
    }
    close(fd);
    return ok;
}

// A write may take only part of the data, so the pointer and the remaining size advance by what
// was accepted until nothing is left.
bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SameValue(const PropertyList::Value& a, const PropertyList::Value& b);

bool SameDictionary(const PropertyList::Dictionary& a, const PropertyList::Dictionary& b)
{
    // With equal sizes, finding each key of a in b is enough to show that b has no extra keys.
    if (a.size() != b.size())
        return false;
    for (const auto& [key, value] : a) {
        auto other = b.find(key);
        if (other == b.end() || !SameValue(value, other->second))
            return false;
    }
    return true;
}

bool SameValue(const PropertyList::Value& a, const PropertyList::Value& b)
{
    using PropertyList::Kind;
    if (a.GetKind() != b.GetKind())
        return false;
    switch (a.GetKind()) {
    case Kind::None: return true;
    // Both views are needed. AsUnsigned gives 0 for both -1 and -2, which AsInteger tells apart;
    // AsInteger gives INT64_MAX for both 2^63 and 2^63+1, which AsUnsigned tells apart.
    case Kind::Integer: return a.AsInteger() == b.AsInteger() && a.AsUnsigned() == b.AsUnsigned();
    case Kind::Real: return a.AsReal() == b.AsReal();
    case Kind::Boolean: return a.AsBoolean() == b.AsBoolean();
    case Kind::String: return a.AsString() == b.AsString();
    case Kind::Data: return a.AsData() == b.AsData();
    case Kind::Date: return a.AsDate() == b.AsDate();
    case Kind::Array: {
        const auto& x = *a.AsArray();
        const auto& y = *b.AsArray();
        if (x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!SameValue(x[i], y[i]))
                return false;
        return true;
    }
    case Kind::Dictionary: return SameDictionary(*a.AsDictionary(), *b.AsDictionary());
    }
    return false;
}

}  // namespace

struct CUserDefaults::sObserver {
    ObserverToken token;
    Observer call;
    std::atomic<bool> active{true};  // cleared by RemoveObserver; checked before each call
};

// The domain becomes a file name, so empty names, a leading dot and slashes give null. The lock is
// held while the file loads, so two threads asking for a new domain get the same object.
std::shared_ptr<CUserDefaults> CUserDefaults::ForDomain(const std::string& domain)
{
    if (domain.empty() || domain.front() == '.' || domain.find('/') != std::string::npos)
        return nullptr;
    std::lock_guard lock(gDomainsMutex);
    auto& slot = gDomains[domain];
    if (!slot)
        slot = std::make_shared<CUserDefaults>(Paths::ConfigFolder() + "/" + domain + ".plist");
    return slot;
}

// Only the map's references go: objects still held by callers live on, and the next ForDomain
// reads the file again. Nothing is written here.
void CUserDefaults::ResetAll()
{
    std::lock_guard lock(gDomainsMutex);
    gDomains.clear();
}

CUserDefaults::CUserDefaults(std::string path) : path_(std::move(path))
{
    Load();
}

// A file that can't be read, doesn't parse or has a root other than a dictionary gives an empty
// dictionary, so values_ is non-null for the other methods.
void CUserDefaults::Load()
{
    PropertyList::Data bytes;
    if (ReadWholeFile(path_, bytes)) {
        if (auto parsed = PropertyList::Parse(bytes); parsed && parsed->AsDictionary())
            values_ = parsed->AsDictionary();
    }
    if (!values_)
        values_ = std::make_shared<PropertyList::Dictionary>();
}

// Takes no lock itself. Callers hold mutex_ for as long as they use the result, since it points
// into one of the two maps.
const PropertyList::Value* CUserDefaults::EffectiveValue(const std::string& key) const
{
    auto it = values_->find(key);
    if (it != values_->end())
        return &it->second;
    auto registered = registered_.find(key);
    return registered != registered_.end() ? &registered->second : nullptr;
}

std::optional<PropertyList::Value> CUserDefaults::CopyValue(const std::string& key)
{
    std::lock_guard lock(mutex_);
    const PropertyList::Value* value = EffectiveValue(key);
    if (value == nullptr)
        return std::nullopt;
    return value->DeepCopy();
}

void CUserDefaults::RegisterDefaults(const PropertyList::Dictionary& defaults)
{
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : defaults) {
        // A none value is skipped and leaves an earlier default for that key in place.
        if (!value.IsNone())
            registered_[key] = value.DeepCopy();
    }
}

CUserDefaults::ObserverToken CUserDefaults::AddObserver(const std::string& key, Observer observer)
{
    if (!observer)
        return 0;
    std::lock_guard lock(mutex_);
    auto entry = std::make_shared<sObserver>();
    entry->token = nextToken_++;
    entry->call = std::move(observer);
    observers_.emplace(key, entry);
    return entry->token;
}

void CUserDefaults::RemoveObserver(ObserverToken token)
{
    std::lock_guard lock(mutex_);
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
        if (it->second->token == token) {
            // A call already posted to the run loop keeps its own reference to the observer, so
            // erasing the entry alone would not stop it.
            it->second->active = false;
            observers_.erase(it);
            return;
        }
    }
}

void CUserDefaults::NotifyIfChanged(const std::string& key, const std::optional<PropertyList::Value>& before)
{
    std::vector<std::shared_ptr<sObserver>> targets;
    {
        std::lock_guard lock(mutex_);
        const PropertyList::Value* after = EffectiveValue(key);
        // The first part is true when exactly one side is absent; the second compares contents
        // when both exist. Removing a stored 5 over a registered 5 therefore notifies nobody.
        bool changed = (after == nullptr) != !before.has_value() ||
                       (after != nullptr && !SameValue(*after, *before));
        if (!changed)
            return;
        auto range = observers_.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            targets.push_back(it->second);
    }
    // Observers run outside the lock, so that they may read and change the defaults.
    CRunLoop* loop = CRunLoop::GetMain();
    for (const std::shared_ptr<sObserver>& target : targets) {
        // Captured by value because the posted call may run after this method has returned.
        auto call = [target, key] {
            if (target->active)
                target->call(key);
        };
        if (loop == nullptr || !loop->Post(call))
            call();
    }
}

void CUserDefaults::SetValue(const std::string& key, const PropertyList::Value& value)
{
    // Taken before the block below because CopyValue locks mutex_ itself.
    std::optional<PropertyList::Value> before = CopyValue(key);
    {
        std::lock_guard lock(mutex_);
        if (value.IsNone())
            values_->erase(key);
        else
            (*values_)[key] = value.DeepCopy();
    }
    NotifyIfChanged(key, before);
}

void CUserDefaults::RemoveValue(const std::string& key)
{
    std::optional<PropertyList::Value> before = CopyValue(key);
    {
        std::lock_guard lock(mutex_);
        values_->erase(key);
    }
    NotifyIfChanged(key, before);
}

// Lists stored keys only, in byte order; keys with just a registered default are left out.
std::vector<std::string> CUserDefaults::GetKeys()
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(values_->size());
    for (const auto& entry : *values_)
        keys.push_back(entry.first);
    return keys;
}

bool CUserDefaults::Synchronize()
{
    std::optional<std::string> xml;
    {
        std::lock_guard lock(mutex_);
        // The value shares values_ rather than copying it, so the lock must last until the text is
        // built. The slow file work then runs without it.
        xml = PropertyList::WriteXml(PropertyList::Value::DictionaryValue(values_));
    }
    if (!xml)
        return false;
    size_t slash = path_.rfind('/');
    if (slash == std::string::npos || !Paths::MakeFolders(path_.substr(0, slash)))
        return false;
    // The temporary file sits in the same folder so that rename can replace the old file in one
    // step; readers see the old or the new contents, not a partial file.
    std::string tmp = path_ + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return false;
    // fsync comes before the rename, so the new contents reach the disk before they take over the
    // name.
    bool ok = WriteAll(fd, reinterpret_cast<const uint8_t*>(xml->data()), xml->size()) && fsync(fd) == 0;
    // close stands first so that it runs even when the write failed.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path_.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}
