#pragma once
// The fixed vocabulary of XMP properties the program reads, keeps, edits and writes: 62
// properties of eight schemas, known everywhere by their number (0 to 61), and
// CXMPHandler, the streamable base of the classes that hold property values or chosen
// lists of properties.
//
// List values (bag and seq properties) travel as one text with the items separated by a
// comma and one blank ("a, b, c"); NormalizeListText brings any list text into that form.

#include "core/foundation/Streamable.h"

#include <cstdint>
#include <string>

class CKeyCoder;

enum eXMPPropertyKind : int32_t {
    kXMPKindInteger = 0,
    kXMPKindDate = 1,
    kXMPKindText = 2,
    /// An unordered array.
    kXMPKindBag = 3,
    /// An ordered array.
    kXMPKindSeq = 4,
    /// A language alternative of which only the "x-default" item is used.
    kXMPKindAltText = 5,
};

/// One row of the property table.
struct sXMPPropertyDef {
    uint8_t isLast;
    /// Place in the display order; -1 for the properties that have none.
    int32_t sortNumber;
    int32_t number;
    int32_t kind;
    /// The path inside the schema, without the schema's prefix. A structure field is
    /// written "Structure/prefix:Field".
    const char* path;
    const char* namespaceURI;
    /// The schema's prefix, without colon.
    const char* prefix;
    /// 1-based entry of the title in message group "PropertyTitles"; 0: no title.
    int16_t titleIndex;
    /// 1-based entry (1 to 4) of the section title in the same group; 0: no section.
    int16_t sectionIndex;
};

class CXMPHandler : public CStreamable {
public:
    static constexpr int32_t kPropertyCount = 62;
    static constexpr const char* kTitleGroup = "PropertyTitles";

    /// Initialises the XMP toolkit unless that is done already.
    CXMPHandler();
    ~CXMPHandler() override;

    int8_t GetVersion() const override;
    /// The inherited keys, then "Name".
    int16_t WriteKeys(CKeyCoder& coder) override;
    /// The inherited keys, then the name from "Name" (empty when absent).
    int16_t ReadKeys(CKeyCoder& coder) override;

    virtual bool IsPropertySet(int32_t number) const;
    virtual void ClearProperty(int32_t number) = 0;
    virtual void ClearAllProperties() = 0;
    virtual bool HasProperties() const = 0;
    virtual int32_t CountProperties() const = 0;

    const std::u16string& GetName() const { return name_; }
    void SetName(const std::u16string& name) { name_ = name; }
    std::string GetNameUTF8() const;
    void SetNameUTF8(const std::string& name);

    /// Writes the keyed form as an XML property list to the file, replacing it whole (a
    /// temporary file beside it is renamed over it). False (logged) when nothing was written.
    bool SaveToFile(const std::string& path);

    // The property table.
    static const sXMPPropertyDef* GetPropertyTable();
    /// The table row of the number, or -1.
    static int32_t FindPropertyRow(int32_t number);
    /// The kind; kXMPKindText for a number outside the table.
    static int32_t GetPropertyKind(int32_t number);
    static std::string GetPropertyNamespace(int32_t number);
    /// The table prefix with its colon ("dc:"); empty outside the table.
    static std::string GetPropertyPrefix(int32_t number);
    /// The prefix with its colon that the toolkit has registered for the property's
    /// namespace; "dc:" when it knows none.
    static std::string GetRegisteredPrefix(int32_t number);
    /// The path, with the registered prefix in front when asked ("dc:creator",
    /// "Iptc4xmpCore:CreatorContactInfo/Iptc4xmpCore:CiAdrCity"); empty outside the table.
    static std::string GetPropertyPath(int32_t number, bool withPrefix);
    /// The number of the first row with exactly this path (without prefix), or -1.
    static int32_t FindPropertyByPath(const std::string& path);
    static int32_t FindPropertyBySortNumber(int32_t sortNumber);
    /// The sort number; -1 outside the table.
    static int32_t GetPropertySortNumber(int32_t number);
    static std::u16string GetPropertyTitle(int32_t number);
    static std::string GetPropertyTitleUTF8(int32_t number);
    static std::u16string GetSectionTitle(int32_t number);
    static std::string GetSectionTitleUTF8(int32_t number);
    /// The section index (1 to 4); -1 when there is none or the number is outside the table.
    static int32_t GetPropertySection(int32_t number);
    /// True for the properties shown with a mark: 2, 13, 15 and 31.
    static bool IsMarkedProperty(int32_t number);
    /// Rewrites a list text in place so that its items are separated by `to` and one blank;
    /// every `from` is taken as a separator too.
    static void NormalizeListText(char from, char to, std::string& text);

    // The toolkit, once per process.
    static bool InitializeToolkit();
    static void TerminateToolkit();

private:
    std::u16string name_;
};
