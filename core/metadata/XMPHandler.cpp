/*
 * Describes the XMP properties in one constant table and answers questions about them by number,
 * path or sort number, always by scanning the rows. The class itself carries just a name and
 * reports no property as set; values belong to classes derived from it. Constructing an object
 * initializes the toolkit, which the registered-prefix lookups depend on. Saving runs the virtual
 * WriteKeys into a key coder and then replaces the target file through a temporary one.
 * NormalizeListText defines the list form that the stored bag and seq texts share.
 */
#include "core/metadata/XMPHandler.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileOperationsPrivate.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Strings.h"
#include "core/metadata/XmpToolkit.h"

#include <cstdio>
#include <memory>

namespace {

// Namespaces are compared as exact strings, so each must equal the one in the packet to the last
// character, including the closing slash.
constexpr const char* kDC = "http://purl.org/dc/elements/1.1/";
constexpr const char* kIPTCCore = "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/";
constexpr const char* kPhotoshop = "http://ns.adobe.com/photoshop/1.0/";
constexpr const char* kXMPBasic = "http://ns.adobe.com/xap/1.0/";
constexpr const char* kXMPRights = "http://ns.adobe.com/xap/1.0/rights/";
constexpr const char* kTIFF = "http://ns.adobe.com/tiff/1.0/";
constexpr const char* kEXIF = "http://ns.adobe.com/exif/1.0/";
constexpr const char* kEXIFAux = "http://ns.adobe.com/exif/1.0/aux/";

constexpr int32_t kInt = kXMPKindInteger, kDate = kXMPKindDate, kText = kXMPKindText, kBag = kXMPKindBag,
                  kSeq = kXMPKindSeq, kAlt = kXMPKindAltText;

// Row order is the display and search order: the two TIFF rows (60, 61) stand before the
// EXIF and auxiliary rows (34 to 59).
constexpr sXMPPropertyDef kPropertyTable[] = {
    {0, 1, 0, kSeq, "creator", kDC, "dc", 5, 1},
    {0, 12, 1, kAlt, "description", kDC, "dc", 6, 2},
    {0, 13, 2, kBag, "subject", kDC, "dc", 7, 2},
    {0, 24, 3, kAlt, "title", kDC, "dc", 8, 4},
    {0, 29, 4, kAlt, "rights", kDC, "dc", 9, 4},
    {0, 3, 5, kText, "CreatorContactInfo/Iptc4xmpCore:CiAdrExtadr", kIPTCCore, "Iptc4xmpCore", 10, 1},
    {0, 4, 6, kText, "CreatorContactInfo/Iptc4xmpCore:CiAdrCity", kIPTCCore, "Iptc4xmpCore", 11, 1},
    {0, 5, 7, kText, "CreatorContactInfo/Iptc4xmpCore:CiAdrRegion", kIPTCCore, "Iptc4xmpCore", 12, 1},
    {0, 6, 8, kText, "CreatorContactInfo/Iptc4xmpCore:CiAdrPcode", kIPTCCore, "Iptc4xmpCore", 13, 1},
    {0, 7, 9, kText, "CreatorContactInfo/Iptc4xmpCore:CiAdrCtry", kIPTCCore, "Iptc4xmpCore", 14, 1},
    {0, 8, 10, kText, "CreatorContactInfo/Iptc4xmpCore:CiTelWork", kIPTCCore, "Iptc4xmpCore", 15, 1},
    {0, 9, 11, kText, "CreatorContactInfo/Iptc4xmpCore:CiEmailWork", kIPTCCore, "Iptc4xmpCore", 16, 1},
    {0, 10, 12, kText, "CreatorContactInfo/Iptc4xmpCore:CiUrlWork", kIPTCCore, "Iptc4xmpCore", 17, 1},
    {0, 18, 13, kBag, "Scene", kIPTCCore, "Iptc4xmpCore", 18, 3},
    {0, 19, 14, kText, "Location", kIPTCCore, "Iptc4xmpCore", 19, 3},
    {0, 23, 15, kText, "CountryCode", kIPTCCore, "Iptc4xmpCore", 20, 3},
    {0, 14, 16, kBag, "SubjectCode", kIPTCCore, "Iptc4xmpCore", 21, 2},
    {0, 17, 17, kText, "IntellectualGenre", kIPTCCore, "Iptc4xmpCore", 22, 3},
    {0, 2, 18, kText, "AuthorsPosition", kPhotoshop, "photoshop", 23, 1},
    {0, 11, 19, kText, "Headline", kPhotoshop, "photoshop", 24, 2},
    {0, 15, 20, kText, "CaptionWriter", kPhotoshop, "photoshop", 25, 2},
    {0, 16, 21, kDate, "DateCreated", kPhotoshop, "photoshop", 26, 3},
    {0, 20, 22, kText, "City", kPhotoshop, "photoshop", 27, 3},
    {0, 21, 23, kText, "State", kPhotoshop, "photoshop", 28, 3},
    {0, 22, 24, kText, "Country", kPhotoshop, "photoshop", 29, 3},
    {0, 27, 25, kText, "Credit", kPhotoshop, "photoshop", 30, 4},
    {0, 26, 26, kText, "Instructions", kPhotoshop, "photoshop", 31, 4},
    {0, 28, 27, kText, "Source", kPhotoshop, "photoshop", 32, 4},
    {0, 25, 28, kText, "TransmissionReference", kPhotoshop, "photoshop", 33, 4},
    {0, -1, 29, kText, "SupplementalCategories", kPhotoshop, "photoshop", 34, 2},
    {0, -1, 30, kText, "Category", kPhotoshop, "photoshop", 35, 2},
    {0, 32, 31, kInt, "Rating", kXMPBasic, "xap", 36, 4},
    {0, 31, 32, kText, "WebStatement", kXMPRights, "xapRights", 37, 4},
    {0, 30, 33, kAlt, "UsageTerms", kXMPRights, "xapRights", 38, 4},
    {0, 101, 60, kText, "Make", kTIFF, "tiff", 0, 0},
    {0, 102, 61, kText, "Model", kTIFF, "tiff", 0, 0},
    {0, 103, 34, kText, "ExifVersion", kEXIF, "exif", 0, 0},
    {0, 104, 35, kDate, "DateTimeOriginal", kEXIF, "exif", 0, 0},
    {0, 105, 36, kDate, "DateTimeDigitized", kEXIF, "exif", 0, 0},
    {0, 106, 37, kBag, "ISOSpeedRatings", kEXIF, "exif", 0, 0},
    {0, 107, 38, kText, "ExposureTime", kEXIF, "exif", 0, 0},
    {0, 108, 39, kText, "ShutterSpeedValue", kEXIF, "exif", 0, 0},
    {0, 109, 40, kText, "FNumber", kEXIF, "exif", 0, 0},
    {0, 110, 41, kText, "ApertureValue", kEXIF, "exif", 0, 0},
    {0, 111, 42, kText, "FocalLength", kEXIF, "exif", 0, 0},
    {0, 112, 43, kText, "FocalLengthIn35mmFilm", kEXIF, "exif", 0, 0},
    {0, 113, 44, kText, "ExposureProgram", kEXIF, "exif", 0, 0},
    {0, 114, 45, kText, "Flash", kEXIF, "exif", 0, 0},
    {0, 115, 46, kText, "MeteringMode", kEXIF, "exif", 0, 0},
    {0, 116, 47, kText, "SubjectDistance", kEXIF, "exif", 0, 0},
    {0, 117, 48, kText, "MaxApertureValue", kEXIF, "exif", 0, 0},
    {0, 118, 49, kText, "FocalPlaneXResolution", kEXIF, "exif", 0, 0},
    {0, 119, 50, kText, "FocalPlaneYResolution", kEXIF, "exif", 0, 0},
    {0, 120, 51, kText, "FocalPlaneResolutionUnit", kEXIF, "exif", 0, 0},
    {0, 121, 52, kText, "GPSVersionID", kEXIF, "exif", 0, 0},
    {0, 122, 53, kText, "GPSLatitude", kEXIF, "exif", 0, 0},
    {0, 123, 54, kText, "GPSLongitude", kEXIF, "exif", 0, 0},
    {0, 124, 55, kText, "GPSAltitude", kEXIF, "exif", 0, 0},
    {0, 125, 56, kInt, "GPSAltitudeRef", kEXIF, "exif", 0, 0},
    {0, 126, 57, kText, "GPSTimeStamp", kEXIF, "exif", 0, 0},
    {0, 130, 58, kText, "Lens", kEXIFAux, "aux", 0, 0},
    {1, 131, 59, kText, "SerialNumber", kEXIFAux, "aux", 0, 0},
};
// The count is checked here, but the mark in the first column is not: lookups stop at the marked
// row. A row added after it would never be found by them, and with no marked row a failed search
// would run past the array.
static_assert(sizeof kPropertyTable / sizeof kPropertyTable[0] == CXMPHandler::kPropertyCount);

const std::string kNameKey = "Name";

// The pointer refers to the constant table and stays valid for the whole run. Null means an
// unknown number, and each getter then supplies its own fallback.
const sXMPPropertyDef* Row(int32_t number)
{
    int32_t row = CXMPHandler::FindPropertyRow(number);
    return row >= 0 ? &kPropertyTable[row] : nullptr;
}

std::u16string TitleEntry(int16_t index)
{
    // Table indices start at 1 and messages at 0, so index 5 fetches message 4. Index 0 marks a
    // row without a title, as in the TIFF, EXIF and auxiliary rows, and gives an empty text.
    if (index <= 0 || gMessageFactory == nullptr)
        return std::u16string();
    return gMessageFactory->GetUnicodeMessage(UTF8ToUnicode(CXMPHandler::kTitleGroup), index - 1);
}

}  // namespace

