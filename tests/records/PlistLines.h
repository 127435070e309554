#pragma once
// An archive as Python's plistlib reads it back from an XML property-list file: one
// "key=type:value" line per value, nested keys joined with ".", sorted by key.

#include "core/foundation/KeyCoder.h"
#include "core/foundation/StreamDirectMemory.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>

namespace RecordTest {

inline std::string PlistLibLines(CKeyCoder& coder, const lgtest::TempFolder& folder)
{
    CStreamDirectMemory xml(nullptr, 4096);
    EXPECT_EQ(coder.WriteToStream(xml, false), 0);
    const std::string path = folder / "archive.xml";
    lgtest::WriteFile(path, std::string(reinterpret_cast<const char*>(xml.GetData()), xml.GetPosition()));
    const std::string script = "import plistlib,sys\n"
                               "def walk(d, p):\n"
                               "    for k, v in sorted(d.items()):\n"
                               "        if isinstance(v, dict): walk(v, p + k + '.')\n"
                               "        else: print(f'{p}{k}={type(v).__name__}:{v}')\n"
                               "walk(plistlib.load(open(sys.argv[1], 'rb')), '')\n";
    lgtest::WriteFile(folder / "walk.py", script);
    return lgtest::RunCommand("python3 " + folder / "walk.py" + " " + path).output;
}

}  // namespace RecordTest
