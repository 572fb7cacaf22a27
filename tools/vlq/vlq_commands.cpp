/*
 * Carries out the archive tool's commands; each opens and closes its own archive and returns 0 for
 * success or 1 for failure. Packing walks a folder into a map from archive name to file, then
 * streams each file into a temporary archive that replaces the target at the end. Listing,
 * extracting and verifying take their names from the archive's listfile, and the last two load
 * each file whole. Signing and authenticating share the key file reader. The library keeps its
 * last error apart from its results, so it is read before another library call can change it.
 */
#include "tools/vlq/vlq_commands.h"

#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/api/safe_name.h"
#include "archive/create/archive_create.h"
#include "archive/enum/enumerator.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "archive/sign/archive_authenticate.h"
#include "archive/sign/archive_signer.h"
#include "archive/sign/verification_key.h"
#include "archive/write/file_create.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace Vlq {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kOpenReadTables = 0x800;
// 1 MiB, the most AddFile holds in memory at once, however large the file is.
constexpr std::size_t kPackPiece = 1u << 20;

// Only these exact names are the archive's own files (the archive's names
// ignore case).
bool IsSpecial(const std::string& name) {
    // The lengths are compared first because std::equal reads as many characters of `special` as
    // the name has. Only the name's side is lowered, so the literals must stay in lower case. The
    // whole name counts: "(ListFile)" matches, "docs\(listfile)" does not.
    for (const char* special : {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"}) {
        if (name.size() == std::strlen(special) &&
            std::equal(name.begin(), name.end(), special, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            return true;
        }
    }
    return false;
}

// The size is the one seen during the walk. AddFile promises it to the archive and fails if the
// file no longer has it.
struct FolderFile {
    fs::path path;
    uint64_t size = 0;
};

// Every regular file below the folder by its archive name ("\" separated).
// Names the archive cannot hold as they are, which packing would lose or
// change, are refused here with a message naming the file, before
// anything is written: a name that is one of the archive's own special
// files, a "\" inside a file or folder name (it would come back as a
// folder), two names the archive does not tell apart (case), a file above
// 4 GiB - 1 bytes.
bool FolderFiles(const std::string& folder, std::map<std::string, FolderFile>* out, bool checkNames) {
    std::error_code ec;
    std::map<std::string, std::string> folded;  // lower-cased name -> name
    bool ok = true;
    // If the folder cannot be opened, `ec` is set and the loop is skipped, so the check after it
    // reports the error. Links to folders are not entered.
    auto it = fs::recursive_directory_iterator(folder, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // symlink_status looks at the entry itself, so links are passed over even when they point
        // at regular files. Folders are passed over too, which means an empty one leaves no trace
        // in the archive.
        if (it->symlink_status().type() != fs::file_type::regular) {
            continue;
        }
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        std::string name = relative;
        for (char& c : name) {
            // "data/a.txt" becomes "data\a.txt"; `relative` keeps the disk form for the check on
            // backslashes.
            c = c == '/' ? '\\' : c;
        }
        FolderFile file{it->path(), 0};
        std::error_code sizeError;
        file.size = fs::file_size(it->path(), sizeError);
        if (checkNames) {
            // Two files such as "Readme.txt" and "README.TXT" fold to the same key, and the second
            // one met is refused.
            std::string lower = name;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            // A file gets at most one message, but the walk goes on after it, so one run names all
            // the files that have to be changed.
            if (relative.find('\\') != std::string::npos) {
                std::fprintf(stderr, "vlq: %s: \"\\\" in a name would come out as a folder\n", file.path.c_str());
                ok = false;
            } else if (IsSpecial(lower)) {
                std::fprintf(stderr, "vlq: %s: the name is reserved for the archive's own %s\n", file.path.c_str(),
                             name.c_str());
                ok = false;
            } else if (!folded.emplace(lower, name).second) {
                std::fprintf(stderr, "vlq: %s: the archive does not tell it from %s (names ignore case)\n",
                             file.path.c_str(), folded[lower].c_str());
                ok = false;
            } else if (sizeError || file.size > 0xFFFFFFFFull) {
                std::fprintf(stderr, "vlq: %s: %s\n", file.path.c_str(),
                             sizeError ? "cannot read its size" : "larger than an archive file can be");
                ok = false;
            }
        }
        (*out)[name] = file;
    }
    if (ec) {
        std::fprintf(stderr, "vlq: cannot walk %s: %s\n", folder.c_str(), ec.message().c_str());
        ok = false;
    }
    return ok;
}

// In one read of the file's size: packing and verifying read every byte
// of large folders.
bool ReadWhole(const fs::path& path, std::vector<uint8_t>* out) {
    // Opened at the end, so the first position read is the size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        return false;
    }
    out->resize(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out->data()), size);
    // A file that shrank after its size was taken gives fewer bytes and fails here. An empty file
    // reads 0 of 0 bytes and succeeds.
    return in.gcount() == size;
}

