// The system calls of the state machine, gathered behind one interface so
// that tests can script who the user is, what runs, what a launch answers
// and how much space is free. SystemBootstrapPlatform is the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>

namespace Bootstrapper {

class BootstrapPlatform {
public:
    virtual ~BootstrapPlatform() = default;

    virtual bool IsUserAdmin() = 0;
    virtual bool IsElevationSupported() = 0;
    virtual bool CanLaunchElevated() = 0;
    virtual bool CheckImageFileExecutionOptions() = 0;
    // The decimal id of the user this run acts for.
    virtual std::string GetCurrentUserId() = 0;
    // Checks and repairs the permissions below `path` (depth -1: no
    // limit); true when they are good.
    virtual bool CheckAndRepairPermissions(const std::string& path, int32_t depth, bool elevated) = 0;
    // Counts the running copies of the bundle named `bundleName`, this
    // process left out; false when the processes cannot be listed.
    virtual bool CountOtherInstances(const std::string& bundleName, int32_t* count) = 0;
    // Starts the program at `path` with one argument per element, with
    // administrator rights when `elevate` (through the elevation helper).
    virtual bool Launch(const std::string& path, const std::list<std::string>& arguments, bool elevate) = 0;
    // How a run with administrator rights ended.
    enum class ElevatedRun {
        Finished,  // the program ran and ended; `exitStatus` holds its status
        Refused,   // the administrator request was refused, dismissed or not authorised
        Failed,    // the elevation helper could not start it for another reason
        Stopped,   // `stop` answered true before the program ended
    };
    // Starts the program at `path` with administrator rights through the
    // elevation helper, one argument per element, and waits until it has
    // ended (asking `stop` at every quit once the helper has handed over).
    virtual ElevatedRun RunElevated(const std::string& path, const std::list<std::string>& arguments,
                                    const std::function<bool()>& stop, int* exitStatus) = 0;
    // Before a run with administrator rights restarts into the program at
    // `path` that it put below the shared folder `base`: the folders on the
    // way become root's and keep root's entries from the group that shares
    // them, and the program's tree becomes root's alone
    // (Valdrex::File::KeepTreeForRoot).
    // False, with the reason logged, when that cannot be done.
    virtual bool KeepForRootRestart(const std::string& base, const std::string& path) = 0;
    // The platform tree's trust check of this run for the program or
    // bundle at `path` that it would start or restart into: nobody but
    // root, the run's user and the members of the tree's group could have
    // written it. False with the reason otherwise.
    virtual bool MayStart(const std::string& path, std::string* reason) = 0;
    // Whether the folder at `path` is root's (the top of a platform tree
    // that every run of the machine may trust); false when it is missing
    // or someone else's.
    virtual bool IsRootsFolder(const std::string& path);
    // Free bytes of the volume holding `path`; 0 when unknown.
    virtual uint64_t GetFreeSpace(const std::string& path) = 0;
    // Both name the same existing file or folder.
    virtual bool IsSamePath(const std::string& a, const std::string& b) = 0;
    virtual bool PathExists(const std::string& path) = 0;
    // The build of the application bundle at `path`; -1 when unreadable.
    virtual int32_t GetAppBundleBuild(const std::string& path) = 0;
};

class SystemBootstrapPlatform : public BootstrapPlatform {
public:
    bool IsUserAdmin() override;
    bool IsElevationSupported() override;
    bool CanLaunchElevated() override;
    bool CheckImageFileExecutionOptions() override;
    std::string GetCurrentUserId() override;
    bool CheckAndRepairPermissions(const std::string& path, int32_t depth, bool elevated) override;
    bool CountOtherInstances(const std::string& bundleName, int32_t* count) override;
    bool Launch(const std::string& path, const std::list<std::string>& arguments, bool elevate) override;
    ElevatedRun RunElevated(const std::string& path, const std::list<std::string>& arguments,
                            const std::function<bool()>& stop, int* exitStatus) override;
    bool KeepForRootRestart(const std::string& base, const std::string& path) override;
    bool MayStart(const std::string& path, std::string* reason) override;
    uint64_t GetFreeSpace(const std::string& path) override;
    bool IsSamePath(const std::string& a, const std::string& b) override;
    bool PathExists(const std::string& path) override;
    int32_t GetAppBundleBuild(const std::string& path) override;

private:
    // A restart from a run with administrator rights that keeps them.
    bool RestartWithRootsRights(const std::string& path, const std::list<std::string>& arguments);
};

}  // namespace Bootstrapper
