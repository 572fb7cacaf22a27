// What an open file knows about itself: its name, stored attributes (MD5,
// CRC32, file time), stored size, offset and flags, the archive it came
// from, and the library utilities beside them (base names, the MD5 index,
// the signature-check word). Every accessor takes a null handle, or one
// whose file is gone, and answers the neutral value given.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"

const char* VFileGetFileName(HVFILE file);                  // "" for none
bool VFileGetFileName(HVFILE file, char* buffer, uint32_t size);
// Copies the MD5 (zeros for none); whether it is not all zero.
bool VFileGetFileMD5(HVFILE file, uint8_t md5[16]);
const uint8_t* VFileGetFileMD5Pointer(HVFILE file);         // null for none
uint32_t VFileGetFileCRC(HVFILE file);
uint64_t VFileGetFileTime(HVFILE file);
bool VFileGetFileTime(HVFILE file, uint64_t* out);
int64_t VFileGetFileCompressedSize(HVFILE file);            // -1 for none
uint32_t VFileGetFileCompressedSize32(HVFILE file);         // 0xFFFFFFFF for none
uint64_t VFileGetFileOffset(HVFILE file);
uint32_t VFileGetFileFlags(HVFILE file);
bool VFileGetCompressedFlag(HVFILE file);
// The handle the file was found through, else its archive's.
HVARCHIVE VFileGetFileOwnerHandle(HVFILE file);
bool VFileGetFileOwnerHandle(HVFILE file, HVARCHIVE* out);
bool VFileGetFileOwnerArchive(HVFILE file, HVARCHIVE* out);
void VFileSetFileOwner(HVFILE file, HVARCHIVE owner);
uint32_t VFileGetSectorSize(HVFILE file);
bool VFileGetBadBlocks(HVFILE file, std::vector<uint32_t>* out);

// The part after the last "/" or "\" ("" for null).
const char* VFileGetBaseName(const char* path);
// The base path joined with the name's last component.
bool VFileBasePathForName(const char* name, char* out, uint32_t size);
// With *block == -1 the first block with the MD5 (or -1); otherwise the
// first not below *block, or the last examined when all are below. The
// blocks are walked in index order (several blocks may share an MD5).
bool VFileFindBlockByMD5(HVARCHIVE archive, const uint8_t md5[16], int64_t* block);
void VFileSetSignatureChecks(uint32_t word);
uint32_t VFileGetSignatureChecks();
