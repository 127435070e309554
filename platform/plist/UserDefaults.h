#pragma once
// User defaults: one property-list file per domain in the settings folder
// ($XDG_CONFIG_HOME/Lumigrade/<domain>.plist). Values are read once per process and held in
// memory; Synchronize writes the whole domain back atomically.
//
// Registered defaults answer for keys the domain does not hold; they live in memory only and
// are never written. Observers of a key run on the program's main loop after a change of the
// key's value (a set or a removal that changes what CopyValue answers).

#include "platform/plist/PropertyList.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CUserDefaults {
public:
    /// The application's own domain: the interface's user defaults and the preference record.
    static constexpr const char* kApplicationDomain = "com.lumigrade.Lumigrade";

    using Observer = std::function<void(const std::string& key)>;
    using ObserverToken = uint64_t;

    /// The store of one domain, shared by every caller in the process. Null when the domain
    /// name could not name a file (empty, or holding '/' or a leading '.').
    static std::shared_ptr<CUserDefaults> ForDomain(const std::string& domain);

    /// Forgets every loaded domain so that the next ForDomain reads the files again
    /// (tests, and a settings folder that changed).
    static void ResetAll();

    /// The stored value, else the registered default, else nothing.
    std::optional<PropertyList::Value> CopyValue(const std::string& key);
    /// Adds the entries as registered defaults (replacing earlier ones of the same keys).
    void RegisterDefaults(const PropertyList::Dictionary& defaults);
    /// Calls the observer on the main loop (CRunLoop::GetMain) after each change of the key;
    /// without a main loop, on the changing thread once the change is made. 0 for an empty
    /// observer.
    ObserverToken AddObserver(const std::string& key, Observer observer);
    /// After this returns the observer is not called again, also for changes made before.
    void RemoveObserver(ObserverToken token);
    /// Stores a deep copy of the value; a value holding nothing removes the key.
    void SetValue(const std::string& key, const PropertyList::Value& value);
    void RemoveValue(const std::string& key);
    std::vector<std::string> GetKeys();

    /// Writes the domain to its file: a temporary file beside it, flushed, then renamed over
    /// it. False when the folder or the file could not be written; the old file then stays.
    bool Synchronize();

    const std::string& GetFilePath() const { return path_; }

    explicit CUserDefaults(std::string path);

private:
    struct sObserver;

    void Load();
    // What CopyValue answers; the caller holds mutex_.
    const PropertyList::Value* EffectiveValue(const std::string& key) const;
    // Runs the observers of the key when the value changed from `before`.
    void NotifyIfChanged(const std::string& key, const std::optional<PropertyList::Value>& before);

    std::string path_;
    std::mutex mutex_;  // guards values_, registered_, observers_ and nextToken_
    PropertyList::DictionaryPtr values_;
    PropertyList::Dictionary registered_;
    std::multimap<std::string, std::shared_ptr<sObserver>> observers_;
    ObserverToken nextToken_ = 1;
};
