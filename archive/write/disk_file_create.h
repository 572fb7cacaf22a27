// Creating a file on disk for writing through the file API (the disk side
// of VFileCreateFile, which the bootstrapper extracts packages with).
//
// The name comes from an archive or a caller: a relative name is joined to
// the library's base path and must be a safe relative name (no empty, "."
// or ".." component, no NUL; "\" separates like "/"); an absolute name must
// have such components below its root. The base path, and the existing
// folders of an absolute name, are the caller's own; from there every
// folder is entered from the one before by descriptor without following a
// link (made when missing), and so is the file, so nothing an archive
// names is reached through a link. Folders get mode 0777 and files 0777, less the inherited
// file-creation mask and always less the write bit for others, so nothing
// extracted is left writable by other users.
#pragma once

#include <cstdint>

#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

// Creates (or with `replace` truncates) the file and opens it read-write on
// a plain stack (serialised with open flag 0x20). Null on failure, with a
// message on the error chain; an unsafe name records "VFileCreateFile -
// VFILE_ERROR_BAD_PATHNAME - name".
HVFILE CreateDiskFile(const char* name, bool replace, uint32_t openFlags);

}  // namespace Vellio
}  // namespace Valdrex
