// Times a stretch of the run under a name: starts the benchmark when made
// and sends its report when destroyed, unless cancelled.
#pragma once

#include <string>

namespace Bootstrapper {
namespace Analytics {

class ScopedBenchmark {
public:
    explicit ScopedBenchmark(const std::string& name);
    ~ScopedBenchmark();
    ScopedBenchmark(const ScopedBenchmark&) = delete;
    ScopedBenchmark& operator=(const ScopedBenchmark&) = delete;

    // Forgets the timing; the destructor then reports nothing.
    void Cancel();

private:
    std::string m_name;
};

}  // namespace Analytics
}  // namespace Bootstrapper
