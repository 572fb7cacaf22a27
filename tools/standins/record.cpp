/*
 * Turns run records and configuration entries into line-based text and back. Each line starts with
 * a key, and escaping keeps line breaks out of the text values, so a reader can split the file
 * into lines before decoding anything. CurrentRun collects the facts of the calling process,
 * AppendRun writes them as a block from "run" to "end", and ReadRuns rebuilds the blocks.
 * WriteConfig and ReadConfig share the same escaping, with an equals sign as the separator.
 */
#include "tools/standins/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace Standins {
namespace {

// The backslash is doubled so that a value holding a literal backslash and the letter n stays
// distinct from an escaped line feed.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has no partner and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // Consuming both characters at once keeps the second of two backslashes from starting
        // another escape. After a backslash, anything but n and r stands for itself.
        char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

}  // namespace

bool AppendRun(const std::string& file, const RecordedRun& run) {
    std::ostringstream block;
    block << "run " << Escape(run.program) << "\n"
          << "exe " << Escape(run.executable) << "\n";
    for (const auto& arg : run.argv) block << "arg " << Escape(arg) << "\n";
    block << "cwd " << Escape(run.workingDirectory) << "\n"
          << "uid " << run.uid << "\n"
          << "euid " << run.euid << "\n"
          << "pid " << run.pid << "\n"
          << "pkexec_uid " << Escape(run.pkexecUid) << "\n"
          << "display " << Escape(run.display) << "\n"
          << "xauthority " << Escape(run.xauthority) << "\n";
    for (const auto& entry : run.environment) block << "env " << Escape(entry) << "\n";
    block << "end\n";
    const std::string bytes = block.str();
    // O_APPEND puts the write at the current end of the file, so a later run adds its block
    // instead of overwriting earlier ones.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as failure too.
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

std::vector<RecordedRun> ReadRuns(const std::string& file) {
    std::vector<RecordedRun> runs;
    std::ifstream in(file);
    std::string line;
    RecordedRun current;
    bool open = false;
    while (std::getline(in, line)) {
        // Only the first space splits: "arg a b" gives the key "arg" and the value "a b". "end"
        // has no space, so the whole line becomes the key.
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : Unescape(line.substr(space + 1));
        if (key == "run") {
            // Starting from an empty record discards a block whose "end" never came and keeps its
            // arguments out of this one.
            current = RecordedRun{};
            current.program = value;
            open = true;
        } else if (!open) {
            continue;
        } else if (key == "exe") {
            current.executable = value;
        } else if (key == "arg") {
            current.argv.push_back(value);
        } else if (key == "cwd") {
            current.workingDirectory = value;
        } else if (key == "uid") {
            current.uid = std::strtol(value.c_str(), nullptr, 10);
        } else if (key == "euid") {
            current.euid = std::strtol(value.c_str(), nullptr, 10);
        } else if (key == "pid") {
            current.pid = std::strtol(value.c_str(), nullptr, 10);
        } else if (key == "pkexec_uid") {
            current.pkexecUid = value;
        } else if (key == "display") {
            current.display = value;
        } else if (key == "xauthority") {
            current.xauthority = value;
        } else if (key == "env") {
            current.environment.push_back(value);
        } else if (key == "end") {
            runs.push_back(current);
            open = false;
        }
    }
    return runs;
}

bool WriteConfig(const std::string& file, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::ofstream out(file, std::ios::trunc);
    for (const auto& [key, value] : entries) out << key << "=" << Escape(value) << "\n";
    return static_cast<bool>(out.flush());
}

std::vector<std::pair<std::string, std::string>> ReadConfig(const std::string& file) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The first equals sign splits the line, so "a=b=c" gives the key "a" and the value "b=c".
        // Repeated keys stay separate entries in file order.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        entries.emplace_back(line.substr(0, equals), Unescape(line.substr(equals + 1)));
    }
    return entries;
}

RecordedRun CurrentRun(const char* program, int argc, char** argv) {
    RecordedRun run;
    run.program = program;
    char buffer[PATH_MAX];
    // readlink adds no terminating null, so the returned length marks the end of the path. On
    // failure the field stays empty.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) run.executable.assign(buffer, static_cast<size_t>(n));
    for (int i = 0; i < argc; ++i) run.argv.emplace_back(argv[i]);
    if (getcwd(buffer, sizeof buffer)) run.workingDirectory = buffer;
    run.uid = static_cast<long>(getuid());
    run.euid = static_cast<long>(geteuid());
    run.pid = static_cast<long>(getpid());
    // getenv returns null for an unset variable, which a std::string must not be assigned from.
    if (const char* pkexec = std::getenv("PKEXEC_UID")) run.pkexecUid = pkexec;
    if (const char* display = std::getenv("DISPLAY")) run.display = display;
    if (const char* xauthority = std::getenv("XAUTHORITY")) run.xauthority = xauthority;
    for (char** entry = environ; *entry != nullptr; ++entry) run.environment.emplace_back(*entry);
    return run;
}

}  // namespace Standins
