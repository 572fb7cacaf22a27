// Reading the function symbols of an ELF image file, for the core
// symboliser. Only 64-bit little-endian images are read; every header,
// table and name is checked against the file's size before it is used.
//
//   ELF header      e_shoff u64 @0x28, e_shentsize u16 @0x3A, e_shnum u16 @0x3C
//   section header  sh_type u32 @4, sh_offset u64 @0x18, sh_size u64 @0x20,
//                   sh_link u32 @0x28, sh_entsize u64 @0x38
//   symbol (24 B)   st_name u32 @0, st_info u8 @4, st_shndx u16 @6, st_value u64 @8
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Valdrex {
namespace Debug {

// Calls `each` with the value and name of every named function symbol of
// the full symbol table (the dynamic one when the file has none). False
// when the data is no readable ELF image.
bool ReadElfFunctionSymbols(const uint8_t* data, uint64_t size,
                            const std::function<void(uint64_t value, const char* name)>& each);

}  // namespace Debug
}  // namespace Valdrex