CXMPHandler::CXMPHandler()
{
    // Runs for each object constructed, before any path with a registered prefix or any tree is
    // needed. Its result is not kept.
    InitializeToolkit();
}

CXMPHandler::~CXMPHandler() = default;

int8_t CXMPHandler::GetVersion() const
{
    return 1;
}

int16_t CXMPHandler::WriteKeys(CKeyCoder& coder)
{
    // The base class writes first and ReadKeys follows the same order. Derived classes call this
    // method before adding their own keys.
    CStreamable::WriteKeys(coder);
    coder.SetUString(kNameKey, name_);
    return 0;
}

int16_t CXMPHandler::ReadKeys(CKeyCoder& coder)
{
    CStreamable::ReadKeys(coder);
    name_ = coder.GetUString(kNameKey);
    return 0;
}

bool CXMPHandler::IsPropertySet(int32_t) const
{
    // There are no values at this level, so the answer does not depend on the number; a class that
    // stores values overrides this.
    return false;
}

std::string CXMPHandler::GetNameUTF8() const
{
    return UnicodeToUTF8(name_);
}

void CXMPHandler::SetNameUTF8(const std::string& name)
{
    name_ = UTF8ToUnicode(name);
}

bool CXMPHandler::SaveToFile(const std::string& path)
{
    if (path.empty() || gStreamFactory == nullptr) {
        DebugLog("Error! CXMPHandler::SaveToFile() no path or no stream factory");
        return false;
    }
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    if (coder == nullptr) {
        DebugLog("Error! CXMPHandler::SaveToFile() no key coder for %s", path.c_str());
        return false;
    }
    // This call is virtual, so a derived object saves its property values along with the name.
    WriteKeys(*coder);
    // The file is replaced whole: written beside it, then renamed over it.
    std::string temporary = FileOperations::TemporaryNameBeside(path);
    CFileSpec spec(temporary.c_str(), CFileSpec::kReadWrite);
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(spec);
    if (stream == nullptr) {
        DebugLog("Error! CXMPHandler::SaveToFile() cannot open %s", temporary.c_str());
        return false;
    }
    // A temporary file left from an earlier run may be longer than the new content; cutting it to
    // zero keeps its tail out of the result.
    stream->SetSize(0);
    bool written = coder->WriteToStream(*stream, false) == 0;
    stream->Flush();
    // The stream is destroyed before the rename, so the file is no longer held open by it when it
    // takes its final name.
    stream.reset();
    // The rename is tried only after a successful write. If either step fails, the temporary file
    // is removed and the file at the target path has not been replaced.
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        DebugLog("Error! CXMPHandler::SaveToFile() %s not written", path.c_str());
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The property table

const sXMPPropertyDef* CXMPHandler::GetPropertyTable()
{
    return kPropertyTable;
}

// Row and number are different things because of the table's order: property 60 stands in row 34,
// and property 34 in row 36. Code that holds a number must come through here before indexing the
// table.
int32_t CXMPHandler::FindPropertyRow(int32_t number)
{
    for (int32_t row = 0;; ++row) {
        // The number is compared before the end mark is tested, so the last row can be found as
        // well.
        if (kPropertyTable[row].number == number)
            return row;
        if (kPropertyTable[row].isLast)
            return -1;
    }
}

int32_t CXMPHandler::GetPropertyKind(int32_t number)
{
    const sXMPPropertyDef* row = Row(number);
    // An unknown number counts as plain text, so callers treat it neither as a list nor as
    // alt-text.
    return row != nullptr ? row->kind : kXMPKindText;
}

std::string CXMPHandler::GetPropertyNamespace(int32_t number)
{
    const sXMPPropertyDef* row = Row(number);
    return row != nullptr ? row->namespaceURI : "";
}

std::string CXMPHandler::GetPropertyPrefix(int32_t number)
{
    const sXMPPropertyDef* row = Row(number);
    // This is the prefix written in the table. Paths for the toolkit use GetRegisteredPrefix
    // instead, since the toolkit may know the same namespace under another prefix.
    return row != nullptr ? std::string(row->prefix) + ":" : "";
}

std::string CXMPHandler::GetRegisteredPrefix(int32_t number)
{
    // The toolkit's answer already ends with a colon, as the fallback "dc:" does, so a path can be
    // appended directly.
    std::string prefix = XmpToolkit::GetNamespacePrefix(GetPropertyNamespace(number));
    return prefix.empty() ? "dc:" : prefix;
}

std::string CXMPHandler::GetPropertyPath(int32_t number, bool withPrefix)
{
    const sXMPPropertyDef* row = Row(number);
    if (row == nullptr)
        return std::string();
    // With "Iptc4xmpCore:" registered, property 6 gives
    // "Iptc4xmpCore:CreatorContactInfo/Iptc4xmpCore:CiAdrCity" for use in a tree. Without the
    // prefix it gives the bare table path, which serves as the key in the keyed form and as the
    // argument of FindPropertyByPath.
    return withPrefix ? GetRegisteredPrefix(number) + row->path : std::string(row->path);
}

int32_t CXMPHandler::FindPropertyByPath(const std::string& path)
{
    for (const sXMPPropertyDef* row = kPropertyTable;; ++row) {
        // The comparison is exact and case-sensitive, takes a path without its leading prefix and
        // ignores the namespace. Paths therefore have to be unique across all schemas in the
        // table.
        if (path == row->path)
            return row->number;
        if (row->isLast)
            return -1;
    }
}

int32_t CXMPHandler::FindPropertyBySortNumber(int32_t sortNumber)
{
    for (const sXMPPropertyDef* row = kPropertyTable;; ++row) {
        // The first match in table order wins. Properties 29 and 30 both carry -1, so searching
        // for -1 returns 29.
        if (row->sortNumber == sortNumber)
            return row->number;
        if (row->isLast)
            return -1;
    }
}

int32_t CXMPHandler::GetPropertySortNumber(int32_t number)
{
    const sXMPPropertyDef* row = Row(number);
    // The result -1 has two meanings: the number is unknown, or the property has no place in the
    // sort order, as with 29 and 30.
    return row != nullptr ? row->sortNumber : -1;
}

std::u16string CXMPHandler::GetPropertyTitle(int32_t number)
{
    const sXMPPropertyDef* row = Row(number);
    return row != nullptr ? TitleEntry(row->titleIndex) : std::u16string();
}

std::string CXMPHandler::GetPropertyTitleUTF8(int32_t number)
{
    return UnicodeToUTF8(GetPropertyTitle(number));
}

std::u16string CXMPHandler::GetSectionTitle(int32_t number)
{
    const sXMPPropertyDef* row = Row(number);
    return row != nullptr ? TitleEntry(row->sectionIndex) : std::u16string();
}

std::string CXMPHandler::GetSectionTitleUTF8(int32_t number)
{
    return UnicodeToUTF8(GetSectionTitle(number));
}

int32_t CXMPHandler::GetPropertySection(int32_t number)
{
    const sXMPPropertyDef* row = Row(number);
    // Sections count from 1. The 0 of rows without a section is turned into -1, the same answer as
    // for an unknown number.
    return row != nullptr && row->sectionIndex != 0 ? row->sectionIndex : -1;
}

bool CXMPHandler::IsMarkedProperty(int32_t number)
{
    return number == 2 || number == 13 || number == 15 || number == 31;
}

// Brings a list text into one form: no separators at the ends, none doubled, and exactly one blank
// after each. With from ';' and to ',' the text " a ;b;; c;" becomes " a ,b,, c,", is trimmed to
// "a ,b,, c", and the three passes give "a,b,, c", "a,b, c" and "a, b, c". A target separator
// inside an item counts like any other.
void CXMPHandler::NormalizeListText(char from, char to, std::string& text)
{
    const char blank = ' ';
    if (from != to)
        for (char& c : text)
            if (c == from)
                c = to;
    size_t first = text.find_first_not_of(std::string{blank, to});
    // A text of nothing but blanks and separators has no items and becomes empty. Past this test
    // the search from the end is sure to find a character too.
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    size_t last = text.find_last_not_of(std::string{blank, to});
    text = text.substr(first, last - first + 1);
    // A single item needs no passes; blanks inside it are kept.
    if (text.find(to) == std::string::npos)
        return;
    // Each rewrite below is one pass over the text; it leaves what repeating the single
    // change until none is left would leave.
    std::string out;
    // Only the last pass can lengthen the text, by one blank per separator. By then separators are
    // neither adjacent nor at the ends, so half the length is enough extra room, and the two swaps
    // bring this buffer back for that pass.
    out.reserve(text.size() + text.size() / 2);
    for (char c : text) {  // no blank directly before a separator
        // Removing these blanks also turns ", ," into ",,". The next pass finds doubled separators
        // only when they are adjacent, so this one has to run first.
        if (c == to)
            while (!out.empty() && out.back() == blank)
                out.pop_back();
        out += c;
    }
    text.swap(out);
    out.clear();
    for (char c : text)  // no doubled separator
        if (c != to || out.empty() || out.back() != to)
            out += c;
    text.swap(out);
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {  // one blank after a separator, none missing
        out += text[i];
        if (text[i] != to || i + 1 == text.size())
            continue;
        // A run of blanks after a separator is skipped and replaced by the single one added below,
        // which also covers the case where there was none.
        while (i + 1 < text.size() && text[i + 1] == blank)
            ++i;
        out += blank;
    }
    text.swap(out);
}

bool CXMPHandler::InitializeToolkit()
{
    return XmpToolkit::Initialize();
}

void CXMPHandler::TerminateToolkit()
{
    // The destructor does not call this, so the toolkit stays ready when single records are
    // destroyed.
    XmpToolkit::Terminate();
}
