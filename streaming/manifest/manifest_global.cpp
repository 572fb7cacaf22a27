// The free functions over the process-wide manifest.
#include "streaming/manifest/manifest_info.h"

namespace Valdrex {
namespace Streaming {

// This and the wrappers below create the instance on first use, so a query made before a load asks
// an empty manifest. They use the pointer after the instance mutex is released, so
// FreeManifestInfo must not run during a call.
bool ForEachStreamedFile(bool (*function)(const FileRecord& record, void* user), void* user) {
    return GetManifestInfo()->ForEachFile(function, user);
}

std::vector<FileRecord> GetStreamedFileRecords() { return GetManifestInfo()->GetFileRecords(); }

std::vector<std::string> GetStreamedFilePaths() { return GetManifestInfo()->GetFilePaths(); }

std::vector<std::string> ListStreamedDirectoryFiles(const char* directory) {
    return GetManifestInfo()->ListDirectoryFiles(directory);
}

std::vector<std::string> ListStreamedSubdirectories(const char* directory) {
    return GetManifestInfo()->ListSubdirectories(directory);
}

std::string GetManifestDigests() { return GetManifestInfo()->GetDigestText(); }

}  // namespace Streaming
}  // namespace Valdrex
