/*
 * Checks file specifications in two forms. The plain one holds a path, an access mode and two
 * codes, and is tested for path splitting, ordering and its keyed archive form. The persistent one
 * archives a bookmark instead of a path: after ReadKeys its path stays empty until Resolve finds
 * the file again, and RoundTrip brings a specification to exactly that state for the tests that
 * then rename, replace or delete the file. A failed Resolve returns -1 and leaves the path empty.
 */
#include "core/foundation/FileReference.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamFactory.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sys/stat.h>

namespace {

using lgtest::ReadFile;
using lgtest::WriteFile;

TEST(FileSpec, ConstructorsSetAccess)
{
    CFileSpec plain;
    EXPECT_EQ(plain.GetAccess(), CFileSpec::kReadWrite);
    EXPECT_EQ(CFileSpec("/a", true).GetAccess(), CFileSpec::kReadOnly);
    EXPECT_EQ(CFileSpec("/a", false).GetAccess(), CFileSpec::kReadWrite);
    EXPECT_EQ(CFileSpec("/a", CFileSpec::kReadOnlyNoMap).GetAccess(), CFileSpec::kReadOnlyNoMap);
    // The UTF-16 path comes back as UTF-8: ä, one 16-bit unit, becomes the two bytes C3 A4.
    CFileSpec wide(u"/ä/b", true, 0x63726561u, 0x54494646u);
    EXPECT_EQ(wide.GetFullPath(), "/\xC3\xA4/b");
    EXPECT_EQ(wide.GetCreator(), 0x63726561u);
    EXPECT_EQ(wide.GetType(), 0x54494646u);
    CFileSpec copy(wide);
    EXPECT_EQ(copy.GetFullPath(), wide.GetFullPath());
    EXPECT_EQ(copy.GetAccess(), CFileSpec::kReadOnly);
}

TEST(FileSpec, PathOperations)
{
    // Without its extension, "img.3fr" gives "img", but "img.tiff" keeps its ending, so not every
    // extension is cut. A name that is nothing but ".3fr" stays whole instead of becoming empty. A
    // trailing slash means an empty name, with the path before the slash as the parent.
    const struct {
        const char* path;
        const char* name;
        const char* nameWithoutExtension;
        const char* parent;
    } cases[] = {
        {"/a/b/img.3fr", "img.3fr", "img", "/a/b"},
        {"/a/b/img.tiff", "img.tiff", "img.tiff", "/a/b"},
        {"c", "c", "c", ""},
        {"/a/.3fr", ".3fr", ".3fr", "/a"},
        {"/a/b/", "", "", "/a/b"},
    };
    for (const auto& c : cases) {
        CFileSpec spec(c.path, false);
        EXPECT_EQ(spec.ActualName(true), c.name) << c.path;
        EXPECT_EQ(spec.ActualName(false), c.nameWithoutExtension) << c.path;
        EXPECT_EQ(spec.GetParentPath(), c.parent) << c.path;
    }
    // A separator is added only where one is needed: not after "/a/", and not after an empty path,
    // where it would turn the relative "x" into "/x".
    const struct {
        const char* path;
        const char* appended;
    } appends[] = {{"/a", "/a/x"}, {"/a/", "/a/x"}, {"", "x"}};
    for (const auto& c : appends) {
        CFileSpec spec(c.path, false);
        spec.AppendName("x");
        EXPECT_EQ(spec.GetFullPath(), c.appended) << c.path;
    }
    EXPECT_EQ(CFileSpec("/m.mov", false).GetFrameKey(3), "/m.movFrame:3");
    EXPECT_EQ(CFileSpec("/m.mov", false).GetFrameKey(0), "/m.movFrame:0");
    // A negative frame means no frame at all, so the key is the bare path; frame 0 is a real frame
    // and gets its suffix.
    EXPECT_EQ(CFileSpec("/m.mov", false).GetFrameKey(-1), "/m.mov");
}

TEST(FileSpec, OverlongPathKeepsItsExtensionWithALogLine)
{
    // 1 slash, 4100 letters and the 8 characters of "/img.3fr" make the 4109 that the log line
    // reports. The name still comes back, only with its extension left on.
    std::string path = "/" + std::string(4100, 'a') + "/img.3fr";
    CFileSpec spec(path.c_str(), false);
    EXPECT_EQ(spec.ActualName(false), "img.3fr");
    EXPECT_TRUE(lgtest::LogContains("Invalid size 4109 of res in ActualName()"));
}

TEST(FileSpec, TemporaryMarkersAndComparison)
{
    EXPECT_TRUE(CFileSpec(CFileSpec::kTempPath, false).IsTemporary());
    EXPECT_TRUE(CFileSpec("*tempinc*", false).IsTemporary());
    // The marker must match as a whole; a path that merely starts with it is an ordinary file.
    EXPECT_FALSE(CFileSpec("*temp*x", false).IsTemporary());
    // Equality looks at the path alone: access, creator and type differ here. Case does count.
    EXPECT_TRUE(CFileSpec("/x", true) == CFileSpec("/x", CFileSpec::kWriteOnly, 1, 2));
    EXPECT_FALSE(CFileSpec("/x", true) == CFileSpec("/X", true));
    // UTF-16 order: U+FF21 (one unit) sorts before U+1F600 (a surrogate pair), the reverse of
    // UTF-8 byte order.
    CFileSpec bmp(u"\uFF21", false);
    // The pair for U+1F600 starts with the unit D83D, which is below FF21, so it sorts first.
    CFileSpec astral(u"\U0001F600", false);
    EXPECT_TRUE(astral < bmp);
    EXPECT_FALSE(bmp < astral);
    std::set<CFileSpec> specs = {CFileSpec("/b", false), CFileSpec("/a", false), CFileSpec("/a", true)};
    // The two "/a" entries differ only in access, so the set keeps one of them.
    EXPECT_EQ(specs.size(), 2u);
}

TEST(FileSpec, KeyedFormRoundTripsAccessAndCodes)
{
    // Access does not always survive the archive: 2 comes back as 3 and 4 comes back as 1, while 1
    // and 3 are unchanged. Code that needs the exact mode must set it again after reading.
    const struct {
        int32_t access;
        int32_t readBack;
    } cases[] = {{1, 1}, {2, 3}, {3, 3}, {4, 1}};
    for (const auto& c : cases) {
        CFileSpec written("/a/b/img.3fr", c.access, 0x63726561u, 0x74797065u);
        CKeyCoderMac coder;
        written.WriteKeys(coder);
        EXPECT_EQ(coder.GetString("Name"), "img.3fr");
        EXPECT_TRUE(coder.HasKey("streamableVersion"));
        CFileSpec read;
        read.ReadKeys(coder);
        EXPECT_EQ(read.GetFullPath(), "/a/b/img.3fr");
        EXPECT_EQ(read.GetAccess(), c.readBack) << c.access;
        EXPECT_EQ(read.GetCreator(), 0x63726561u);
        EXPECT_EQ(read.GetType(), 0x74797065u);
    }
    // Older archives: "Name", then "Path".
    CKeyCoderMac old;
    old.SetString("Name", "");
    old.SetString("Path", "/old/path");
    CFileSpec read("/before", false);
    read.ReadKeys(old);
    EXPECT_EQ(read.GetFullPath(), "/old/path");
    CKeyCoderMac none;
    // Reading an archive without any of the keys clears the specification; "/old/path" from the
    // read before must not linger.
    read.ReadKeys(none);
    EXPECT_EQ(read.GetFullPath(), "");
    EXPECT_EQ(read.GetType(), 0u);
}

TEST(FileSpec, ExistsAsksTheFactory)
{
    // The stream factory is made first, as Exists relies on it.
    InitStreamFactory();
    lgtest::TempFolder folder;
    WriteFile(folder / "here", "x");
    EXPECT_TRUE(CFileSpec((folder / "here").c_str(), true).Exists());
    EXPECT_FALSE(CFileSpec((folder / "gone").c_str(), true).Exists());
}

// A persistent specification written to an archive and read back in a "later run".
CFileSpecPersistentMac RoundTrip(const CFileSpec& original)
{
    // The archive must hold no "FullPath", so the later object cannot simply copy the old path. It
    // is returned unresolved, and the caller changes the disk before calling Resolve.
    CFileSpecPersistentMac persistent(original);
    CKeyCoderMac coder;
    EXPECT_EQ(persistent.WriteKeys(coder), 0);
    EXPECT_FALSE(coder.HasKey("FullPath"));
    CFileSpecPersistentMac later;
    EXPECT_EQ(later.ReadKeys(coder), 0);
    EXPECT_EQ(later.GetFullPath(), "");
    return later;
}

TEST(FileSpecPersistent, ResolvesAtThePathAndAfterARename)
{
    lgtest::TempFolder folder;
    std::string path = folder / "Captures";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);

