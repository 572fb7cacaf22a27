#include "tests/archive/model/archive_sessions.h"

#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/backup/write_cache_backup.h"
#include "archive/create/archive_create.h"
#include "archive/enum/enumerator.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"
#include "archive/open/archive_header.h"
#include "archive/open/archive_open.h"
#include "archive/table/block_entry.h"
#include "archive/table/le_bytes.h"
#include "archive/write/archive_writing.h"
#include "archive/write/file_copy.h"
#include "archive/write/file_create.h"
#include "archive/write/file_delete.h"
#include "core/hash/md5.h"
#include "tests/archive/builder/archive_builder.h"
#include "tests/archive/model/session_neighbours.h"
#include "tests/archive/model/stopping_layer.h"

#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace ArchiveModel {

uint32_t ByteChoices::Below(uint32_t bound) {
    uint32_t value = 0;
    for (uint64_t span = 1; span < bound && m_at < m_size; span <<= 8) {
        value = (value << 8) | m_data[m_at++];
    }
    return value % bound;
}

namespace {

using namespace Valdrex::Vellio;

constexpr uint32_t kArchiveWrite = 0x10;
constexpr uint32_t kLoadTables = 0x800;
constexpr uint32_t kExtendedTables = 0x400;
constexpr uint32_t kOpenInPlace = 0x200;

// Names clash often enough for replaces and renames onto taken names.
const char* const kNames[] = {"a.txt",        "b.bin",          "dir\\c.dat",     "dir\\sub\\d.bin", "e",
                              "f.lua",        "dir\\g.txt",     "h.blp",          "deep\\x\\y\\i.m2", "j.wav",
                              "k.toc",        "dir\\sub\\l.xml"};

// Block flags of new files, with the codec they are written with.
struct Form {
    const char* label;
    uint32_t flags;
};
const Form kForms[] = {
    {"whole", 0},
    {"sectors", BLOCK_FLAG_COMPRESS},
    {"single unit", BLOCK_FLAG_COMPRESS | BLOCK_FLAG_SINGLE_UNIT},
    {"encrypted sectors", BLOCK_FLAG_COMPRESS | BLOCK_FLAG_ENCRYPTED},
    {"encrypted, adjusted key", BLOCK_FLAG_COMPRESS | BLOCK_FLAG_ENCRYPTED | BLOCK_FLAG_KEY_ADJUSTED},
    {"PKWARE flag", BLOCK_FLAG_IMPLODE},
};
const uint16_t kCodecs[] = {0x02, 0x10, 0x12, 0x20, 0x22};
const uint32_t kSectorSizes[] = {512, 1024, 4096, 16384};
const int32_t kChunkSizes[] = {0, 512, 1000, 4096, 65536};

struct ModelFile {
    std::vector<uint8_t> data;
    uint32_t flags = 0;
    bool listed = true;  // named by the listfile (else found through the hash table only)
    uint64_t fileTime = 0;  // set by the model; 0: not checked
    bool sums = false;      // its CRC32 and MD5 attributes must match its bytes
};

using Model = std::map<std::string, ModelFile>;

// A reader opened before a session and kept open across some: the files
// as it found them.
struct KeptReader {
    HVARCHIVE archive = 0;
    FileContents files;
    int sessionsLeft = 0;
};

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// How a session ends.
enum class Ending { Close, Stop, SizeLimit };

std::string Folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

class Run {
public:
    Run(const std::string& path, Choices& choices, SessionRun* out)
        : m_path(path), m_backup(path + kWriteCacheBackupSuffix), m_choices(choices), m_out(out) {}

    void Go(int sessions) {
        std::remove(m_path.c_str());
        std::remove(m_backup.c_str());
        StoppingLayer layer(Folder(m_path));
        m_layer = &layer;
        for (int s = 0; s < sessions && m_out->failure.empty(); ++s) {
            Session(s);
            if (m_out->failure.empty()) {
                Check(s);
            }
            if (m_out->failure.empty()) {
                KeptReadersLoad(s);
            }
            if (m_choices.Exhausted()) {
                break;
            }
        }
        CloseKeptReaders(0);
        if (m_out->failure.empty() && !m_choices.Exhausted()) {
            ReplacementsSettle(sessions);
        }
        m_layer = nullptr;
        VFileEnableAttributes(true);
    }

private:
    void Log(const std::string& line) { m_out->operations.push_back(line); }
    void Fail(const std::string& what) {
        if (m_out->failure.empty()) {
            m_out->failure = what;
        }
    }
    // The process ended at a chosen change: whatever failed since is part
    // of that, not a fault.
    bool Stopped() const { return m_layer->Stopped(); }

    std::vector<uint8_t> Content(std::size_t size) {
        const uint32_t seed = m_choices.Below(1u << 30);
        const bool noise = m_choices.Below(3) == 0;
        std::mt19937 rng(seed);
        std::vector<uint8_t> out(size);
        for (std::size_t i = 0; i < size; ++i) {
            out[i] = noise ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("model text, "[i % 12] + (i % 61 == 0));
        }
        return out;
    }

    // Sizes around the sector size and the MD5 chunk size, where the
    // writers change form, as well as plain small and large ones.
    std::size_t Size() {
        const uint32_t unit = m_choices.Below(2) == 0 || m_chunk == 0 ? m_sector : static_cast<uint32_t>(m_chunk);
        switch (m_choices.Below(8)) {
        case 0:
            return m_choices.Below(3);
        case 1:
        case 2:
            return 1 + m_choices.Below(700);
        case 3:
        case 4: {
            const std::size_t k = 1 + m_choices.Below(4);
            return k * unit - 1 + m_choices.Below(3);
        }
        case 5:
        case 6:
            return 1 + m_choices.Below(40000);
        default:
            return 1 + m_choices.Below(200000);
        }
    }

    std::string PickName(bool existing) {
        std::vector<std::string> pool;
        for (const char* n : kNames) {
            if ((m_model.count(n) != 0) == existing) {
                pool.emplace_back(n);
            }
        }
        if (pool.empty()) {
            return {};
        }
        return pool[m_choices.Below(static_cast<uint32_t>(pool.size()))];
    }

    // Writes `data` in pieces of random length.
    bool WriteAll(HVFILE file, const std::vector<uint8_t>& data, std::string* pieces) {
        std::size_t at = 0;
        while (at < data.size()) {
            std::size_t n = data.size() - at;
            if (m_choices.Below(3) == 0) {
                n = std::min<std::size_t>(n, 1 + m_choices.Below(static_cast<uint32_t>(std::min<std::size_t>(n, 70000))));
            }
            if (!VFileWriteFile(file, data.data() + at, static_cast<uint32_t>(n))) {
                return false;
            }
            *pieces += (pieces->empty() ? "" : "+") + std::to_string(n);
            at += n;
        }
        return true;
    }

