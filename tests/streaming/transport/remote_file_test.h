// The fixture of the transport tests: a remote copy of 1,000 pattern bytes
// published as "data/f.bin" in a content folder that stand-in servers
// serve, a server list for them, and the transport request that fetches it.
#pragma once

#include "core/url/server_list.h"
#include "streaming/manifest/manifest_items.h"
#include "streaming/transport/transport.h"
#include "tests/streaming/streaming_seam.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/content_package.h"

#include <cstdint>
#include <string>

namespace StreamingTest {

class RemoteFileTest : public SeamTest {
protected:
    void SetUp() override {
        SeamTest::SetUp();
        data = Pattern(1000);
        list = new Valdrex::URL::ServerList;
        list->AddRef();
    }
    void TearDown() override {
        list->Release();
        SeamTest::TearDown();
    }
    // Writes the remote copy of `data`: with a digest every `md5size` bytes
    // (none for 0), split every `splitsize` bytes (not for 0).
    void Publish(int32_t md5size, int32_t splitsize) {
        Standins::WriteRemoteCopy(content.At("data"), "f.bin", data, md5size, splitsize);
        transport.md5size = md5size;
        transport.splitsize = splitsize;
    }
    // The request for the remote copy named at `base` (a server's URL), over
    // the list; with the transport item (its blocks checked) when `checked`.
    void Describe(Valdrex::Streaming::Transport::TransportRequest* request, const std::string& base, bool checked,
                  int32_t retries) {
        request->transport = checked ? &transport : nullptr;
        request->remotePath = "data/f.bin";
        request->url = base + request->remotePath;
        request->maxretry = retries;
        request->SetServers(list);
    }

    Testing::TempDir content;
    std::string data;
    Valdrex::Streaming::Manifests::TransportItem transport{"t"};
    Valdrex::URL::ServerList* list = nullptr;
};

}  // namespace StreamingTest
