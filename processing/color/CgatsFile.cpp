/*
 * Reads a text table of colour patches, works out from ids or names where each patch stands on the
 * chart, and puts the samples into grid order. Parse drives it: ParseText locates the blocks and
 * ReadData fills the samples, then come XYZ scaling, the choice of a naming scheme, ranges,
 * ordering and the comparison with known layouts. The text readers share one cursor, a
 * case-folding switch and the character that ended the last read, so each depends on the call
 * before it. Positions are decoded from the text on demand, and the orientation is applied to what
 * the position and bounds queries return.
 */
#include "processing/color/CgatsFile.h"

#include "core/foundation/DebugManager.h"
#include "processing/color/ColorCalculator.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace {

// Tokens and keywords are cut to this length, while the reading still runs to their end.
constexpr size_t kMaxTokenLength = 99;
// Row given to the gray patches of the IT8 scheme. The colour rows A to L take 0 to 11, which
// leaves 12 and 13 empty.
constexpr int32_t kGrayRow = 14;
// Integers of the keyword values stop growing here; anything this large is over every limit.
constexpr int64_t kIntCeiling = int64_t(1) << 40;

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAlpha(char c) { return IsUpper(c) || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
// True for blanks, tabs, line ends and other control characters. The cast keeps bytes from 0x80 up
// out of this class where char is signed.
bool BelowBang(char c) { return static_cast<unsigned char>(c) < '!'; }
// The identifier classes count "A" to "Z" and a lowercase "a" as letters.
bool IsClassLetter(char c) { return IsUpper(c) || c == 'a'; }

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A run of letters in base 26 (A = 0 to Z = 25, a = 26 to z = 51) from text[i]; false for an
// empty run or one longer than the limit.
bool ReadLetters(const std::string& text, size_t& i, int32_t& value)
{
    size_t start = i;
    value = 0;
    while (i < text.size() && IsAlpha(text[i])) {
        if (i - start >= size_t(CCgatsFile::kMaxIdLetters))
            return false;
        value = value * 26 + (IsUpper(text[i]) ? text[i] - 'A' : text[i] - 'a' + 26);
        ++i;
    }
    return i > start;
}

// A run of decimal digits from text[i]; false for an empty run or one longer than the limit.
bool ReadDigits(const std::string& text, size_t& i, int32_t& value)
{
    size_t start = i;
    value = 0;
    while (i < text.size() && IsDigit(text[i])) {
        if (i - start >= size_t(CCgatsFile::kMaxIdDigits))
            return false;
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    return i > start;
}

// Every digit of the text as one number; false without digits or with too many.
bool AllDigits(const std::string& text, int64_t& value)
{
    int32_t count = 0;
    value = 0;
    for (char c : text) {
        if (!IsDigit(c))
            continue;
        if (++count > CCgatsFile::kMaxIdDigits)
            return false;
        value = value * 10 + (c - '0');
    }
    return count > 0;
}

bool HasDigit(const std::string& text) { return std::any_of(text.begin(), text.end(), IsDigit); }

// Letters, an optional "_" or "-", then letter-class digits to the end: 5 for a first letter
// G to Z followed by another letter, else 1; 0 when the text is not of that form.
int32_t ClassifyLetterNumber(const std::string& t, size_t i)
{
    if (i >= t.size() || !IsClassLetter(t[i]))
        return 0;
    int32_t cls = (t[i] >= 'G' && t[i] <= 'Z' && i + 1 < t.size() && IsClassLetter(t[i + 1])) ? 5 : 1;
    while (i < t.size() && IsClassLetter(t[i]))
        ++i;
    if (i < t.size() && (t[i] == '_' || t[i] == '-'))
        ++i;
    size_t digits = i;
    while (i < t.size() && IsDigit(t[i]))
        ++i;
    return i > digits && i == t.size() ? cls : 0;
}

// Sorts a text into one of the numbered forms that ChooseScheme casts to eScheme, or 0 for none.
// "B7" gives 1, "7B" 2, "C3R12" 3, "2B7" 4 and "GS7" 5. The letter-number test comes first, so
// "C3" alone counts as letter-number and not as the start of a column-row pair.
int32_t ClassifySampleId(const std::string& t)
{
    if (t.empty())
        return 0;
    if (int32_t cls = ClassifyLetterNumber(t, 0); cls != 0)
        return cls;
    size_t i = 0;
    if (IsDigit(t[0])) {
        while (i < t.size() && IsDigit(t[i]))
            ++i;
        size_t letters = i;
        while (i < t.size() && IsClassLetter(t[i]))
            ++i;
        if (i > letters && i == t.size())
            return 2;
    }
    // Clearing bit 0x20 turns a lowercase ASCII letter into uppercase, so "r3c12" is accepted as
    // well.
    const char first = char(t[0] & ~0x20);
    if ((first == 'C' || first == 'R') && t.size() > 1 && IsDigit(t[1])) {
        i = 1;
        while (i < t.size() && IsDigit(t[i]))
            ++i;
        const char other = first == 'C' ? 'R' : 'C';
        if (i < t.size() && char(t[i] & ~0x20) == other) {
            size_t digits = ++i;
            while (i < t.size() && IsDigit(t[i]))
                ++i;
            if (i > digits && i == t.size())
                return 3;
        }
    }
    if (IsDigit(t[0])) {
        i = 0;
        while (i < t.size() && IsDigit(t[i]))
            ++i;
        // After a numeric prefix only form 1 is accepted: "2B7" passes, "2GS7" does not.
        if (i < t.size() && IsClassLetter(t[i]) && ClassifyLetterNumber(t, i) == 1)
            return 4;
    }
    return 0;
}

// Letters, optional "_" or "-", digits to the end: column the letters, row the number.
bool DecodeLetterNumber(const std::string& t, size_t i, int32_t& column, int32_t& row)
{
    if (!ReadLetters(t, i, column))
        return false;
    if (i < t.size() && (t[i] == '_' || t[i] == '-'))
        ++i;
    return ReadDigits(t, i, row) && i == t.size();
}

// The IT8 colour-patch form: one row letter A to L, then the column number.
bool IsIT8Patch(const std::string& t) { return t.size() > 1 && t[0] >= 'A' && t[0] <= 'L' && IsDigit(t[1]); }

// Describes a chart that is recognised by its colours. Patch numbers are indices into the samples
// in grid order, row * columns + column, so they hold only after ArrangeInGridOrder.
struct sLayout {
    int32_t columns;
    int32_t rows;
    std::vector<int32_t> neutral;
    int32_t chromatic[6];  // red, green, blue, cyan, magenta, yellow
};

std::vector<int32_t> Span(int32_t first, int32_t last)
{
    std::vector<int32_t> v;
    for (int32_t i = first; i <= last; ++i)
        v.push_back(i);
    return v;
}

std::vector<int32_t> Join(std::initializer_list<std::vector<int32_t>> parts)
{
    std::vector<int32_t> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

const std::vector<sLayout>& KnownLayouts()
{
    // The first chart has its neutrals in the last row, 18 to 23. The other two have a neutral
    // border and a neutral block inside: in the 20 x 12 chart 88 to 91 are columns 8 to 11 of row
    // 4, since 88 = 4 * 20 + 8, and three more rows follow. In the 14 x 10 chart 60 to 65 are
    // columns 4 to 9 of row 4.
    static const std::vector<sLayout> layouts = {
        {6, 4, Span(18, 23), {14, 13, 12, 17, 16, 15}},
        {20, 12,
         Join({Span(0, 19), Span(220, 239),
               {39, 59, 79, 99, 119, 139, 159, 179, 199, 219, 20, 40, 60, 80, 100, 120, 140, 160, 180, 200},
               Span(88, 91), Span(108, 111), Span(128, 131), Span(148, 151)}),
         {118, 98, 78, 218, 198, 178}},
        {14, 10,
         Join({Span(0, 13), Span(126, 139), {14, 28, 42, 56, 70, 84, 98, 112, 27, 41, 55, 69, 83, 97, 111, 125},
               Span(60, 65)}),
         {48, 47, 46, 51, 50, 49}},
    };
    return layouts;
}

// The built-in camera-like response of spectra that the calculator cannot integrate.
struct sResponse {
    double wavelength;
    double value[3];
};
// Entries must stay in ascending wavelength, because WeightedResponse takes the first one at or
// above the wanted value and interpolates from its predecessor.
const sResponse kResponse[] = {
    {350, {0, 0, 0}},       {400, {1, 1, 3}},           {450, {2.5, 3.5, 17}},   {475, {3, 8, 17.5}},
    {500, {2, 13, 11}},     {525, {3, 27, 6.5}},        {550, {5, 25, 3.5}},     {580, {37, 14, 2.2}},
    {600, {37, 10, 2}},     {650, {24, 3, 2.2}},        {700, {16, 2.3, 2.6}},   {750, {10, 1, 2.7}},
    {800, {7, 1.5, 1.5}},   {850, {4, 2.2, 2.2}},       {900, {2.5, 2.5, 2.5}},  {950, {1.5, 1.5, 1.5}},
    {1000, {0.9, 0.9, 0.9}},
};
const double kFilterWavelength[] = {310, 350, 500, 550, 700};
const double kFilterWeight[] = {0.00001, 0.7, 0.97, 0.91, 0.00001};

// Linear interpolation between the filter points, and 0 below 310 and from 700 up. At 525 the
// weight is halfway between 0.97 and 0.91, which is 0.94.
double FilterWeight(double w)
{
    if (w >= 700 || w < kFilterWavelength[0])
        return 0;
    for (int i = 1; i < 5; ++i)
        if (w < kFilterWavelength[i]) {
            const double t = (w - kFilterWavelength[i - 1]) / (kFilterWavelength[i] - kFilterWavelength[i - 1]);
            return kFilterWeight[i - 1] + t * (kFilterWeight[i] - kFilterWeight[i - 1]);
        }
    return 0;
}

// Interpolates the three responses and scales them by the filter weight. At 425 the response is
// (1.75, 2.25, 10) and the weight 0.835. Below 350 the first segment would be extrapolated, so the
// caller must keep w at 350 or more; beyond the last entry the result is zero.
CVector3 WeightedResponse(double w)
{
    const size_t n = sizeof kResponse / sizeof kResponse[0];
    for (size_t i = 1; i < n; ++i)
        if (w <= kResponse[i].wavelength) {
            const sResponse& a = kResponse[i - 1];
            const sResponse& b = kResponse[i];
            const double t = (w - a.wavelength) / (b.wavelength - a.wavelength);
            const double f = FilterWeight(w);
            return {f * (a.value[0] + t * (b.value[0] - a.value[0])), f * (a.value[1] + t * (b.value[1] - a.value[1])),
                    f * (a.value[2] + t * (b.value[2] - a.value[2]))};
        }
    return {0, 0, 0};
}

// The casts to 32 bits stop a negative row from being sign-extended over the column half of the
// key.
uint64_t PositionKey(int32_t column, int32_t row) { return uint64_t(uint32_t(column)) << 32 | uint32_t(row); }

}  // namespace

CCgatsFile::CCgatsFile(std::string_view text)
{
    // The readers take '\0' as the end of the text, so nothing after the first one may be kept.
    text = text.substr(0, std::min(text.size(), text.find('\0')));
    fText.reserve(text.size());
    for (char c : text) {
        // Blanks before a line end are removed, so that an unquoted last token of a line ends on
        // the line end itself. ReadData relies on this to tell from fLastEnd that a line is
        // finished.
        if (IsLineEnd(c))
            while (!fText.empty() && (fText.back() == ' ' || fText.back() == '\t'))
                fText.pop_back();
        fText.push_back(c);
    }
}

// ---- text primitives -------------------------------------------------------------------

char CCgatsFile::ReadChar()
{
    char c = Peek();
    if (c == '\0')
        return c;
    ++fCursor;
    if (IsLineEnd(c)) {
        while (IsLineEnd(Peek()))
            ++fCursor;
        return '\n';
    }
    return fFold && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// The line end before the cursor is what marks a line start. Except at the very beginning of the
// text, the line must also open with a character from blank to '~'.
bool CCgatsFile::AtLineStart() const
{
    const unsigned char c = static_cast<unsigned char>(Peek());
    if (c == 0)
        return false;
    return fCursor == 0 || (IsLineEnd(fText[fCursor - 1]) && c >= ' ' && c < 0x7f);
}

// Moves to the next line start and reads the first word there. The cursor ends up behind the
// separator: on the keyword's value if one follows on the line, otherwise already on the next
// line, which the next call then takes at once. An indented line gives an empty keyword but still
// counts as a line.
bool CCgatsFile::NextLineKeyword(std::string& keyword, size_t& wordStart)
{
    keyword.clear();
    while (!AtLineStart()) {
        if (Peek() == '\0')
            return false;
        ++fCursor;
    }
    wordStart = fCursor;
    for (;;) {
        char c = ReadChar();
        if (BelowBang(c))
            break;
        if (keyword.size() < kMaxTokenLength)
            keyword.push_back(c);
    }
    return true;
}

// Crosses line ends too, so a value may be found on a later line. A caller that must stay on its
// line has to check before calling a reader.
void CCgatsFile::SkipBelowBang()
{
    while (Peek() != '\0' && BelowBang(Peek()))
        ++fCursor;
}

// Reads a quoted or plain word and leaves the character that ended it in fLastEnd. Quoted text may
// hold blanks and ends at the same kind of quote, but a line end or the end of the text closes it
// as well. False means that no text was left.
bool CCgatsFile::ReadToken(std::string& token)
{
    token.clear();
    fLastEnd = '\0';
    SkipBelowBang();
    char quote = Peek();
    if (quote == '\0')
        return false;
    if (quote == '"' || quote == '\'')
        ++fCursor;
    else
        quote = '\0';
    for (;;) {
        char c = ReadChar();
        if (c == '\0' || c == '\n' || (quote != '\0' ? c == quote : BelowBang(c))) {
            fLastEnd = c;
            break;
        }
        // Longer text is cut, but read to its end so that it does not become the next token.
        if (token.size() < kMaxTokenLength)
            token.push_back(c);
    }
    return true;
}

bool CCgatsFile::ReadInt(int64_t& value)
{
    fLastEnd = '\0';
    SkipBelowBang();
    bool negative = false;
    if (Peek() == '-') {
        negative = true;
        ++fCursor;
    } else if (!IsDigit(Peek())) {
        return false;
    }
    int64_t v = 0;
    while (IsDigit(Peek())) {
        // With v held at 2^40 or below, the next v * 10 + 9 stays far inside 64 bits however many
        // digits follow.
        v = std::min(kIntCeiling, v * 10 + (Peek() - '0'));
        ++fCursor;
    }
    value = negative ? -v : v;
    // A number must be followed by a blank, a line end or the end of the text; "12a" fails, with
    // the cursor left on the "a".
    if (!BelowBang(Peek()))
        return false;
    fLastEnd = ReadChar();
    return true;
}

// Accepts digits with one point or comma: "12,5" gives 12, then 5 * 0.1 is added. Exponents, a
// plus sign and a leading separator are refused. On failure the cursor stays where the reading
// stopped, and ReadData skips the remainder as a token.
bool CCgatsFile::ReadDecimal(double& value)
{
    fLastEnd = '\0';
    SkipBelowBang();
    bool negative = false;
    if (Peek() == '-') {
        negative = true;
        ++fCursor;
    } else if (!IsDigit(Peek())) {
        return false;
    }
    double v = 0, weight = 1;
    bool separator = false;
    for (;;) {
        char c = Peek();
        if (IsDigit(c)) {
            if (separator) {
                weight *= 0.1;
                v += (c - '0') * weight;
            } else {
                v = v * 10 + (c - '0');
            }
        } else if (c == '.' || c == ',') {
            if (separator)
                return false;
            separator = true;
        } else {
            break;
        }
        ++fCursor;
    }
    value = negative ? -v : v;
    if (!BelowBang(Peek()))
        return false;
    fLastEnd = ReadChar();
    return true;
}

bool CCgatsFile::IsSampleIdField(const std::string& field)
{
    return field == "SAMPLEID" || StartsWith(field, "SAMPLE_ID");
}

// Takes the wavelength from the field name, then reads the value at the cursor. "NM380" and
// "SPECTRAL_380" both give 380. A name without a number at that place, such as "CMYK_C", gives 0:
// its value is still consumed, but ReadData stores it nowhere. An unsuitable name fails before the
// cursor moves.
bool CCgatsFile::ReadSpectralValue(const std::string& field, double& value, int32_t& wavelength)
{
    size_t i = 0;
    if (field.empty() || !IsUpper(field[0]))
        return false;
    while (i < field.size() && IsUpper(field[i]))
        ++i;
    if (i < field.size() && field[i] == '_')
        ++i;
    wavelength = 0;
    if (i < field.size() && IsDigit(field[i])) {
        int64_t w = 0;
        // The cap prevents overflow on long digit runs and still lies above the accepted limit of
        // 5000.
        while (i < field.size() && IsDigit(field[i]))
            w = std::min<int64_t>(100000, w * 10 + (field[i++] - '0'));
        if (i != field.size() || w < 100 || w > 5000)
            return false;
        wavelength = int32_t(w);
    }
    return ReadDecimal(value);
}

// ---- parsing ---------------------------------------------------------------------------

bool CCgatsFile::ParseText()
{
    enum { kOutside, kInFormat, kInData } state = kOutside;
    // Folding makes the keyword comparisons below independent of case.
    fFold = true;
    fCursor = 0;
    // A negative value means that no count was given. It then serves as a downward counter of the
    // lines in the data block.
    int64_t sets = -1;
    int64_t fields = 0;
    std::optional<size_t> fieldStart, dataStart, descriptor;
    std::string word;
    size_t wordStart = 0;
    while (NextLineKeyword(word, wordStart)) {
        if (word == "BEGIN_DATA_FORMAT") {
            if (state != kOutside)
                return false;
            fieldStart = fCursor;
            state = kInFormat;
        } else if (word == "END_DATA_FORMAT") {
            if (state != kInFormat)
                return false;
            state = kOutside;
        } else if (word == "BEGIN_DATA") {
            if (state != kOutside)
                return false;
            dataStart = fCursor;
            state = kInData;
        } else if (word == "END_DATA") {
            if (state != kInData)
                return false;
            // Without a stated count this turns the counter into an upper bound. For 24 data lines
            // it goes from -1 to -2 on the BEGIN_DATA line and to -26 after the data, giving 26;
            // ReadData stops earlier, at END_DATA.
            sets = sets < 0 ? -sets : sets;
            state = kOutside;
        } else if (word == "NUMBER_OF_FIELDS" || word == "NUMBER_OF_SETS" || word == "PATCHES") {
            int64_t v = 0;
            const bool isFields = word == "NUMBER_OF_FIELDS";
            if (state != kOutside || !ReadInt(v) || v > (isFields ? kMaxFields : kMaxSets)) {
                DebugLog("Error! CCgatsFile::Parse() %s unreadable, inside a block or over its limit", word.c_str());
                return false;
            }
            (isFields ? fields : sets) = v;
        } else if (word == "DESCRIPTOR") {
            descriptor = fCursor;
        } else if (state == kOutside && IsSampleIdField(word)) {
            // A field list may also stand outside a format block. It begins with this very word,
            // so the start of the word is kept and not the cursor behind it.
            fieldStart = wordStart;
        }
        // The limit has 2 added because the counter starts at -1 and the BEGIN_DATA line is
        // counted as well; it trips on data line kMaxSets + 1.
        if (state == kInData && sets < 0 && --sets < -kMaxSets - 2) {
            DebugLog("Error! CCgatsFile::Parse() more than %lld data lines", (long long)kMaxSets);
            return false;
        }
    }
    // Missing blocks are no error at this point; the sample list simply stays empty.
    if (dataStart && fieldStart && sets > 0 && !ReadData(*fieldStart, *dataStart, sets, fields))
        return false;

    fName.reset();
    if (descriptor) {
        fCursor = *descriptor;
        // The descriptor is read again from its noted place without folding, so that the name
        // keeps its case.
        fFold = false;
        std::string name;
        if (!ReadToken(name))
            return false;
        fName = name;
    }
    return true;
}

// Reads the field names once, then fills one sample per line by walking that list. Lines with
// missing or unreadable values are dropped without failing the file. The reading ends at the
// wanted number of kept samples, at END_DATA in an id or name field, at a repeated name or at the
// end of the text.
bool CCgatsFile::ReadData(size_t fieldStart, size_t dataStart, int64_t sets, int64_t fields)
{
    // The field list: one line, upper case.
    fCursor = fieldStart;
    fFold = true;
    SkipBelowBang();
    std::vector<std::string> names;
    std::string token;
    while (ReadToken(token)) {
        names.push_back(token);
        if (fLastEnd == '\n' || fLastEnd == '\0' || names.size() > size_t(kMaxFields))
            break;
    }

    // Ids and names keep their case from here on; the letter values of ReadLetters depend on it.
    fFold = false;
    fCursor = dataStart;
    std::unordered_set<std::string> seenNames;
    while (int64_t(fSamples.size()) < sets) {
        while (fCursor > 0 && fCursor < fText.size() && !IsLineEnd(fText[fCursor - 1]) && !BelowBang(Peek()))
            ++fCursor;
        if (Peek() == '\0')
            break;
        // Every line fills a fresh sample: a dropped line leaves nothing behind.
        sCgatsSample sample;
        bool valid = true, shortLine = false, endOfData = false, seenId = false;
        // The previous line left '\n' here, which would make the new line look finished before its
        // first field.
        fLastEnd = '\0';
        for (const std::string& field : names) {
            // A line that ends before its last field is dropped whole, instead of taking its
            // missing values from the next line.
            while (Peek() != '\0' && BelowBang(Peek()) && !IsLineEnd(Peek()))
                ++fCursor;
            // A token that ended the line has already taken the cursor to the next one, so
            // fLastEnd must be checked along with the character at the cursor.
            if (fLastEnd == '\n' || IsLineEnd(Peek())) {
                shortLine = true;
                break;
            }
            if (Peek() == '\0')
                return false;
            // This test has to precede the one for "SAMPLE_", which would also match SAMPLE_ID.
            // Only the first id field is stored; further ones are skipped as plain text.
            if (IsSampleIdField(field)) {
                if (!seenId && ReadToken(token)) {
                    seenId = true;
                    if (token == "END_DATA") {
                        endOfData = true;
                        break;
                    }
                    sample.id = token;
                } else {
                    while (Peek() != '\0' && !BelowBang(Peek()))
                        ++fCursor;
                    fLastEnd = ReadChar();
                }
            } else if (StartsWith(field, "SAMPLE_")) {
                if (!ReadToken(token))
                    return false;
                // A name already held by a kept sample ends the whole reading, not just this line.
                if (token == "END_DATA" || seenNames.count(token) != 0) {
                    endOfData = true;
                    break;
                }
                sample.name = token;
            } else {
                const bool lab = StartsWith(field, "LAB_") && field.size() > 4 &&
                                 (field[4] == 'L' || field[4] == 'A' || field[4] == 'B');
                const bool xyz = StartsWith(field, "XYZ_") && field.size() > 4 &&
                                 (field[4] == 'X' || field[4] == 'Y' || field[4] == 'Z');
                double v = 0;
                int32_t wavelength = 0;
                const bool read = lab || xyz ? ReadDecimal(v) : ReadSpectralValue(field, v, wavelength);
                if (!read) {
                    // The unreadable value is skipped as one token; the line is dropped.
                    if (!ReadToken(token))
                        return false;
                    valid = false;
                    continue;
                }
                if (lab || xyz) {
                    // The triple is created by the first of its components, so components without
                    // a field stay 0.
                    std::optional<CVector3>& triple = lab ? sample.lab : sample.xyz;
                    if (!triple)
                        triple = CVector3(0, 0, 0);
                    const char c = field[4];
                    (*triple)[lab ? (c == 'L' ? 0 : c == 'A' ? 1 : 2) : (c == 'X' ? 0 : c == 'Y' ? 1 : 2)] = v;
                } else if (wavelength != 0) {
                    // Without a positive NUMBER_OF_FIELDS spectral values are not stored: they are
                    // passed over when the line has already given Lab or XYZ, and otherwise the
                    // reading fails. With a count, it bounds the number of spectral values per
                    // sample.
                    if (fields < 1) {
                        if (!sample.lab && !sample.xyz)
                            return false;
                    } else if (int64_t(sample.spectral.size()) >= fields) {
                        return false;
                    } else {
                        sample.spectral.push_back(v);
                        sample.wavelengths.push_back(wavelength);
                    }
                }
            }
        }
        if (endOfData)
            break;
        // Values past the last field are lost: go on at the next line.
        if (fLastEnd != '\n') {
            while (Peek() != '\0' && !IsLineEnd(Peek()))
                ++fCursor;
            ReadChar();
        }
        if (shortLine || !valid)
            continue;
        // Names of dropped lines are not remembered, so a later line may use them again.
        if (sample.name)
            seenNames.insert(*sample.name);
        fSamples.push_back(std::move(sample));
    }
    return true;
}

// ---- layout ----------------------------------------------------------------------------

bool CCgatsFile::Parse()
{
    fSamples.clear();
    fTransposition = true;
    fGrayRowGap = false;
    fKnownLayout = -1;
    fScheme = kSchemeNone;
    fUseNames = false;
    fColumns = sRange();
    fRows = sRange();
    if (!ParseText())
        return false;
    if (!fSamples.empty()) {
        ScaleXYZ();
        ChooseScheme();
        if (fScheme != kSchemeNone || DetectNumericGrid())
            ComputeRanges();
    }
    if (!ArrangeInGridOrder())
        return false;
    CheckKnownLayouts();
    return true;
}

// Brings XYZ to at most 1 by a single power of ten, so the ratios between patches are kept. A
// largest value of 95 gives a factor of 0.01 and 0.95; 120 gives 0.001 and 0.12. Values that
// already lie at or below 1 are left as they are.
void CCgatsFile::ScaleXYZ()
{
    double largest = 0;
    for (const sCgatsSample& s : fSamples)
        if (s.xyz)
            largest = std::max({largest, s.xyz->x, s.xyz->y, s.xyz->z});
    if (!(largest > 1) || !std::isfinite(largest))
        return;
    const double factor = std::pow(10.0, -std::ceil(std::log10(largest)));
    for (sCgatsSample& s : fSamples)
        if (s.xyz)
            *s.xyz = *s.xyz * factor;
}

// The pointer leads into the sample itself, so it is good only while fSamples is left unchanged.
const std::string* CCgatsFile::IdText(const sCgatsSample& sample) const
{
    const std::optional<std::string>& text = fUseNames ? sample.name : sample.id;
    return text ? &*text : nullptr;
}

// Tries the names first, then the ids. The class of the first sample is the candidate, and the
// others vote on it: a fifth or more of disagreeing texts rejects it. With 24 samples 4
// disagreements pass, 5 do not. A column of texts whose first sample lacks one is not considered.
void CCgatsFile::ChooseScheme()
{
    const int64_t n = int64_t(fSamples.size());
    for (bool names : {true, false}) {
        auto text = [&](const sCgatsSample& s) { return names ? s.name : s.id; };
        if (!text(fSamples[0]))
            continue;
        int32_t cls = ClassifySampleId(*text(fSamples[0]));
        int64_t disagreements = 0;
        for (int64_t i = 1; i < n && disagreements * 5 < n; ++i) {
            const std::optional<std::string> t = text(fSamples[size_t(i)]);
            const int32_t c = t ? ClassifySampleId(*t) : 0;
            if (c == cls)
                continue;
            // Colour patches such as "A1" and gray ones such as "GS1" appear together in the IT8
            // scheme, so a mixture of the two settles on 5 and is no disagreement.
            if ((c == 1 && cls == 5) || (c == 5 && cls == 1))
                cls = 5;
            else
                ++disagreements;
        }
        if (disagreements * 5 >= n)
            cls = 0;
        // Texts without digits, such as the "Dmin" and "Dmax" of an IT8 target, count as
        // disagreements; exactly two of them turn the letter-number scheme into IT8.
        if (cls == 1 && disagreements == 2)
            cls = 5;
        if (cls != 0) {
            fScheme = eScheme(cls);
            fUseNames = names;
            return;
        }
    }
}

// Handles samples that are merely numbered, where the text does not tell the grid width. It tries
// each divisor of the sample count from the square root down to 2, numbered down the columns or
// along the rows, and accepts the first grid with a neutral border. Every sample must hold a
// number.
bool CCgatsFile::DetectNumericGrid()
{
    const int64_t n = int64_t(fSamples.size());
    const bool names = !fSamples[0].id;
    std::unordered_map<int64_t, size_t> byNumber;
    int64_t smallest = INT64_MAX, largest = INT64_MIN;
    for (size_t i = 0; i < fSamples.size(); ++i) {
        const std::optional<std::string>& t = names ? fSamples[i].name : fSamples[i].id;
        int64_t number = 0;
        if (!t || !AllDigits(*t, number))
            return false;
        // When a number occurs twice, the first sample keeps it.
        byNumber.emplace(number, i);
        smallest = std::min(smallest, number);
        largest = std::max(largest, number);
    }
    const int32_t root = int32_t(std::sqrt(double(n)));
    // A span of numbers smaller than the sample count means that some are repeated, so they cannot
    // fill a grid.
    if (largest - smallest + 1 < n || root < 2)
        return false;
    for (int32_t width = root; width >= 2; --width) {
        if (n % width != 0)
            continue;
        // Direction 0 counts down the columns, direction 1 along the rows. With 24 samples and
        // width 4, number smallest + 6 is column 1, row 2 in the first case and column 2, row 1 in
        // the second.
        for (int32_t direction : {0, 1}) {
            const int32_t columns = direction == 0 ? int32_t(n / width) : width;
            const int32_t rows = direction == 0 ? width : int32_t(n / width);
            auto neutralAt = [&](int32_t c, int32_t r) {
                const int64_t number = smallest + (direction == 0 ? int64_t(c) * width + r : int64_t(r) * width + c);
                auto it = byNumber.find(number);
                return it != byNumber.end() && IsNeutral(&fSamples[it->second]);
            };
            // Sides 0 and 2 are the first and last column, 1 and 3 the first and last row. A
            // number that is absent counts as not neutral.
            auto border = [&](int32_t which) {
                const bool alongRow = which == 1 || which == 3;
                const int32_t fixed = which == 0 || which == 1 ? 0 : (alongRow ? rows - 1 : columns - 1);
                for (int32_t k = 0; k < (alongRow ? columns : rows); ++k)
                    if (!(alongRow ? neutralAt(k, fixed) : neutralAt(fixed, k)))
                        return false;
                return true;
            };
            int32_t passed = 0;
            for (int32_t which = 0; which < 4; ++which) {
                if (border(which))
                    ++passed;
                else if (n != 24)
                    break;
                if (n == 24 && passed > 0)
                    break;
            }
            // Charts of 24 patches need one neutral side, all others need four.
            if ((n == 24 && passed > 0) || passed == 4) {
                fScheme = kSchemeNumeric;
                fUseNames = names;
                fNumericBase = smallest;
                fGridWidth = width;
                fDirection = direction;
                return true;
            }
        }
    }
    return false;
}

// Samples whose text does not decode are left out, but those that decode to the default (0, 0) do
// take part and can pull a minimum down to 0.
void CCgatsFile::ComputeRanges()
{
    fColumns = sRange();
    fRows = sRange();
    for (size_t i = 0; i < fSamples.size(); ++i) {
        int32_t c = 0, r = 0;
        if (!DecodePosition(i, c, r))
            continue;
        fColumns.min = std::min(fColumns.min, c);
        fColumns.max = std::max(fColumns.max, c);
        fRows.min = std::min(fRows.min, r);
        fRows.max = std::max(fRows.max, r);
    }
}

// Gives a gray patch without a number its column from the sample next to it in file order. "Dmin"
// right before "GS1" gets 0, and "Dmax" right after "GS22" gets 23. The previous sample is tried
// first.
bool CCgatsFile::NeighbourColumn(size_t index, int32_t& column) const
{
    // Requiring a digit also prevents endless recursion: DecodePosition calls NeighbourColumn only
    // for texts without one.
    auto usable = [&](size_t i) {
        const std::string* t = IdText(fSamples[i]);
        return t != nullptr && HasDigit(*t) && !IsIT8Patch(*t);
    };
    int32_t row = 0;
    if (index > 0 && usable(index - 1) && DecodePosition(index - 1, column, row)) {
        column += 1;
        return true;
    }
    if (index + 1 < fSamples.size() && usable(index + 1) && DecodePosition(index + 1, column, row)) {
        column -= 1;
        return true;
    }
    return false;
}

// Turns the text of a sample into its position at orientation 0. False means that the text starts
// in the form of the scheme but is malformed, or that there is nothing to decode. A missing text,
// or one that plainly starts differently, yields true with position (0, 0), so callers cannot take
// true as proof of a decoded text.
bool CCgatsFile::DecodePosition(size_t index, int32_t& column, int32_t& row) const
{
    column = row = 0;
    if (fScheme == kSchemeNone || index >= fSamples.size())
        return false;
    const std::string* text = IdText(fSamples[index]);
    if (text == nullptr)
        return true;
    const std::string& t = *text;
    size_t i = 0;
    switch (fScheme) {
    case kSchemeLetterNumber:
        return t.empty() || !IsAlpha(t[0]) || DecodeLetterNumber(t, 0, column, row);
    case kSchemeNumberLetter:
        if (t.empty() || !IsDigit(t[0]))
            return true;
        return ReadDigits(t, i, row) && ReadLetters(t, i, column) && i == t.size();
    case kSchemeRowColumn: {
        const char first = t.empty() ? '\0' : char(t[0] & ~0x20);
        if ((first != 'C' && first != 'R') || t.size() < 2 || !IsDigit(t[1]))
            return true;
        int32_t a = 0, b = 0;
        i = 1;
        if (!ReadDigits(t, i, a) || i >= t.size() || char(t[i] & ~0x20) != (first == 'C' ? 'R' : 'C'))
            return false;
        ++i;
        if (!ReadDigits(t, i, b) || i != t.size())
            return false;
        column = first == 'C' ? a : b;
        row = first == 'C' ? b : a;
        return true;
    }
    case kSchemePrefixed:
        if (t.empty() || !IsDigit(t[0]))
            return true;
        // The prefix number is skipped and does not enter the position: "1B7" and "2B7" both give
        // column 1, row 7.
        while (i < t.size() && IsDigit(t[i]))
            ++i;
        return DecodeLetterNumber(t, i, column, row);
    case kSchemeIT8: {
        if (t.empty() || !IsAlpha(t[0]))
            return true;
        // Here the letter is the row and the number the column, the reverse of the letter-number
        // scheme: "C5" is row 2, column 5.
        if (IsIT8Patch(t)) {
            i = 1;
            row = t[0] - 'A';
            if (ReadDigits(t, i, column) && i == t.size())
                return true;
            // The text continued after the digits; the row is cleared before the other forms are
            // tried.
            row = 0;
        }
        if (t.size() > 2 && t[0] == 'G' && t[1] >= 'S' && t[1] <= 'Z' && IsDigit(t[2])) {
            i = 2;
            row = kGrayRow;
            return ReadDigits(t, i, column) && i == t.size();
        }
        i = 0;
        while (i < t.size() && IsAlpha(t[i]))
            ++i;
        if (i < t.size() && IsDigit(t[i])) {
            row = kGrayRow;
            return ReadDigits(t, i, column);
        }
        if (HasDigit(t))
            return true;
        // No digits at all: the text names a gray patch, and its column has to come from the
        // neighbour.
        row = kGrayRow;
        return NeighbourColumn(index, column);
    }
    case kSchemeNumeric: {
        int64_t number = 0;
        if (!AllDigits(t, number) || fGridWidth < 1)
            return false;
        const int64_t n = number - fNumericBase;
        column = int32_t(fDirection == 0 ? n / fGridWidth : n % fGridWidth);
        row = int32_t(fDirection == 0 ? n % fGridWidth : n / fGridWidth);
        return true;
    }
    case kSchemeNone:
        break;
    }
    return false;
}

// Turns a decoded position into the requested orientation. Values from 360 up mean that columns
// and rows are swapped first, and the remainder is the rotation. On a 6 x 4 grid starting at (0,
// 0), 90 takes (0, 0) to (3, 0) and (5, 3) to (0, 5). Rotated positions are relative to the range
// minimum, while rotation 0 keeps the numbering of the file.
void CCgatsFile::Orient(int32_t& column, int32_t& row) const
{
    sRange cols = fColumns, rows = fRows;
    if (fOrientation >= 360) {
        std::swap(column, row);
        std::swap(cols, rows);
    }
    // In 64 bits: before the ranges are known their minimum is the largest int32.
    const int64_t c = int64_t(column) - cols.min, r = int64_t(row) - rows.min;
    const int64_t cSpan = int64_t(cols.max) - cols.min, rSpan = int64_t(rows.max) - rows.min;
    auto narrow = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    switch (fOrientation % 360) {
    case 90:
        column = narrow(rSpan - r);
        row = narrow(c);
        break;
    case 180:
        column = narrow(cSpan - c);
        row = narrow(rSpan - r);
        break;
    case 270:
        column = narrow(r);
        row = narrow(cSpan - c);
        break;
    default:
        break;
    }
}

// Must mirror Orient: the same swap from 360 up, exchanged spans at 90 and 270, and the original
// numbering at rotation 0. Otherwise positions and bounds would no longer refer to the same grid.
sCgatsBounds CCgatsFile::GetBounds() const
{
    sRange cols = fColumns, rows = fRows;
    if (fOrientation >= 360)
        std::swap(cols, rows);
    sCgatsBounds b;
    b.valid = cols.Spans() && rows.Spans();
    if (!b.valid)
        return b;
    const int32_t cSpan = cols.max - cols.min, rSpan = rows.max - rows.min;
    switch (fOrientation % 360) {
    case 90:
    case 270:
        b.lastColumn = rSpan;
        b.lastRow = cSpan;
        break;
    case 180:
        b.lastColumn = cSpan;
        b.lastRow = rSpan;
        break;
    default:
        b = {cols.min, rows.min, cols.max, rows.max, true};
        break;
    }
    return b;
}

bool CCgatsFile::GetGridSize(int32_t& columns, int32_t& rows) const
{
    const sCgatsBounds b = GetBounds();
    // Bounds are inclusive at both ends, hence the 1.
    columns = b.valid ? b.lastColumn - b.firstColumn + 1 : 0;
    rows = b.valid ? b.lastRow - b.firstRow + 1 : 0;
    return b.valid;
}

// The sample must be an element of this object's own list, not a copy, because its index is needed
// for decoding. The address comparison rejects anything else.
bool CCgatsFile::GetSamplePosition(const sCgatsSample& sample, int32_t& column, int32_t& row) const
{
    if (fSamples.empty() || &sample < fSamples.data() || &sample >= fSamples.data() + fSamples.size())
        return false;
    if (!DecodePosition(size_t(&sample - fSamples.data()), column, row))
        return false;
    Orient(column, row);
    return true;
}

// Expects the position in the current orientation and decodes the samples one after another, so
// the cost grows with their number. The first match in list order is returned.
const sCgatsSample* CCgatsFile::FindSample(int32_t column, int32_t row) const
{
    for (const sCgatsSample& s : fSamples) {
        int32_t c = 0, r = 0;
        if (GetSamplePosition(s, c, r) && c == column && r == row)
            return &s;
    }
    return nullptr;
}

// Puts the samples into row-by-row order over the computed ranges. A first walk only tests the
// order, and a rearrangement follows when it is wrong. That keeps just the samples the walk
// reaches, so later ones at an occupied position drop out. For IT8 charts the walk may also narrow
// the column range and record the empty rows before the gray row.
bool CCgatsFile::ArrangeInGridOrder()
{
    if (!(fColumns.Spans() && fRows.Spans()))
        return false;
    // Positions at orientation 0; the first sample of a position is the one that counts.
    std::unordered_map<uint64_t, size_t> at;
    for (size_t i = 0; i < fSamples.size(); ++i) {
        int32_t c = 0, r = 0;
        if (DecodePosition(i, c, r))
            at.emplace(PositionKey(c, r), i);
    }
    auto find = [&](int32_t c, int32_t r) -> std::optional<size_t> {
        auto it = at.find(PositionKey(c, r));
        return it == at.end() ? std::nullopt : std::optional<size_t>(it->second);
    };
    const bool it8GrayRow = fScheme == kSchemeIT8 && fRows.max == kGrayRow;
    bool narrowed = false;
    // One walk: whether the samples already stand in grid order, and the IT8 gray-row rules.
    auto walk = [&](std::vector<size_t>* order) {
        size_t running = 0;
        bool inOrder = true;
        for (int32_t r = fRows.min; r <= fRows.max; ++r)
            for (int32_t c = fColumns.min; c <= fColumns.max; ++c) {
                std::optional<size_t> found = find(c, r);
                if (it8GrayRow && !found && r <= 11) {
                    if (!narrowed) {
                        // The colour rows start at column 1 and hold 22 patches: the gray
                        // patches beyond them fall outside.
                        narrowed = true;
                        const int32_t oldMin = fColumns.min;
                        fColumns = {oldMin + 1, oldMin + 22};
                        // The range has changed under the loops, so this walk is abandoned and the
                        // caller starts another.
                        return false;
                    }
                    continue;
                }
                if (it8GrayRow && !found && (r == 12 || r == 13)) {
                    fGrayRowGap = true;
                    continue;
                }
                if (order != nullptr && found)
                    order->push_back(*found);
                // The counter advances only on a found sample, so a gap or a sample out of turn
                // both end the match.
                if (inOrder && !(found && *found == running++))
                    inOrder = false;
            }
        // Samples that were never reached, such as duplicates, also make the order count as wrong.
        return inOrder && running == fSamples.size();
    };
    bool inOrder = walk(nullptr);
    if (narrowed && !inOrder)
        inOrder = walk(nullptr);
    if (!inOrder) {
        std::vector<size_t> order;
        walk(&order);
        std::vector<sCgatsSample> arranged;
        arranged.reserve(order.size());
        for (size_t i : order)
            arranged.push_back(std::move(fSamples[i]));
        fSamples = std::move(arranged);
    }
    return fColumns.Spans() && fRows.Spans();
}

// Needs Lab values: y and z hold a and b, and both must lie within 5 of zero. A sample with only
// XYZ or a spectrum is never neutral here.
bool CCgatsFile::IsNeutral(const sCgatsSample* sample)
{
    return sample != nullptr && sample->lab && std::fabs(sample->lab->y) < 5 && std::fabs(sample->lab->z) < 5;
}

// Compares the grid with the known charts, first by size, then by the neutral patches, then by the
// six chromatic ones. A match clears fTransposition and stores the index of the chart; without a
// match fTransposition depends only on the gray-row gap.
void CCgatsFile::CheckKnownLayouts()
{
    const std::vector<sLayout>& layouts = KnownLayouts();
    for (size_t k = 0; k < layouts.size(); ++k) {
        const sLayout& layout = layouts[k];
        int32_t columns = 0, rows = 0;
        if (!GetGridSize(columns, rows) || columns != layout.columns || rows != layout.rows)
            continue;
        auto patch = [&](int32_t i) { return i < GetSampleCount() ? &fSamples[size_t(i)] : nullptr; };
        bool match = std::all_of(layout.neutral.begin(), layout.neutral.end(),
                                 [&](int32_t i) { return IsNeutral(patch(i)); });
        for (int32_t j = 0; j < 6 && match; ++j) {
            const sCgatsSample* s = patch(layout.chromatic[j]);
            CVector3 rgb;
            if (s == nullptr || !GetSampleColor(*s, rgb)) {
                match = false;
                break;
            }
            // Patches 0 to 2 must have their own channel as the strict maximum, patches 3 to 5 as
            // the strict minimum. Cyan, j = 3, therefore needs red below both green and blue.
            const int32_t c = j % 3;
            const double v = rgb[c], o1 = rgb[(c + 1) % 3], o2 = rgb[(c + 2) % 3];
            match = j < 3 ? (v > o1 && v > o2) : (v < o1 && v < o2);
        }
        if (match) {
            fTransposition = false;
            fKnownLayout = int32_t(k);
            return;
        }
    }
    fTransposition = !fGrayRowGap;
}

// Uses the first source present: XYZ, then Lab, then the spectrum. An evenly spaced rising
// spectrum goes to the calculator; any other, including a single value, is summed with the
// built-in response. False means that there is no colour data or that the calculator refused the
// spectrum.
bool CCgatsFile::GetSampleColor(const sCgatsSample& sample, CVector3& rgb) const
{
    CColorCalculator calculator;
    if (sample.xyz) {
        calculator.SetXYZ(*sample.xyz);
    } else if (sample.lab) {
        calculator.SetLab(*sample.lab, CColorCalculator::kDefaultWhiteIndex);
    } else {
        const size_t n = std::min(sample.spectral.size(), sample.wavelengths.size());
        if (n == 0)
            return false;
        bool even = n >= 2;
        const int32_t step = n >= 2 ? sample.wavelengths[1] - sample.wavelengths[0] : 0;
        for (size_t i = 1; i < n && even; ++i)
            even = sample.wavelengths[i] - sample.wavelengths[i - 1] == step;
        if (even && step > 0) {
            if (calculator.SetSpectrum(sample.spectral.data(), sample.wavelengths[0], step, int32_t(n),
                                       CColorCalculator::kDefaultWhiteIndex, 0) < 0)
                return false;
        } else {
            CVector3 sum(0, 0, 0);
            for (size_t i = 0; i < n; ++i) {
                const double w = sample.wavelengths[i];
                // Keeps the wavelength inside the response table, which WeightedResponse needs at
                // the lower end.
                if (w >= 350 && w < 1000)
                    sum = sum + WeightedResponse(w) * (sample.spectral[i] / 100.0);
            }
            rgb = sum;
            return true;
        }
    }
    rgb = calculator.GetLinearRGB(1);
    return true;
}

// Asks for at least two samples and a scheme, and then for a colour and an id or name on every
// sample. A spectrum counts only from three values up.
bool CCgatsFile::HasUsableData() const
{
    if (fSamples.size() < 2 || fScheme == kSchemeNone)
        return false;
    return std::all_of(fSamples.begin(), fSamples.end(), [](const sCgatsSample& s) {
        const bool colour = s.xyz || s.lab || (s.spectral.size() > 2 && s.wavelengths.size() == s.spectral.size());
        return colour && (s.id || s.name);
    });
}

// ---- grid walk -------------------------------------------------------------------------

CCgatsGridIterator::CCgatsGridIterator(const CCgatsFile& file) : fFile(file), fBounds(file.GetBounds()) {}

// Delivers the positions row by row and returns false when the grid is used up. With a gray-row
// gap the last row is reached by a jump and is two columns wider: for columns 1 to 22 it runs from
// 0 to 23.
bool CCgatsGridIterator::Next(int32_t& column, int32_t& row)
{
    if (!fBounds.valid)
        return false;
    const bool gap = fFile.HasGrayRowGap();
    if (!fStarted) {
        fStarted = true;
        fColumn = fBounds.firstColumn;
        fRow = fBounds.firstRow;
    } else if (fInGrayRow) {
        if (++fColumn > fBounds.lastColumn + 1)
            return false;
    } else if (++fColumn > fBounds.lastColumn) {
        fColumn = fBounds.firstColumn;
        ++fRow;
        // With the last row at 14 this is true from row 12 on, right after the colour rows 0 to
        // 11.
        if (gap && fRow > fBounds.lastRow - 3) {
            // Past the colour rows: skip the two empty rows and walk the gray row one column
            // beyond each end.
            fInGrayRow = true;
            fRow = fBounds.lastRow;
            fColumn = fBounds.firstColumn - 1;
        }
    }
    column = fColumn;
    row = fRow;
    return fRow <= fBounds.lastRow;
}
