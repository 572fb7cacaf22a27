// The source of a streamed file's chunks as the manifest names it: a digest
// over the file's remote copy (path and display name), size, file version
// (its absolute value, as the partial file compares it), transport (block
// and split sizes) and the locations of the servers it may come from. A
// partial file records it when its download begins (partial_source.h), and
// is resumed only while the manifest names the same: a package published
// again with other bytes comes with another manifest, which tells it from
// the old one even where its size and file version did not change.
//
// The servers are part of it on purpose: another publication of a file on
// other servers may hold other bytes, and what came from one cannot be
// checked against the other before it is fetched. A changed server list
// costs the partial download, never a mixed file.
#pragma once

#include "streaming/manifest/manifest_info.h"
#include "streaming/partial/partial_source.h"

namespace Valdrex {
namespace Storage {

PartialSource FileSourceOf(const Streaming::ManifestInfo& manifest, const Streaming::Manifests::FileItem& file);

}  // namespace Storage
}  // namespace Valdrex
