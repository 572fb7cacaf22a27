/*
 * Checks named shared memory segments: how a name is made from a path and a number, how large a
 * segment is, who may open it and how long it lives. A test makes a name, opens the segment one or
 * more times and compares what the mappings show. Closing ends only one opener's use, so the
 * object stays until its name is unlinked, which the name helper does when the test ends.
 */
#include "core/memory/shared_memory.h"
#include "platform/page_size.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

namespace Shm = Valdrex::SharedMemory;

// A segment name unique to this test process, removed when the test ends.
class SegmentName {
public:
    // The process id keeps parallel runs apart, the tag keeps the tests of one run apart.
    explicit SegmentName(const char* tag) {
        const std::string path = "/tmp/vx-shm-test/" + std::to_string(getpid()) + "/" + tag;
        Shm::MakeName(path.c_str(), 0, m_name);
    }
    ~SegmentName() { shm_unlink(m_name); }
    const char* c_str() const { return m_name; }

private:
    char m_name[Shm::kNameCapacity];
};

std::string NameOf(const char* path, int number) {
    char name[Shm::kNameCapacity];
    EXPECT_TRUE(Shm::MakeName(path, number, name));
    return name;
}

TEST(SharedMemory, NamesIgnoreCaseAndSeparatorKindButNotTheNumber) {
    const std::string base = NameOf("/Users/Me/Game/Data.bin", 0);
    EXPECT_EQ(base.size(), 32u);
    EXPECT_EQ(base.find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos);
    EXPECT_EQ(NameOf("/users/me/game/data.bin", 0), base);
    EXPECT_EQ(NameOf("\\Users\\ME\\Game\\DATA.bin", 0), base);
    EXPECT_EQ(NameOf("/Users\\Me/Game\\Data.bin", 0), base);
    EXPECT_NE(NameOf("/Users/Me/Game/Data.bin", 1), base);
    EXPECT_NE(NameOf("/Users/Me/Game/Data.bi", 0), base);
}

TEST(SharedMemory, HeaderAreaIsWholePages) {
    const std::size_t page = Platform::PageSize();
    EXPECT_GE(Shm::HeaderAreaSize(), Shm::kHeaderBytes);
    EXPECT_EQ(Shm::HeaderAreaSize() % page, 0u);
    // Less than one page of slack means the size is rounded up no further than needed: 5000 bytes
    // on 4096 byte pages would give 8192.
    EXPECT_LT(Shm::HeaderAreaSize() - Shm::kHeaderBytes, page);
}

TEST(SharedMemory, ZeroLengthFails) {
    SegmentName name("zero");
    EXPECT_EQ(Shm::Open(name.c_str(), 0), nullptr);
}

TEST(SharedMemory, WriteIsSeenByASecondMappingAndAForkedChild) {
    SegmentName name("fork");
    Shm::Segment* first = Shm::Open(name.c_str(), 100);
    ASSERT_NE(first, nullptr);
    EXPECT_GE(first->dataSize, 100u);
    std::memcpy(first->header, "head", 5);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Shm::Segment* mine = Shm::Open(name.c_str(), 100);
        const bool sawHeader = mine != nullptr && std::memcmp(mine->header, "head", 5) == 0;
        if (mine != nullptr) std::memcpy(mine->data, "from child", 11);
        // Leaving by _exit runs no destructors, so the child does not unlink the name its parent
        // still needs.
        _exit(sawHeader ? 0 : 1);
    }
    int status = 0;
    // The wait also orders the accesses: the child's write is finished before the parent reads.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_STREQ(static_cast<const char*>(first->data), "from child");

    // Closing does not remove the object: a later opener sees the bytes.
    Shm::Close(first);
    Shm::Segment* again = Shm::Open(name.c_str(), 100);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(static_cast<const char*>(again->data), "from child");
    Shm::Close(again);
}

TEST(SharedMemory, LaterSmallerOpenerNeverShrinksTheSegment) {
    SegmentName name("grow");
    const uint32_t large = static_cast<uint32_t>(3 * Platform::PageSize());
    Shm::Segment* big = Shm::Open(name.c_str(), large);
    ASSERT_NE(big, nullptr);
    // Asking for 1 byte must not set the size anew: with 4096 byte pages the object keeps 12288
    // bytes of data after its header area.
    Shm::Segment* small = Shm::Open(name.c_str(), 1);
    ASSERT_NE(small, nullptr);

    struct stat info;
    ASSERT_EQ(fstat(big->descriptor, &info), 0);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), Shm::HeaderAreaSize() + large);
    // The last byte of the big mapping is still backed (a cut object would fault here).
    static_cast<volatile char*>(big->data)[large - 1] = 'z';
    EXPECT_EQ(static_cast<volatile char*>(big->data)[large - 1], 'z');
    Shm::Close(small);
    Shm::Close(big);
}

TEST(SharedMemory, MadePrivateToItsOwner) {
    SegmentName name("mode");
    Shm::Segment* segment = Shm::Open(name.c_str(), 16);
    ASSERT_NE(segment, nullptr);
    struct stat info;
    ASSERT_EQ(fstat(segment->descriptor, &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
    EXPECT_EQ(info.st_uid, geteuid());

    // A segment of the same name owned by somebody else is refused.
    if (geteuid() != 0) {
        // The skip leaves the test, so the segment is closed first.
        Shm::Close(segment);
        GTEST_SKIP() << "changing a segment's owner needs root";
    }
    ASSERT_EQ(fchown(segment->descriptor, 65534, 65534), 0);
    // Root is not held back by the mode bits, so this refusal has to come from looking at the
    // owner.
    EXPECT_EQ(Shm::Open(name.c_str(), 16), nullptr);
    Shm::Close(segment);
}

}  // namespace
