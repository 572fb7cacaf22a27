// A recording file layer for tests of anything that sits on the file stack.
//
// A RecordingLayer is a file layer with its own operation table. Every
// operation it is told to handle is logged as {layer name, operation code}
// in a process-wide log, then answered as scripted:
//
//   RecordingLayer top("top");
//   top.Answer(FILEOP_GET_PATH_TYPE, true);      // answer true, do not pass on
//   top.Pass(FILEOP_READ);                       // log, then pass down
//   top.Script(FILEOP_OPEN, [](Layer** self, OperationBlock* b) {
//       ...; return DispatchNext(self, b);       // anything else
//   });
//   PushLayer(GetStackTop(), top.Table());
//   ...
//   EXPECT_EQ(RecordingLayer::Log(), (std::vector<RecordingLayer::Entry>{{"top", FILEOP_READ}}));
//   PopLayer(GetStackTop(), top.Table());
//
// Configure the layer before pushing it: a layer copies the table when it
// is made. Operations it is not told about leave the slot empty, so they fall
// through to the layer beneath without being logged. The object must
// outlive every layer made from its table (pop, or reset the stack, first).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/file/file_stack.h"

namespace Valdrex {
namespace File {
namespace Testing {

class RecordingLayer {
public:
    using Script = std::function<bool(Layer** self, OperationBlock* block)>;

    struct Entry {
        std::string layer;
        uint32_t op;
        bool operator==(const Entry& o) const { return layer == o.layer && op == o.op; }
    };

    explicit RecordingLayer(std::string name);
    ~RecordingLayer();
    RecordingLayer(const RecordingLayer&) = delete;
    RecordingLayer& operator=(const RecordingLayer&) = delete;

    const OperationTable* Table() const { return &table_; }
    const std::string& Name() const { return name_; }

    // Log the operation and answer `answer` without passing it on.
    void Answer(uint32_t op, bool answer);
    // Log the operation and pass it down.
    void Pass(uint32_t op);
    // Log the operation and run `script`.
    void SetScript(uint32_t op, Script script);

    // The process-wide log, oldest first, and how to empty it.
    static std::vector<Entry> Log();
    static void ClearLog();

private:
    static bool Serve(Layer** self, OperationBlock* block);

    std::string name_;
    OperationTable table_{};
    std::map<uint32_t, Script> scripts_;
};

}  // namespace Testing
}  // namespace File
}  // namespace Valdrex