// A key file holds "<modulus hex>:<exponent hex>" (the private or the
// public exponent), white space around it allowed.
bool ReadKeyFile(const std::string& path, Valdrex::Vellio::VerificationKey* key) {
    std::vector<uint8_t> bytes;
    if (!ReadWhole(path, &bytes)) {
        std::fprintf(stderr, "vlq: cannot read the key file %s\n", path.c_str());
        return false;
    }
    std::string text(bytes.begin(), bytes.end());
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    // `last` is the position of the final character kept, hence the + 1: in " ab:3" plus a line
    // end, first is 1 and last is 4, which gives the 4 characters "ab:3". A file of white space
    // alone becomes an empty text and goes to the parser like any other.
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    if (!Valdrex::Vellio::ParseVerificationKey(text, key)) {
        std::fprintf(stderr, "vlq: %s holds no key (<modulus hex>:<exponent hex>)\n", path.c_str());
        return false;
    }
    return true;
}

// Every file name of the archive, sorted (special files left out). Files
// its listfile does not name cannot be reached by name: the walk still
// gives the named ones and the answer is false, with a message.
bool ArchiveNames(HVARCHIVE archive, const std::string& path, std::vector<std::string>* out) {
    Valdrex::Vellio::Enumerator* e = nullptr;
    // Block order walks the names the listfile gives even when it misses some.
    if (!VFileOpenArchiveEnumerator(archive, "",
                                    Valdrex::Vellio::ENUM_RECURSE | Valdrex::Vellio::ENUM_FILES |
                                        Valdrex::Vellio::ENUM_BLOCK_ORDER,
                                    &e)) {
        std::fprintf(stderr, "vlq: cannot list the files of %s (error %u)\n", path.c_str(), VFileGetLastError());
        return false;
    }
    char name[1024];
    int status;
    bool ok = true;
    // Statuses above ENUM_END_INCOMPLETE are entries, and the rest end the walk. Entries that are
    // neither files nor too long are passed over.
    while ((status = VFileEnumeratorNext(e, name, sizeof name)) > Valdrex::Vellio::ENUM_END_INCOMPLETE) {
        if (status == Valdrex::Vellio::ENUM_FILE && !IsSpecial(name)) {
            out->push_back(name);
        } else if (status == Valdrex::Vellio::ENUM_NAME_TOO_LONG) {
            std::fprintf(stderr, "vlq: %s holds a name longer than %zu bytes\n", path.c_str(), sizeof name - 1);
            ok = false;
            // `status` keeps the too-long value after this, so neither end check below takes the
            // walk for a finished one.
            break;
        }
    }
    VFileCloseArchiveEnumerator(e);
    if (status == Valdrex::Vellio::ENUM_END_INCOMPLETE) {
        std::fprintf(stderr, "vlq: %s holds files its listfile does not name; they are left out\n", path.c_str());
        ok = false;
    }
    // Sorted even after a failed walk, because the callers go on with the names they got and only
    // remember the failure for their exit code.
    std::sort(out->begin(), out->end());
    return ok && status == Valdrex::Vellio::ENUM_END;
}

// Copies the file into the vector and gives the library's buffer back at once, so callers never
// own it. On failure `out` keeps its old content, which must not be used.
bool Load(HVARCHIVE archive, const std::string& name, std::vector<uint8_t>* out) {
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!VFileLoadFile64(archive, name.c_str(), &buffer, &size, 0, 0)) {
        return false;
    }
    out->assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    VFileUnloadFile(buffer);
    return true;
}

