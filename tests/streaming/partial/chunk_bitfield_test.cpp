/*
 * Exercises the chunk bitfield in its process-local form and in its POSIX shared-memory form. The
 * first test reads raw bytes to pin down the bit layout. The second forks a child that attaches to
 * the parent's segment through the same path and chunk count, so a bit set on one side is read on
 * the other. The segment lives until its last user frees it, so the child frees first and the
 * parent last.
 */
#include "streaming/partial/chunk_bitfield.h"

#include "streaming/partial/shared_locality_factory.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace St = Valdrex::Storage;

TEST(ChunkBitfield, LocalBitsAndFactorySelection) {
    St::ClearBitfieldFactory();
    St::SelectBitfieldFactory(1);
    St::IBitfieldFactory* factory = St::GetBitfieldFactory();
    EXPECT_NE(dynamic_cast<St::LocalBitfieldFactory*>(factory), nullptr) << "mode 1 keeps the local factory";
    St::ChunkBitfield* bits = factory->Create(13);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(bits->byteCount, 2);
    bits->Set(0);
    bits->Set(12);
    // Bits fill a byte from its lowest end: bit 12 is bit 4 of byte 1 (12 = 8 + 4), hence 0x10
    // below.
    EXPECT_EQ(bits->LoadByte(0), 0x01);
    EXPECT_EQ(bits->LoadByte(1), 0x10);
    bits->Clear(0);
    EXPECT_FALSE(bits->Test(0));
    // The local factory hands back the initial bitfield itself, so the single Free below covers
    // both results.
    EXPECT_EQ(factory->OpenShared("/x", 13, bits), bits);
    factory->Free(bits);
    EXPECT_EQ(factory->Create(-1), nullptr);
}

TEST(ChunkBitfield, SharedSegmentsAreSeenByOtherProcessesAndPrivateToTheUser) {
    Testing::TempDir dir;
    const std::string path = dir.At("shared.bin");
    St::SharedLocalityFactory factory;
    St::ChunkBitfield* initial = factory.Create(100);
    initial->Set(3);
    St::ChunkBitfield* shared = factory.OpenShared(path.c_str(), 100, initial);
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(shared->Test(3)) << "a fresh segment takes the initial bits";
    const std::string name = St::SharedBitfieldName(path.c_str(), shared->byteCount);
    struct stat st;
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const pid_t pid = fork();
    if (pid == 0) {
        St::SharedLocalityFactory child;
        // The child sets no bit in its own initial bitfield, so finding bit 3 proves that an
        // existing segment wins over the initial bits.
        St::ChunkBitfield* mine = child.OpenShared(path.c_str(), 100, child.Create(100));
        if (!mine || !mine->Test(3)) _exit(1);  // a shared segment keeps its bits
        mine->Set(77);
        child.Free(mine);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(shared->Test(77)) << "the other process's chunk is present at once";
    factory.Free(shared);
    EXPECT_LT(shm_open(name.c_str(), O_RDONLY, 0), 0) << "the last user removes the segment";
}

}  // namespace
