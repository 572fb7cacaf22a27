/*
 * Intercepts the operations that change files and makes them fail from a chosen change onward, or
 * once one file would pass a size limit. The handlers are static functions without an object, so
 * they find the single live layer through g_active and let requests outside its folder go straight
 * to DispatchNext. Inside the folder, a changing request first passes Count, which numbers it and
 * latches the stopped state, and only then meets the size limit, if any. The constructor fills
 * g_active before pushing the table, and the destructor pops the table before emptying it, so the
 * handlers have a layer to find while the table is on the stack.
 */
#include "tests/archive/model/stopping_layer.h"

#include "core/file/file_error.h"
#include "core/file/file_stack.h"
#include "core/file/file_types.h"

#include <cstdlib>

namespace ArchiveModel {

using namespace Valdrex::File;

namespace {

// Codes of the core file layer: 8 a failed request, 11 no room.
constexpr int32_t kFailed = 8;
constexpr int32_t kNoRoom = 11;

std::atomic<StoppingLayer*> g_active{nullptr};

// Matches strictly below the folder: for "/tmp/a" the path "/tmp/a/x" counts, while "/tmp/ab" and
// "/tmp/a" itself do not. The length test comes first because the comparison and the index both
// read that far into `path`.
bool Under(const std::string& folder, const char* path) {
    return path != nullptr && folder.size() < std::char_traits<char>::length(path) &&
           std::char_traits<char>::compare(path, folder.data(), folder.size()) == 0 && path[folder.size()] == '/';
}

const char* HandlePath(const OperationBlock* b) { return b->handle != nullptr ? b->handle->path : nullptr; }

bool Fail(int32_t code) {
    SetErrorCode(code);
    return false;
}

}  // namespace

struct StoppingLayer::Access {
    // Counts a change; true when the process goes on, false when it has
    // stopped (at this change or before). `half` is set when this change
    // is the stopping one and should write its first half.
    static bool Count(StoppingLayer* l, const char* what, const char* path, bool* half) {
        *half = false;
        // Changes refused after the stop are not counted, so Changes() stays at the number of the
        // stopping one.
        if (l->m_stopped.load()) {
            return false;
        }
        // The atomic increment gives concurrent writers different numbers, so one change at most
        // meets `at`. After StopAt(3, ...) the changes numbered 1 and 2 pass and 3 falls through
        // to the stop.
        const uint32_t n = ++l->m_changes;
        const uint32_t at = l->m_stopAt.load();
        if (at == 0 || n != at) {
            return true;
        }
        {
            // The text is stored before m_stopped is set, so a thread that sees Stopped() true
            // also finds the text.
            std::lock_guard<std::mutex> lock(l->m_mutex);
            l->m_stoppedAt = std::string(what) + " of " + path;
        }
        *half = l->m_half.load();
        l->m_stopped.store(true);
        return false;
    }

    static StoppingLayer* Watching(const char* path) {
        StoppingLayer* l = g_active.load();
        return l != nullptr && Under(l->m_folder, path) ? l : nullptr;
    }

    static bool Write(Layer** self, OperationBlock* b) {
        StoppingLayer* l = Watching(HandlePath(b));
        if (l == nullptr) {
            return DispatchNext(self, b);
        }
        bool half = false;
        const std::string what = "write of " + std::to_string(b->count) + " bytes at " + std::to_string(b->value);
        if (!Count(l, what.c_str(), HandlePath(b), &half)) {
            // A 4097-byte write puts down 2048 bytes; a one-byte write has no half and puts down
            // none. The shortened request is a copy, so the caller's block keeps its count, and
            // its result is ignored because the write fails either way.
            if (half && b->count > 1) {
                OperationBlock part = *b;
                part.count = b->count / 2;
                DispatchNext(self, &part);
            }
            return Fail(kFailed);
        }
        uint64_t limit = 0;
        {
            std::lock_guard<std::mutex> lock(l->m_mutex);
            // The paths are compared as text, so LimitSize needs the same spelling that the handle
            // carries.
            if (l->m_limitPath.empty() || l->m_limitPath != HandlePath(b)) {
                return DispatchNext(self, b);
            }
            limit = l->m_limit;
        }
        // Only FILEOP_WRITE carries its position; the library writes archives
        // with it.
        const uint64_t at = b->op == FILEOP_WRITE && b->value >= 0 ? static_cast<uint64_t>(b->value) : limit;
        if (at + b->count <= limit) {
            return DispatchNext(self, b);
        }
        // With a limit of 1000, a write of 300 bytes at 900 puts down 100 bytes and then fails;
        // one that starts at 1000 or later puts down nothing.
        if (at < limit) {
            OperationBlock part = *b;
            part.count = static_cast<uint32_t>(limit - at);
            DispatchNext(self, &part);
        }
        return Fail(kNoRoom);
    }

