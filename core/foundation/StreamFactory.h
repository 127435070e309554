#pragma once
// CStreamFactory: the one door of the platform-neutral code to the file system. It opens
// streams for file specifications, makes memory streams and keyed archives, lists folders,
// renames, moves, copies and deletes, knows the special folders, enciphers small blocks and
// decodes JPEG data. Whatever it returns belongs to the caller.
//
// CStreamFactoryMac is the implementation on this platform; InitStreamFactory creates the
// single instance, gStreamFactory, first of all when the core is built.

#include "core/foundation/DateTime.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/ResultCode.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CKeyCoder;
class CStream;

/// A block of bytes, the input and output of Cipher.
class CDataBlock {
public:
    CDataBlock() = default;
    CDataBlock(const void* bytes, size_t length);
    explicit CDataBlock(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    virtual ~CDataBlock();

    uint64_t GetLength() const { return bytes_.size(); }
    const uint8_t* GetData() const { return bytes_.data(); }
    const std::vector<uint8_t>& GetBytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

/// A decoded JPEG: 3 bytes a pixel (R, G, B in sRGB), rows top to bottom. Empty (0 x 0, no
/// buffer) when the data does not decode.
struct sDecodedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::unique_ptr<uint8_t[]> rgb;
};

class CStreamFactory {
public:
    static constexpr size_t kPathBufferSize = 1024;
    static constexpr uint32_t kDefaultMemoryStreamSize = 1000000;
    /// The creator code that asks NewFileStream for the memory-mapped kind (read-only).
    static constexpr uint32_t kMemoryMappedRequest = 117;
    static constexpr size_t kCipherKeyLength = 16;

    CStreamFactory() = default;
    CStreamFactory(const CStreamFactory&) = delete;
    CStreamFactory& operator=(const CStreamFactory&) = delete;
    virtual ~CStreamFactory();

    /// A stream for the file in the kind its access asks for; null when it cannot be opened.
    /// Access 1 with creator 117 consumes the request (creator becomes 0 in `spec`).
    virtual std::unique_ptr<CStream> NewFileStream(CFileSpec& spec) = 0;
    /// An owned memory stream of `size` bytes, 1000000 for 0.
    virtual std::unique_ptr<CStream> NewMemoryStream(uint32_t size);
    /// The path in a buffer of this thread that the next call overwrites; cut to 1023 bytes.
    virtual const char* CopyPathToBuffer(const CFileSpec& spec);
    /// The full path of `name` in the application support folder (the base: `name`).
    virtual const char* GetSupportFilePath(const char* name);
    /// The full path of `name` in the debug dump folder ("TWDumpDir" in the application
    /// support folder, made when missing) with folder 0, in the support folder itself with
    /// folder 1. Empty (logged) when the dump folder cannot be made or the folder is unknown.
    static std::string GetDumpFilePath(const std::string& name, int32_t folder);
    /// Removes the file, or the folder with everything in it (links are removed, never
    /// followed). 0 on success, -1 on failure (logged). Refuses an empty path and "/".
    virtual int32_t DeleteFile(const CFileSpec& spec) = 0;
    /// Bytes free on the volume of the path (of the temporary folder for the markers).
    virtual double GetFreeSpace(const CFileSpec& spec) = 0;
    virtual bool FileExists(const CFileSpec& spec) = 0;
    /// True when the file exists and cannot be written.
    virtual bool IsLocked(const CFileSpec& spec);
    virtual bool IsTemporary(const CFileSpec& spec);
    /// The visible entries of a folder, sorted by name. Folders are skipped with filesOnly,
    /// otherwise marked with creator and type 4711. A non-empty set of lower-case extensions
    /// keeps only files with one of them. With `dates`, the modification dates in parallel.
    virtual std::vector<CFileSpec> DirectoryContents(const CFileSpec& folder, const std::set<std::string>& extensions,
                                                     bool filesOnly, std::vector<CDateTime>* dates) = 0;
    /// An empty keyed archive, or one read from the stream (`length` 0: a u32 length
    /// first). Null, with a log line, for a stream that does not parse.
    virtual std::unique_ptr<CKeyCoder> NewKeyCoder(CStream* stream, uint32_t length) = 0;
    /// See VerifyFolderPath.
    virtual bool VerifyFolder(const CFileSpec& spec, bool create);
    /// Creates the folder `name` + " %03d" in parent, numbered one past the highest number
    /// of that form there, and appends the number to `name`. An empty specification when it
    /// cannot be made.
    virtual CFileSpec CreateUniqueFolder(const CFileSpec& parent, std::string& name);
    /// Renames within the folder, never over an existing file: 0 done, 1 no such file,
    /// 2 failed (logged).
    virtual int16_t Rename(const CFileSpec& spec, const std::string& newName, CFileSpec* result) = 0;
    /// Moves into the folder under the same name, never over an existing file.
    virtual ResultCode Move(const CFileSpec& spec, const CFileSpec& folder, CFileSpec* result) = 0;
    /// Copies into the folder under newName (the source's name when empty); fails when the
    /// destination exists.
    virtual ResultCode Copy(const CFileSpec& spec, const CFileSpec& folder, const std::string& newName,
                            CFileSpec* result);
    /// Copies into the folder; an existing destination is kept without overwrite, kept when
    /// equal, and otherwise replaced only once the copy is complete.
    virtual ResultCode CopyFile(const CFileSpec& spec, const CFileSpec& folder, const std::string& newName,
                                CFileSpec* result, bool overwrite);
    virtual CFileSpec GetTempFolder() = 0;
    /// A new random UUID, upper-case in the standard 8-4-4-4-12 form.
    virtual std::string NewUUIDString() = 0;
    /// AES-128-CBC with a zero IV and PKCS#7 padding under the 16 key bytes; null when any
    /// step fails (a wrong key or damaged data when deciphering). The base copies the input.
    virtual std::unique_ptr<CDataBlock> Cipher(bool encipher, const CDataBlock& input, const uint8_t* key);
    /// Receives every line the log writes; nothing here.
    virtual void LogText(const std::string& text);
    /// Logs "Event: <name> <value>".
    virtual void LogEvent(const std::string& name, int32_t value);
    virtual void LogEvent(const std::string& name, const std::string& text);
    virtual void ReservedHook();
    virtual sDecodedImage DecompressJpeg(const void* bytes, size_t length) = 0;

protected:
    /// Copies the text into this thread's path buffer and returns it.
    static const char* FillPathBuffer(const std::string& text);
};

class CStreamFactoryMac : public CStreamFactory {
public:
    /// The default limit of DecompressJpeg: larger images are refused before any allocation.
    static constexpr uint64_t kDefaultMaxJpegPixels = 300000000;

