// Copies of the built program bundle for tests that run the real program:
// the copy's Info.plist gets the settings that point it at the stand-ins
// and the test's folder, and the program's log files are found wherever
// its platform folder put them.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

namespace Testing {

inline std::string PlistEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Copies `built` (".../Cardhaven Setup.app") into `folder` with `settings`
// added as string keys of its Info.plist; the copy's path. `name` renames
// the copy ("Cardhaven Setup 42.app"), as a downloaded setup may be named:
// a setup run refuses to start beside another copy of the same bundle name,
// so tests that run beside each other (or beside a demo) name theirs apart.
inline std::string MakeProgramBundle(const std::string& built, const std::string& folder,
                                     const std::map<std::string, std::string>& settings,
                                     const std::string& name = std::string()) {
    namespace fs = std::filesystem;
    const std::string bundle = folder + "/" + (name.empty() ? fs::path(built).filename().string() : name);
    fs::copy(built, bundle, fs::copy_options::recursive);
    std::ifstream in(bundle + "/Contents/Info.plist");
    std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string keys;
    for (const auto& [key, value] : settings) {
        keys += "\t<key>" + PlistEscape(key) + "</key>\n\t<string>" + PlistEscape(value) + "</string>\n";
    }
    plist.insert(plist.rfind("</dict>"), keys);
    std::ofstream(bundle + "/Contents/Info.plist", std::ios::trunc) << plist;
    return bundle;
}

// A bundle name of this process's own, for MakeProgramBundle.
inline std::string UniqueBundleName(const std::string& stem) {
    return stem + " " + std::to_string(static_cast<long>(getpid())) + ".app";
}

// The program of a bundle: the one file in its Contents/MacOS.
inline std::string BundleExecutable(const std::string& bundle) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator it(bundle + "/Contents/MacOS", error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) return it->path().string();
    }
    return std::string();
}

// The path of the first "<name>....log" below `folder`; empty when none.
inline std::string FindLog(const std::string& folder, const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string file = it->path().filename().string();
        if (file.rfind(name, 0) == 0 && file.size() > 4 && file.compare(file.size() - 4, 4, ".log") == 0) {
            return it->path().string();
        }
    }
    return std::string();
}

}  // namespace Testing
