/*
 * Reads keyed archives from streams and files and writes them back as whole files. ReadArchiveFile
 * opens the file and passes its stream to ReadArchive, which checks the size before anything is
 * parsed. Writing serialises into memory first and hands the finished bytes to WriteFileWhole.
 * Reading needs gStreamFactory to be set and gives null without it.
 */
#include "core/records/ArchiveFiles.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/WholeFileWrite.h"

#include <exception>
#include <string>

namespace ArchiveFiles {

std::unique_ptr<CKeyCoder> ReadArchive(CStream& stream)
{
    if (gStreamFactory == nullptr)
        return nullptr;
    const uint64_t size = stream.GetSize();
    // The upper bound also makes the narrowing to uint32_t below exact.
    if (size == 0 || size > kMaxArchiveBytes) {
        DebugLog("Error! ArchiveFiles::ReadArchive() %s has %llu bytes", stream.GetFileSpec().GetFullPath().c_str(),
                 static_cast<unsigned long long>(size));
        return nullptr;
    }
    try {
        stream.SetPosition(0);
        return gStreamFactory->NewKeyCoder(&stream, static_cast<uint32_t>(size));
    } catch (const std::exception& e) {
        DebugLog("Error! ArchiveFiles::ReadArchive() %s: %s", stream.GetFileSpec().GetFullPath().c_str(), e.what());
        return nullptr;
    }
}

std::unique_ptr<CKeyCoder> ReadArchiveFile(const CFileSpec& file)
{
    if (gStreamFactory == nullptr || file.GetFullPath().empty())
        return nullptr;
    // The access is changed on a copy; the caller's file spec stays as it was.
    CFileSpec spec = file;
    if (spec.GetAccess() != CFileSpec::kReadOnlyNoMap)
        spec.SetAccess(CFileSpec::kReadOnly);
    std::unique_ptr<CStream> stream;
    try {
        stream = gStreamFactory->NewFileStream(spec);
    } catch (const std::exception&) {
        // Not logged, unlike a file that opens but does not parse.
        return nullptr;
    }
    if (!stream)
        return nullptr;
    return ReadArchive(*stream);
}

bool WriteArchiveFile(const CFileSpec& file, CKeyCoder& archive)
{
    CStreamDirectMemory xml(nullptr, 4096);
    // False leaves out the length prefix. A failure here comes before the file is touched.
    if (archive.WriteToStream(xml, false) != 0) {
        DebugLog("Error! ArchiveFiles::WriteArchiveFile() cannot serialise the archive for %s",
                 file.GetFullPath().c_str());
        return false;
    }
    return WriteFileWhole(file.GetFullPath(),
                          std::string(reinterpret_cast<const char*>(xml.GetData()), xml.GetPosition()));
}

std::string PlainFileName(const std::string& name)
{
    // Different names can become equal: "a/b" and "a:b" both give "a-b".
    std::string plain = name;
    for (char& c : plain) {
        if (c == '/' || c == '\\' || c == ':')
            c = '-';
    }
    return plain;
}

}  // namespace ArchiveFiles