    CFileSpecPersistentMac same = RoundTrip(CFileSpec(path.c_str(), false));
    EXPECT_EQ(same.Resolve(), 0);
    EXPECT_EQ(same.GetFullPath(), path);

    CFileSpecPersistentMac renamed = RoundTrip(CFileSpec(path.c_str(), false));
    // A rename keeps the inode, so the folder can still be recognised although nothing is left at
    // its old path.
    ASSERT_EQ(std::rename(path.c_str(), (folder / "Captures 2024").c_str()), 0);
    EXPECT_EQ(renamed.Resolve(), 0);
    EXPECT_EQ(renamed.GetFullPath(), folder / "Captures 2024");
    EXPECT_FALSE(renamed.IsUnresolved());
}

TEST(FileSpecPersistent, AnotherFileAtThePathDoesNotResolve)
{
    lgtest::TempFolder folder;
    std::string path = folder / "settings.txt";
    WriteFile(path, "original");
    CFileSpecPersistentMac later = RoundTrip(CFileSpec(path.c_str(), false));
    // The original lives on elsewhere (so its inode number stays taken), and a different
    // file now has its name.
    ASSERT_EQ(mkdir((folder / "moved").c_str(), 0700), 0);
    ASSERT_EQ(std::rename(path.c_str(), (folder / "moved/settings.txt").c_str()), 0);
    WriteFile(path, "other contents");
    // A matching path is not enough: the file there must be the one that was bookmarked, or
    // settings would silently come from a stranger.
    EXPECT_EQ(later.Resolve(), -1);
    EXPECT_TRUE(later.IsUnresolved());
    EXPECT_EQ(later.GetFullPath(), "");
}

