/*
 * Builds application trees with a chosen build number and turns them into signed archives inside
 * content packages. AgentTree assembles a small bundle around the fake agent program, while
 * SetupTree copies a real bundle and edits its Info.plist through WithBuild and WithString.
 * Publish takes such a tree, drives the external archive program through Run, and hands the result
 * to WritePackage. Everything lives under one work folder with fixed names, so a tree has to be
 * published before the same method builds the next one. Failures surface as exceptions.
 */
#include "tools/standins/road_packages.h"

#include "tools/standins/content_package.h"
#include "tools/standins/fake_agent/fake_agent.h"
#include "tools/standins/package_key.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace Standins {
namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                   fs::perms::owner_write) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the check brings out errors that buffered output would otherwise hide until
    // the stream closes.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
    out.close();
    fs::permissions(path, mode, fs::perm_options::replace);
}

// Clearing the folder keeps files of an earlier tree out of the next archive, and the copy_file
// calls that follow need it too, since they fail on an existing target.
void Fresh(const std::string& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
}

}  // namespace

std::string VlqProgramPath() { return STANDIN_VLQ_PROGRAM; }

std::string WithBuild(const std::string& plist, int32_t build) {
    std::string out = plist;
    for (const char* key : {"CFBundleVersion", "ValdrexFileVersion"}) {
        const std::string keyTag = std::string("<key>") + key + "</key>";
        const size_t at = out.find(keyTag);
        // A failed search passes npos on to the next step, so the single check on close covers all
        // three.
        const size_t open = at == std::string::npos ? at : out.find("<string>", at + keyTag.size());
        const size_t close = open == std::string::npos ? open : out.find("</string>", open);
        if (close == std::string::npos) continue;
        const size_t begin = open + std::strlen("<string>");
        const std::string version = out.substr(begin, close - begin);
        // Four dotted numbers: the last one goes.
        int dots = 0;
        bool digits = !version.empty();
        for (char c : version) {
            if (c == '.') ++dots;
            else if (c < '0' || c > '9') digits = false;
        }
        // Three dots with nothing but digits around them are required, and a number must follow
        // the last dot. "2.0.0" is therefore skipped.
        if (!digits || dots != 3 || version.back() == '.') continue;
        out.replace(begin, close - begin, version.substr(0, version.rfind('.') + 1) + std::to_string(build));
    }
    return out;
}

// Sets a string entry of the plist, replacing the value if the key has one and adding the entry
// otherwise. The value is plain text and is escaped here, so "a&b" is stored as "a&amp;b"; the key
// goes in as given.
std::string WithString(const std::string& plist, const std::string& key, const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '&') escaped += "&amp;";
        else if (c == '<') escaped += "&lt;";
        else if (c == '>') escaped += "&gt;";
        else escaped += c;
    }
    const std::string keyTag = "<key>" + key + "</key>";
    const size_t at = plist.find(keyTag);
    if (at != std::string::npos) {
        const size_t open = plist.find("<string>", at + keyTag.size());
        const size_t close = open == std::string::npos ? open : plist.find("</string>", open);
        if (close != std::string::npos)
            return plist.substr(0, open + 8) + escaped + plist.substr(close);
    }
    // The last closing tag belongs to the outermost dictionary, so the new entry does not land in
    // a nested one.
    const size_t end = plist.rfind("</dict>");
    if (end == std::string::npos) throw std::runtime_error("an Info.plist without a dictionary");
    return plist.substr(0, end) + "\t" + keyTag + "\n\t<string>" + escaped + "</string>\n" + plist.substr(end);
}

RoadPackages::RoadPackages(std::string work, std::string vlq) : m_work(std::move(work)), m_vlq(std::move(vlq)) {
    fs::create_directories(m_work);
}