// Answers 0 when the archive does not open, with the message already printed; callers just return
// 1. Otherwise the caller has to close the handle.
HVARCHIVE OpenForReading(const std::string& path) {
    HVARCHIVE archive = 0;
    if (!VFileOpenArchive(path.c_str(), 0, kOpenReadTables, &archive)) {
        std::fprintf(stderr, "vlq: cannot open %s as an archive (error %u)\n", path.c_str(), VFileGetLastError());
        return 0;
    }
    return archive;
}

}  // namespace

// Streams one file into the archive in pieces.
bool AddFile(HVARCHIVE archive, const std::string& name, const FolderFile& file, uint16_t codec) {
    std::ifstream in(file.path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vlq: cannot read %s\n", file.path.c_str());
        return false;
    }
    HVFILE out = nullptr;
    // Codec 0 adds the file without this flag, matching Pack, which then sets no archive
    // compression either.
    const uint32_t flags = codec != 0 ? 0x200u : 0u;
    // The size is fixed here, before the first byte is written. The cast loses nothing because
    // FolderFiles refuses larger files when Pack calls it.
    if (!VFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(file.size), flags, &out)) {
        std::fprintf(stderr, "vlq: cannot add %s (error %u)\n", name.c_str(), VFileGetLastError());
        return false;
    }
    // Small files get a buffer of their own size. A file of 2.5 MiB goes through in pieces of 1, 1
    // and 0.5 MiB; an empty one gets an empty buffer and never enters the loop.
    std::vector<char> piece(static_cast<std::size_t>(std::min<uint64_t>(file.size, kPackPiece)));
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < file.size) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(file.size - done, piece.size()));
        in.read(piece.data(), static_cast<std::streamsize>(want));
        if (static_cast<std::size_t>(in.gcount()) != want) {
            std::fprintf(stderr, "vlq: %s became shorter while it was packed\n", file.path.c_str());
            ok = false;
        } else if (!VFileWriteFile(out, piece.data(), static_cast<uint32_t>(want))) {
            std::fprintf(stderr, "vlq: cannot add %s (error %u)\n", name.c_str(), VFileGetLastError());
            ok = false;
        }
        done += want;
    }
    // All promised bytes have been read by now, so one more byte means the file grew and the
    // archive would hold only its beginning.
    if (ok && in.peek() != std::char_traits<char>::eof()) {
        std::fprintf(stderr, "vlq: %s grew while it was packed\n", file.path.c_str());
        ok = false;
    }
    VFileCloseFile(out);
    return ok;
}

int Pack(const std::string& path, const std::string& folder, const PackOptions& options) {
    std::map<std::string, FolderFile> files;
    // All names are checked before anything is created, so a refused folder leaves an existing
    // archive at `path` as it was.
    if (!FolderFiles(folder, &files, true)) {
        std::fprintf(stderr, "vlq: nothing packed into %s\n", path.c_str());
        return 1;
    }
    Valdrex::Vellio::CreateParams params;
    params.sectorSize = options.sectorSize;
    params.wantV3 = options.version >= 3 ? 1 : 0;
    params.chunkSize = options.chunkSize;
    params.compressTables = options.compressTables ? 1 : 0;
    // Packed beside the target and moved over it only when whole, so a
    // failure leaves neither a half-written archive nor a lost old one.
    const std::string building = path + ".packing";
    std::error_code ec;
    // Clears what an interrupted run may have left. Usually there is nothing to remove, so the
    // result is not looked at.
    fs::remove(building, ec);
    HVARCHIVE archive = 0;
    if (!VFileCreateArchive(building.c_str(), 0, 0, &archive, &params)) {
        std::fprintf(stderr, "vlq: cannot create %s (error %u)\n", building.c_str(), VFileGetLastError());
        return 1;
    }
    if (options.codec != 0) {
        VFileSetArchiveCompression(archive, 1, &options.codec);
    }
    bool ok = true;
    // The first file that fails ends the packing, since an archive lacking a file is not kept.
    for (const auto& [name, file] : files) {
        if (!AddFile(archive, name, file, options.codec)) {
            ok = false;
            break;
        }
    }
    // A failed archive is discarded instead of closed. For a good one the result of closing counts
    // as well, and the move to the final name waits for it.
    if (!ok) {
        VFileDiscardArchive(archive);
    } else if (!VFileCloseArchive(archive)) {
        std::fprintf(stderr, "vlq: writing %s failed (error %u)\n", building.c_str(), VFileGetLastError());
        ok = false;
    }
    if (ok) {
        // The temporary file lies in the target's own folder ("a.vlq.packing" beside "a.vlq"), so
        // this is a plain rename that replaces an older archive.
        fs::rename(building, path, ec);
        if (ec) {
            std::fprintf(stderr, "vlq: cannot move %s to %s: %s\n", building.c_str(), path.c_str(),
                         ec.message().c_str());
            ok = false;
        }
    }
    if (!ok) {
        fs::remove(building, ec);
        fs::remove(building + ".writeCacheBackup", ec);
        std::fprintf(stderr, "vlq: nothing packed into %s\n", path.c_str());
    }
    return ok ? 0 : 1;
}

