// The per-file error handlers that the read layer consults when a read, a
// table load or a validation fails. The base handler has every repair
// disabled: it records "'%s' error handler disabled for '%s'." (code 104)
// with the operation and the file's description and answers false. The
// standalone repair handler collects the numbers of bad blocks instead, so
// that a read can go on past them. (The repair-on-demand handler, which
// fetches damaged ranges again, builds on this base.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Valdrex {
namespace Vellio {

struct ArchiveFile;

class VlqErrorHandler {
public:
    virtual ~VlqErrorHandler() = default;

    virtual bool HandleInitSectorTableError(ArchiveFile* file, void* table, int64_t offset, uint32_t length);
    virtual bool HandleReadChecksumError(ArchiveFile* file);
    virtual bool NoteBadBlock(uint32_t block);
    virtual bool HandleReadVLQFileError(ArchiveFile* file, void* buffer, int64_t position, uint32_t length);
    virtual bool HandleWriteFileError(ArchiveFile* file, const void* buffer, int64_t position);
    virtual bool HandleMD5BlockError(ArchiveFile* file, void* data, uint64_t md5Area, uint32_t block,
                                     uint32_t blockSize, uint32_t amount, uint8_t* md5);
    virtual bool HandleNonStreamableFileError(ArchiveFile* file, void* buffer, int64_t offset, uint32_t length);
    virtual bool GetBadBlocks(std::vector<uint32_t>* out);

protected:
    static bool Disabled(const char* operation, ArchiveFile* file);
};

class VlqStandaloneRepairErrorHandler : public VlqErrorHandler {
public:
    bool NoteBadBlock(uint32_t block) override;
    bool GetBadBlocks(std::vector<uint32_t>* out) override;

private:
    std::vector<uint32_t> m_badBlocks;
};

// "archive # name" for a file of an archive, the name alone otherwise,
// "<invalid handle>" without a file.
std::string DescribeFile(const ArchiveFile* file);

}  // namespace Vellio
}  // namespace Valdrex
