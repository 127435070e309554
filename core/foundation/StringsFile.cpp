/*
 * Reads entries of the form "key" = "value"; from a file or from memory into a table, a list or
 * both. The byte-order mark selects UTF-8 or UTF-16, and the input is decoded block by block into
 * UTF-16 units that GetChar hands out singly. ReadQuoted has two modes over that stream: without a
 * buffer it skips to the next quotation mark or ";", with one it collects a text. ReadEntries has
 * to alternate the modes, because each call continues exactly where the previous one stopped.
 */
#include "core/foundation/StringsFile.h"

#include <algorithm>

namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kSemicolon = u';';
constexpr char16_t kBackslash = u'\\';
constexpr char16_t kReplacement = 0xFFFD;

// The length of the UTF-8 sequence a lead byte starts; bytes that start none count as one.
size_t SequenceLength(uint8_t lead)
{
    if ((lead & 0xF8) == 0xF0)
        return 4;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    return 1;
}

// Decodes UTF-8 to UTF-16. A sequence that is not valid UTF-8 becomes one U+FFFD: a stray
// continuation byte or a lead byte without its continuation bytes costs that byte alone, an
// overlong form, a surrogate or a code point past 0x10FFFF the whole sequence. So a damaged
// byte spoils one character, not the file.
void DecodeUTF8(const uint8_t* bytes, size_t size, std::vector<char16_t>& out)
{
    // The smallest code point that needs a sequence of the indexed length; a lower result is an
    // overlong form, such as C0 80 for 0.
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    size_t i = 0;
    while (i < size) {
        const uint8_t lead = bytes[i];
        const size_t length = SequenceLength(lead);
        if (length == 1) {
            out.push_back(lead < 0x80 ? lead : kReplacement);
            ++i;
            continue;
        }
        bool complete = length <= size - i;
        // Keeps the payload bits of the lead byte: 5, 4 or 3 for lengths 2, 3 and 4. E2 82 AC
        // starts with 2, becomes 0x82 and ends as 0x20AC.
        uint32_t code = lead & (0x7F >> length);
        for (size_t k = 1; complete && k < length; ++k) {
            complete = (bytes[i + k] & 0xC0) == 0x80;
            code = code << 6 | (bytes[i + k] & 0x3F);
        }
        if (!complete) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        i += length;
        if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out.push_back(kReplacement);
        } else if (code >= 0x10000) {
            // Splits the code point into a surrogate pair: 0x1F600 leaves 0xF600, which gives D83D
            // and DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | code >> 10));
            out.push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
}

// True means that nothing malformed was met, not that entries were found: input without a
// recognised mark also gives true. On false, the entries stored so far stay in the outputs.
bool ReadEntries(UnicodeTextReader& reader, StringsTable* table, StringsPairList* list)
{
    if (table == nullptr && list == nullptr)
        return false;
    if (reader.AtEnd())
        return true;
    std::u16string key(kStringsFileMaxText, u'\0');
    std::u16string value(kStringsFileMaxText, u'\0');
    while (reader.GetEncoding() != UnicodeTextReader::kEncodingNone) {
        int found = reader.ReadQuoted(0, nullptr, nullptr);
        if (found < 0)
            return true;
        if (found == 1)
            return false;
        size_t keyLength = 0;
        found = reader.ReadQuoted(kStringsFileMaxText, key.data(), &keyLength);
        if (found < 0)
            return true;
        if (found == 1 || keyLength == 0)
            return false;
        // Whatever stands between key and value is skipped, so the "=" itself is not checked; a
        // ";" here means the value is missing.
        found = reader.ReadQuoted(0, nullptr, nullptr);
        if (found < 0)
            return true;
        if (found == 1)
            return false;
        size_t valueLength = 0;
        found = reader.ReadQuoted(kStringsFileMaxText, value.data(), &valueLength);
        // Input that ends inside a value drops that entry but still counts as a normal end.
        if (found < 0)
            return true;
        // The buffers are reused for every entry and may hold the rest of a longer earlier text,
        // so only the reported length is taken.
        std::u16string k = key.substr(0, keyLength);
        std::u16string v = value.substr(0, valueLength);
        if (list != nullptr)
            list->emplace_back(k, v);
        // A repeated key keeps its last value here, while the list receives each occurrence in
        // order.
        if (table != nullptr)
            (*table)[k] = v;
        // An over-long value that ran on to its ";" has ended the entry already.
        if (found == 1)
            continue;
        // The closing ";" is required even after the last entry, which has already been stored by
        // now.
        if (reader.ReadQuoted(0, nullptr, nullptr) != 1)
            return false;
    }
    return true;
}

}  // namespace

void UnicodeTextReader::sCloseFile::operator()(std::FILE* file) const
{
    std::fclose(file);
}

UnicodeTextReader::UnicodeTextReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb"))
{
    Start();
}

// The bytes are not copied, so they must outlive the reader.
UnicodeTextReader::UnicodeTextReader(const uint8_t* data, size_t size)
    : memory_(data), memorySize_(data != nullptr ? size : 0)
{
    Start();
}

UnicodeTextReader::~UnicodeTextReader() = default;

size_t UnicodeTextReader::ReadBytes(uint8_t* destination, size_t count)
{
    if (file_)
        return std::fread(destination, 1, count, file_.get());
    const size_t n = std::min(count, memorySize_ - memoryPosition_);
    std::copy(memory_ + memoryPosition_, memory_ + memoryPosition_ + n, destination);
    memoryPosition_ += n;
    return n;
}

