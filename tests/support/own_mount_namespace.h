// Runs one test case again in a fresh copy of the test program that has a
// mount namespace of its own, where it may mount a small volume (a tmpfs)
// without touching the machine's mounts: for what a full disk does.
//
//     TEST(Suite, Case) {
//         if (!Testing::InOwnMountNamespace()) {
//             RUN_IN_OWN_MOUNT_NAMESPACE();  // skips when not root
//             return;
//         }
//         Testing::SmallVolume volume(dir.At("vol"), 1 << 20);
//         ...
//     }
//
// The copy is exec'd (so it starts with one thread, whatever the parent
// runs) with only this case selected; its result is the case's result.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Testing {

constexpr const char* kOwnMountNamespaceVariable = "HCY_TEST_OWN_MOUNT_NAMESPACE";

inline bool InOwnMountNamespace() { return std::getenv(kOwnMountNamespaceVariable) != nullptr; }

enum class NamespaceRun { Passed, Failed, CannotUnshare };

// Runs the test `suite.name` in a copy of this program inside a new mount
// namespace; CannotUnshare when the kernel refuses one (not root).
inline NamespaceRun RunTestInOwnMountNamespace(const char* suite, const char* name) {
    const std::string filter = std::string("--gtest_filter=") + suite + "." + name;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return NamespaceRun::Failed;
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        // Nothing mounted here reaches the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        ::setenv(kOwnMountNamespaceVariable, "1", 1);
        // The running file itself, even when a build has replaced it since.
        char self[] = "/proc/self/exe";
        char* argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
        ::execv(self, argv);
        ::_exit(78);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return NamespaceRun::Failed;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return NamespaceRun::CannotUnshare;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? NamespaceRun::Passed : NamespaceRun::Failed;
}

#define RUN_IN_OWN_MOUNT_NAMESPACE()                                                                      \
    do {                                                                                                  \
        const ::testing::TestInfo* info_ = ::testing::UnitTest::GetInstance()->current_test_info();       \
        const auto run_ = ::Testing::RunTestInOwnMountNamespace(info_->test_suite_name(), info_->name()); \
        if (run_ == ::Testing::NamespaceRun::CannotUnshare)                                               \
            GTEST_SKIP() << "needs a mount namespace of its own (root with CAP_SYS_ADMIN)";               \
        EXPECT_EQ(run_, ::Testing::NamespaceRun::Passed) << "the case failed in its own namespace (above)"; \
    } while (false)

// A tmpfs of `bytes` (and at most `inodes` files and folders, when not 0)
// mounted at the folder `path` (made when missing) for the object's life;
// unmounted before the folder holding it goes.
class SmallVolume {
public:
    SmallVolume(const std::string& path, uint64_t bytes, uint64_t inodes = 0) : m_path(path) {
        ::mkdir(path.c_str(), 0755);
        std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
        m_mounted = ::mount("hcy-test-volume", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallVolume() {
        if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool Mounted() const { return m_mounted; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    bool m_mounted = false;
};

// The volume's free bytes, as a user sees them.
inline uint64_t FreeBytes(const std::string& path) {
    struct statvfs sv;
    if (::statvfs(path.c_str(), &sv) != 0) return 0;
    return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

}  // namespace Testing