// A file that cannot be opened is shown with size -1 and the listing goes on; the exit code
// depends on reading the names alone.
int List(const std::string& path) {
    HVARCHIVE archive = OpenForReading(path);
    if (archive == 0) {
        return 1;
    }
    std::vector<std::string> names;
    const bool ok = ArchiveNames(archive, path, &names);
    for (const std::string& name : names) {
        HVFILE file = nullptr;
        long long size = -1;
        if (VFileOpenFile(archive, name.c_str(), 0, &file) == 1) {
            size = static_cast<long long>(VFileGetFileSize(file));
            VFileCloseFile(file);
        }
        std::printf("%12lld  %s\n", size, name.c_str());
    }
    VFileCloseArchive(archive);
    return ok ? 0 : 1;
}

int Extract(const std::string& path, const std::string& folder) {
    HVARCHIVE archive = OpenForReading(path);
    if (archive == 0) {
        return 1;
    }
    // The folder is the caller's; below it the names come from the archive,
    // so each file is made relative to it and no link there is followed.
    const std::string base = fs::absolute(folder).lexically_normal().generic_string();
    std::error_code ec;
    // An error here is left to the next call, which has to accept the folder before anything is
    // extracted.
    fs::create_directories(base, ec);
    if (!VFileSetBasePath(base.c_str())) {
        std::fprintf(stderr, "vlq: cannot extract into %s\n", base.c_str());
        VFileCloseArchive(archive);
        return 1;
    }
    std::vector<std::string> names;
    bool ok = ArchiveNames(archive, path, &names);
    std::vector<uint8_t> data;
    for (const std::string& name : names) {
        const std::string target = Valdrex::Vellio::DiskFormOfName(name.c_str());
        // The tests below run in order and stop at the first that fails: a refused name is neither
        // loaded nor created, and the size is checked before it is narrowed to 32 bits. An empty
        // file is created but needs no write. After a failure the remaining files are still
        // extracted.
        HVFILE out = nullptr;
        // A name with a root would leave the folder as an absolute path.
        if (!Valdrex::Vellio::IsSafeRelativeName(name.c_str()) || !Load(archive, name, &data) || data.size() > 0xFFFFFFFFu ||
            !VFileCreateFile(0, target.c_str(), static_cast<uint32_t>(data.size()), 3, &out) ||
            (!data.empty() && !VFileWriteFile(out, data.data(), static_cast<uint32_t>(data.size())))) {
            std::fprintf(stderr, "vlq: cannot extract %s\n", name.c_str());
            ok = false;
        }
        VFileCloseFile(out);
    }
    VFileCloseArchive(archive);
    return ok ? 0 : 1;
}

