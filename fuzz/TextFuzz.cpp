// Texts and small records that arrive from files and peers: date texts (EXIF and others),
// numbers typed or stored as text, 8-bit texts of the numbered encodings, stored dates and
// the bookmarks of persistent file specifications.
#include "core/foundation/DateTime.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/Strings.h"
#include "core/foundation/SystemUtilities.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int selector = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    CDateTime date;
    date.ParseExif(text);
    date.ToString(true, false, true);
    NormalizeDateText(text);
    FormatDateTime(text, &date);

    double value = 0;
    TextToDouble(text, value);
    std::string rest = text;
    uint32_t number = 0;
    bool negative = false, overflow = false;
    while (ParseUnsigned(number, negative, overflow, rest, selector % 12)) {
    }
    FormatNumber(value, selector % 20 - 2, false, selector & 1);

    // Encodings: the ids of the table and one beyond it, both ways.
    const int encoding = selector % 15 - 2;
    std::u16string unicode = TextToUnicode(text, encoding);
    UnicodeToText(unicode, encoding);
    // The input bytes need not be aligned for 16-bit units: copy them.
    std::u16string units((size - 1) / 2, u'\0');
    std::memcpy(units.data(), data + 1, units.size() * sizeof(char16_t));
    UnicodeToText(units, encoding);
    ToLowerUTF8(text);
    MakeUniqueName(text, {text, text + "#1"}, 0);
    int counter = 0;
    UpdateCounterFromName(text, "Shoot", counter);
    VersionNumber(text);
    GetShortExtension(text);
    RemoveExtension(text, text.substr(0, selector % 4));

    CStreamDirectMemory stream(const_cast<uint8_t*>(data), size);
    stream.SetSwap(selector & 1);
    CDateTime stored;
    stored.ReadWithLength(stream);

    // A bookmark from a settings file. Resolving it only looks at the file system.
    CKeyCoderMac coder;
    coder.SetData("Bookmark", data + 1, size - 1);
    CFileSpecPersistentMac persistent;
    persistent.ReadKeys(coder);
    persistent.Resolve();
    return 0;
}
