/*
 * Checks how IsArchiveFileRangeLocal decides whether a delta file's data is present locally. The
 * test writes an archive with one delta file, opens that file and asks the question under a
 * scripted RangeLocality for each row of a table. Normally the answer for the whole chain decides;
 * for a raw request, or when chains are not judged, the file's own stored bytes do.
 */
#include "archive/io/file_locality.h"

#include "archive/api/file_open.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/io/range_locality.h"
#include "archive/open/archive_open.h"
#include "archive/table/block_entry.h"
#include "archive/write/file_create.h"
#include "tests/archive/patch/patch_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Valdrex::Vellio;
using Testing::Bytes;

// Every file streamed; ranges present as set; a delta file's chain
// answered as set (or not judged at all).
class ScriptedChains : public RangeLocality {
public:
    bool IsStreamed(Valdrex::File::FileHandle*) override { return true; }
    bool IsRangePresent(Valdrex::File::FileHandle*, uint64_t, uint64_t) override { return present; }
    bool MarkRangeMissing(Valdrex::File::FileHandle*, uint64_t, uint64_t) override { return false; }
    int IsDeltaChainPresent(HVARCHIVE archive, const char* name) override {
        // Passes on the base class's answer and returns before recording anything, so askedName
        // stays empty in this case too.
        if (!judges) return RangeLocality::IsDeltaChainPresent(archive, name);
        askedArchive = archive;
        askedName = name;
        return chain;
    }
    bool present = true;
    bool judges = true;
    // Only 1 counts as local; 0 and -1 both mean that the chain is not complete.
    int chain = 1;
    HVARCHIVE askedArchive = 0;
    std::string askedName;
};

TEST(FileLocality, ADeltaFileIsLocalWithItsWholeChainUnlessAskedRaw) {
    Testing::TempDir dir;
    const std::string path = dir.At("patch.vlq");
    CreateParams params;
    VFileInitCreateParams(&params);
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
    const Bytes before(3000, 'a'), after(3100, 'b');
    const Bytes patch = Testing::Ptch("BSDP", Testing::DiffPayload(before, after, 3), before, after);
    HVFILE out = nullptr;
    // The declared size is that of the patch, not of the 3100 bytes it would produce.
    ASSERT_TRUE(VFileCreateFile(archive, "game.dat", static_cast<uint32_t>(patch.size()), BLOCK_FLAG_DELTA, &out));
    ASSERT_TRUE(VFileWriteFile(out, patch.data(), static_cast<uint32_t>(patch.size())));
    ASSERT_TRUE(VFileCloseFile(out));
    ASSERT_TRUE(VFileCloseArchive(archive));
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 1, 0, &archive));
    HVFILE delta = nullptr;
    ASSERT_EQ(VFileOpenFile(archive, "game.dat", 0, &delta), 1);

    const struct {
        const char* name;
        bool present;  // the file's own stored bytes
        bool judges;   // the implementation follows chains
        int chain;
        bool raw;
        bool local;
    } cases[] = {
        {"whole chain there", true, true, 1, false, true},
        {"a base missing", true, true, 0, false, false},
        {"a base not found", true, true, -1, false, false},
        {"own bytes missing, chain there", false, true, 1, false, true},
        {"raw: own bytes there", true, true, 0, true, true},
        {"raw: own bytes missing", false, true, 1, true, false},
        {"chains not judged: own bytes there", true, false, 0, false, true},
        {"chains not judged: own bytes missing", false, false, 1, false, false},
    };
    for (const auto& c : cases) {
        ScriptedChains locality;
        locality.present = c.present;
        locality.judges = c.judges;
        locality.chain = c.chain;
        // The scripted object lives for one round only, so the previous one must be put back
        // before the round ends.
        RangeLocality* previous = SetRangeLocality(&locality);
        EXPECT_EQ(IsArchiveFileRangeLocal(delta, c.raw), c.local) << c.name;
        SetRangeLocality(previous);
        // The chain question must name the archive the file was opened from and the file itself.
        // Otherwise nothing may have been recorded.
        if (c.judges && !c.raw) {
            EXPECT_EQ(locality.askedArchive, archive) << c.name;
            EXPECT_EQ(locality.askedName, "game.dat") << c.name;
        } else {
            EXPECT_TRUE(locality.askedName.empty()) << c.name;
        }
    }
    VFileCloseFile(delta);
    EXPECT_TRUE(VFileCloseArchive(archive));
}

}  // namespace
