// Real users and groups of the machine, made for one test and removed when
// it ends: for code that reads who a user is from the user database (the
// primary group, the groups a user is in, the home folder), which numeric
// ids alone do not give. Made with useradd and groupadd, so only root can;
// a test checks Unavailable() first and skips with its message.
//
//     Testing::ThrowawayUsers users;
//     if (!users.Unavailable().empty()) GTEST_SKIP() << users.Unavailable();
//     gid_t group;
//     ASSERT_TRUE(users.AddGroup("a", &group, &problem)) << problem;
//     Testing::LocalUser a;
//     ASSERT_TRUE(users.AddUser("a", group, {}, home, &a, &problem)) << problem;
//
// Names are made unique to the test process ("hcy<pid><name>", groups
// "hcy<pid>g<name>"), so runs side by side never meet.
#pragma once

#include "tests/support/child_process.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Testing {

// A user of the machine as a test sees it (root and nobody too).
struct LocalUser {
    std::string name;           // as the user database knows it
    uid_t uid = 0;
    gid_t gid = 0;              // the primary group
    std::vector<gid_t> groups;  // the other groups the user is in
    std::string home;

    bool InGroup(gid_t group) const {
        return gid == group || std::find(groups.begin(), groups.end(), group) != groups.end();
    }
};

class ThrowawayUsers {
public:
    ThrowawayUsers() = default;
    ThrowawayUsers(const ThrowawayUsers&) = delete;
    ThrowawayUsers& operator=(const ThrowawayUsers&) = delete;
    ~ThrowawayUsers() { RemoveAll(); }

    // Why users cannot be made here, or empty.
    static std::string Unavailable() {
        if (geteuid() != 0) return "making users of the machine needs root";
        for (const char* tool : {kUserAdd, kUserDel, kGroupAdd, kGroupDel}) {
            if (access(tool, X_OK) != 0) return std::string(tool) + " is missing (Debian passwd)";
        }
        return std::string();
    }

    // A group named after `name`; its id in `gid`.
    bool AddGroup(const std::string& name, gid_t* gid, std::string* problem) {
        // Never a user's name: userdel would take the group with the user.
        const std::string full = FullName("g" + name);
        if (!Run(kGroupAdd, {full}, problem)) return false;
        groups_.push_back(full);
        const group* entry = getgrnam(full.c_str());
        if (entry == nullptr) return Fail(problem, "the group database does not know " + full);
        *gid = entry->gr_gid;
        return true;
    }

    // A user named after `name` whose primary group is `primary`, also in
    // `groups`, with `home` as its home folder (not made here).
    bool AddUser(const std::string& name, gid_t primary, const std::vector<gid_t>& groups, const std::string& home,
                 LocalUser* user, std::string* problem) {
        const std::string full = FullName(name);
        std::vector<std::string> arguments = {"-M", "-N", "-g", std::to_string(primary), "-d", home,
                                              "-s", "/usr/sbin/nologin"};
        if (!groups.empty()) {
            std::string list;
            for (gid_t group : groups) list += (list.empty() ? "" : ",") + std::to_string(group);
            arguments.insert(arguments.end(), {"-G", list});
        }
        arguments.push_back(full);
        if (!Run(kUserAdd, arguments, problem)) return false;
        users_.push_back(full);
        const passwd* entry = getpwnam(full.c_str());
        if (entry == nullptr) return Fail(problem, "the user database does not know " + full);
        *user = LocalUser{full, entry->pw_uid, entry->pw_gid, groups, home};
        return true;
    }

    // Users first (a group that is still a user's primary one stays).
    void RemoveAll() {
        std::string ignored;
        for (auto it = users_.rbegin(); it != users_.rend(); ++it) Run(kUserDel, {"-f", *it}, &ignored);
        for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) Run(kGroupDel, {*it}, &ignored);
        users_.clear();
        groups_.clear();
    }

private:
    static constexpr const char* kUserAdd = "/usr/sbin/useradd";
    static constexpr const char* kUserDel = "/usr/sbin/userdel";
    static constexpr const char* kGroupAdd = "/usr/sbin/groupadd";
    static constexpr const char* kGroupDel = "/usr/sbin/groupdel";

    static std::string FullName(const std::string& name) { return "hcy" + std::to_string(getpid()) + name; }

    static bool Fail(std::string* problem, const std::string& text) {
        *problem = text;
        return false;
    }

    // The tool's run; its output is the problem when it fails. The tools
    // lock the user database, which another test's tool may hold: a run
    // that fails is tried again a few times.
    static bool Run(const char* tool, const std::vector<std::string>& arguments, std::string* problem) {
        std::string said;
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::shared_ptr<Platform::ChildProcess> child = StartProgram(tool, arguments);
            if (!child) return Fail(problem, std::string("cannot start ") + tool);
            said.clear();
            while (child->ReadOutput(&said, 1 << 16, 1000)) {
            }
            if (!child->WaitForExit(30000)) {
                child->Signal(SIGKILL);
                child->WaitForExit(5000);
                return Fail(problem, std::string(tool) + " did not end");
            }
            if (child->ExitStatus() == 0) return true;
            // 1: the database could not be locked or updated, worth another try.
            if (child->ExitStatus() != 1) break;
            usleep(200 * 1000);
        }
        return Fail(problem, std::string(tool) + " failed: " + said);
    }

    std::vector<std::string> users_, groups_;
};

}  // namespace Testing