    void Add(const std::string& name, bool replace) {
        const Form& form = kForms[m_choices.Below(sizeof kForms / sizeof kForms[0])];
        const uint16_t codec = kCodecs[m_choices.Below(sizeof kCodecs / sizeof kCodecs[0])];
        VFileSetArchiveCompression(m_archive, 1, &codec);
        const std::vector<uint8_t> data = Content(Size());
        const std::size_t announced = data.size() + ShortBy();
        std::ostringstream line;
        line << (replace ? "replace " : "add ") << name << ": " << data.size() << " bytes, " << form.label
             << ", codec " << Hex(codec);
        if (announced != data.size()) {
            line << ", announced as " << announced;
        }
        HVFILE file = nullptr;
        if (!VFileCreateFile(m_archive, name.c_str(), static_cast<uint32_t>(announced),
                             form.flags | (replace ? uint32_t{CREATE_REPLACE} : 0u), &file)) {
            // A full hash table is rebuilt larger, which needs every name: with
            // a name the listfile misses, creating may be refused.
            Log(line.str() + ", refused");
            if (Stopped()) {
                return;
            }
            if (!m_incomplete) {
                Fail("creating " + name + " failed, error " + std::to_string(VFileGetLastError()));
            } else if (replace && VFileOpenFile(m_archive, name.c_str(), 0, &file) == 0) {
                m_model.erase(name);  // the replace deleted the old file before it was refused
            } else if (replace) {
                VFileCloseFile(file);
            }
            return;
        }
        std::string pieces;
        bool written = WriteAll(file, data, &pieces);
        const uint64_t fileTime = PickFileTime();
        if (fileTime != 0) {
            written = VFileSetFileTime(file, fileTime) && written;
            line << ", time " << fileTime;
        }
        const bool closed = VFileCloseFile(file);
        line << ", written as " << (pieces.empty() ? "nothing" : pieces);
        Log(line.str());
        if (!written || !closed) {
            if (!Stopped()) {
                Fail("writing " + name + " failed");
            }
            return;
        }
        ModelFile f{data, form.flags, true};
        f.fileTime = fileTime;
        f.sums = m_checksums && announced == data.size() && !data.empty();
        m_model[name] = f;
    }

    // Rewrites an existing file where it stands with as many bytes or fewer;
    // a rewrite the old place cannot hold may fail and must leave the file.
    void RewriteInPlace(const std::string& name) {
        ModelFile& f = m_model[name];
        if (f.data.empty()) {
            return;
        }
        const std::size_t length = m_choices.Below(2) == 0 ? f.data.size() : 1 + m_choices.Below(static_cast<uint32_t>(f.data.size()));
        const std::vector<uint8_t> data = Content(length);
        HVFILE file = nullptr;
        if (VFileOpenFile(m_archive, name.c_str(), kOpenInPlace, &file) == 0) {
            Log("rewrite in place " + name + ": " + std::to_string(length) + " bytes" +
                (OthersOpen() ? ", refused: another opening may load them" : ""));
            if (!OthersOpen() && !Stopped()) {
                Fail("opening " + name + " in place failed, error " + std::to_string(VFileGetLastError()));
            }
            return;
        }
        const bool written = VFileWriteFile(file, data.data(), static_cast<uint32_t>(length));
        const bool closed = VFileCloseFile(file);
        Log("rewrite in place " + name + ": " + std::to_string(length) + " bytes of " + std::to_string(f.data.size()) +
            (written ? "" : ", refused"));
        if (written && closed) {
            f.data = data;
            f.sums = false;  // a rewrite in place keeps no new sums
        } else if (written) {
            Fail("closing " + name + " after its rewrite in place failed");
        }
    }

    void Delete(const std::string& name) {
        Log("delete " + name);
        if (VFileDeleteFile(m_archive, name.c_str(), 0) != 1) {
            if (!Stopped()) {
                Fail("deleting " + name + " failed, error " + std::to_string(VFileGetLastError()));
            }
            return;
        }
        m_model.erase(name);
    }

    // There is no rename: a copy under the new name, then a delete.
    void Rename(const std::string& from, const std::string& to) {
        Log("rename " + from + " to " + to);
        HVFILE source = nullptr;
        if (VFileOpenFile(m_archive, from.c_str(), 0, &source) == 0) {
            Fail("opening " + from + " to copy it failed, error " + std::to_string(VFileGetLastError()));
            return;
        }
        const ModelFile f = m_model[from];
        const bool copied = VFileCopyFile(source, m_archive, to.c_str(), f.flags, 0);
        VFileCloseFile(source);
        if (!copied) {
            // Making the new name may be refused as for an add.
            if (!m_incomplete && !Stopped()) {
                Fail("copying " + from + " to " + to + " failed, error " + std::to_string(VFileGetLastError()));
            }
            Log("  refused");
            return;
        }
        m_model[to] = ModelFile{f.data, f.flags, true};
        Delete(from);
    }

    // Session 0 by the library: a new archive, with or without user data
    // before its header.
    bool CreateByLibrary() {
        CreateParams params;
        m_chunk = m_v3 ? kChunkSizes[m_choices.Below(sizeof kChunkSizes / sizeof kChunkSizes[0])] : 0;
        params.sectorSize = m_sector;
        params.wantV3 = m_v3 ? 1 : 0;
        params.chunkSize = m_chunk;
        params.compressTables = static_cast<uint8_t>(m_choices.Below(2));
        const int32_t userData = m_choices.Below(3) == 0 ? static_cast<int32_t>(1 + m_choices.Below(1500)) : 0;
        Log("session 0: create version " + std::string(m_v3 ? "3" : "1") + ", sectors of " + std::to_string(m_sector) +
            ", MD5 chunks of " + std::to_string(m_chunk) + (params.compressTables ? ", compressed tables" : "") +
            ", user data " + std::to_string(userData));
        if (!VFileCreateArchive(m_path.c_str(), 0, userData, &m_archive, &params)) {
            Fail("creating the archive failed, error " + std::to_string(VFileGetLastError()));
            return false;
        }
        SetCreatedVersion();
        return true;
    }

