/*
 * Keeps three process-wide function pointers, replaces them together on request and forwards each
 * repair event to the matching one. Repair code builds a tag naming the archive and the file with
 * RepairTag and hands it to a Notify function, which does nothing while its pointer is null.
 */
#include "archive/repair/repair_callbacks.h"

#include "archive/handle/vellio_archive.h"
#include "archive/io/archive_file.h"
#include "core/string/format.h"

#include <atomic>

namespace Valdrex {
namespace Vellio {

namespace {
std::atomic<RepairDetectedCallback> g_detected{nullptr};
std::atomic<RepairFailedCallback> g_failed{nullptr};
std::atomic<RepairRepairedCallback> g_repaired{nullptr};
}  // namespace

void NotifyRepairDetected(const char* text, int64_t position, uint32_t length) {
    // The pointer is loaded once into a local, so the one tested is the one called even if another
    // thread stores null in between.
    if (RepairDetectedCallback f = g_detected.load()) {
        f(text, position, length);
    }
}

void NotifyRepairFailed(const char* tag, int64_t position, uint32_t length, const char* reason) {
    if (RepairFailedCallback f = g_failed.load()) {
        f(tag, position, length, reason);
    }
}

void NotifyRepaired(const char* text, int64_t position, uint32_t length) {
    if (RepairRepairedCallback f = g_repaired.load()) {
        f(text, position, length);
    }
}

std::string RepairTag(const char* kind, const ArchiveFile* file) {
    char tag[1024];
    const char* archive = file != nullptr && file->archive != nullptr ? file->archive->name.c_str() : "";
    const char* name = file != nullptr ? file->name.c_str() : "";
    // A missing file or archive leaves its part empty: kind "S-" with a null file gives
    // "S-A-;F-;".
    String::Printf(tag, sizeof tag, "%sA-%s;F-%s;", kind, archive, name);
    return tag;
}

}  // namespace Vellio
}  // namespace Valdrex

void VFileSetRepairCallbacks(Valdrex::Vellio::RepairDetectedCallback detected,
                             Valdrex::Vellio::RepairFailedCallback failed,
                             Valdrex::Vellio::RepairRepairedCallback repaired) {
    Valdrex::Vellio::g_detected.store(detected);
    Valdrex::Vellio::g_failed.store(failed);
    Valdrex::Vellio::g_repaired.store(repaired);
}
