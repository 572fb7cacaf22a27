// The explode decoder for the PKWARE Data Compression Library's implode
// format (mask 0x08, and whole files stored with block flag 0x100).
//
// The stream: a literal-mode byte (0 raw 8-bit literals, 1 Huffman-coded
// literals), a dictionary-bits byte (4, 5 or 6: a 1024-, 2048- or 4096-byte
// window), then codes read least significant bit first: a 0 bit and a
// literal, or a 1 bit, a length code (+ extra bits) and a distance code (+
// 2 low bits for length 2, else dictionary-bits low bits). Length 519 ends
// the stream. The Huffman codes are the format's fixed canonical codes,
// kept as constant decoding tables. Window and state live in the call; no
// heap memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_VComp {

// Gives the next input piece through *data and answers its length; 0 = no more.
using ExplodeInput = uint32_t (*)(void* context, const uint8_t** data);
// Takes an output piece; non-zero refuses it.
using ExplodeOutput = int (*)(void* context, const uint8_t* data, uint32_t length);

enum ExplodeResult : int {
    EXPLODE_OK = 0,
    EXPLODE_OUTPUT_FAILED = 1,
    EXPLODE_INPUT_ENDED = 2,
    EXPLODE_BAD_LITERAL_MODE = -1,
    EXPLODE_BAD_DICTIONARY = -2,
    EXPLODE_DISTANCE_TOO_FAR = -3,
};

int PkwareExplode(ExplodeInput input, void* inputContext, ExplodeOutput output, void* outputContext);

// The archive-level call: explodes `source` into at most *length bytes and
// reports the bytes produced; fails when the decoder does not answer
// EXPLODE_OK or the output would pass the capacity.
bool PkwareExplodeBuffer(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);

}  // namespace System_VComp
