#pragma once
// Strings files: the quoted key-and-value tables of localizable texts,
//     "key" = "value";
// in UTF-8 or UTF-16 of either byte order, recognised by a byte-order mark. A file without
// one reads as empty. Inside quotes a backslash escapes the next character: \" is a quote,
// \n and \r a carriage return (13); any other escaped character keeps its backslash, and an
// escaped backslash leaves the escape in force for the character after it.

#include "core/foundation/FileReference.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using StringsTable = std::map<std::u16string, std::u16string>;
using StringsPairList = std::vector<std::pair<std::u16string, std::u16string>>;

/// Reads a strings file as a sequence of UTF-16 units, one block of 2048 at a time.
class UnicodeTextReader {
public:
    enum eEncoding : int { kEncodingNone = 0, kEncodingUTF16LE = 1, kEncodingUTF16BE = 2, kEncodingUTF8 = 3 };
    static constexpr size_t kBlockSize = 2048;
    static constexpr char16_t kEnd = 0xFFFF;

    /// Opens the file for reading bytes and detects the encoding from its first bytes.
    explicit UnicodeTextReader(const std::string& path);
    /// Reads bytes held in memory (not copied: they must outlive the reader).
    UnicodeTextReader(const uint8_t* data, size_t size);
    UnicodeTextReader(const UnicodeTextReader&) = delete;
    UnicodeTextReader& operator=(const UnicodeTextReader&) = delete;
    ~UnicodeTextReader();

    /// The next UTF-16 unit, or kEnd at the end.
    char16_t GetChar();
    /// Without a buffer, skips to a quotation mark (0) or a ";" (1), passing over comments.
    /// With one, the opening
    /// quotation mark already read, stores up to maxLength units of the quoted text with its
    /// escapes applied until the closing quotation mark (0); once the buffer is full a
    /// quotation mark gives 0 and a ";" 1. -1 at the end.
    int ReadQuoted(size_t maxLength, char16_t* buffer, size_t* length);

    int GetEncoding() const { return encoding_; }
    bool AtEnd() const { return end_; }

private:
    struct sCloseFile {
        void operator()(std::FILE* file) const;
    };

    void Start();
    size_t ReadBytes(uint8_t* destination, size_t count);
    void FillBlock();

    std::unique_ptr<std::FILE, sCloseFile> file_;
    const uint8_t* memory_ = nullptr;
    size_t memorySize_ = 0;
    size_t memoryPosition_ = 0;
    int encoding_ = kEncodingNone;
    bool end_ = false;
    std::vector<char16_t> block_;
    size_t position_ = 0;
    std::vector<uint8_t> tail_;  // UTF-8: the bytes of a sequence cut by the block's end
};

/// Keys and values hold at most this many UTF-16 units; longer ones are cut.
inline constexpr size_t kStringsFileMaxText = 1000;

/// Reads the entries of a strings file into the table (a later key replaces an earlier one)
/// and/or appends them to the list. False when an entry is broken (the entries before it are
/// kept) or when neither target is given; true otherwise, also for a missing file or one
/// without a byte-order mark.
bool ReadStringsFile(const CFileSpec& spec, StringsTable* table, StringsPairList* list);
/// The same for the bytes of a strings file held in memory.
bool ReadStringsData(const uint8_t* data, size_t size, StringsTable* table, StringsPairList* list);
