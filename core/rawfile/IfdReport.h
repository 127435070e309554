#pragma once
// The IFD report: a text file that describes the directory structure of a TIFF file twice,
// directory by directory and block by block in file order, with every difference it finds
// between the directory tree in memory and the bytes of the file. A debug tool.

#include <memory>
#include <string>

class CFileSpec;
class CImageFileDirectory;

/// Reads the file's directory tree and writes its report: beside the file as
/// "<name>_IFDReport.txt" when beside is set, else as "IFDReport_<name>.txt" in the support
/// folder. The report's specification, or null when the file or the report cannot be opened.
std::unique_ptr<CFileSpec> WriteIfdReport(const CFileSpec& spec, bool beside);

/// Appends the report of the directory's tree to reportPath; with an empty reportPath to
/// the default file in the support folder, whose path is then returned in reportPath.
void WriteReport(CImageFileDirectory& directory, const std::string& displayPath, const std::string& name,
                 std::string& reportPath);

/// The report's name of a directory: 0, 1, 0-Exif, 0-Exif-Note, 0-Gps, 0-Sub[0], 0-Sub[0]-1 ...
std::string GetDirectoryName(const CImageFileDirectory& directory);
