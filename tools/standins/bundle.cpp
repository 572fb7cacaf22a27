/*
 * Lays out on disk the fake programs that are to be launched: an application bundle, or a helper
 * for elevation. Both are a copy of a prebuilt program plus a configuration naming the file for
 * its run records, and the paths come back to the caller. Failures are thrown as exceptions, and
 * what was written before one stays on disk.
 */
#include "tools/standins/bundle.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace Standins {
namespace {

std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Quotes need no escape, because the result is only placed between tags, never in an
        // attribute.
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Replaces an existing copy, then sets the mode to exactly 0700, so the owner can run it whatever
// the source's mode was. The permissions step is skipped after a failed copy, which keeps the
// first error for the message.
void CopyProgram(const std::string& from, const std::string& to) {
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (!error) fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) throw std::runtime_error("cannot copy " + from + " to " + to + ": " + error.message());
}

}  // namespace

std::string AppProgramPath() { return STANDIN_APP_PROGRAM; }
std::string ElevationProgramPath() { return STANDIN_ELEVATE_PROGRAM; }

Bundle MakeBundle(const std::string& folder, const BundleSpec& spec) {
    Bundle bundle;
    bundle.path = folder + "/" + spec.name + ".app";
    const std::string contents = bundle.path + "/Contents";
    fs::create_directories(contents + "/MacOS");
    fs::create_directories(contents + "/Resources");
    bundle.executable = contents + "/MacOS/" + spec.name;
    // Lies beside the bundle, not in it: a spec named "X" gives X.app and X.runs in the same
    // folder.
    bundle.recordFile = folder + "/" + spec.name + ".runs";
    CopyProgram(AppProgramPath(), bundle.executable);

    std::map<std::string, std::string> keys = spec.info;
    // Set after copying spec.info, so these five keys win over entries of the same name there.
    keys["CFBundleExecutable"] = spec.name;
    keys["CFBundleIdentifier"] = spec.identifier;
    keys["CFBundleName"] = spec.name;
    keys["CFBundleShortVersionString"] = spec.version;
    keys["CFBundleVersion"] = spec.version;
    std::ofstream plist(contents + "/Info.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : keys)
        plist << "\t<key>" << XmlEscape(key) << "</key>\n\t<string>" << XmlEscape(value) << "</string>\n";
    plist << "</dict>\n</plist>\n";
    // Flushing here brings out buffered write errors, which the destructor would swallow.
    if (!plist.flush()) throw std::runtime_error("cannot write " + contents + "/Info.plist");

    // The program derives this path from its own location under Contents/MacOS and looks up these
    // four key names, so both sides must change together.
    if (!WriteConfig(contents + "/Resources/standin.conf",
                     {{"record", bundle.recordFile},
                      {"exit", std::to_string(spec.exitCode)},
                      {"sleep_ms", std::to_string(spec.sleepMs)},
                      {"stdout", spec.stdoutText}}))
        throw std::runtime_error("cannot write the stand-in configuration");
    return bundle;
}

ElevationHelper MakeElevationHelper(const std::string& folder, ElevationMode mode) {
    ElevationHelper helper;
    helper.program = folder + "/standin-elevate";
    helper.recordFile = folder + "/standin-elevate.runs";
    CopyProgram(ElevationProgramPath(), helper.program);
    const char* modeText = "fail";
    switch (mode) {
        case ElevationMode::Grant: modeText = "grant"; break;
        case ElevationMode::Refuse: modeText = "refuse"; break;
        case ElevationMode::Fail: modeText = "fail"; break;
        case ElevationMode::Stall: modeText = "stall"; break;
        case ElevationMode::GrantPassingDescriptors: modeText = "grant-passing-descriptors"; break;
        case ElevationMode::AskOnTerminal: modeText = "ask-on-terminal"; break;
    }
    if (!WriteConfig(helper.program + ".conf", {{"record", helper.recordFile}, {"mode", modeText}}))
        throw std::runtime_error("cannot write the elevation helper's configuration");
    return helper;
}

}  // namespace Standins