TEST(FileSpecPersistent, MissingOrDamagedBookmarksFail)
{
    CKeyCoderMac empty;
    CFileSpecPersistentMac none;
    // With neither bookmark nor alias, reading, resolving and writing each report -1 instead of
    // producing an empty archive entry.
    EXPECT_EQ(none.ReadKeys(empty), -1);
    EXPECT_EQ(none.Resolve(), -1);
    EXPECT_EQ(none.WriteKeys(empty), -1);

    lgtest::TempFolder folder;
    std::string path = folder / "gone";
    WriteFile(path, "x");
    CFileSpecPersistentMac later = RoundTrip(CFileSpec(path.c_str(), false));
    std::remove(path.c_str());
    EXPECT_EQ(later.Resolve(), -1);
    EXPECT_TRUE(later.IsUnresolved());
    EXPECT_EQ(later.GetFullPath(), "");

    // Cut and patched bookmarks are refused, never read past their end.
    CFileSpecPersistentMac good((CFileSpec(folder.Path().c_str(), false)));
    std::vector<uint8_t> bytes = good.GetBookmark();
    ASSERT_GT(bytes.size(), 20u);
    // The cuts leave nothing, the first four bytes, and everything but the last byte. Only Resolve
    // is checked, so ReadKeys is free to accept or refuse such data.
    for (size_t cut : {size_t(0), size_t(4), bytes.size() - 1}) {
        CKeyCoderMac coder;
        coder.SetData("Bookmark", bytes.data(), cut);
        CFileSpecPersistentMac damaged;
        damaged.ReadKeys(coder);
        EXPECT_EQ(damaged.Resolve(), -1) << cut;
    }
    std::vector<uint8_t> patched = bytes;
    // The data keeps its full size here, so a check of the total size alone would miss it; the
    // length inside must be checked against the bytes that are there.
    patched[41] = 0xFF;  // path length
    CKeyCoderMac coder;
    coder.SetData("Bookmark", patched.data(), patched.size());
    CFileSpecPersistentMac damaged;
    damaged.ReadKeys(coder);
    EXPECT_EQ(damaged.Resolve(), -1);

    // An alias alone stands in for the bookmark.
    CKeyCoderMac aliasOnly;
    // The same bytes are stored under the other key, so both keys share one format.
    aliasOnly.SetData("Alias", bytes.data(), bytes.size());
    CFileSpecPersistentMac fromAlias;
    EXPECT_EQ(fromAlias.ReadKeys(aliasOnly), 0);
    EXPECT_EQ(fromAlias.Resolve(), 0);
    EXPECT_EQ(fromAlias.GetFullPath(), folder.Path());
}

}  // namespace