    std::unique_ptr<CStream> NewFileStream(CFileSpec& spec) override;
    const char* GetSupportFilePath(const char* name) override;
    int32_t DeleteFile(const CFileSpec& spec) override;
    double GetFreeSpace(const CFileSpec& spec) override;
    bool FileExists(const CFileSpec& spec) override;
    bool IsLocked(const CFileSpec& spec) override;
    std::vector<CFileSpec> DirectoryContents(const CFileSpec& folder, const std::set<std::string>& extensions,
                                             bool filesOnly, std::vector<CDateTime>* dates) override;
    std::unique_ptr<CKeyCoder> NewKeyCoder(CStream* stream, uint32_t length) override;
    int16_t Rename(const CFileSpec& spec, const std::string& newName, CFileSpec* result) override;
    ResultCode Move(const CFileSpec& spec, const CFileSpec& folder, CFileSpec* result) override;
    ResultCode Copy(const CFileSpec& spec, const CFileSpec& folder, const std::string& newName,
                    CFileSpec* result) override;
    ResultCode CopyFile(const CFileSpec& spec, const CFileSpec& folder, const std::string& newName, CFileSpec* result,
                        bool overwrite) override;
    CFileSpec GetTempFolder() override;
    std::string NewUUIDString() override;
    std::unique_ptr<CDataBlock> Cipher(bool encipher, const CDataBlock& input, const uint8_t* key) override;
    sDecodedImage DecompressJpeg(const void* bytes, size_t length) override;

    /// Width x height above which DecompressJpeg refuses an image.
    void SetMaxJpegPixels(uint64_t pixels) { maxJpegPixels_ = pixels; }

private:
    uint64_t maxJpegPixels_ = kDefaultMaxJpegPixels;
};

/// The single factory; null until InitStreamFactory runs.
extern CStreamFactory* gStreamFactory;

/// Creates the factory (once; later calls change nothing) and fills the special folders.
void InitStreamFactory();

/// The special folders, filled by InitStreamFactory (empty before): the application
/// support folder, the resources folder and its second copy for the message groups, the
/// user's colour profiles folder, and the support folder's "Devices" sub-folder.
CFileSpec GetSupportFolderSpec();
CFileSpec GetResourcesFolderSpec();
/// A copy of the resources folder, for code that reaches the application's own resource
/// files (bundled firmware, presets).
CFileSpec GetApplicationResourcesSpec();
CFileSpec GetSecondResourcesFolderSpec();
CFileSpec GetColorProfilesFolderSpec();
CFileSpec GetDevicesFolderSpec();
