#include "agent/connection/agent_locator.h"

#include "core/file/app_environment.h"
#include "core/file/file_api.h"
#include "core/file/path.h"
#include "core/file/platform_tree.h"
#include "log/log_source.h"
#include "log/log_statement.h"
#include "platform/bundle.h"
#include "platform/option_file.h"
#include "platform/path_text.h"
#include "platform/user.h"

#include <cstdlib>
#include <cstring>

namespace Agent {
namespace {

constexpr size_t kPathCapacity = 1024;
constexpr size_t kValueCapacity = 1024;
// The agent writes its port as a short decimal number; a port file longer
// than this is not one, and is not read into memory.
constexpr uint32_t kMaxPortFileBytes = 256;

using Platform::JoinPath;

// The file's text when it holds at most `limit` bytes; false when it is
// missing, cannot be read or is longer.
bool ReadSmallFile(const std::string& path, uint32_t limit, std::string& text, bool* tooLong) {
    *tooLong = false;
    Valdrex::File::FileHandle* handle = nullptr;
    if (!Valdrex::File::Open(path.c_str(), Valdrex::File::OPEN_READ | Valdrex::File::OPEN_EXISTING, &handle)) {
        return false;
    }
    // One byte more than the limit tells a file that is too long.
    std::string buffer(static_cast<size_t>(limit) + 1, '\0');
    size_t filled = 0;
    bool read = true;
    while (filled < buffer.size()) {
        uint32_t count = static_cast<uint32_t>(buffer.size() - filled);
        if (!Valdrex::File::Read(handle, &buffer[filled], static_cast<int64_t>(filled), &count, 0)) {
            read = false;
            break;
        }
        if (count == 0) break;
        filled += count;
    }
    Valdrex::File::Close(handle);
    if (!read) return false;
    if (filled > limit) {
        *tooLong = true;
        return false;
    }
    text.assign(buffer.data(), filled);
    return true;
}

// Case-insensitive search of an ASCII needle.
size_t FindNoCase(const std::string& text, const char* needle) {
    const size_t n = std::strlen(needle);
    if (n == 0 || text.size() < n) return std::string::npos;
    for (size_t i = 0; i + n <= text.size(); ++i) {
        size_t k = 0;
        while (k < n) {
            char a = text[i + k], b = needle[k];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
            if (a != b) break;
            ++k;
        }
        if (k == n) return i;
    }
    return std::string::npos;
}

}  // namespace

bool AgentLocator::ReadOptionValue(const std::string& text, const char* key, std::string& value) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t start = at + std::strlen(key);
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    // A value too long for the buffer counts as not found.
    if (end - start + 1 > kValueCapacity) return false;
    value = text.substr(start, end - start);
    return true;
}

bool AgentLocator::LocateFromOptionFile(std::string& path) const {
    path.clear();
    const size_t dot = m_programPath.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string optionFile = m_programPath.substr(0, dot + 1) + "DEBUG";
    // As root the agent is started with root's rights, so a file that
    // others could have written would name the program root runs.
    Platform::OptionFileText file;
    const Platform::OptionFileResult read =
        Platform::ReadOptionFile(optionFile, Platform::IsAdministrator(), 0, &file);
    if (read == Platform::OptionFileResult::Refused) {
        Refused(optionFile + " may be changed by others than root, so a run as root does not read it");
    }
    if (read != Platform::OptionFileResult::Read) return false;
    std::string value;
    if (ReadOptionValue(file.text, "agentdir=", value)) {
        path = JoinPath(value, "/Agent.app");
    } else if (ReadOptionValue(file.text, "hcydir=", value)) {
        path = JoinPath(JoinPath(value, "/Agent"), "/Agent.app");
    } else {
        return false;
    }
    return IsUsableAgent(path);
}

bool AgentLocator::IsUsableAgent(const std::string& bundle) const {
    if (!Valdrex::File::IsDirectory(bundle.c_str())) return false;
    // The agent runs as the user the run acts for (an elevated copy starts
    // it as that user, platform/process_spawn.h), or with root's rights in
    // a run as root for root: it passes the platform tree's trust check of
    // this run, so nobody but root, that user and the members of the tree's
    // group could have planted or changed it.
    const Valdrex::File::PlatformTree::Trust trust = Valdrex::File::PlatformTree::TrustOfThisRun();
    const bool holdsProgram = !Platform::BundleExecutablePath(bundle).empty();
    std::string reason;
    const bool trusted = holdsProgram ? Valdrex::File::PlatformTree::MayStart(bundle, trust, nullptr, &reason)
                                      : Valdrex::File::PlatformTree::MayRely(bundle, trust, &reason);
    if (!trusted) Refused("the agent at " + bundle + " is not started: " + reason);
    return trusted;
}

void AgentLocator::Refused(const std::string& why) const {
    // Looked for on every probe: each refusal is said once.
    if (!m_refusals.insert(why).second) return;
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING) << why;
}

bool AgentLocator::Locate(std::string& path) const {
    if (!m_agentDirectory.empty()) {
        path = JoinPath(m_agentDirectory, "/Agent.app");
        if (IsUsableAgent(path)) return true;
    }
    if (LocateFromOptionFile(path)) return true;

    std::string base = m_programPath;
    if (Valdrex::File::IsRegularFile(base.c_str())) {
        const size_t slash = base.find_last_of("/\\");
        base = slash == std::string::npos ? std::string() : base.substr(0, slash);
    }
    if (base.size() >= kPathCapacity) base.resize(kPathCapacity - 1);
    for (char& c : base)
        if (c == '\\') c = '/';
    const size_t apps = FindNoCase(base, "/Apps/Halcyra/");
    if (apps != std::string::npos) base.resize(apps);
    path = JoinPath(JoinPath(base, "Apps/Halcyra/Agent"), "/Agent.app");
    if (IsUsableAgent(path)) return true;

    char shared[kPathCapacity] = {};
    Valdrex::App::GetSharedDataFolder(shared, static_cast<int>(sizeof shared));
    path = JoinPath(JoinPath(shared, "Halcyra/Agent"), "/Agent.app");
    return IsUsableAgent(path);
}

int AgentLocator::ReadPort() const {
    std::string path;
    if (!Locate(path)) return kDefaultAgentPort;
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
    path += ".dat";
    std::string text;
    bool tooLong = false;
    if (!ReadSmallFile(path, kMaxPortFileBytes, text, &tooLong)) {
        if (!tooLong) return kDefaultAgentPort;
        // Not the agent's port file: no port, as for text that is no number.
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
            << "Agent port file " << path << " is longer than " << kMaxPortFileBytes << " bytes; not read";
        return 0;
    }
    if (text.empty()) return kDefaultAgentPort;
    // atoi's reading: text that is no number gives 0, and so does a number
    // that is no port (atoi itself would overflow).
    const long port = std::strtol(text.c_str(), nullptr, 10);
    return port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
}

}  // namespace Agent
