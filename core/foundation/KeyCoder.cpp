/*
 * Gives the archive interface its fallback behaviour. An implementation that supplies just the
 * pure virtual methods gets short and long access through SetInt and GetInt, while the optional
 * features store nothing and answer empty, 0, null or type 6 for absent. RemoveAllKeys is built on
 * GetKeys and RemoveKey, so it clears nothing until GetKeys is overridden.
 */
#include "core/foundation/KeyCoder.h"

#include <cstring>

CKeyCoder::~CKeyCoder() = default;

void CKeyCoder::SetShort(const std::string& key, int value)
{
    SetInt(key, value);
}

void CKeyCoder::SetLong(const std::string& key, int value)
{
    SetInt(key, value);
}

void CKeyCoder::SetUString(const std::string&, const std::u16string&) {}

int CKeyCoder::GetShort(const std::string& key)
{
    return GetInt(key);
}

int CKeyCoder::GetLong(const std::string& key)
{
    return GetInt(key);
}

std::u16string CKeyCoder::GetUString(const std::string&)
{
    return {};
}

void CKeyCoder::RemoveAllKeys()
{
    // GetKeys returns a list of its own, so erasing entries inside the loop cannot invalidate the
    // iteration.
    for (const std::string& key : GetKeys())
        RemoveKey(key);
}

int16_t CKeyCoder::GetValueType(const std::string&)
{
    return 6;
}

void CKeyCoder::SetUStringArray(const std::string&, const std::u16string*, size_t) {}

void CKeyCoder::SetCoderArray(const std::string&, const std::vector<CKeyCoder*>&) {}

size_t CKeyCoder::GetUStringArray(const std::string&, std::u16string*, size_t*)
{
    return 0;
}

std::vector<std::unique_ptr<CKeyCoder>> CKeyCoder::GetCoderArray(const std::string&)
{
    return {};
}

int16_t CKeyCoder::WriteToStream(CStream&, bool)
{
    return 0;
}

uint32_t CKeyCoder::GetStreamedSize()
{
    return 0;
}

CKeyCoder* CKeyCoder::GetParentCoder()
{
    return nullptr;
}

std::vector<std::string> CKeyCoder::GetKeys()
{
    return {};
}

void CKeyCoder::GetStringToBuffer(const std::string& key, char* buffer, size_t length)
{
    if (buffer == nullptr || length == 0)
        return;
    std::string text = GetString(key);
    std::strncpy(buffer, text.c_str(), length);
}

std::vector<std::string> CKeyCoder::GetKeysUnderPath(const std::string& prefix,
                                                     const std::vector<std::string>& paths)
{
    std::vector<std::string> under;
    // With the dot in the match, prefix "a" turns "a.b" into "b" but passes over "ab.c". The size
    // test drops a bare "a.", which would leave an empty name.
    std::string start = prefix + ".";
    for (const std::string& path : paths) {
        if (path.size() > start.size() && path.compare(0, start.size(), start) == 0)
            under.push_back(path.substr(start.size()));
    }
    return under;
}
