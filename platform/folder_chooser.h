// Asks the user for a folder through the FolderChooser setting (default
// "zenity --file-selection --directory"). The setting is split at blanks
// into the program and its first arguments (no shell, no quoting); the
// title and the starting folder follow as "--title=<title>" and
// "--filename=<folder>/", which zenity and the test stand-in understand.
// The chooser answers with the chosen folder as the first line of its
// standard output and exit code 0; anything else counts as cancelled.
// The caller polls, so its own timer keeps running while the user chooses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Platform {

class ChildProcess;

class FolderChooser {
public:
    ~FolderChooser();
    FolderChooser(const FolderChooser&) = delete;
    FolderChooser& operator=(const FolderChooser&) = delete;

    // Null, with `error`, when the setting is empty or the program cannot start.
    static std::unique_ptr<FolderChooser> Start(const std::string& title, const std::string& startFolder,
                                                std::string* error);

    // Reads what the chooser wrote, waiting at most `timeoutMs`; true once
    // it has ended and its answer is known.
    bool Poll(uint32_t timeoutMs);

    // After Poll gave true: the chosen folder, when the chooser answered
    // with an absolute path free of control characters.
    bool Chosen(std::string* folder) const;

    // Ends a chooser that is still open (the program is shutting down).
    void Cancel();

private:
    explicit FolderChooser(std::shared_ptr<ChildProcess> child);

    std::shared_ptr<ChildProcess> m_child;
    std::string m_output;
    bool m_finished = false;
};

}  // namespace Platform
