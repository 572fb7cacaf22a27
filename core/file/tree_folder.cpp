#include "core/file/tree_folder.h"

#include "core/file/platform_tree.h"
#include "platform/trusted_path.h"
#include "platform/user.h"

namespace Valdrex {
namespace File {

int OpenTreeFolder(const std::string& path, std::string* reason) {
    // Made as the kernel makes any folder (0777 less the inherited mask),
    // then given the kind of the tree it lies in.
    return Platform::OpenOrMakeTrustedFolder(path, Platform::UserId(), 0777, &PlatformTree::NewFolderTakesKind, reason);
}

}  // namespace File
}  // namespace Valdrex
