#include "diagnostics/report/crash_reporter.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/debug/report_folder.h"
#include "core/file/file_api.h"
#include "diagnostics/crash/crash_handler.h"
#include "diagnostics/report/crash_report_file.h"
#include "diagnostics/stack/fixed_text.h"
#include "diagnostics/stack/stack_capture.h"
#include "diagnostics/stack/stack_dump.h"
#include "platform/bundle.h"
#include "platform/local_time.h"
#include "platform/path_text.h"
#include "platform/process_spawn.h"
#include "core/file/platform_tree.h"
#include "platform/user.h"

namespace Valdrex {
namespace Debug {
namespace {

constexpr int kInterestFrames = 100;
constexpr size_t kValueBytes = 1024 * 1024;
constexpr int kMaxArguments = 64;

// What a crash needs, made before it.
struct Prepared {
    bool ready = false;
    std::string holder;    // the folder holding the bundle
    ReportFolders places;  // its "Errors" when trusted, and the cache fallback
    int64_t utcOffsetSeconds = 0;
    CrashReportInfo info;
    std::string executable;  // empty: the reporter is not started
    std::vector<std::string> attachmentArguments;
    Platform::PreparedLaunch launch;  // as whom, and with which environment
    char lastReport[1024] = {};
    const Prepared* previous = nullptr;  // kept: a crash on another thread may still read it
};
std::atomic<Prepared*> g_prepared{nullptr};

// The value of the block being built; a crash never allocates it.
char g_value[kValueBytes];
size_t g_valueLength = 0;

void ResetValue() {
    g_valueLength = 0;
    g_value[0] = '\0';
}

// The report is bounded in time: whatever still blocks it (a lock that a
// held thread owns), a timer on the writing thread ends it, writes the
// block being built as far as it got, starts the reporter and ends the
// process.
std::atomic<uint32_t> g_timeLimitMs{5000};
int ReportTimeoutSignal() { return SIGRTMIN + 7; }

// What the time-out needs of the report in progress (on the writing thread).
CrashReportFile* volatile g_openReport = nullptr;
const CrashReportInfo* volatile g_openRecord = nullptr;
const char* volatile g_blockName = nullptr;  // the named block being built
volatile bool g_blockPending = false;         // the value is built but not written
std::atomic<bool> g_timedOut{false};

void BeginBlock(const char* name) {
    ResetValue();
    g_blockName = name;
    g_blockPending = true;
}

bool EndBlock(CrashReportFile& file) {
    const char* name = g_blockName;
    const bool ok = name != nullptr ? file.WriteField(name, g_value, g_valueLength) : file.WriteText(g_value, g_valueLength);
    g_blockPending = false;
    return ok;
}

void OnReportTimeout(int, siginfo_t*, void*) {
    if (g_timedOut.exchange(true)) return;
    CrashReportFile* file = g_openReport;
    if (file != nullptr && file->IsOpen()) {
        if (g_blockPending) {
            const char* name = g_blockName;
            if (name != nullptr) file->WriteField(name, g_value, g_valueLength);
            else file->WriteText(g_value, g_valueLength);
        }
        file->Close();
        if (const CrashReportInfo* record = g_openRecord) CrashReporter::Instance().LaunchReporter(record);
    }
    ::_Exit(1);
}

void InstallReportTimeout() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnReportTimeout;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    ::sigaction(ReportTimeoutSignal(), &action, nullptr);
}

// A one-shot timer that signals the calling thread (system calls only).
void ArmReportTimeout() {
    const uint32_t limit = g_timeLimitMs.load();
    if (limit == 0) return;
    struct sigevent event;
    std::memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = ReportTimeoutSignal();
    event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    int timer = -1;
    const int savedErrno = errno;
    if (::syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) == 0) {
        struct itimerspec when;
        std::memset(&when, 0, sizeof when);
        when.it_value.tv_sec = static_cast<time_t>(limit / 1000);
        when.it_value.tv_nsec = static_cast<long>(limit % 1000) * 1000000L;
        ::syscall(SYS_timer_settime, timer, 0, &when, nullptr);
    }
    errno = savedErrno;
}

void AppendValue(void*, const char* text) {
    while (*text != '\0' && g_valueLength + 1 < kValueBytes) g_value[g_valueLength++] = *text++;
    g_value[g_valueLength] = '\0';
}

// The stack of the thread of interest, made afresh for each block.
void AppendInterestStack(ThreadId thread) {
    if (thread == 0) return;
    StackFrame frames[kInterestFrames];
    const int count = CaptureStack(thread, 0, frames, kInterestFrames);
    if (count > 0) DumpStack(thread, frames, count, AppendValue, nullptr, false);
    else DumpThread(thread, AppendValue, nullptr, 0, false);
}

}  // namespace