// Compares both ways. With a and b in the folder and b and c in the archive, c is reported as not
// in the folder, b is compared byte by byte, and a is reported as missing from the archive.
int Verify(const std::string& path, const std::string& folder) {
    HVARCHIVE archive = OpenForReading(path);
    if (archive == 0) {
        return 1;
    }
    std::map<std::string, FolderFile> files;
    // No name checks here: a file that could not have been packed simply shows up as a difference.
    bool ok = FolderFiles(folder, &files, false);
    std::vector<std::string> names;
    // The call stands before `ok` so that it runs even when the folder walk failed.
    ok = ArchiveNames(archive, path, &names) && ok;
    std::vector<uint8_t> stored;
    std::vector<uint8_t> disk;
    for (const std::string& name : names) {
        // The lookup is exact, so a name that differs only in case counts as a different file.
        auto it = files.find(name);
        if (it == files.end()) {
            std::fprintf(stderr, "vlq: %s is not in %s\n", name.c_str(), folder.c_str());
            ok = false;
            continue;
        }
        if (!Load(archive, name, &stored) || !ReadWhole(it->second.path, &disk) || stored != disk) {
            std::fprintf(stderr, "vlq: %s differs\n", name.c_str());
            ok = false;
        }
        // Taken out even when the contents differ, so that what remains is exactly what the
        // archive lacks and no file is reported twice.
        files.erase(it);
    }
    for (const auto& left : files) {
        std::fprintf(stderr, "vlq: %s is missing from the archive\n", left.first.c_str());
        ok = false;
    }
    VFileCloseArchive(archive);
    return ok ? 0 : 1;
}

int Sign(const std::string& path, const std::string& privateKeyFile) {
    Valdrex::Vellio::VerificationKey key;
    // The key is read first, so a bad key file ends the command before the archive is opened for
    // writing.
    if (!ReadKeyFile(privateKeyFile, &key)) {
        return 1;
    }
    // Writable for the block behind the archive's end (positions count from
    // the header, as the file's stack reads); the archive itself
    // is not prepared for writing, so closing it changes nothing else.
    HVARCHIVE archive = 0;
    if (!VFileOpenArchive(path.c_str(), 0, kOpenReadTables | Valdrex::Vellio::ARCHIVE_OPEN_WRITE, &archive)) {
        std::fprintf(stderr, "vlq: cannot open %s for writing (error %u)\n", path.c_str(), VFileGetLastError());
        return 1;
    }
    bool ok = false;
    if (Valdrex::Vellio::VellioArchive* a = Valdrex::Vellio::GetArchivePtr(archive, true)) {
        // The length is counted from the header and not from the start of the file: a header at
        // 512 and an end at 10512 give 10000.
        const uint64_t size = a->archiveEnd - a->headerOffset;
        ok = a->file != nullptr &&
             Valdrex::Vellio::SignArchiveFile(a->file, size, key.modulus.data(), key.modulus.size(),
                                              key.exponent.data(), key.exponent.size(), nullptr);
        // Pairs with GetArchivePtr and has to come before the archive is closed below.
        Valdrex::Vellio::ReleaseArchivePtr(a);
    }
    if (!ok) {
        std::fprintf(stderr, "vlq: signing %s failed\n", path.c_str());
    }
    if (!VFileCloseArchive(archive)) {
        ok = false;
    }
    return ok ? 0 : 1;
}

// An empty key file name means the library's call without a key argument; otherwise the modulus
// and exponent from the file are handed over.
int Authenticate(const std::string& path, const std::string& publicKeyFile) {
    Valdrex::Vellio::VerificationKey key;
    if (!publicKeyFile.empty() && !ReadKeyFile(publicKeyFile, &key)) {
        return 1;
    }
    HVARCHIVE archive = OpenForReading(path);
    if (archive == 0) {
        return 1;
    }
    // Cleared first, so the number printed at the end belongs to this check and not to an earlier
    // call.
    VFileSetLastError(0);
    uint32_t result = 0;
    const bool ok = publicKeyFile.empty()
                        ? VFileAuthenticateArchive(archive, &result)
                        : VFileAuthenticateArchiveEx(archive, &result, key.modulus.data(),
                                                     static_cast<uint32_t>(key.modulus.size()), key.exponent.data(),
                                                     static_cast<uint32_t>(key.exponent.size()), nullptr);
    // Read before closing, which could put another value in its place.
    const uint32_t error = VFileGetLastError();
    VFileCloseArchive(archive);
    if (ok) {
        std::printf("%s: authenticated (result %u)\n", path.c_str(), result);
        return 0;
    }
    // Both outcomes go to stdout as the command's answer. Exit code 1 also stands for a key or an
    // archive that could not be read, which is explained on stderr instead.
    std::printf("%s: not authenticated (result %u, error %u)\n", path.c_str(), result, error);
    return 1;
}

}  // namespace Vlq
