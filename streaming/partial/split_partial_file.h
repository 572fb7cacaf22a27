// The split partial file: the data file is exactly as long as the finished
// file, and the header and bitfield live in "<name>.meta" (little-endian):
//
//   offset  width  field
//   0       8      "PARTIAL1"
//   8       8      size
//   16      4      fileVersion
//   20      4      chunkSize
//   24      B      the bitfield
//
// The meta file is rewritten (and cut to 24 + B bytes) after every chunk and
// at close, by the holder of "<name>.lock" only. A meta file of another
// size, file version or chunk size is started afresh, since its bits would
// describe other bytes.
//
// Thread safety as PartialFileBase.
#pragma once

#include "streaming/partial/partial_file_base.h"

namespace Valdrex {
namespace Storage {

class SplitPartialFile : public PartialFileBase {
public:
    static SplitPartialFile* Open(File::Layer** stack, const char* path, uint64_t size, uint32_t fileVersion,
                                  OpenOptions* options);
    ~SplitPartialFile() override;

    bool WriteChunks(const void* buffer, uint64_t offset, int32_t length) override;
    bool FlushBitfield() override;
    void Close() override;
    bool WriteData(const void* buffer, uint64_t offset, uint32_t length) override;

private:
    SplitPartialFile(File::Layer** stack, const std::string& path, uint64_t size, uint32_t fileVersion);
    bool WriteSplitMeta();
    // Takes the stored bits when the header matches; otherwise starts afresh.
    bool ReadSplitMeta();

    File::FileHandle* metaFile = nullptr;
    std::string m_metaPath;
};

// SplitPartialFile::Open by its free name.
SplitPartialFile* OpenSplitPartialFile(File::Layer** stack, const char* path, uint64_t size, uint32_t fileVersion,
                                       OpenOptions* options);

}  // namespace Storage
}  // namespace Valdrex
