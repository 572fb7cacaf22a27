/*
 * Runs an external program that asks for a folder and reads its answer through a pipe. Start
 * splits the setting into words and spawns the program; Poll collects the output until it ends and
 * then waits for the exit; Chosen checks the exit status and the text once Poll has returned true.
 * The child is held until the chooser object goes, and destroying an unfinished one cancels it.
 */
#include "platform/folder_chooser.h"

#include "platform/process_spawn.h"
#include "platform/settings.h"

#include <csignal>
#include <cstring>
#include <sstream>
#include <vector>

namespace Platform {

namespace {

// A path is at most PATH_MAX; more output than this is not an answer.
constexpr size_t kMaxAnswerBytes = 8192;

}  // namespace

FolderChooser::FolderChooser(std::shared_ptr<ChildProcess> child) : m_child(std::move(child)) {}

FolderChooser::~FolderChooser() {
    if (!m_finished) Cancel();
}

std::unique_ptr<FolderChooser> FolderChooser::Start(const std::string& title, const std::string& startFolder,
                                                    std::string* error) {
    std::vector<std::string> words;
    std::istringstream command(GetSetting("FolderChooser"));
    for (std::string word; command >> word;) words.push_back(word);
    if (words.empty()) {
        if (error != nullptr) *error = "Choose folder - no FolderChooser setting";
        return nullptr;
    }
    SpawnRequest request;
    request.program = words.front();
    request.searchPath = true;
    request.arguments.assign(words.begin() + 1, words.end());
    request.arguments.push_back("--title=" + title);
    if (!startFolder.empty()) {
        // Adds the closing slash only where it is missing, so "/home/a" and "/home/a/" give the
        // same argument.
        request.arguments.push_back("--filename=" + startFolder + (startFolder.back() == '/' ? "" : "/"));
    }
    request.output = ChildOutput::Pipe;
    request.nullInput = true;
    int errorNumber = 0;
    std::shared_ptr<ChildProcess> child = Spawn(request, &errorNumber);
    if (!child) {
        if (error != nullptr) {
            *error = "Choose folder - cannot start " + words.front() + " (the FolderChooser setting) - " +
                     std::strerror(errorNumber);
        }
        return nullptr;
    }
    return std::unique_ptr<FolderChooser>(new FolderChooser(std::move(child)));
}

bool FolderChooser::Poll(uint32_t timeoutMs) {
    if (m_finished) return true;
    if (m_child->HasOutput()) {
        m_child->ReadOutput(&m_output, kMaxAnswerBytes, timeoutMs);
        // While the output is open the answer may be incomplete, so text that has already arrived
        // does not end the polling.
        if (m_child->HasOutput()) return false;
    }
    // The output has ended: the chooser is closing.
    if (!m_child->WaitForExit(timeoutMs)) return false;
    m_finished = true;
    return true;
}

bool FolderChooser::Chosen(std::string* folder) const {
    if (!m_finished || m_child->ExitStatus() != 0) return false;
    // Without a newline, find gives npos and the whole output is the answer.
    std::string answer = m_output.substr(0, m_output.find('\n'));
    // An answer that fills the limit may have been cut short, so it is refused rather than used as
    // a wrong path.
    if (answer.empty() || answer.front() != '/' || answer.size() >= kMaxAnswerBytes) return false;
    // The unsigned type matters: as negative chars, the bytes of UTF-8 names would fall below 0x20
    // and be refused.
    for (unsigned char c : answer) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    *folder = answer;
    return true;
}

void FolderChooser::Cancel() {
    m_child->Signal(SIGTERM);
    m_child->CloseOutput();
    // Keeps the destructor from cancelling again and makes later Poll calls return at once.
    m_finished = true;
}

}  // namespace Platform
