// The request queue interface: how a program serves streaming requests.
// The system installs the default BasicQueue (basic_queue.h).
#pragma once

namespace Valdrex {
namespace Streaming {

class StreamingRequest;

class IQueue {
public:
    virtual ~IQueue() = default;
    // A request that needs a download; the queue takes its own reference.
    virtual void Enqueue(StreamingRequest* request) = 0;
    // A request whose range was already local.
    virtual void OnLocalRequest(StreamingRequest* request) = 0;
    // A request on a file that streaming does not serve.
    virtual void OnUnservedRequest(StreamingRequest* request) = 0;
    virtual bool Start(bool paused) = 0;
    virtual void Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    // Serves queued requests on the calling thread until none is left.
    virtual void Drain() = 0;
};

}  // namespace Streaming
}  // namespace Valdrex