bool IsTrustedReporterBundle(const std::string& bundle, std::string* executable) {
    const uid_t user = Platform::UserId();
    if (::geteuid() == 0 && user == 0) return false;  // never with root's rights
    // The trust check of every program a run starts: nobody but root, the
    // user and the members of the platform tree's group could have written it.
    return File::PlatformTree::MayStart(bundle, File::PlatformTree::TrustOfThisRun(), executable, nullptr);
}

CrashReporter& CrashReporter::Instance() {
    static CrashReporter* reporter = new CrashReporter();  // never destroyed: a crash may come at exit
    return *reporter;
}

bool CrashReporter::SetReporterPath(const std::string& path) {
    if (path.empty() || !File::IsDirectory(path.c_str())) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reporterPath = path;
    return true;
}

std::string CrashReporter::GetReporterPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reporterPath;
}

void CrashReporter::AddAttachment(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attachments.push_back(path);
    if (g_prepared.load() != nullptr) Prepare();  // a new record with the attachment
}

std::string CrashReporter::ErrorsFolder() const {
    const std::string bundle = Platform::MainBundlePath();
    return bundle.empty() ? std::string() : Platform::JoinPath(Platform::ParentFolder(bundle), "Errors");
}

// With m_mutex held.
void CrashReporter::Prepare() {
    Prepared* next = new Prepared();
    const std::string bundle = Platform::MainBundlePath();
    next->holder = bundle.empty() ? std::string() : Platform::ParentFolder(bundle);
    // The folders' descriptors live as long as the process: reuse them.
    if (const Prepared* last = g_prepared.load(); last != nullptr && last->holder == next->holder)
        next->places = last->places;
    else
        next->places = ChooseReportFolders(next->holder);
    next->utcOffsetSeconds = Platform::LocalUtcOffsetSeconds(static_cast<int64_t>(::time(nullptr)));
    next->info.reportPath.reserve(1024);
    if (m_fill != nullptr) m_fill(&next->info);
    for (const std::string& a : m_attachments) next->attachmentArguments.push_back("-attachment " + a);

    // Who would run the reporter: never root. It is started as every other
    // program is (platform/process_spawn.h), with what is prepared here.
    // The report stays its writer's: a run with root's rights never hands
    // the user it acts for a file of its threads, registers and modules.
    bool userKnown = next->launch.Prepare() && !(::geteuid() == 0 && !next->launch.Drops());
    if (userKnown && !m_reporterPath.empty()) {
        std::string executable;
        if (IsTrustedReporterBundle(m_reporterPath, &executable)) next->executable = executable;
    }
    next->ready = true;
    next->previous = g_prepared.load();
    g_prepared.store(next);
}

void CrashReporter::SetTimeLimit(uint32_t milliseconds) {
    g_timeLimitMs.store(milliseconds);
}

bool CrashReporter::Install(CrashReportFill fill) {
    InstallReportTimeout();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fill = fill;
        Prepare();
    }
    InstallCrashHandler(&CrashReporter::OnCrash);
    return true;
}

bool CrashReporter::CanLaunchReporter() const {
    const Prepared* p = g_prepared.load();
    return p != nullptr && !p->executable.empty();
}

const char* CrashReporter::LastReportPath() const {
    const Prepared* p = g_prepared.load();
    return p != nullptr ? p->lastReport : "";
}

int CrashReporter::OnCrash(const CrashInfo* info) {
    CrashReporter& reporter = Instance();
    ArmReportTimeout();
    if (const CrashReportInfo* record = reporter.WriteReport(info)) reporter.LaunchReporter(record);
    ::_Exit(1);
}

