// A terminal of a test's own as the controlling terminal of a forked child,
// as a user who starts the program from a shell has one: what the child and
// the programs it starts write to /dev/tty, the test reads on the other
// side (a prompt for a password, say).
//
//     const pid_t pid = fork();
//     if (pid == 0) {
//         Testing::ControllingTerminal terminal;
//         if (!terminal.Taken()) _exit(2);
//         ... start the program ...
//         _exit(terminal.Shows("Password", 0) ? 1 : 0);
//     }
//
// Plain calls only (and the one watcher thread of RunStoppingOnPrompt),
// as the child of a threaded test program must make.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace Testing {

class ControllingTerminal {
public:
    // Makes the calling process the leader of a new session whose
    // controlling terminal is a new pseudo-terminal.
    ControllingTerminal() {
        if (setsid() < 0) return;
        // The terminal's close in the destructor hangs up its session,
        // whose leader this process is: it goes on to report its result.
        signal(SIGHUP, SIG_IGN);
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
            ptsname_r(m_master, name, sizeof name) != 0)
            return;
        m_terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_terminal >= 0 && ioctl(m_terminal, TIOCSCTTY, 0) != 0) {
            close(m_terminal);
            m_terminal = -1;
        }
    }
    ~ControllingTerminal() {
        if (m_terminal >= 0) close(m_terminal);
        if (m_master >= 0) close(m_master);
    }
    ControllingTerminal(const ControllingTerminal&) = delete;
    ControllingTerminal& operator=(const ControllingTerminal&) = delete;

    bool Taken() const { return m_terminal >= 0; }

    // Whether what was written to the terminal so far holds `text`, waiting
    // at most `timeoutMs` for more to come.
    bool Shows(const std::string& text, int timeoutMs) {
        for (;;) {
            if (m_written.find(text) != std::string::npos) return true;
            pollfd entry{m_master, POLLIN, 0};
            const int ready = poll(&entry, 1, timeoutMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char buffer[256];
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n <= 0) return m_written.find(text) != std::string::npos;
            m_written.append(buffer, static_cast<size_t>(n));
        }
    }
    const std::string& Written() const { return m_written; }

    // Runs `start` (a launch that may wait for an answer) while another
    // thread watches the terminal: once it shows `prompt`, `stop` is called
    // to end the wait. What `start` answered.
    template <class Start, class Stop>
    bool RunStoppingOnPrompt(const std::string& prompt, const Start& start, const Stop& stop) {
        std::atomic<bool> ended{false};
        std::thread watcher([this, &prompt, &stop, &ended] {
            while (!ended.load()) {
                if (Shows(prompt, 20)) {
                    stop();
                    return;
                }
            }
        });
        const bool answer = start();
        ended = true;
        watcher.join();
        return answer;
    }

private:
    int m_master = -1;
    int m_terminal = -1;
    std::string m_written;
};

}  // namespace Testing
