#include "archive/api/file_open.h"
#include "archive/enum/enumerator.h"
#include "tests/archive/open/archive_fixture.h"

#include <string>
#include <vector>

namespace {

using namespace ArchiveTest;
using namespace Valdrex::Vellio;

class TableLoader : public ArchiveFixture {
protected:
    // The end status of a walk over the whole archive, and the names seen.
    static int Walk(HVARCHIVE h, std::vector<std::string>* names) {
        Enumerator* e = nullptr;
        if (!VFileOpenArchiveEnumerator(h, "", 7, &e)) {
            return -1;
        }
        char name[1025];
        int status = ENUM_END;
        for (int guard = 0; guard < 100; ++guard) {
            status = VFileEnumeratorNext(e, name, sizeof name);
            if (status != ENUM_FILE && status != ENUM_DIRECTORY) {
                break;
            }
            names->emplace_back(name);
        }
        VFileCloseArchiveEnumerator(e);
        return status;
    }
};

// Tables that do not load (cut short here) fail the first use and every
// later one on the same handle: a second walk must not find an empty,
// complete archive.
TEST_F(TableLoader, AFailedLoadStaysFailed) {
    const BuiltArchive built = BuildArchive(ArchiveSpec{}, MixedFiles());
    std::vector<uint8_t> cut = built.bytes;
    cut.resize(static_cast<std::size_t>(built.blockTablePosition + 8));
    const HVARCHIVE h = Open(Save(cut), 0);  // tables on first use
    ASSERT_NE(h, 0u);
    for (int use = 1; use <= 3; ++use) {
        std::vector<std::string> names;
        const int status = Walk(h, &names);
        EXPECT_NE(status, ENUM_END) << "use " << use << ": a walk over tables that never loaded is not complete";
        EXPECT_TRUE(names.empty()) << "use " << use;
        HVFILE file = nullptr;
        EXPECT_EQ(VFileOpenFile(h, "a.txt", 0, &file), 0) << "use " << use;
        EXPECT_FALSE(VFileCheckArchiveLayout(h)) << "use " << use;
    }
    // A view of the archive sees the same failure.
    HVARCHIVE view = 0;
    ASSERT_TRUE(VFileOpenArchiveView(h, "dir", 2, &view));
    Keep(view);
    std::vector<std::string> names;
    EXPECT_NE(Walk(view, &names), ENUM_END);
}

}  // namespace
