// The local platform of the demonstration run: the patch service, two
// content servers on one folder, the report intake and the web-analytics
// pixel, all on 127.0.0.1 with ephemeral ports.
//
//   standin_platform <folder>
//
// It serves <folder>/content, writes <folder>/platform.env (shell
// assignments of the URLs and ports) once everything listens, logs the
// reports to <folder>/logs/{intake,pixel}.log as they come, and at SIGINT or
// SIGTERM writes every request the patch service and the content servers
// got to <folder>/logs/{patch,content-1,content-2}.log and exits 0.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/standins/analytics_pixel.h"
#include "tools/standins/content_server.h"
#include "tools/standins/patch_service.h"
#include "tools/standins/report_intake.h"

namespace {

void WriteRequests(const std::string& file, const std::vector<Standins::LoggedRequest>& requests) {
    std::ofstream out(file);
    for (const Standins::LoggedRequest& r : requests) {
        out << r.method << ' ' << r.target;
        const std::string range = r.Header("Range");
        if (!range.empty()) out << " Range: " << range;
        if (!r.body.empty() && r.body.size() < 4096) out << '\n' << r.body;
        out << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: standin_platform <folder>\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const std::string folder = argv[1];
    const std::string logs = folder + "/logs";
    std::error_code error;
    fs::create_directories(folder + "/content", error);
    fs::create_directories(logs, error);

    // The signals are waited for below, never handled asynchronously.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Standins::PatchService patch;
    Standins::ContentServer content1(folder + "/content");
    Standins::ContentServer content2(folder + "/content");
    Standins::ReportIntake intake("/submit/HCY_APP", logs + "/intake.log");
    Standins::AnalyticsPixel pixel(logs + "/pixel.log");

    {
        const std::string temporary = folder + "/platform.env.tmp";
        std::ofstream env(temporary);
        env << "PATCH_URL='" << patch.Url() << "'\n"
            << "CONTENT_URL_1='" << content1.BaseUrl() << "'\n"
            << "CONTENT_URL_2='" << content2.BaseUrl() << "'\n"
            << "INTAKE_PORT='" << intake.Port() << "'\n"
            << "INTAKE_PATH='" << intake.Path() << "'\n"
            << "PIXEL_HOST='" << pixel.Host() << "'\n";
        env.close();
        fs::rename(temporary, folder + "/platform.env", error);  // whole or not at all
    }
    std::printf("local platform ready in %s\n", folder.c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    WriteRequests(logs + "/patch.log", patch.Requests());
    WriteRequests(logs + "/content-1.log", content1.Requests());
    WriteRequests(logs + "/content-2.log", content2.Requests());
    patch.Stop();
    content1.Stop();
    content2.Stop();
    intake.Refuse();
    return 0;
}
