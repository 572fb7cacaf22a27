// Fuzz target for the table loaders: HET and BET data, hash and block
// tables. Whatever loads must answer every lookup and entry read without
// reading outside what it holds, and serialise to bytes that load again.
#include "archive/table/bet_table.h"
#include "archive/table/block_table.h"
#include "archive/table/hash_table.h"
#include "archive/table/het_table.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// The first byte chooses the table family by its lowest bit, and the rest is handed to both
// loaders of that family, each free to refuse it. After the byte is taken off, the loaders may get
// zero bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Valdrex::Vellio;
    if (size < 1) {
        return 0;
    }
    const uint8_t which = data[0];
    data += 1;
    size -= 1;
    if (which & 1) {
        std::unique_ptr<BetTable> bet = LoadBetTable(data, size, 0x1FC0);
        std::unique_ptr<HetTable> het = LoadHetTable(data, size);
        if (bet != nullptr) {
            // The entry count comes from the loaded data, so the cap keeps one input from running
            // too long.
            for (uint32_t i = 0; i < bet->entryCount && i < 4096; ++i) {
                BlockEntry e;
                BetGetEntry(bet.get(), i, &e);
                BetGetHashPart(bet.get(), i);
            }
            std::vector<uint8_t> again(BetSerializedSize(bet.get()));
            if (!SaveBlockTableToBuffer(bet.get(), again.data(), again.size()) ||
                LoadBetTable(again.data(), again.size(), 0) == nullptr) {
                std::abort();
            }
        }
        if (het != nullptr) {
            // The BET pointer is null here when only the HET data loaded, so lookups run with and
            // without it.
            for (const char* name : {"a", "(listfile)", "dir\\file.txt"}) {
                HetLookupName(het.get(), name, bet.get());
            }
            std::vector<uint8_t> again(HetSerializedSize(het.get()));
            if (!SaveHashEntryTableToBuffer(het.get(), again.data(), again.size()) ||
                LoadHetTable(again.data(), again.size()) == nullptr) {
                std::abort();
            }
        }
    } else {
        // The high four bits give a power of two from 1 to 32768, e.g. 0x30 gives 8 entries. It is
        // independent of the size, so the two may disagree.
        const std::size_t count = std::size_t{1} << (which >> 4);
        HashTable hashes;
        if (ParseHashTable(data, size, count, &hashes)) {
            LookupHashEntry(hashes, "dir\\file.txt", 0x409, 1, true);
            PlaceHashEntry(&hashes, "new", 0, 0, 1);
        }
        BlockTable blocks;
        // 40 bytes claim 2 entries, with 8 bytes left over; fewer than 16 claim none.
        if (ParseBlockTable(data, size, size / 16, &blocks)) {
            ApplyExtendedBlockTable(data, size, &blocks);
        }
    }
    return 0;
}
