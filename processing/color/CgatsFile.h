#pragma once
// CCgatsFile: the reference measurements of a colour chart read from CGATS text (keywords,
// a data format block and a data block, IT8.7 reference files among them) or from a plain
// table whose header line starts with a sample-identifier column. One sCgatsSample per
// patch; the sample identifiers (or names) tell where each patch sits on the chart's grid,
// three chart layouts are recognised, and every patch gives its reference colour as linear
// RGB.
//
// Reference files come from users, so the text is untrusted: counts, field numbers, the
// numbers and letter runs of identifiers and the grid are all bounded before anything is
// allocated or walked, and the reader never looks past the end of its own copy.

#include "core/foundation/Vector.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// One patch as read: identifier and name texts, XYZ and Lab triples and spectral values
/// with their wavelengths in nanometres (parallel arrays).
struct sCgatsSample {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<CVector3> xyz;
    std::optional<CVector3> lab;
    std::vector<double> spectral;
    std::vector<int32_t> wavelengths;
};

/// The grid bounds in the reader's current orientation.
struct sCgatsBounds {
    int32_t firstColumn = 0;
    int32_t firstRow = 0;
    int32_t lastColumn = 0;
    int32_t lastRow = 0;
    bool valid = false;
};

class CCgatsFile {
public:
    /// Sets and patches a file may declare; more fails the parse before any allocation.
    static constexpr int64_t kMaxSets = 100000;
    /// Fields a file may declare (NUMBER_OF_FIELDS); more fails the parse.
    static constexpr int64_t kMaxFields = 4096;
    /// Longest letter run and digit string an identifier may hold to decode to a position.
    static constexpr int32_t kMaxIdLetters = 4;
    static constexpr int32_t kMaxIdDigits = 9;
    /// Largest number of columns and of rows of a usable grid.
    static constexpr int32_t kMaxGridSide = 1000;

    /// How identifiers map to grid positions; 0 none.
    enum eScheme : int32_t {
        kSchemeNone = 0,
        kSchemeLetterNumber = 1,  // letters, optional "_" or "-", digits: column letters, row number
        kSchemeNumberLetter = 2,  // digits, letters
        kSchemeRowColumn = 3,     // "C<n>R<n>" or "R<n>C<n>"
        kSchemePrefixed = 4,      // digits, then a scheme-1 text
        kSchemeIT8 = 5,           // a row letter A to L and a column number; gray patches in row 14
        kSchemeNumeric = 6,       // numbers laid out on a detected grid
    };

    /// A normalised private copy of the text (blanks and tabs before line ends removed), cut
    /// at the first zero byte.
    explicit CCgatsFile(std::string_view text);

    /// Reads the whole text. False for a block keyword in the wrong place, a count keyword
    /// inside a block, without a readable integer or over its limit, a spectral value that
    /// cannot be stored, a value missing at the end of the text, a DESCRIPTOR without a
    /// token, or grid bounds that are not valid. A data line with too few values is dropped
    /// whole; values past the last field are ignored.
    bool Parse();

    void SetName(const std::string& name) { fName = name; }
    /// The DESCRIPTOR value or the name set; none without either.
    const std::optional<std::string>& GetName() const { return fName; }

    /// 0, 90, 180 or 270 degrees, plus 360 when columns and rows are exchanged.
    void SetOrientation(int32_t orientation) { fOrientation = orientation; }
    int32_t GetOrientation() const { return fOrientation; }

    sCgatsBounds GetBounds() const;
    /// Columns and rows of the bounds; false when they are not valid.
    bool GetGridSize(int32_t& columns, int32_t& rows) const;
    /// The sample's grid position in the current orientation; false when it does not decode.
    bool GetSamplePosition(const sCgatsSample& sample, int32_t& column, int32_t& row) const;
    /// The first sample, in list order, at the position; null for none.
    const sCgatsSample* FindSample(int32_t column, int32_t row) const;
    /// The reference colour as linear RGB of the sRGB primaries (clamped to 0..1 but for the
    /// built-in response of unevenly spaced spectra); false without colour data.
    bool GetSampleColor(const sCgatsSample& sample, CVector3& rgb) const;
    /// More than one sample, a scheme, and colour data and an identifier or name in each.
    bool HasUsableData() const;

    const std::vector<sCgatsSample>& GetSamples() const { return fSamples; }
    int32_t GetSampleCount() const { return int32_t(fSamples.size()); }
    eScheme GetScheme() const { return fScheme; }
    bool UsesSampleNames() const { return fUseNames; }
    /// Whether the chart evaluator must also try the orientations with columns and rows
    /// exchanged (cleared when a known layout matched).
    bool GetTransposition() const { return fTransposition; }
    /// The IT8 gray scale row stands below two empty rows.
    bool HasGrayRowGap() const { return fGrayRowGap; }
    /// The layout (0 to 2) that matched at the last parse, -1 for none.
    int32_t GetKnownLayout() const { return fKnownLayout; }

private:
    struct sRange {
        int32_t min = 2147483647;
        int32_t max = 0;
        bool Spans() const { return max > min && int64_t(max) - min < kMaxGridSide; }
    };

    // Text primitives.
    char Peek() const { return fCursor < fText.size() ? fText[fCursor] : '\0'; }
    char ReadChar();
    bool AtLineStart() const;
    bool NextLineKeyword(std::string& keyword, size_t& wordStart);
    void SkipBelowBang();
    bool ReadToken(std::string& token);
    bool ReadInt(int64_t& value);
    bool ReadDecimal(double& value);
    static bool IsSampleIdField(const std::string& field);
    bool ReadSpectralValue(const std::string& field, double& value, int32_t& wavelength);

    bool ParseText();
    bool ReadData(size_t fieldStart, size_t dataStart, int64_t sets, int64_t fields);
    void ScaleXYZ();
    void ChooseScheme();
    bool DetectNumericGrid();
    void ComputeRanges();
    bool ArrangeInGridOrder();
    void CheckKnownLayouts();

    const std::string* IdText(const sCgatsSample& sample) const;
    bool DecodePosition(size_t index, int32_t& column, int32_t& row) const;
    bool NeighbourColumn(size_t index, int32_t& column) const;
    void Orient(int32_t& column, int32_t& row) const;
    static bool IsNeutral(const sCgatsSample* sample);

    std::string fText;
    size_t fCursor = 0;
    bool fFold = true;
    // The last character a token or number read consumed after itself ('\n' for a line end).
    char fLastEnd = '\0';

    std::vector<sCgatsSample> fSamples;
    bool fUseNames = false;
    eScheme fScheme = kSchemeNone;
    int64_t fNumericBase = 0;
    int32_t fGridWidth = 0;
    int32_t fDirection = 0;
    sRange fColumns;
    sRange fRows;
    int32_t fOrientation = 0;
    std::optional<std::string> fName;
    bool fTransposition = true;
    bool fGrayRowGap = false;
    int32_t fKnownLayout = -1;
};

/// Walks the grid positions of a parsed reader: row by row, and with the IT8 gray-row gap
/// over the colour rows first, then along the gray row one column beyond each end.
class CCgatsGridIterator {
public:
    explicit CCgatsGridIterator(const CCgatsFile& file);
    /// The next position; false once the walk is over or without valid bounds.
    bool Next(int32_t& column, int32_t& row);

private:
    const CCgatsFile& fFile;
    sCgatsBounds fBounds;
    bool fStarted = false;
    bool fInGrayRow = false;
    int32_t fColumn = 0;
    int32_t fRow = 0;
};
