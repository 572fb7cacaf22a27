/*
 * Compresses and decompresses whole blocks with zlib, whose working memory comes from the calling
 * thread's arena through the ZAlloc and ZFree callbacks. Each entry point resets the arena, opens
 * a stream, runs it and ends it before returning, so no stream outlives a call.
 */
#include "archive/compress/codec_arena.h"
#include "archive/compress/library_codecs.h"

#include <zlib.h>

namespace System_VComp {

namespace {

voidpf ZAlloc(voidpf opaque, uInt items, uInt size) {
    return ArenaAllocate(static_cast<CodecArena*>(opaque), items, size);
}

void ZFree(voidpf opaque, voidpf address) { ArenaFree(static_cast<CodecArena*>(opaque), address); }

// Finds the smallest window, from 256 to 32768 bytes, that covers the input: 5000 bytes pass 4096
// and stop at 8192, giving 13. Longer inputs stay at 15.
int WindowBits(uint32_t length) {
    int bits = 8;
    uint32_t limit = 256;
    while (bits < 15 && length > limit) {
        ++bits;
        limit <<= 1;
    }
    return bits;
}

// Must run before deflateInit2 or inflateInit, which already allocate through these callbacks.
void InitStream(z_stream* z, CodecArena* arena) {
    z->zalloc = ZAlloc;
    z->zfree = ZFree;
    z->opaque = arena;
}

}  // namespace

bool ZlibCompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
                  uint8_t level) {
    CodecArena* arena = VCompGetThreadArena();
    ResetArena(arena);
    const int zlevel = level == 1 ? 9 : level == 2 ? 1 : Z_DEFAULT_COMPRESSION;
    z_stream z{};
    InitStream(&z, arena);
    if (deflateInit2(&z, zlevel, Z_DEFLATED, WindowBits(sourceLength), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    z.next_in = const_cast<Bytef*>(source);
    z.avail_in = sourceLength;
    z.next_out = destination;
    z.avail_out = *length;
    // One call has to finish the stream. If the output room runs out, the result is not
    // Z_STREAM_END and the block counts as not compressed.
    const int rc = deflate(&z, Z_FINISH);
    const uLong produced = z.total_out;
    const bool closed = deflateEnd(&z) == Z_OK;
    if (rc != Z_STREAM_END || !closed) {
        return false;
    }
    *length = static_cast<uint32_t>(produced);
    return true;
}

bool ZlibDecompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
    CodecArena* arena = VCompGetThreadArena();
    ResetArena(arena);
    z_stream z{};
    InitStream(&z, arena);
    // inflateInit allows the largest window, so it reads streams made with any size WindowBits
    // picks.
    if (inflateInit(&z) != Z_OK) {
        return false;
    }
    z.next_in = const_cast<Bytef*>(source);
    z.avail_in = sourceLength;
    z.next_out = destination;
    z.avail_out = *length;
    const int rc = inflate(&z, Z_FINISH);
    const uLong produced = z.total_out;
    const bool closed = inflateEnd(&z) == Z_OK;
    if (rc != Z_STREAM_END || !closed) {
        return false;
    }
    *length = static_cast<uint32_t>(produced);
    return true;
}

bool ZlibDecompressGrowing(GrowingOutput* out, const uint8_t* source, uint32_t sourceLength) {
    CodecArena* arena = VCompGetThreadArena();
    ResetArena(arena);
    z_stream z{};
    InitStream(&z, arena);
    if (inflateInit(&z) != Z_OK) {
        return false;
    }
    z.next_in = const_cast<Bytef*>(source);
    z.avail_in = sourceLength;
    int rc = Z_OK;
    for (;;) {
        if (out->FreeBytes() == 0 && !out->Grow()) {
            break;  // more output than the limit allows
        }
        // Fetched anew on each round, because Grow may move the vector's storage.
        z.next_out = out->Free();
        z.avail_out = out->FreeBytes();
        rc = inflate(&z, Z_NO_FLUSH);
        // FreeBytes still gives the room from before the call: 65536 free with 1536 left means
        // 64000 produced.
        out->Produced(out->FreeBytes() - z.avail_out);
        // Room left after the call means the input ran out first.
        if (rc != Z_OK || z.avail_out != 0) {
            break;
        }
    }
    const bool closed = inflateEnd(&z) == Z_OK;
    // Reaching the limit leaves rc at Z_OK, so an unfinished stream answers false.
    return rc == Z_STREAM_END && closed;
}

}  // namespace System_VComp