    // Session 0 by another tool (the test builder): files in its own
    // layouts, a listfile that may miss names or name files twice (again,
    // in other letter cases or with "/"), maybe user data and HET and BET
    // tables. The sessions after it edit that archive with the library.
    void BuildByOtherTool() {
        using namespace ArchiveTest;
        ArchiveSpec spec;
        spec.version = m_version;
        spec.headerSize = m_version == 2 && m_choices.Below(2) == 0 ? 68u : 0u;
        spec.sectorShift = static_cast<uint16_t>(__builtin_ctz(m_sector / 512));
        m_chunk = m_v3 ? kChunkSizes[m_choices.Below(sizeof kChunkSizes / sizeof kChunkSizes[0])] : 0;
        spec.md5ChunkSize = static_cast<uint32_t>(m_chunk);
        spec.hetBet = m_v3 && m_choices.Below(2) == 0;
        spec.hashCount = m_choices.Below(2) == 0 ? 16 : 64;
        spec.extendedTable = m_version > 0 && m_choices.Below(4) == 0;
        if (m_choices.Below(3) == 0) {
            spec.userData = true;
            spec.headerAt = 512u * (1 + m_choices.Below(2));
            spec.userDataBytes = Content(m_choices.Below(static_cast<uint32_t>(spec.headerAt) - 12));
        }
        std::vector<FileSpec> files;
        std::vector<std::string> listed;
        const uint32_t count = 1 + m_choices.Below(8);
        std::ostringstream line;
        line << "session 0: another tool writes version " << spec.version
             << (spec.headerSize != 0 ? " (header of " + std::to_string(spec.headerSize) + ")" : "") << ", sectors of " << m_sector
             << ", MD5 chunks of " << m_chunk << (spec.hetBet ? ", HET and BET" : "")
             << (spec.extendedTable ? ", an extended block table" : "") << ", hash table of "
             << spec.hashCount << ", header at " << spec.headerAt;
        Log(line.str());
        for (uint32_t i = 0; i < count; ++i) {
            const std::string name = PickName(false);
            FileSpec f;
            f.name = name;
            f.data = Content(std::max<std::size_t>(1, Size()));
            f.sectorSize = m_sector;
            f.layout = static_cast<Layout>(m_choices.Below(3));
            f.zlib = m_choices.Below(2) == 0;
            f.checksums = m_choices.Below(2) == 0;
            f.encrypt = f.layout != Layout::Whole && m_choices.Below(3) == 0;
            f.keyAdjusted = f.encrypt && m_choices.Below(2) == 0;
            f.listed = m_choices.Below(6) != 0;
            uint32_t flags = f.layout == Layout::Whole        ? 0u
                             : f.layout == Layout::SingleUnit ? uint32_t{BLOCK_FLAG_COMPRESS | BLOCK_FLAG_SINGLE_UNIT}
                                                              : uint32_t{BLOCK_FLAG_COMPRESS};
            if (f.encrypt) {
                flags |= BLOCK_FLAG_ENCRYPTED | (f.keyAdjusted ? BLOCK_FLAG_KEY_ADJUSTED : 0u);
            }
            Log("  " + name + ": " + std::to_string(f.data.size()) + " bytes, layout " +
                std::to_string(static_cast<int>(f.layout)) + (f.zlib ? ", zlib" : "") +
                (f.checksums ? ", checksums" : "") + (f.encrypt ? ", encrypted" : "") +
                (f.keyAdjusted ? ", adjusted key" : "") + (f.listed ? "" : ", not in the listfile"));
            m_model[name] = ModelFile{f.data, flags, f.listed};
            if (f.listed) {
                listed.push_back(name);
            }
            files.push_back(std::move(f));
        }
        // Lines naming a listed file again.
        for (uint32_t extra = m_choices.Below(3) == 0 ? 1 + m_choices.Below(4) : 0; extra > 0 && !listed.empty();
             --extra) {
            std::string again = listed[m_choices.Below(static_cast<uint32_t>(listed.size()))];
            switch (m_choices.Below(3)) {
            case 0:
                break;
            case 1:
                std::transform(again.begin(), again.end(), again.begin(),
                               [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
                break;
            default:
                std::replace(again.begin(), again.end(), '\\', '/');
                break;
            }
            Log("  the listfile names " + again + " again");
            spec.extraListfileNames.push_back(again);
        }
        const BuiltArchive built = BuildArchive(spec, files);
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(built.bytes.data()), static_cast<std::streamsize>(built.bytes.size()));
        if (!out.flush()) {
            Fail("writing the other tool's archive failed");
        }
    }

    // The archive's file before its header (user-data header and data),
    // which no session may change.
    void KeepPrefix() {
        HVARCHIVE archive = 0;
        if (!VFileOpenArchive(m_path.c_str(), 0, 0, &archive)) {
            Fail("the new archive does not open, error " + std::to_string(VFileGetLastError()));
            return;
        }
        VellioArchive* a = GetArchivePtr(archive, false);
        const uint64_t headerAt = a != nullptr ? a->headerOffset : 0;
        VFileCloseArchive(archive);
        std::vector<uint8_t> bytes = FileBytes(m_path);
        bytes.resize(std::min<std::size_t>(bytes.size(), headerAt));
        m_prefix = bytes;
    }

    void Edit(bool mayRollBack) {
        const uint32_t steps = 1 + m_choices.Below(8);
        for (uint32_t i = 0; i < steps && m_out->failure.empty() && !Stopped(); ++i) {
            const uint32_t kind = m_choices.Below(19);
            const std::string taken = PickName(true);
            const std::string free = PickName(false);
            if (kind < 8 && !free.empty()) {
                Add(free, false);
            } else if (kind < 11 && !taken.empty()) {
                Add(taken, true);
            } else if (kind < 14 && !taken.empty()) {
                // Bytes rewritten in place have no backup: a session that may
                // roll back leaves them alone.
                if (mayRollBack) {
                    Add(taken, true);
                } else {
                    RewriteInPlace(taken);
                }
            } else if (kind < 17 && !taken.empty()) {
                Delete(taken);
            } else if (!taken.empty() && !free.empty()) {
                Rename(taken, free);
            } else if (!free.empty()) {
                Add(free, false);
            }
        }
    }

    void Session(int s) {
        m_rolledBack = false;
        if (s == 0) {
            m_sector = kSectorSizes[m_choices.Below(sizeof kSectorSizes / sizeof kSectorSizes[0])];
            m_v3 = m_choices.Below(2) == 1;
            PickVersion();
            if (m_choices.Below(3) == 0) {
                BuildByOtherTool();
                KeepPrefix();
                return;
            }
            if (!CreateByLibrary()) {
                return;
            }
            m_incomplete = false;
            m_checksums = m_choices.Below(4) != 0;
            VFileSetChecksumFlags(m_archive, m_checksums ? 5 : 0);
            Edit(false);
            const HVARCHIVE archive = m_archive;
            m_archive = 0;
            const bool closed = VFileCloseArchive(archive);
            Log(closed ? "close" : "close, refused");
            if (!closed && m_out->failure.empty()) {
                Fail("closing the new archive answered false");
            }
            KeepPrefix();
            return;
        }
        KeepReader();
        if (m_choices.Below(12) == 0) {
            SessionWithoutBackup(s);
            return;
        }
        if (m_choices.Below(12) == 0) {
            SessionWithFailingLocks(s);
            return;
        }
        if (m_choices.Below(10) == 0) {
            DamagedHeaderSession(s);
            return;
        }
        SignBeforeSession();
        // A session that is not closed normally: the process ends at a
        // chosen change, or the archive file may not grow at the close.
        const uint32_t way = m_choices.Below(10);
        const Ending ending = way < 6 ? Ending::Close : way < 9 ? Ending::Stop : Ending::SizeLimit;
        const uint32_t flags = kArchiveWrite | kLoadTables | (m_v3 && m_choices.Below(2) == 0 ? kExtendedTables : 0u);
        Log("session " + std::to_string(s) + ": open for writing with " + Hex(flags));
        if (!VFileOpenArchive(m_path.c_str(), 0, flags, &m_archive)) {
            Fail("opening the archive for writing failed, error " + std::to_string(VFileGetLastError()));
            return;
        }
        const Model before = m_model;
        // The name list stays incomplete for the session once the listfile
        // missed a name, also after that file is gone; its close may then be
        // refused.
        m_incomplete = Unlisted();
        const bool checksums = m_choices.Below(4) != 0;
        m_checksums = checksums;
        VFileSetChecksumFlags(m_archive, checksums ? 5 : 0);
        Log(checksums ? "  checksums on" : "  checksums off");
        uint32_t stopAt = 0;
        bool half = false;
        if (ending == Ending::Stop) {
            stopAt = m_choices.Below(2) == 0 ? 1 + m_choices.Below(24) : 1 + m_choices.Below(600);
            half = m_choices.Below(2) == 0;
            Log("  the process ends at change " + std::to_string(stopAt) + (half ? ", half written" : ""));
            m_layer->StopAt(stopAt, half);
        }
        MeetSession(before);
        // Only a session that is closed: a process that ends takes its
        // second writer with it.
        if (ending == Ending::Close) {
            OpenSecondWriter();
        }
        Edit(ending != Ending::Close || m_incomplete);
        MeetSession(before);
        if (!m_out->failure.empty()) {
            VFileDiscardArchive(m_archive);
            m_archive = 0;
            m_layer->Clear();
            m_second.reset();
            return;
        }
        const HVARCHIVE archive = m_archive;
        m_archive = 0;
        bool closed = false;
        if (!Stopped()) {
            if (ending == Ending::SizeLimit) {
                struct stat st {};
                // At the file's size, or a little above it, so that the
                // close runs out of room at different steps.
                uint64_t size = (::stat(m_path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0) +
                                (m_choices.Below(2) == 0 ? 0 : m_choices.Below(4096));
                size = LimitInsideTheClose(archive, size);
                Log("  the archive file may not grow past " + std::to_string(size) + " bytes");
                m_layer->LimitSize(m_path, size);
            }
            closed = VFileCloseArchive(archive);
        } else {
            VFileDiscardArchive(archive);  // the rest of the process that ended
        }
        const uint32_t changes = m_layer->Changes();
        const bool stopped = Stopped();
        const std::string where = m_layer->StoppedAt();
        m_layer->Clear();
        if (stopped) {
            Log("  the process ended at " + where + (closed ? " (the close had answered true)" : ""));
            ++m_out->stops;
            m_out->stopsHalfWritten += half ? 1 : 0;
            m_out->stopPlaces[(where.find(kWriteCacheBackupSuffix) != std::string::npos ? "backup: " : "archive: ") +
                              where.substr(0, where.find(' '))]++;
            m_model = before;
            m_rolledBack = true;
            return;
        }
        if (ending == Ending::Stop) {
            Log("  the session made " + std::to_string(changes) + " changes only");
        }
        if (closed) {
            Log("close");
            SecondWriterWrites();
            return;
        }
        if (ending == Ending::SizeLimit) {
            Log("close, refused for lack of room");
            ++m_out->refusedCloses;
            m_model = before;
            m_rolledBack = true;
            return;
        }
        // With a name the listfile misses, the hash table cannot be rebuilt:
        // a full one cannot take "(listfile)", and one whose deleted slots
        // names behind them need cannot be stored. The close fails and the
        // next open rolls the archive back from its write-cache backup.
        Log("close, refused");
        if (!m_incomplete) {
            Fail("closing the archive answered false");
            return;
        }
        m_model = before;
        m_rolledBack = true;
        SecondWriterWrites();
    }

    // Other openings, signatures and sessions without a backup
    // (session_neighbours.h).

    // Sometimes another opening meets the session, in this process or in a
    // forked one, before its first change and after its last.
    void MeetSession(const Model& before) {
        if (m_choices.Below(4) != 0 || Stopped() || !m_out->failure.empty()) {
            return;
        }
        const bool elsewhere = m_choices.Below(4) == 0;
        FileContents files;
        for (const auto& [name, f] : before) {
            files[name] = f.data;
        }
        Log(std::string("  another opening meets the session") + (elsewhere ? ", in another process" : ""));
        ++m_out->meetings;
        const std::string failure = ArchiveModel::MeetSession(m_path, m_archive, elsewhere, files);
        if (!failure.empty()) {
            Fail(failure);
        }
    }

    // Sometimes the archive is signed before a session: every rollback must
    // give it back byte for byte, and it must authenticate.
    void SignBeforeSession() {
        m_signed.clear();
        if (m_choices.Below(4) != 0) {
            return;
        }
        Log("  the archive is signed");
        const std::string failure = SignWithModelKey(m_path);
        if (!failure.empty()) {
            Fail(failure);
            return;
        }
        if (!AuthenticatesWithModelKey(m_path)) {
            Fail("the archive does not authenticate once signed");
            return;
        }
        m_signed = FileBytes(m_path);
    }

    bool CheckSignature(const std::string& prefix) {
        if (m_signed.empty() || !m_rolledBack) {
            return true;
        }
        ++m_out->signedRollbacks;
        if (!AuthenticatesWithModelKey(m_path)) {
            Fail(prefix + "the signed archive no longer authenticates");
            return false;
        }
        const std::vector<uint8_t> now = FileBytes(m_path);
        if (now != m_signed) {
            const auto differ = std::mismatch(now.begin(), now.begin() + std::min(now.size(), m_signed.size()),
                                              m_signed.begin());
            Fail(prefix + "the signed archive comes back as " + std::to_string(now.size()) + " bytes for " +
                 std::to_string(m_signed.size()) + ", the first difference at byte " +
                 std::to_string(differ.first - now.begin()));
            return false;
        }
        return true;
    }

    // A folder stands where the session's write-cache backup would go.
    // Unless the session was opened to write without one, every change is
    // refused and the file stays as it was, wherever the process ends; when
    // it asked, the changes are made, and a session that does not close
    // leaves an archive that no longer opens (put back from a copy here, so
    // that the run goes on).
    void SessionWithoutBackup(int s) {
        m_rolledBack = false;
        ++m_out->withoutBackup;
        const bool asked = m_choices.Below(2) == 0;
        const bool stop = m_choices.Below(2) == 0;
        const uint32_t stopAt = 1 + m_choices.Below(asked ? 60 : 4);
        const bool half = m_choices.Below(2) == 0;
        const std::vector<uint8_t> file = FileBytes(m_path);
        const Model before = m_model;
        const uint32_t flags = kArchiveWrite | kLoadTables | (asked ? uint32_t{ARCHIVE_WRITE_WITHOUT_BACKUP} : 0u);
        Log("session " + std::to_string(s) + ": a folder stands at the backup's path; open for writing with " +
            Hex(flags) + (stop ? ", the process ends at change " + std::to_string(stopAt) : std::string()));
        if (::mkdir(m_backup.c_str(), 0755) != 0) {
            Fail("no folder at the backup's path");
            return;
        }
        if (!VFileOpenArchive(m_path.c_str(), 0, flags, &m_archive)) {
            Fail("opening the archive for writing failed, error " + std::to_string(VFileGetLastError()));
            ::rmdir(m_backup.c_str());
            return;
        }
        m_incomplete = Unlisted();
        if (stop) {
            m_layer->StopAt(stopAt, half);
        }
        if (asked) {
            Edit(true);
        } else {
            HVFILE created = nullptr;
            const std::string name = PickName(false);
            if (!name.empty() && VFileCreateFile(m_archive, name.c_str(), 10, 0, &created)) {
                VFileCloseFile(created);
                Fail("creating " + name + " went on without a backup");
            } else if (!name.empty() && !Stopped() && VFileGetLastError() != VFILE_ERROR_NO_WRITE_CACHE_BACKUP) {
                Fail("creating " + name + " without a backup failed with error " +
                     std::to_string(VFileGetLastError()));
            }
            const std::string taken = PickName(true);
            if (!taken.empty() && VFileDeleteFile(m_archive, taken.c_str(), 0) != 0) {
                Fail("deleting " + taken + " went on without a backup");
            }
        }
        const HVARCHIVE archive = m_archive;
        m_archive = 0;
        bool closed = false;
        if (Stopped()) {
            VFileDiscardArchive(archive);
        } else {
            closed = VFileCloseArchive(archive);
        }
        const bool stopped = Stopped();
        const std::string where = m_layer->StoppedAt();
        m_layer->Clear();
        ::rmdir(m_backup.c_str());
        if (stopped) {
            Log("  the process ended at " + where);
            ++m_out->stops;
            m_out->stopPlaces["without a backup: " + where.substr(0, where.find(' '))]++;
        }
        Log(closed ? "close" : "close, refused");
        if (!m_out->failure.empty()) {
            return;
        }
        if (!asked) {
            if (!closed && !stopped) {
                Fail("closing the unchanged archive answered false");
            } else if (FileBytes(m_path) != file) {
                Fail("the archive changed in a session that had no backup");
            }
            return;
        }
        if (closed) {
            return;
        }
        // What the caller accepted: whatever the session left, most often
        // an archive that no longer opens. Put back from a copy, so that the
        // run goes on.
        m_model = before;
        HVARCHIVE reopened = 0;
        const bool opens = VFileOpenArchive(m_path.c_str(), 0, kLoadTables, &reopened);
        if (opens) {
            VFileCloseArchive(reopened);
        }
        Log(std::string("  the archive ") + (opens ? "still opens" : "no longer opens") + "; put back from a copy");
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        if (!out.flush()) {
            Fail("putting the archive back failed");
        }
    }

    // ---- Damaged headers: one size or position field of the header moved
    // or overwritten (a version 3 header sealed again, as a tool that wrote
    // it would), its table MD5s sometimes dropped. A read-only open may
    // still find files; a session must then either be refused, leaving the
    // file as it was, or close with every file that read before reading the
    // same, the file it added, no file read back with other bytes, and the
    // file not grown past what it holds.

    struct HeaderField {
        const char* name;
        uint32_t offset;
        uint32_t width;
    };

    std::string DamageHeader(std::vector<uint8_t>* bytes, std::size_t at) {
        static const HeaderField kFields[] = {
            {"header size", 4, 4},
            {"archive size (32 bits)", 8, 4},
            {"hash table position", 16, 4},
            {"block table position", 20, 4},
            {"hash table entries", 24, 4},
            {"block table entries", 28, 4},
            {"extended block table position", 32, 8},
            {"hash table position (high bits)", 40, 2},
            {"block table position (high bits)", 42, 2},
            {"archive size (64 bits)", 44, 8},
            {"BET position", 52, 8},
            {"HET position", 60, 8},
            {"hash table size", 68, 8},
            {"block table size", 76, 8},
            {"extended block table size", 84, 8},
            {"HET size", 92, 8},
            {"BET size", 100, 8},
        };
        static const int64_t kMoves[] = {-56, -16, -2, -1, 1, 2, 16, 56, -512, 512};
        uint8_t* h = bytes->data() + at;
        const uint16_t version = Valdrex::Vellio::Le::Get16(h + 12);
        const uint32_t size = Valdrex::Vellio::Le::Get32(h + 4);
        std::vector<const HeaderField*> fields;
        for (const HeaderField& f : kFields) {
            if (f.offset + f.width <= std::min<std::size_t>(version >= 3 ? 208u : size, bytes->size() - at) &&
                (version > 0 || f.offset < 32)) {
                fields.push_back(&f);
            }
        }
        // Half the time the block table or the extended block table (where
        // there is one) starts a few bytes early, inside the table before
        // it, which the header's own checks cannot tell from a sound one:
        // its entries decipher into any positions and sizes.
        const bool early = m_choices.Below(2) == 0;
        if (early) {
            const bool extended = version > 0 && Valdrex::Vellio::Le::Get64(h + 32) != 0 && m_choices.Below(2) == 0;
            fields.assign(1, &kFields[extended ? 6 : 3]);
        }
        const HeaderField& f = *fields[m_choices.Below(static_cast<uint32_t>(fields.size()))];
        uint64_t value = f.width == 2 ? Valdrex::Vellio::Le::Get16(h + f.offset)
                         : f.width == 4 ? Valdrex::Vellio::Le::Get32(h + f.offset)
                                        : Valdrex::Vellio::Le::Get64(h + f.offset);
        const uint64_t old = value;
        switch (early ? 3 : m_choices.Below(4)) {
        case 0:
            value = 0;
            break;
        case 1:
            value = m_choices.Below(0xFFFFFFFFu) | (f.width == 8 && m_choices.Below(2) == 0
                                                        ? static_cast<uint64_t>(m_choices.Below(1u << 16)) << 32
                                                        : 0);
            break;
        case 2:
            value += static_cast<uint64_t>(kMoves[m_choices.Below(sizeof kMoves / sizeof kMoves[0])]);
            break;
        default:
            value -= 1 + m_choices.Below(64);
            break;
        }
        if (f.width == 2) {
            Valdrex::Vellio::Le::Put16(h + f.offset, static_cast<uint16_t>(value));
        } else if (f.width == 4) {
            Valdrex::Vellio::Le::Put32(h + f.offset, static_cast<uint32_t>(value));
        } else {
            Valdrex::Vellio::Le::Put64(h + f.offset, value);
        }
        std::string line = std::string(f.name) + " " + std::to_string(old) + " -> " + std::to_string(value);
        if (version >= 3) {
            // Without MD5 chunks a read-only open never looks at the table
            // MD5s; with them, no table would load without its MD5.
            if (Valdrex::Vellio::Le::Get32(h + 108) == 0 && m_choices.Below(2) == 0) {
                std::memset(h + 112, 0, 80);
                line += ", table MD5s dropped";
            }
            if (m_choices.Below(4) != 0) {
                StoreHeaderMD5(h);
            } else {
                line += ", header MD5 not sealed again";
            }
        }
        return line;
    }

    // Whether `name` loads with exactly `data`; `opened` tells whether it
    // loaded at all.
    static bool LoadsAs(HVARCHIVE archive, const std::string& name, const std::vector<uint8_t>& data, bool* opened) {
        void* buffer = nullptr;
        uint32_t size = 0;
        *opened = VFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0);
        if (!*opened) {
            return false;
        }
        const bool same = size == data.size() && std::equal(data.begin(), data.end(), static_cast<uint8_t*>(buffer));
        VFileUnloadFile(buffer);
        return same;
    }

    void PutBack(const std::vector<uint8_t>& file) {
        std::remove(m_backup.c_str());
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        if (!out.flush()) {
            Fail("putting the archive back failed");
        }
    }

    void DamagedHeaderSession(int s) {
        m_rolledBack = false;
        m_signed.clear();
        ++m_out->damagedHeaders;
        const std::vector<uint8_t> file = FileBytes(m_path);
        std::vector<uint8_t> damaged = file;
        const std::size_t at = m_prefix.size();
        if (damaged.size() < at + 16) {
            Fail("no header to damage at " + std::to_string(at));
            return;
        }
        Log("session " + std::to_string(s) + ": the header is damaged: " + DamageHeader(&damaged, at));
        PutBack(damaged);
        // Files a read-only open finds with their own bytes.
        std::set<std::string> readBefore;
        const uint32_t readFlags = kLoadTables | (m_v3 && m_choices.Below(2) == 0 ? kExtendedTables : 0u);
        HVARCHIVE reader = 0;
        if (VFileOpenArchive(m_path.c_str(), 0, readFlags, &reader)) {
            for (const auto& [name, f] : m_model) {
                bool opened = false;
                if (LoadsAs(reader, name, f.data, &opened)) {
                    readBefore.insert(name);
                }
            }
            VFileCloseArchive(reader);
        }
        Log("  a read-only open with " + Hex(readFlags) + " reads " + std::to_string(readBefore.size()) + " of " +
            std::to_string(m_model.size()) + " files");
        const uint32_t flags = kArchiveWrite | kLoadTables | (m_v3 && m_choices.Below(2) == 0 ? kExtendedTables : 0u);
        if (!VFileOpenArchive(m_path.c_str(), 0, flags, &m_archive)) {
            ++m_out->damagedRefused;
            Log("  open for writing with " + Hex(flags) + ": refused, error " + std::to_string(VFileGetLastError()));
            if (FileBytes(m_path) != damaged) {
                Fail("a refused open for writing changed the file");
                return;
            }
            PutBack(file);
            return;
        }
        Log("  open for writing with " + Hex(flags));
        m_incomplete = Unlisted();
        m_checksums = false;
        VFileSetChecksumFlags(m_archive, 0);
        const Model before = m_model;
        const std::string name = PickName(false);
        if (!name.empty()) {
            Add(name, false);
        }
        const HVARCHIVE archive = m_archive;
        m_archive = 0;
        const bool closed = VFileCloseArchive(archive);
        Log(closed ? "close" : "close, refused");
        if (!m_out->failure.empty()) {
            return;
        }
        if (!closed) {
            m_model = before;
            PutBack(file);
            return;
        }
        struct stat st {};
        const uint64_t grown = ::stat(m_path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        if (grown > file.size() + 2 * (m_model.count(name) != 0 ? m_model[name].data.size() : 0) + (1u << 20)) {
            Fail("the close answered true and the archive grew from " + std::to_string(file.size()) + " to " +
                 std::to_string(grown) + " bytes");
            return;
        }
        // Files that read before (and the new one) must read the same; any
        // other is either gone or reads as it was, never as other bytes.
        HVARCHIVE after = 0;
        if (!VFileOpenArchive(m_path.c_str(), 0, kLoadTables, &after)) {
            Fail("the close answered true and the archive does not open, error " + std::to_string(VFileGetLastError()));
            return;
        }
        for (auto it = m_model.begin(); it != m_model.end();) {
            const bool required = readBefore.count(it->first) != 0 || before.count(it->first) == 0;
            bool opened = false;
            const bool same = LoadsAs(after, it->first, it->second.data, &opened);
            if (same || required) {
                ++it;  // a required file that does not read is the check's to report
            } else if (opened) {
                Fail("the close answered true and " + it->first + " reads back other bytes");
                break;
            } else {
                Log("  " + it->first + ", which did not read before, is gone");
                it = m_model.erase(it);
            }
        }
        VFileCloseArchive(after);
        ++m_out->damagedClosed;
    }

    bool Unlisted() const {
        for (const auto& entry : m_model) {
            if (!entry.second.listed) {
                return true;
            }
        }
        return false;
    }

    bool Reads(HVARCHIVE archive, const std::string& name, const std::vector<uint8_t>& data, const std::string& where) {
        void* buffer = nullptr;
        uint32_t size = 0;
        if (!VFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0)) {
            Fail(where + name + " does not load, error " + std::to_string(VFileGetLastError()));
            return false;
        }
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        const auto differ = std::mismatch(data.begin(), data.begin() + std::min<std::size_t>(size, data.size()), bytes);
        const std::size_t at = static_cast<std::size_t>(differ.first - data.begin());
        VFileUnloadFile(buffer);
        if (size != data.size() || at != data.size()) {
            Fail(where + name + " reads back " + std::to_string(size) + " bytes for the " + std::to_string(data.size()) +
                 " written, the first difference at byte " + std::to_string(at));
            return false;
        }
        return true;
    }

    void Check(int s) {
        const std::string prefix = "after session " + std::to_string(s) +
                                   (m_rolledBack ? " (rolled back): " : ": ");
        // The first opening puts a backup back; none may be left after it.
        {
            HVARCHIVE archive = 0;
            if (!VFileOpenArchive(m_path.c_str(), 0, 0, &archive)) {
                Fail(prefix + "the archive does not open, error " + std::to_string(VFileGetLastError()));
                return;
            }
            VFileCloseArchive(archive);
        }
        if (access(m_backup.c_str(), F_OK) == 0) {
            Fail(prefix + "a write-cache backup is left");
            return;
        }
        if (!CheckSignature(prefix) || !CheckVersion(prefix)) {
            return;
        }
        std::vector<uint8_t> start = FileBytes(m_path);
        start.resize(std::min(start.size(), m_prefix.size()));
        if (start != m_prefix) {
            Fail(prefix + "the bytes before the archive header changed");
            return;
        }
        const bool attributes = m_choices.Below(4) != 0;
        VFileEnableAttributes(attributes);
        std::vector<uint32_t> ways = {kLoadTables};
        if (m_v3 && !Unlisted()) {
            ways.push_back(kLoadTables | kExtendedTables);
        }
        for (const uint32_t flags : ways) {
            const std::string how = std::string(flags & kExtendedTables ? "extended tables" : "classic tables") +
                                    (attributes ? "" : ", no attributes");
            HVARCHIVE archive = 0;
            if (!VFileOpenArchive(m_path.c_str(), 0, flags, &archive)) {
                Fail(prefix + "the archive does not open (" + how + "), error " + std::to_string(VFileGetLastError()));
                return;
            }
            // Extended tables keep the attributes only when asked to.
            m_attributesOn = attributes && !(flags & kExtendedTables);
            CheckOpen(archive, prefix, how.c_str());
            VFileCloseArchive(archive);
            if (!m_out->failure.empty()) {
                return;
            }
        }
        VFileEnableAttributes(true);
        m_out->sessions = s + 1;
        m_out->rollbacks += m_rolledBack ? 1 : 0;
    }

    void CheckOpen(HVARCHIVE archive, const std::string& prefix, const char* how) {
        for (const auto& [name, f] : m_model) {
            if (!Reads(archive, name, f.data, prefix + "(" + how + ") ") ||
                (m_attributesOn && !HasAttributes(archive, name, f, prefix + "(" + how + ") "))) {
                return;
            }
        }
        for (const char* name : kNames) {
            HVFILE file = nullptr;
            if (m_model.count(name) == 0 && VFileOpenFile(archive, name, 0, &file) != 0) {
                VFileCloseFile(file);
                Fail(prefix + name + " was deleted but still opens (" + how + ")");
                return;
            }
        }
        // The check also asks for a complete name list, which a name left out
        // of the listfile denies.
        if (VFileCheckArchiveLayout(archive) == Unlisted()) {
            Fail(prefix + "VFileCheckArchiveLayout is " + (Unlisted() ? "true" : "false") + " (" + how + ")");
            return;
        }
        Enumerator* e = nullptr;
        // A walk needs a complete name list too.
        if (!VFileOpenArchiveEnumerator(archive, "", 7, &e)) {
            if (!Unlisted()) {
                Fail(prefix + "no enumerator (" + how + ")");
            }
            return;
        }
        // Every listed file once: a name met twice is a fault, so the walk is
        // kept as a list (its order is the tables', sorted here).
        std::vector<std::string> walked;
        char name[1025];
        int status = ENUM_END;
        for (int guard = 0; guard < 1000; ++guard) {
            status = VFileEnumeratorNext(e, name, sizeof name);
            if (status != ENUM_FILE) {
                break;
            }
            walked.emplace_back(name);
        }
        VFileCloseArchiveEnumerator(e);
        std::vector<std::string> expected;
        for (const auto& [n, f] : m_model) {
            if (f.listed) {
                expected.push_back(n);
            }
        }
        std::sort(walked.begin(), walked.end());
        if (walked != expected) {
            std::string text;
            for (const std::string& n : walked) {
                text += (text.empty() ? "" : ", ") + n;
            }
            Fail(prefix + "the walk names " + text + " (" + how + ")");
            return;
        }
        if (status != ENUM_END && status != ENUM_END_INCOMPLETE) {
            Fail(prefix + "the walk ended with status " + std::to_string(status) + " (" + how + ")");
        }
    }


    // ---- A second writer, readers kept open across sessions and lock
    // calls that fail (session_neighbours.h). Each is held to the model's
    // rule: no true answer over lost or foreign bytes.

    bool OthersOpen() const { return !m_readers.empty() || m_second != nullptr; }

    // Sometimes a writer opens before the session's first change, in this
    // process or another, and adds a file once the session has ended.
    void OpenSecondWriter() {
        if (m_choices.Below(4) != 0 || !m_out->failure.empty()) {
            return;
        }
        const bool elsewhere = m_choices.Below(3) == 0;
        Log(std::string("  a second writer opens") + (elsewhere ? ", in another process" : ""));
        m_second = std::make_unique<SecondWriter>();
        const std::string failure = m_second->Open(m_path, elsewhere);
        if (!failure.empty()) {
            m_second.reset();
            Fail(failure);
        }
    }

    // The second writer's file is the archive's only when every call
    // answered true; the check after the session then finds it beside
    // everything the session left (or put back).
    void SecondWriterWrites() {
        if (m_second == nullptr) {
            return;
        }
        const std::string name = PickName(false);
        const std::vector<uint8_t> data = Content(Size());
        if (name.empty()) {
            m_second.reset();
            return;
        }
        bool added = false;
        const std::string failure = m_second->AddAndClose(name, data, &added);
        m_second.reset();
        Log("  the second writer adds " + name + ": " + std::to_string(data.size()) + " bytes, " +
            (added ? "every call true" : "refused"));
        if (!failure.empty()) {
            Fail(failure);
            return;
        }
        ++m_out->secondWriters;
        if (added) {
            m_model[name] = ModelFile{data, 0, true};
        }
    }

    // Sometimes a reader opens before a session and stays open for one to
    // three sessions.
    void KeepReader() {
        if (m_choices.Below(4) != 0 || !m_out->failure.empty()) {
            return;
        }
        KeptReader reader;
        reader.sessionsLeft = 1 + static_cast<int>(m_choices.Below(3));
        if (!VFileOpenArchive(m_path.c_str(), 0, kLoadTables, &reader.archive)) {
            Fail("a reader does not open, error " + std::to_string(VFileGetLastError()));
            return;
        }
        for (const auto& [name, f] : m_model) {
            reader.files[name] = f.data;
        }
        Log("  a reader opens for " + std::to_string(reader.sessionsLeft) + " sessions");
        m_readers.push_back(std::move(reader));
        KeptReaderLoads(m_readers.back(), "as it opens: ");
    }

    // Every file it knew: a load that answers true gives exactly its bytes.
    void KeptReaderLoads(const KeptReader& reader, const std::string& prefix) {
        for (const auto& [name, data] : reader.files) {
            void* buffer = nullptr;
            uint32_t size = 0;
            if (!VFileLoadFile(reader.archive, name.c_str(), &buffer, &size, 0, 0)) {
                continue;  // an error is an answer
            }
            const bool same = size == data.size() && std::equal(data.begin(), data.end(), static_cast<uint8_t*>(buffer));
            VFileUnloadFile(buffer);
            ++m_out->keptReaderLoads;
            if (!same) {
                Fail(prefix + "a reader kept open loads " + name + " as " + std::to_string(size) +
                     " bytes that are not the " + std::to_string(data.size()) + " it knew");
                return;
            }
        }
    }

    void KeptReadersLoad(int s) {
        for (const KeptReader& reader : m_readers) {
            KeptReaderLoads(reader, "after session " + std::to_string(s) + ": ");
        }
        for (KeptReader& reader : m_readers) {
            --reader.sessionsLeft;
        }
        CloseKeptReaders(1);
    }

    // Closes the readers with fewer sessions left than `below`.
    void CloseKeptReaders(int below) {
        for (auto it = m_readers.begin(); it != m_readers.end();) {
            if (it->sessionsLeft >= below && below > 0) {
                ++it;
                continue;
            }
            if (!VFileCloseArchive(it->archive)) {
                Fail("a reader kept open does not close");
            }
            Log("  a reader closes");
            it = m_readers.erase(it);
        }
    }

    // The lock calls fail (errno as a kernel without OFD locks, a mount
    // without a lock service or anything else would set it): the session's
    // changes are refused, nothing is written, readers still open it.
    void SessionWithFailingLocks(int s) {
        m_rolledBack = false;
        static const int kErrors[] = {EINVAL, ENOLCK, EIO, EOPNOTSUPP};
        const int error = kErrors[m_choices.Below(4)];
        const bool readersToo = m_choices.Below(2) == 0;
        Log("session " + std::to_string(s) + ": every lock call fails with errno " + std::to_string(error) +
            (readersToo ? ", readers' too" : ", sessions' only"));
        ++m_out->failedLocks;
        const std::vector<uint8_t> file = FileBytes(m_path);
        FailLocks(error, readersToo);
        HVARCHIVE archive = 0;
        if (!VFileOpenArchive(m_path.c_str(), 0, kArchiveWrite | kLoadTables, &archive)) {
            StopFailingLocks();
            Fail("opening the archive for writing failed, error " + std::to_string(VFileGetLastError()));
            return;
        }
        const std::string name = PickName(false);
        HVFILE created = nullptr;
        if (!name.empty() && VFileCreateFile(archive, name.c_str(), 10, 0, &created)) {
            VFileCloseFile(created);
            Fail("creating " + name + " went on without the session lock");
        }
        const std::string taken = PickName(true);
        if (!taken.empty() && VFileDeleteFile(archive, taken.c_str(), 0) != 0) {
            Fail("deleting " + taken + " went on without the session lock");
        }
        const bool closed = VFileCloseArchive(archive);
        StopFailingLocks();
        Log(closed ? "close" : "close, refused");
        if (m_out->failure.empty() && (!closed || FileBytes(m_path) != file)) {
            Fail(closed ? "the archive changed in a session without its lock" : "closing the unchanged archive answered false");
        }
    }

    // ---- Header versions, file times and attributes, short closes, size
    // limits inside the close and the archive's size over sessions.

    // Versions 0 to 2 for the classic layouts, 3 to 5 for the version 3 one.
    void PickVersion() {
        const uint16_t classic[] = {0, 1, 2};
        const uint16_t wide[] = {3, 4, 5};
        m_version = m_v3 ? wide[m_choices.Below(3)] : classic[m_choices.Below(3)];
    }

    // The library makes versions 1 and 3; any other is set on the new
    // archive before its first close, which writes it.
    void SetCreatedVersion() {
        if (m_version == 1 || m_version == 3) {
            return;
        }
        VellioArchive* a = GetArchivePtr(m_archive, false);
        if (a == nullptr) {
            return;
        }
        Log("  the header says version " + std::to_string(m_version));
        Valdrex::Vellio::Le::Put16(a->header + 12, m_version);
        Valdrex::Vellio::Le::Put32(a->header + 4, HeaderSizeForVersion(m_version));
        a->appendPosition = std::max<uint64_t>(a->appendPosition, HeaderSizeForVersion(m_version));
    }

    // The version stays what it was (a version 2 header is written back as
    // version 1), and the header has its version's size.
    bool CheckVersion(const std::string& prefix) {
        const std::vector<uint8_t> bytes = FileBytes(m_path);
        const std::size_t at = m_prefix.size();
        if (bytes.size() < at + 16) {
            Fail(prefix + "no header at " + std::to_string(at));
            return false;
        }
        const uint16_t version = Valdrex::Vellio::Le::Get16(bytes.data() + at + 12);
        const uint32_t size = Valdrex::Vellio::Le::Get32(bytes.data() + at + 4);
        const bool same = m_version >= 3   ? version == m_version && size == 208
                          : m_version == 0 ? version == 0 && size == 32
                                           : (version == 1 && size == 44) || (version == 2 && (size == 44 || size == 68));
        if (!same) {
            Fail(prefix + "the header is version " + std::to_string(version) + " of " + std::to_string(size) +
                 " bytes, made as version " + std::to_string(m_version));
            return false;
        }
        return true;
    }

    // A time for a new file now and then (0: none set).
    uint64_t PickFileTime() {
        return m_choices.Below(2) == 0 ? 0 : 0x01D0000000000000ull + m_choices.Below(1u << 30);
    }

    // Bytes a new file is announced with beyond what is written: a short
    // close, now and then, in any stored form.
    std::size_t ShortBy() {
        return m_choices.Below(6) == 0 ? 1 + m_choices.Below(2 * m_sector) : 0;
    }

    // The file's time and, for a file written with checksums, its CRC32
    // and MD5 as "(attributes)" brought them back.
    bool HasAttributes(HVARCHIVE archive, const std::string& name, const ModelFile& f, const std::string& where) {
        if (f.fileTime == 0 && !f.sums) {
            return true;
        }
        HVFILE file = nullptr;
        if (VFileOpenFile(archive, name.c_str(), 0, &file) == 0) {
            Fail(where + name + " does not open for its attributes");
            return false;
        }
        const BlockEntry e = file->file->entry;
        VFileCloseFile(file);
        if (f.fileTime != 0 && e.fileTime != f.fileTime) {
            Fail(where + name + " has the time " + std::to_string(e.fileTime) + " for " + std::to_string(f.fileTime));
            return false;
        }
        if (f.sums) {
            const uint32_t crc = static_cast<uint32_t>(crc32(0, f.data.data(), static_cast<uInt>(f.data.size())));
            uint8_t md5[16];
            Valdrex::Hash::MD5(md5, f.data.data(), f.data.size());
            if (e.crc32 != crc || std::memcmp(e.md5, md5, 16) != 0) {
                Fail(where + name + " has the CRC32 " + Hex(e.crc32) + " for " + Hex(crc) +
                     (std::memcmp(e.md5, md5, 16) != 0 ? " and another MD5" : ""));
                return false;
            }
        }
        return true;
    }

    // A limit for a close's size-limit ending: the one given, or (half the
    // time) one inside what the close will write, from the append position
    // on, where the special files and the tables go.
    uint64_t LimitInsideTheClose(HVARCHIVE archive, uint64_t given) {
        VellioArchive* a = GetArchivePtr(archive, false);
        if (a == nullptr || a->appendPosition == ~0ull || m_choices.Below(2) == 0) {
            return given;
        }
        const uint64_t from = a->headerOffset + a->appendPosition;
        return from >= given + 4096 ? given : from + m_choices.Below(static_cast<uint32_t>(given + 4096 - from));
    }

    // After the run: sessions that each replace one file by another of the
    // same size and form, closed normally, must settle at a bounded
    // archive size instead of growing by the file's size in every session.
    void ReplacementsSettle(int sessions) {
        if (Unlisted()) {
            return;  // a close may be refused
        }
        const std::string name = "dir\\replaced.bin";
        const std::size_t size = 20000 + m_choices.Below(60000);
        const uint32_t flags = m_choices.Below(3) == 0 ? 0u : uint32_t{BLOCK_FLAG_COMPRESS};
        std::vector<uint64_t> sizes;
        constexpr int kReplacements = 7;
        for (int r = 0; r < kReplacements && m_out->failure.empty(); ++r) {
            const int s = sessions + r;
            if (!VFileOpenArchive(m_path.c_str(), 0, kArchiveWrite | kLoadTables, &m_archive)) {
                Fail("opening the archive for a replacement failed, error " + std::to_string(VFileGetLastError()));
                return;
            }
            m_checksums = false;
            VFileSetChecksumFlags(m_archive, 0);
            std::mt19937 rng(m_choices.Below(1u << 30));
            std::vector<uint8_t> data(size);
            for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
            HVFILE file = nullptr;
            const bool made =
                VFileCreateFile(m_archive, name.c_str(), static_cast<uint32_t>(size), flags | CREATE_REPLACE, &file);
            const bool written = made && VFileWriteFile(file, data.data(), static_cast<uint32_t>(size));
            VFileCloseFile(file);
            const HVARCHIVE archive = m_archive;
            m_archive = 0;
            const bool closed = VFileCloseArchive(archive);
            Log("session " + std::to_string(s) + ": replace " + name + " by " + std::to_string(size) + " bytes of noise" +
                (flags != 0 ? ", sectors" : ", whole") + (closed ? ", close" : ", close refused"));
            if (!made || !written || !closed) {
                Fail("replacing " + name + " failed");
                return;
            }
            m_model[name] = ModelFile{data, flags, true};
            m_rolledBack = false;
            Check(s);
            sizes.push_back(FileBytes(m_path).size());
        }
        if (!m_out->failure.empty()) {
            return;
        }
        // Each replaced file's room is free again two sessions on: from the
        // third on the archive stays within what the first ones reached.
        const uint64_t settled = *std::max_element(sizes.begin(), sizes.begin() + 3);
        for (std::size_t r = 3; r < sizes.size(); ++r) {
            if (sizes[r] > settled + 4096) {
                std::string text;
                for (const uint64_t n : sizes) text += " " + std::to_string(n);
                Fail("the archive grows with each replacement of " + name + ":" + text);
                return;
            }
        }
    }

    const std::string m_path;
    const std::string m_backup;
    Choices& m_choices;
    SessionRun* m_out;
    StoppingLayer* m_layer = nullptr;
    Model m_model;
    std::vector<KeptReader> m_readers;      // readers kept open across sessions
    std::unique_ptr<SecondWriter> m_second;  // opened before the session's first change
    std::vector<uint8_t> m_prefix;  // the file before the archive header
    bool m_rolledBack = false;  // the session did not close: the next open rolls it back
    bool m_incomplete = false;  // the session's name list misses a name
    HVARCHIVE m_archive = 0;
    std::vector<uint8_t> m_signed;  // the signed file before the session; empty when not signed
    uint32_t m_sector = 4096;
    int32_t m_chunk = 0;
    bool m_v3 = false;
    uint16_t m_version = 1;       // the header version the run made
    bool m_checksums = false;     // the session's files get CRC32 and MD5
    bool m_attributesOn = true;   // the check reads "(attributes)"
};

}  // namespace

SessionRun RunSessions(const std::string& path, Choices& choices, int sessions) {
    SessionRun out;
    Run(path, choices, &out).Go(sessions);
    return out;
}

std::string Describe(const SessionRun& run) {
    std::string text = run.failure.empty() ? "every check held" : run.failure;
    text += "\noperations:\n";
    for (const std::string& op : run.operations) {
        text += "  " + op + "\n";
    }
    return text;
}

}  // namespace ArchiveModel
