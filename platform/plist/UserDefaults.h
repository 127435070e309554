#pragma once
// User defaults: one property-list file per domain in the settings folder
// ($XDG_CONFIG_HOME/Lumigrade/<domain>.plist). Values are read once per process and held in
// memory; Synchronize writes the whole domain back atomically.

#include "platform/plist/PropertyList.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CUserDefaults {
public:
    /// The store of one domain, shared by every caller in the process. Null when the domain
    /// name could not name a file (empty, or holding '/' or a leading '.').
    static std::shared_ptr<CUserDefaults> ForDomain(const std::string& domain);

    /// Forgets every loaded domain so that the next ForDomain reads the files again
    /// (tests, and a settings folder that changed).
    static void ResetAll();

    std::optional<PropertyList::Value> CopyValue(const std::string& key);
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
    void Load();

    std::string path_;
    std::mutex mutex_;  // guards values_
    PropertyList::DictionaryPtr values_;
};