    static bool SetEnd(Layer** self, OperationBlock* b) {
        StoppingLayer* l = Watching(HandlePath(b));
        if (l == nullptr) {
            return DispatchNext(self, b);
        }
        bool half = false;
        const std::string what = "set end of file at " + std::to_string(b->value);
        if (!Count(l, what.c_str(), HandlePath(b), &half)) {
            return Fail(kFailed);
        }
        {
            std::lock_guard<std::mutex> lock(l->m_mutex);
            // Shortening stays allowed: with mode 0, a new end from 0 up to and including the
            // limit passes. Another mode is refused for the limited file whatever its value.
            if (!l->m_limitPath.empty() && l->m_limitPath == HandlePath(b) &&
                (b->mode != 0 || b->value < 0 || static_cast<uint64_t>(b->value) > l->m_limit)) {
                return Fail(kNoRoom);
            }
        }
        return DispatchNext(self, b);
    }

    static bool Flush(Layer** self, OperationBlock* b) {
        StoppingLayer* l = Watching(HandlePath(b));
        // Flushes are refused after the stop but not counted, so they do not shift the number
        // given to StopAt.
        return l != nullptr && l->m_stopped.load() ? Fail(kFailed) : DispatchNext(self, b);
    }

    static bool Open(Layer** self, OperationBlock* b) {
        StoppingLayer* l = Watching(b->path);
        if (l == nullptr) {
            return DispatchNext(self, b);
        }
        // An open for writing that neither creates nor truncates changes nothing yet, so it takes
        // no number and is only refused after the stop. Opens for reading go on working.
        const bool changes = (b->flags & (OPEN_CREATE_ALWAYS | OPEN_CREATE_NEW | OPEN_TRUNCATE)) != 0;
        if (changes) {
            bool half = false;
            if (!Count(l, "open that creates or truncates", b->path, &half)) {
                return Fail(kFailed);
            }
        } else if ((b->flags & OPEN_WRITE) && l->m_stopped.load()) {
            return Fail(kFailed);
        }
        return DispatchNext(self, b);
    }

    // Requests by path: delete, move, copy, folders.
    static bool ByPath(Layer** self, OperationBlock* b) {
        StoppingLayer* l = Watching(b->path);
        // The second path is looked at only when the first lies outside the folder, so a move
        // within the folder counts as one change and a move into it is still seen.
        if (l == nullptr && (b->op == FILEOP_MOVE || b->op == FILEOP_COPY)) {
            l = Watching(b->path2);
        }
        if (l == nullptr) {
            return DispatchNext(self, b);
        }
        bool half = false;
        const std::string what = "request " + std::to_string(b->op);
        if (!Count(l, what.c_str(), b->path, &half)) {
            return Fail(kFailed);
        }
        return DispatchNext(self, b);
    }

    static const OperationTable* Table() {
        // Slots are the operation code divided by 4, and operations without a handler here keep a
        // null slot. The table is static, so the constructor and the destructor pass the same
        // address.
        static const OperationTable table = [] {
            OperationTable t{};
            t[FILEOP_WRITE / 4] = &Write;
            t[FILEOP_WRITE_SEQUENTIAL / 4] = &Write;
            t[FILEOP_SET_END_OF_FILE / 4] = &SetEnd;
            t[FILEOP_FLUSH / 4] = &Flush;
            t[FILEOP_OPEN / 4] = &Open;
            for (uint32_t op : {FILEOP_DELETE, FILEOP_MOVE, FILEOP_COPY, FILEOP_CREATE_DIRECTORY,
                                FILEOP_REMOVE_DIRECTORY, FILEOP_DEALLOCATE_RANGE}) {
                t[op / 4] = &ByPath;
            }
            return t;
        }();
        return &table;
    }
};

StoppingLayer::StoppingLayer(std::string folder) : m_folder(std::move(folder)) {
    // Under expects the slash right after the folder name, so "/tmp/a//" is cut to "/tmp/a".
    while (m_folder.size() > 1 && m_folder.back() == '/') {
        m_folder.pop_back();
    }
    StoppingLayer* none = nullptr;
    if (!g_active.compare_exchange_strong(none, this)) {
        std::abort();  // one at a time
    }
    PushLayer(GetStackTop(), Access::Table());
}

StoppingLayer::~StoppingLayer() {
    PopLayer(GetStackTop(), Access::Table());
    g_active.store(nullptr);
}

void StoppingLayer::StopAt(uint32_t n, bool half) {
    // The threshold goes in last, once the counter and the half flag are ready for it. A stop that
    // has already happened is not lifted here; Clear does that.
    m_changes.store(0);
    m_half.store(half);
    m_stopAt.store(n);
}

void StoppingLayer::LimitSize(const std::string& path, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limitPath = path;
    m_limit = bytes;
}

// An empty limit path is what turns the limit off, so m_limit may keep its old value. The half
// flag may too, since StopAt sets it anew.
void StoppingLayer::Clear() {
    m_stopAt.store(0);
    m_stopped.store(false);
    m_changes.store(0);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limitPath.clear();
    m_stoppedAt.clear();
}

std::string StoppingLayer::StoppedAt() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stoppedAt;
}

}  // namespace ArchiveModel