void UnicodeTextReader::Start()
{
    uint8_t mark[3] = {};
    if (ReadBytes(mark, 2) != 2)
        return;
    // The third byte is read only after EF BB, because in UTF-16 it already belongs to the text.
    if (mark[0] == 0xEF && mark[1] == 0xBB) {
        if (ReadBytes(mark + 2, 1) == 1 && mark[2] == 0xBF)
            encoding_ = kEncodingUTF8;
    } else if (mark[0] == 0xFF && mark[1] == 0xFE) {
        encoding_ = kEncodingUTF16LE;
    } else if (mark[0] == 0xFE && mark[1] == 0xFF) {
        encoding_ = kEncodingUTF16BE;
    } else {
        end_ = true;
    }
    // Loading the first block now sets end_ at once when nothing follows the mark.
    if (encoding_ != kEncodingNone)
        FillBlock();
}

void UnicodeTextReader::FillBlock()
{
    block_.clear();
    position_ = 0;
    if (encoding_ == kEncodingUTF16LE || encoding_ == kEncodingUTF16BE) {
        // The even size keeps a two-byte unit from being split between two blocks.
        uint8_t bytes[2 * kBlockSize];
        const size_t n = ReadBytes(bytes, sizeof bytes) / 2;  // a trailing odd byte is dropped
        for (size_t i = 0; i < n; ++i) {
            const uint8_t first = bytes[2 * i], second = bytes[2 * i + 1];
            block_.push_back(encoding_ == kEncodingUTF16LE ? static_cast<char16_t>(first | second << 8)
                                                           : static_cast<char16_t>(first << 8 | second));
        }
    } else if (encoding_ == kEncodingUTF8) {
        uint8_t bytes[kBlockSize];
        const size_t kept = tail_.size();
        std::copy(tail_.begin(), tail_.end(), bytes);
        const size_t size = kept + ReadBytes(bytes + kept, kBlockSize - kept);
        // The longest prefix of whole sequences; the cut sequence waits for the next block.
        size_t whole = 0;
        // If a block stops after E2 82, those two bytes go to tail_ and lead the next block, where
        // AC completes them. A sequence still cut at the end of the input is dropped.
        while (whole < size && SequenceLength(bytes[whole]) <= size - whole)
            whole += SequenceLength(bytes[whole]);
        DecodeUTF8(bytes, whole, block_);
        tail_.assign(bytes + whole, bytes + size);
    }
    // A sequence has at most four bytes, so a full block decodes to something; an empty one means
    // the input is used up.
    if (block_.empty())
        end_ = true;
}

char16_t UnicodeTextReader::GetChar()
{
    if (position_ >= block_.size()) {
        if (end_)
            return kEnd;
        FillBlock();
        if (end_)
            return kEnd;
    }
    return block_[position_++];
}

// Returns 0 at a quotation mark, 1 at a ";" and -1 at the end of the input. When collecting, 1
// occurs only once the buffer is full; before that a ";" is ordinary text.
int UnicodeTextReader::ReadQuoted(size_t maxLength, char16_t* buffer, size_t* length)
{
    if (buffer == nullptr) {
        // Between entries, comments (/* ... */ and // to the end of the line) are skipped
        // whole: a quotation mark or ";" inside one is part of the comment.
        char16_t c = GetChar();
        for (;;) {
            if (c == kEnd)
                return -1;
            if (c == kQuote)
                return 0;
            if (c == kSemicolon)
                return 1;
            if (c != u'/') {
                c = GetChar();
                continue;
            }
            // A lone "/" is passed over, but the character after it goes through the loop again,
            // so a quotation mark there still counts.
            c = GetChar();
            if (c == u'*') {
                char16_t previous = 0;
                for (c = GetChar(); c != kEnd && !(previous == u'*' && c == u'/'); c = GetChar())
                    previous = c;
                if (c == kEnd)
                    return -1;
                c = GetChar();
            } else if (c == u'/') {
                while (c != kEnd && c != u'\n' && c != u'\r')
                    c = GetChar();
            }
        }
    }
    size_t ignored = 0;
    if (length == nullptr)
        length = &ignored;
    size_t stored = 0;
    // An unknown escape stores two characters where the check below guarantees room for one, so
    // the limit is tested on each store.
    auto store = [&](char16_t c) {
        if (stored < maxLength)
            buffer[stored++] = c;
    };
    bool escaped = false;
    for (;;) {
        const char16_t c = GetChar();
        if (c == kEnd) {
            *length = stored;
            return -1;
        }
        // Once full, the rest of the text is discarded up to a quotation mark or ";", and
        // backslashes have no effect there. A text of exactly maxLength ends normally at its
        // closing mark.
        if (stored >= maxLength) {
            if (c == kQuote || c == kSemicolon) {
                *length = stored;
                return c == kQuote ? 0 : 1;
            }
            continue;
        }
        if (escaped) {
            if (c == kQuote) {
                store(kQuote);
            } else if (c == u'n' || c == u'r') {
                // Both \n and \r become a carriage return, while other escapes keep their
                // backslash: \t stays as two characters.
                store(13);
            } else {
                store(kBackslash);
                store(c);
            }
            // An escaped backslash leaves the escape in force for the next character.
            escaped = c == kBackslash;
        } else if (c == kBackslash) {
            escaped = true;
        } else if (c == kQuote) {
            *length = stored;
            return 0;
        } else {
            store(c);
        }
    }
}

bool ReadStringsFile(const CFileSpec& spec, StringsTable* table, StringsPairList* list)
{
    if (table == nullptr && list == nullptr)
        return false;
    UnicodeTextReader reader(spec.GetFullPath());
    return ReadEntries(reader, table, list);
}

bool ReadStringsData(const uint8_t* data, size_t size, StringsTable* table, StringsPairList* list)
{
    UnicodeTextReader reader(data, size);
    return ReadEntries(reader, table, list);
}