const CrashReportInfo* CrashReporter::WriteReport(const CrashInfo* crash) {
    Prepared* p = g_prepared.load();
    if (p == nullptr || !p->ready) return nullptr;
    CrashReportFile file;
    if (!file.Open(p->places, GetReportTimeStamp(p->utcOffsetSeconds)))
        return nullptr;
    FixedText<1024> path;
    path.Append(file.Path());
    std::memcpy(p->lastReport, path.c_str(), path.size() + 1);
    CrashReportInfo& info = p->info;
    info.reportPath.assign(path.c_str(), path.size());  // fits the reserved capacity
    g_openRecord = &info;
    g_openReport = &file;
    // The time-out must not find the file gone.
    struct Forget {
        ~Forget() {
            g_openReport = nullptr;
            g_openRecord = nullptr;
        }
    } forget;

    FixedText<32> number;
    number.AppendSigned(info.projectId);
    bool ok = (info.projectId == -1 || file.WriteField("Vigilor.ProjectId", number.c_str())) &&
              (info.application.empty() || file.WriteField("Application", info.application.c_str())) &&
              (info.module.empty() || file.WriteField("Vigilor.Module", info.module.c_str())) &&
              (info.buildNumber.empty() || file.WriteField("Vigilor.BuildNumber", info.buildNumber.c_str())) &&
              file.WriteField("Vigilor.Platform", PlatformText(info.platform)) &&
              (info.issueType != 0 || file.WriteField("Vigilor.IssueType", "Exception")) &&
              file.WriteField("Vigilor.Priority", PriorityText(info.priority)) &&
              (info.language.empty() || file.WriteField("Vigilor.Language", info.language.c_str()));
    if (!ok || crash == nullptr) return nullptr;

    BeginBlock("Vigilor.HashBlock");
    AppendValue(nullptr, "Mac\n");
    AppendValue(nullptr, crash->kind);
    AppendValue(nullptr, "\n");
    AppendValue(nullptr, crash->description);
    AppendValue(nullptr, "\n");
    for (int i = 0; i < 80; ++i) AppendValue(nullptr, "=");
    AppendValue(nullptr, "\n");
    AppendInterestStack(crash->thread);
    if (!EndBlock(file)) return nullptr;

    BeginBlock("Vigilor.Summary");
    AppendValue(nullptr, crash->description);
    AppendValue(nullptr, "\n");
    if (!EndBlock(file)) return nullptr;
    // The assertion is the summary's text followed by the stack.
    g_blockName = "Vigilor.Assertion";
    g_blockPending = true;
    AppendInterestStack(crash->thread);
    if (!EndBlock(file)) return nullptr;

    BeginBlock(nullptr);
    DumpAllThreads(AppendValue, nullptr, 0);
    if (!EndBlock(file)) return nullptr;

    if (!file.WriteText("\n")) return nullptr;
    BeginBlock("Vigilor.DebugModules");
    DumpModules(AppendValue, nullptr);
    if (!EndBlock(file)) return nullptr;

    BeginBlock(nullptr);
    DumpRegisters(crash->thread, AppendValue, nullptr);
    if (!EndBlock(file)) return nullptr;
    file.Close();
    return &info;
}

bool CrashReporter::LaunchReporter(const CrashReportInfo* info) {
    Prepared* p = g_prepared.load();
    if (p == nullptr || info == nullptr || info->projectId == -1 || p->executable.empty()) return false;
    struct stat st;
    if (::stat(info->reportPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    char* argv[kMaxArguments];
    int n = 0;
    argv[n++] = const_cast<char*>(p->executable.c_str());
    argv[n++] = const_cast<char*>(info->reportPath.c_str());
    argv[n++] = const_cast<char*>("-simple");
    for (const std::string& a : p->attachmentArguments)
        if (n < kMaxArguments - 1) argv[n++] = const_cast<char*>(a.c_str());
    argv[n] = nullptr;
    return p->launch.Start(p->executable.c_str(), argv) > 0;
}

}  // namespace Debug
}  // namespace Valdrex
