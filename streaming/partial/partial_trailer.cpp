/*
 * Reads and writes the fixed trailer at the end of a partial file and judges from it whether the
 * file is well formed or complete. Everything is found from the end backwards: the trailer gives
 * the data size and chunk size, from which the bitfield's length and place follow. Decode accepts
 * any bytes, so its callers check the result, either fully with IsValid or by the fields they
 * need. ReadPartialFileTrailer is the strict reader; IsPartialFile and PartialTrailerMatches look
 * at the trailer alone.
 */
#include "streaming/partial/partial_trailer.h"

#include "streaming/partial/stack_file.h"

#include <climits>
#include <vector>

namespace Valdrex {
namespace Storage {

namespace {

// Assembles the bytes lowest first, so the stored form does not depend on the machine's byte
// order. Each byte is widened to unsigned before shifting, as a shift into the sign bit of an int
// must be avoided.
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool ReadTrailerAt(File::Layer** stack, File::FileHandle* handle, int64_t* length, PartialFileTrailer* out) {
    *length = StackLength(stack, handle);
    // The signed comparison also refuses a negative length, and keeps the subtraction below from
    // wrapping.
    if (*length <= static_cast<int64_t>(PartialFileTrailer::kBytes)) return false;
    uint8_t bytes[PartialFileTrailer::kBytes];
    if (!StackRead(stack, handle, bytes, static_cast<uint64_t>(*length) - PartialFileTrailer::kBytes, sizeof bytes))
        return false;
    *out = PartialFileTrailer::Decode(bytes);
    return true;
}

}  // namespace

int64_t ChunkCountOf(uint64_t size, int32_t chunkSize) {
    if (chunkSize <= 0) return -1;
    // Rounds up through the remainder instead of adding chunkSize - 1, which could overflow for a
    // huge size: 250 bytes in 100-byte chunks give 2 + 1 = 3.
    return static_cast<int64_t>(size / static_cast<uint64_t>(chunkSize) + (size % static_cast<uint64_t>(chunkSize) != 0));
}

uint64_t BitfieldBytesOf(uint64_t size, int32_t chunkSize) {
    const int64_t chunks = ChunkCountOf(size, chunkSize);
    return chunks < 0 ? 0 : static_cast<uint64_t>(chunks + 7) / 8;
}

bool PartialFileTrailer::IsValid() const {
    if (magic != kMagic || (version != kVersion && version != kVersionWithSource) || chunkSize <= 0) return false;
    // The limit leaves room within int32_t for the + 7 that rounds a bit count up to bytes.
    return ChunkCountOf(size, chunkSize) <= INT32_MAX - 7;
}

// Six 32-bit fields fill the 24 bytes; the 64-bit size is split, low half at 12 and high half at
// 16. Decode must keep the same offsets.
void PartialFileTrailer::Encode(uint8_t out[kBytes]) const {
    Put32(out, magic);
    Put32(out + 4, version);
    Put32(out + 8, fileVersion);
    Put32(out + 12, static_cast<uint32_t>(size));
    Put32(out + 16, static_cast<uint32_t>(size >> 32));
    Put32(out + 20, static_cast<uint32_t>(chunkSize));
}

PartialFileTrailer PartialFileTrailer::Decode(const uint8_t in[kBytes]) {
    PartialFileTrailer t;
    t.magic = Get32(in);
    t.version = Get32(in + 4);
    t.fileVersion = Get32(in + 8);
    t.size = static_cast<uint64_t>(Get32(in + 12)) | static_cast<uint64_t>(Get32(in + 16)) << 32;
    t.chunkSize = static_cast<int32_t>(Get32(in + 20));
    return t;
}

bool ReadPartialFileTrailer(File::Layer** stack, File::FileHandle* handle, ChunkBitfield** bitfield,
                            int32_t* chunkSize, uint64_t* size, uint32_t* fileVersion, PartialSource* source) {
    int64_t length = 0;
    PartialFileTrailer t;
    if (!ReadTrailerAt(stack, handle, &length, &t) || !t.IsValid()) return false;
    // The parts must add up to the file's length exactly. Without a source record, 250 bytes in
    // 100-byte chunks need 1 bitfield byte, so the file must be 250 + 1 + 24 = 275 bytes long.
    const uint64_t bytes = BitfieldBytesOf(t.size, t.chunkSize);
    const uint64_t record = t.RecordBytes();
    const uint64_t body = static_cast<uint64_t>(length) - PartialFileTrailer::kBytes;
    // Checked before anything is allocated: the bitfield (and the record)
    // must be there.
    if (t.size > body || body - t.size < record || body - t.size - record != bytes) return false;
    PartialSource stored;
    if (record != 0) {
        if (!StackRead(stack, handle, stored.digest.data(), t.size + bytes, record)) return false;
        stored.known = true;
    }
    // A caller that passes no bitfield gets the fields only, after the same length checks.
    if (bitfield) {
        IBitfieldFactory* factory = GetBitfieldFactory();
        ChunkBitfield* made = factory->Create(ChunkCountOf(t.size, t.chunkSize));
        if (!made) return false;
        if (bytes > 0 && !StackRead(stack, handle, made->data, t.size, bytes)) {
            factory->Free(made);
            return false;
        }
        // Shared under the file's path only after its bits have been read, so nobody can find it
        // half filled. The caller gets the pointer returned here, not `made`.
        ChunkBitfield* shared = factory->OpenShared(handle->path, made->bitCount, made);
        *bitfield = shared ? shared : nullptr;
        if (!shared) return false;
    }
    if (chunkSize) *chunkSize = t.chunkSize;
    if (size) *size = t.size;
    if (fileVersion) *fileVersion = t.fileVersion;
    if (source) *source = stored;
    return true;
}

// Asks for the magic alone, so true does not mean that the version or the file's length is
// acceptable.
bool IsPartialFile(File::Layer** stack, File::FileHandle* handle) {
    int64_t length = 0;
    PartialFileTrailer t;
    return ReadTrailerAt(stack, handle, &length, &t) && t.magic == PartialFileTrailer::kMagic;
}

// Leaves the chunk size and trailer version unchecked; a match says nothing about whether the
// bitfield can be used.
bool PartialTrailerMatches(File::Layer** stack, File::FileHandle* handle, uint64_t size, uint32_t fileVersion) {
    int64_t length = 0;
    PartialFileTrailer t;
    return ReadTrailerAt(stack, handle, &length, &t) && t.magic == PartialFileTrailer::kMagic && t.size == size &&
           t.fileVersion == fileVersion;
}

// Judges completeness from the bytes [from, to), whose last 24 must be the trailer. The length is
// limited to 64 MiB before the buffer is allocated.
bool IsPartialTailComplete(File::Layer** stack, File::FileHandle* handle, uint64_t from, uint64_t to) {
    if (to < from || to - from < PartialFileTrailer::kBytes || to - from > (64u << 20)) return false;
    std::vector<uint8_t> tail(static_cast<size_t>(to - from));
    if (!StackRead(stack, handle, tail.data(), from, tail.size())) return false;
    const PartialFileTrailer t = PartialFileTrailer::Decode(tail.data() + tail.size() - PartialFileTrailer::kBytes);
    if (!t.IsValid()) return false;
    if (t.size == to) return true;
    if (t.size > to) return false;
    const uint64_t n = static_cast<uint64_t>(ChunkCountOf(t.size, t.chunkSize));
    // 284 is 260 plus the 24 trailer bytes. For n = 20 chunks, need is 2 + 284 + 1 = 287: a tail
    // of at least 287 bytes has its bits read from byte 260, a shorter one from its start.
    const uint64_t need = n / 8 + 284 + (n % 8 != 0);
    const size_t start = tail.size() >= need ? 260 : 0;
    if (start + n / 8 + (n % 8 != 0) > tail.size()) return false;
    for (uint64_t i = 0; i < n / 8; ++i)
        if (tail[start + i] != 0xFF) return false;
    if (n % 8 != 0) {
        // Tests only the bits that stand for chunks, lowest first: for n = 20 the third byte holds
        // 4 of them, the mask is 0x0F, and the upper 4 bits may have any value.
        const uint8_t mask = static_cast<uint8_t>((1u << (n % 8)) - 1);
        if ((tail[start + n / 8] & mask) != mask) return false;
    }
    return true;
}

}  // namespace Storage
}  // namespace Valdrex
