#include "platform/plist/UserDefaults.h"

#include "platform/paths/Paths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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

}  // namespace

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

void CUserDefaults::ResetAll()
{
    std::lock_guard lock(gDomainsMutex);
    gDomains.clear();
}

CUserDefaults::CUserDefaults(std::string path) : path_(std::move(path))
{
    Load();
}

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

std::optional<PropertyList::Value> CUserDefaults::CopyValue(const std::string& key)
{
    std::lock_guard lock(mutex_);
    auto it = values_->find(key);
    if (it == values_->end())
        return std::nullopt;
    return it->second.DeepCopy();
}

void CUserDefaults::SetValue(const std::string& key, const PropertyList::Value& value)
{
    std::lock_guard lock(mutex_);
    if (value.IsNone())
        values_->erase(key);
    else
        (*values_)[key] = value.DeepCopy();
}

void CUserDefaults::RemoveValue(const std::string& key)
{
    std::lock_guard lock(mutex_);
    values_->erase(key);
}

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
        xml = PropertyList::WriteXml(PropertyList::Value::DictionaryValue(values_));
    }
    if (!xml)
        return false;
    size_t slash = path_.rfind('/');
    if (slash == std::string::npos || !Paths::MakeFolders(path_.substr(0, slash)))
        return false;
    std::string tmp = path_ + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, reinterpret_cast<const uint8_t*>(xml->data()), xml->size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path_.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}
