// Fuzz target for the launch options: a command line (packed into one
// "--elevated --" argument or not) and an option file go through the
// manager as a run reads them; then
//   - no unknown option handed to the client holds a control character;
//   - the argument list of a restart, read by a fresh manager, gives back
//     exactly the options held (the restart's own additions, with the
//     restart's values, included) but those it cannot carry whole (a line
//     feed, or a name that begins like a packed list), both for a plain
//     restart (each element one argument) and for an elevated one (whose
//     launcher splits elements at line feeds); an elevated restart with
//     more arguments than the elevated launch takes is refused by the
//     program, so it is not checked.
//
// Input: the arguments separated by NUL bytes; two NUL bytes in a row end
// them, and what follows is the option file's text.
#include "bootstrapper/options/launch_manager.h"
#include "core/process/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <string>
#include <vector>

namespace {

using Bootstrapper::LaunchManager;

class NullLocator : public Bootstrapper::LocatorOptionTarget {
public:
    explicit NullLocator(std::string applicationPath) : m_applicationPath(std::move(applicationPath)) {}
    void SetPlatformDirectory(const std::string&, bool) override {}
    void SetAgentDirectory(const std::string&, bool) override {}
    void SetSetupDirectory(const std::string&, bool) override {}
    void SetPatchUrl(const std::string&, bool) override {}
    void SetLocale(const std::string&) override {}
    void SetProcessPath(const std::string& path) override { m_processPath = path; }
    void SetInstallerTomePath(const std::string&) override {}
    const std::string& GetApplicationPath() const override { return m_applicationPath; }
    const std::string& GetProcessPath() const override { return m_processPath; }

private:
    std::string m_applicationPath;
    std::string m_processPath;
};

// One folder per fuzzing process for the application and its option file,
// removed when the process ends.
std::string g_folder;

void RemoveFolder() {
    unlink((g_folder + "/Cardhaven Setup.DEBUG").c_str());
    rmdir(g_folder.c_str());
}

const std::string& ApplicationPath() {
    static const std::string path = [] {
        char folder[] = "/tmp/hcy-launch-fuzz-XXXXXX";
        if (mkdtemp(folder) == nullptr) std::abort();
        g_folder = folder;
        std::atexit(&RemoveFolder);
        return g_folder + "/Cardhaven Setup.app";
    }();
    return path;
}

boost::shared_ptr<LaunchManager> NewManager() {
    auto manager = boost::make_shared<LaunchManager>(boost::make_shared<NullLocator>(ApplicationPath()));
    // The file is this user's and only writable by it: trusted, and this
    // run has no administrator rights.
    manager->SetOptionFilePolicy({[] { return false; }, ::getuid()});
    return manager;
}

std::string Show(const LaunchManager::OptionMap& options) {
    std::string text;
    for (const auto& [name, value] : options) text += "[" + name + "]=[" + value + "]\n";
    return text;
}

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "launch_options_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

bool HasControlCharacter(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// What a restarted copy reads from `arguments` (before any option file).
LaunchManager::OptionMap Reread(const std::list<std::string>& arguments) {
    std::vector<const char*> argv{"program"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    auto manager = NewManager();
    manager->ParseArguments(static_cast<int>(argv.size() - 1), argv.data());
    return manager->GetOptions();
}

bool HasLineFeed(const std::string& text) { return text.find('\n') != std::string::npos; }

// The options a restart must carry: everything held but empty names, what
// holds a line feed, and names that would make a lone argument a packed list.
LaunchManager::OptionMap Carried(const LaunchManager::OptionMap& options) {
    LaunchManager::OptionMap carried;
    for (const auto& [name, value] : options) {
        if (name.empty() || HasLineFeed(name) || HasLineFeed(value) || name.rfind("--elevated --", 0) == 0) continue;
        carried[name] = value;
    }
    return carried;
}

void CheckRestart(LaunchManager& manager, bool elevated) {
    // What the restart adds, with the value it must arrive with.
    const char* added = elevated ? "--elevated" : "--processpath";
    const std::string addedValue = elevated ? std::string() : ApplicationPath();
    manager.SetOption(elevated ? Bootstrapper::OPTION_ELEVATED : Bootstrapper::OPTION_PROCESSPATH, addedValue, true);
    std::list<std::string> arguments;
    manager.BuildArgumentList(arguments);
    if (elevated) {
        const std::vector<std::string> lines =
            Valdrex::Process::SplitArgumentLines(std::vector<std::string>(arguments.begin(), arguments.end()));
        if (lines.size() > Valdrex::Process::kMaxElevatedArguments) return;  // the launch refuses it
        arguments.assign(lines.begin(), lines.end());
    }
    const LaunchManager::OptionMap expected = Carried(manager.GetOptions());
    const LaunchManager::OptionMap reread = Reread(arguments);
    if (reread != expected)
        Fail(elevated ? "the elevated restart changed the options" : "the restart changed the options",
             "held:\n" + Show(expected) + "restarted:\n" + Show(reread));
    const auto found = reread.find(added);
    if (found == reread.end() || found->second != addedValue)
        Fail("the restart's own option did not arrive with its value", "restarted:\n" + Show(reread));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find(std::string("\0\0", 2));
    const std::string commandLine = input.substr(0, end);
    const std::string fileText = end == std::string::npos ? std::string() : input.substr(end + 2);

    std::vector<std::string> arguments{"program"};
    for (size_t start = 0; start <= commandLine.size() && !commandLine.empty();) {
        size_t stop = commandLine.find('\0', start);
        if (stop == std::string::npos) stop = commandLine.size();
        arguments.push_back(commandLine.substr(start, stop - start));
        start = stop + 1;
    }

    const std::string optionFile = Bootstrapper::GetOptionFilePath(ApplicationPath());
    if (fileText.empty()) {
        unlink(optionFile.c_str());
    } else {
        std::ofstream(optionFile, std::ios::binary | std::ios::trunc) << fileText;
        chmod(optionFile.c_str(), 0600);
    }

    // As Parse does, without the debug crash thread that "--crashdelay"
    // would start.
    for (const bool elevated : {false, true}) {
        auto manager = NewManager();
        std::vector<const char*> argv;
        for (const std::string& argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        manager->ParseArguments(static_cast<int>(arguments.size()), argv.data());
        manager->ApplyOptions();
        if (!manager->IsSpawned()) {
            manager->ParseOptionFile(ApplicationPath());
            manager->ApplyOptions();
        }
        (void)manager->GetProductType();

        for (const std::string& argument : manager->GetUnknownOptionArguments())
            if (HasControlCharacter(argument)) Fail("control character on the client's command line", argument);
        if (HasControlCharacter(manager->GetSession())) Fail("control character in the session", manager->GetSession());

        CheckRestart(*manager, elevated);
    }
    return 0;
}
