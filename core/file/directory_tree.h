// Directory trees: deleting a directory with everything below it, testing
// whether one is empty, and walking its files before its subdirectories.
// Deletion walks on open directory handles (core/file/tree_walk.h) and
// never follows symbolic links: a link is removed, never what it points at,
// and nothing outside the tree or on another file system is touched.
#pragma once

#include "core/file/file_types.h"

namespace Valdrex {
namespace File {

// DeleteContents, then removes the directory itself.
bool DeleteTree(const char* path, bool makeWritable);
// DeleteTree of the directory `name` inside the open directory `dirfd`,
// for callers that hold their tree by descriptor (the extractor): the
// entry is never followed when it is a link, and false (deleting nothing)
// when it is no directory. Trees deeper than the walk's bound
// (core/file/tree_walk.h) are not emptied and answer false.
bool DeleteTreeAt(int dirfd, const char* name, bool makeWritable);
// Deletes everything below a directory; with `makeWritable` files are made
// writable for owner and group first. Goes on after a failure and answers
// false at the end. False, deleting nothing, when the path is a link or
// no directory.
bool DeleteContents(const char* path, bool makeWritable);
bool IsDirectoryEmpty(const char* path);
// Files first (as met), then the subdirectories; does not descend.
bool ForEachFileThenDirectory(const char* path, void* userData, EnumerateCallback callback,
                              bool noFollow);

}  // namespace File
}  // namespace Valdrex