std::string RoadPackages::AgentTree(int32_t build, const std::string& scenario) const {
    const std::string tree = m_work + "/agent";
    Fresh(tree);
    const std::string contents = tree + "/Agent.app/Contents";
    fs::create_directories(contents + "/MacOS");
    fs::copy_file(FakeAgentProgramPath(), contents + "/MacOS/Agent");
    fs::permissions(contents + "/MacOS/Agent", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    const std::string version = "2.0.0." + std::to_string(build);
    WriteText(contents + "/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "\t<key>CFBundleExecutable</key>\n\t<string>Agent</string>\n"
              "\t<key>CFBundleIdentifier</key>\n\t<string>com.valdrex.agent</string>\n"
              "\t<key>CFBundleShortVersionString</key>\n\t<string>2.0.0</string>\n"
              "\t<key>CFBundleVersion</key>\n\t<string>" + version + "</string>\n</dict>\n</plist>\n",
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // The installed agent's build is read from its versioned folder beside
    // it; without one the setup takes the agent for missing.
    const std::string versioned = tree + "/Agent." + std::to_string(build);
    fs::create_directories(versioned);
    // Copied only now, so that the second bundle includes the finished Info.plist and the
    // executable mode.
    fs::copy(tree + "/Agent.app", versioned + "/Agent.app", fs::copy_options::recursive);
    WriteText(tree + "/Agent.scenario", scenario);
    return tree;
}

std::string RoadPackages::SetupTree(const std::string& program, int32_t build,
                                    const std::vector<std::pair<std::string, std::string>>& settings) const {
    const std::string tree = m_work + "/setup";
    Fresh(tree);
    const fs::path source = fs::path(program).lexically_normal();
    // A path with a trailing slash has an empty file name even after normalizing, so
    // "out/App.app/" takes its name from the parent path and still yields "App.app".
    const std::string name = (source.has_filename() ? source : source.parent_path()).filename().string();
    const std::string copy = tree + "/" + name;
    if (!fs::is_regular_file(program + "/Contents/Info.plist"))
        throw std::runtime_error(program + " is no application bundle (no Contents/Info.plist)");
    // Links are copied as links, so the bundle keeps its layout instead of gaining duplicate
    // files.
    fs::copy(program, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string plist = copy + "/Contents/Info.plist";
    const std::string text = ReadText(plist);
    std::string raised = WithBuild(text, build);
    // WithBuild skips unsuitable versions silently, so the result is searched for the new ending,
    // such as ".7</string>" for build 7.
    if (raised.find("." + std::to_string(build) + "</string>") == std::string::npos)
        throw std::runtime_error(plist + " has no four-part version to raise");
    // Settings come after the build check, so they can replace a version as well.
    for (const auto& [key, value] : settings) raised = WithString(raised, key, value);
    // The mode is read before WriteText runs, so the edited plist keeps the permissions it was
    // copied with.
    WriteText(plist, raised, fs::status(plist).permissions());
    return tree;
}

// Runs one command to its end and throws unless it exits with 0. The first element must be the
// program's path, as posix_spawn does not search PATH.
void RoadPackages::Run(const std::vector<std::string>& argv) const {
    const std::string log = m_work + "/vlq.log";
    std::vector<char*> pointers;
    // The pointers borrow from argv, which outlives the spawn call; the list must end with a null
    // pointer.
    for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened first and then duplicated onto standard error, so both share one
    // file offset. Truncating means the log quoted on failure holds this command's output alone.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    int status = 0;
    // A signal can interrupt the wait while the child is still running, so EINTR only means
    // waiting again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("lost " + argv[0]);
    }
    // A child killed by a signal has no exit status and counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (const std::string& argument : argv) command += (command.empty() ? "" : " ") + argument;
        throw std::runtime_error(command + " failed: " + ReadText(log));
    }
}

// The stem names both the archive and the package folder, so trees published under different stems
// do not replace each other.
std::string RoadPackages::Publish(const std::string& tree, const std::string& packageName,
                                  const std::string& contentRoot, const std::vector<std::string>& locations,
                                  const std::string& stem, bool checkContents) const {
    const std::string keys = m_work + "/keys";
    fs::create_directories(keys);
    WriteText(keys + "/signing.key", StandinPackageSigningKeyText() + "\n");
    WriteText(keys + "/verification.key", StandinPackageVerificationKey() + "\n");

    const std::string archive = m_work + "/" + stem + ".vlq";
    // The steps build on each other: signing needs the packed archive, and the key check needs the
    // signature. Run throws on failure, so an archive that fails a step is never packaged.
    Run({m_vlq, "pack", archive, tree});
    Run({m_vlq, "sign", archive, keys + "/signing.key"});
    Run({m_vlq, "verify", archive, "--key", keys + "/verification.key"});
    if (checkContents) Run({m_vlq, "verify", archive, tree});

    // The content package holds the archive under the name the program
    // streams it by, relative to its download base.
    const std::string package = m_work + "/" + stem + "-package";
    Fresh(package);
    // The package name must be relative, since joining an absolute path would drop the package
    // folder. It may contain folders, which are created first.
    const fs::path target = fs::path(package) / fs::path(packageName);
    fs::create_directories(target.parent_path());
    fs::copy_file(archive, target);
    PackageOptions options;
    options.stem = stem;
    return WritePackage(package, contentRoot, locations, options);
}

}  // namespace Standins
