/*
 * Checks the job system: jobs with input slots, the controller that queues them on pools, and the
 * graph that wires them together. A finished job's result goes into a slot of its dependent, which
 * is queued once its inputs are there; a failure cancels the dependents down the chain. The tests
 * drive this by calling Update repeatedly, since that call both starts queued jobs and collects
 * finished ones. Most jobs run inline, so their counters can be read without a lock; blocking jobs
 * cover the threaded path.
 */
#include "core/thread/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <vector>

namespace {

using Valdrex::Jobs::Job;
using Valdrex::Jobs::JobController;
using Valdrex::Jobs::JobData;
using Valdrex::Jobs::JobGraph;
using Valdrex::Jobs::RefPtr;
using Valdrex::Lock::RefCounted;

// A number passed between jobs.
struct Value : RefCounted {
    explicit Value(int v) : value(v) {}
    int value;
};

// Sums its inputs (and its own addend) into its result; fails when told to.
class SumJob : public Job {
public:
    SumJob(int inputs, int addend, bool succeed = true, bool inlineRun = true)
        : Job(inputs), m_addend(addend), m_succeed(succeed) {
        // An inline job has already run when the Update call that started it returns, which lets a
        // test check runs after a single Update.
        SetRunInline(inlineRun);
    }
    bool Run() override {
        ++runs;
        int sum = m_addend;
        // The cast relies on each slot holding a Value. A cancelled job has a JobData in its slot,
        // so it must not get as far as Run.
        for (int i = 0; i < GetDependencyCount(); ++i) sum += static_cast<Value*>(GetSlot(i).Get())->value;
        total = sum;
        // The result is set even when the job reports failure, yet the dependent then receives a
        // JobData and not this sum.
        SetResultData(new Value(sum));
        return m_succeed;
    }
    int32_t GetType() override { return 0; }

    int runs = 0;
    int total = 0;

private:
    int m_addend;
    bool m_succeed;
};

// Runs on a pool thread and waits for the test to let it finish.
class BlockingJob : public Job {
public:
    // Shared by the test and the blocking jobs; started and open are read and changed under the
    // mutex.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        bool open = false;
    };
    explicit BlockingJob(Gate& gate) : Job(0), m_gate(gate) {}
    bool Run() override {
        std::unique_lock<std::mutex> hold(m_gate.mutex);
        ++m_gate.started;
        m_gate.changed.notify_all();
        // Waiting releases the mutex, so a second job can enter and the test can open the gate.
        // The condition also lets a job pass at once if the gate is already open.
        m_gate.changed.wait(hold, [&] { return m_gate.open; });
        return true;
    }
    int32_t GetType() override { return 0; }

private:
    Gate& m_gate;
};

// Update returns true while work remains, so this polls until the controller is idle. The turn
// limit makes a stuck job fail the test instead of hanging it; that failure leaves Drain but not
// the calling test.
void Drain(JobController& controller) {
    for (int turns = 0; controller.Update(); ++turns) ASSERT_LT(turns, 1000000);
}

TEST(Job, SlotCountsAndSlotRules) {
    RefPtr<SumJob> seven(new SumJob(7, 0));
    // Seven inputs are requested, but a job has at most four slots.
    EXPECT_EQ(seven->GetDependencyCount(), 4);
    EXPECT_FALSE(seven->HasAllDependencies());
    RefPtr<SumJob> none(new SumJob(0, 0));
    EXPECT_TRUE(none->HasAllDependencies());

    RefPtr<SumJob> two(new SumJob(2, 0));
    two->SetSlot(1, new Value(5));
    EXPECT_TRUE(two->IsSlotFilled(1));
    EXPECT_FALSE(two->IsSlotFilled(0));
    EXPECT_FALSE(two->IsSlotFilled(2));  // beyond the dependency count
    RefPtr<Value> stray(new Value(1));
    two->SetSlot(-1, stray.Get());  // ignored, as are slots past the four
    two->SetSlot(4, stray.Get());
    // A count of 1 means that neither ignored call kept a reference.
    EXPECT_EQ(stray->RefCount(), 1);
    two->SetSlot(0, new Value(1));
    EXPECT_TRUE(two->HasAllDependencies());
}

TEST(JobController, ChainPassesResultsAndAFailureCancelsTheRestOfTheChain) {
    JobController controller;
    controller.AddPool(2);

    // a(1) -> b(+10) -> c(+100): 111 at the end.
    RefPtr<SumJob> a(new SumJob(0, 1)), b(new SumJob(1, 10)), c(new SumJob(1, 100));
    a->SetDependent(b.Get(), 0);
    b->SetDependent(c.Get(), 0);
    EXPECT_FALSE(controller.Submit(b));  // its input is missing
    // Submitting a is enough: the controller queues b when a's result arrives, and then c. The
    // sums go 1, 1 + 10 = 11, 11 + 100 = 111.
    ASSERT_TRUE(controller.Submit(a));
    Drain(controller);
    EXPECT_EQ(c->runs, 1);
    EXPECT_EQ(c->total, 111);
    EXPECT_FALSE(c->Failed());

    // f fails: g gets a JobData in its slot, is cancelled and never runs,
    // and h after it is cancelled in turn.
    RefPtr<SumJob> f(new SumJob(0, 1, /*succeed=*/false)), g(new SumJob(1, 0)), h(new SumJob(1, 0));
    f->SetDependent(g.Get(), 0);
    g->SetDependent(h.Get(), 0);
    ASSERT_TRUE(controller.Submit(f));
    Drain(controller);
    EXPECT_EQ(f->runs, 1);
    EXPECT_TRUE(f->Failed());
    EXPECT_TRUE(g->IsCancelled());
    EXPECT_EQ(g->runs, 0);
    EXPECT_TRUE(g->Failed());
    // The slot is filled even though the input failed, so its type is what sets a failure marker
    // apart from a real Value.
    EXPECT_NE(dynamic_cast<JobData*>(g->GetSlot(0).Get()), nullptr);
    EXPECT_TRUE(h->IsCancelled());
    EXPECT_EQ(h->runs, 0);
}

TEST(JobController, StartsAtMostTheWorkerCountPerUpdate) {
    JobController controller;
    controller.AddPool(2);
    std::vector<RefPtr<SumJob>> jobs;
    for (int i = 0; i < 5; ++i) {
        jobs.emplace_back(new SumJob(0, i));
        ASSERT_TRUE(controller.Submit(jobs.back()));
    }
    EXPECT_EQ(controller.ReadyCount(), 5u);
    EXPECT_TRUE(controller.Update());
    // Two workers allow two starts per Update, so the five waiting jobs go to 3 and then to 1.
    EXPECT_EQ(controller.ReadyCount(), 3u);
    EXPECT_TRUE(controller.Update());
    EXPECT_EQ(controller.ReadyCount(), 1u);
    Drain(controller);
    for (const auto& job : jobs) EXPECT_EQ(job->runs, 1);

    // On threads: with both workers held, the third job waits in line.
    BlockingJob::Gate gate;
    std::vector<RefPtr<Job>> blocking;
    for (int i = 0; i < 3; ++i) {
        blocking.emplace_back(new BlockingJob(gate));
        ASSERT_TRUE(controller.Submit(blocking.back()));
    }
    EXPECT_TRUE(controller.Update());
    EXPECT_EQ(controller.ReadyCount(), 1u);
    {
        // The inner scope gives the mutex back before Drain. Holding it longer would keep the
        // blocking jobs from waking, and Drain could not finish.
        std::unique_lock<std::mutex> hold(gate.mutex);
        gate.changed.wait(hold, [&] { return gate.started == 2; });
        gate.open = true;
    }
    gate.changed.notify_all();
    Drain(controller);
    // The third job starts after the gate was opened and passes straight through.
    EXPECT_EQ(gate.started, 3);
}

TEST(JobController, RoutesByTypeAndStoppedPoolsDiscardWork) {
    class TypedJob : public SumJob {
    public:
        explicit TypedJob(int32_t type) : SumJob(0, 0), m_type(type) {}
        int32_t GetType() override { return m_type; }

    private:
        int32_t m_type;
    };
    JobController controller;
    controller.AddPool(1);
    const int second = controller.AddPool(1);
    // Type 9 is sent to the second pool; type 3 has no mapping and goes to the first.
    controller.MapType(9, second);
    RefPtr<Job> typed(new TypedJob(9)), other(new TypedJob(3));
    controller.Submit(typed);
    controller.Submit(other);
    EXPECT_EQ(controller.ReadyCount(0), 1u);
    EXPECT_EQ(controller.ReadyCount(second), 1u);
    Drain(controller);

    // A finished job not yet collected is discarded by Stop: its consumer
    // never hears of it.
    RefPtr<SumJob> producer(new SumJob(0, 1)), consumer(new SumJob(1, 0));
    producer->SetDependent(consumer.Get(), 0);
    controller.Submit(producer);
    // A single Update runs the producer but does not yet hand over its result; another one here
    // would fill the consumer's slot before Stop.
    controller.Update();
    EXPECT_EQ(producer->runs, 1);

    controller.Stop();
    EXPECT_EQ(controller.ReadyCount(), 0u);
    RefPtr<SumJob> late(new SumJob(0, 0));
    controller.Submit(late);
    // One Update instead of Drain, because the waiting job would keep Update returning true until
    // the turn limit was reached.
    EXPECT_TRUE(controller.Update());  // still waiting, but nothing starts on a stopping pool
    EXPECT_EQ(late->runs, 0);

    controller.Resume();
    // The job submitted while the pool was stopped stayed in the queue, so Resume is enough to get
    // it run.
    Drain(controller);
    EXPECT_EQ(late->runs, 1);
    EXPECT_FALSE(consumer->IsSlotFilled(0));
    EXPECT_EQ(consumer->runs, 0);
    controller.Shutdown();
}

TEST(JobController, SubmitWithoutAPoolIsRefused) {
    JobController controller;
    RefPtr<SumJob> job(new SumJob(0, 0));
    EXPECT_FALSE(controller.Submit(job));
}

// Graph shapes: each row builds jobs with the given input counts and
// pre-filled slots, adds edges, and states what AddEdge and Validate say.
struct GraphCase {
    const char* name;
    std::vector<int> inputs;                      // dependency count per job
    std::vector<std::pair<int, int>> filled;      // (job, slot) filled before edges
    std::vector<std::array<int, 3>> edges;        // source, target, slot
    // Matches edges by index: what AddEdge must return for each of them.
    std::vector<bool> edgeAccepted;
    // What Validate must say about the graph once the accepted edges are in; refused edges leave
    // no trace in it.
    bool valid;
};

// Printed by name only: the vectors' addresses would make the test names
// that CTest lists differ between builds.
void PrintTo(const GraphCase& c, std::ostream* out) { *out << c.name; }

class JobGraphValidation : public testing::TestWithParam<GraphCase> {};

TEST_P(JobGraphValidation, AcceptsOnlySoundWiring) {
    const GraphCase& c = GetParam();
    JobGraph graph;
    for (int inputs : c.inputs) graph.AddJob(RefPtr<Job>(new SumJob(inputs, 0)));
    // Slots are filled before the edges are added because AddEdge refuses an edge onto a filled
    // slot.
    for (auto [job, slot] : c.filled) graph.GetJob(job)->SetSlot(slot, new Value(1));
    for (size_t i = 0; i < c.edges.size(); ++i) {
        EXPECT_EQ(graph.AddEdge(c.edges[i][0], c.edges[i][1], c.edges[i][2]), c.edgeAccepted[i]) << "edge " << i;
    }
    EXPECT_EQ(graph.Validate(), c.valid);
}

// A source may have one outgoing edge, so in SecondEdgeFromSource job 2 stays without input and
// the graph is invalid. In SlotFedTwice the refused edge does no harm, as the slot already has a
// feeder. The cycle and the self-loop have every slot fed and every edge accepted, so Validate has
// to find the loop itself. BadIndices tries a missing target, a negative source, a slot beyond the
// single input and a negative slot.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobGraphValidation,
    testing::Values(
        GraphCase{"Empty", {}, {}, {}, {}, true},
        GraphCase{"Chain", {0, 1, 1}, {}, {{0, 1, 0}, {1, 2, 0}}, {true, true}, true},
        GraphCase{"FanIn", {0, 0, 2}, {}, {{0, 2, 0}, {1, 2, 1}}, {true, true}, true},
        GraphCase{"UnfedSlot", {0, 2}, {}, {{0, 1, 0}}, {true}, false},
        GraphCase{"FilledSlotStandsIn", {0, 2}, {{1, 1}}, {{0, 1, 0}}, {true}, true},
        GraphCase{"EdgeOntoFilledSlot", {0, 1}, {{1, 0}}, {{0, 1, 0}}, {false}, true},
        GraphCase{"SecondEdgeFromSource", {0, 1, 1}, {}, {{0, 1, 0}, {0, 2, 0}}, {true, false}, false},
        GraphCase{"SlotFedTwice", {0, 0, 1}, {}, {{0, 2, 0}, {1, 2, 0}}, {true, false}, true},
        GraphCase{"BadIndices", {0, 1}, {}, {{0, 5, 0}, {-1, 1, 0}, {0, 1, 1}, {0, 1, -1}},
                  {false, false, false, false}, false},
        GraphCase{"TwoJobCycle", {1, 1}, {}, {{0, 1, 0}, {1, 0, 0}}, {true, true}, false},
        GraphCase{"SelfLoop", {1}, {}, {{0, 0, 0}}, {true}, false}),
    [](const testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

TEST(JobGraph, SubmitAllRunsTheWiredGraphToItsFinalJob) {
    JobController controller;
    controller.AddPool(2);
    JobGraph graph;
    RefPtr<SumJob> left(new SumJob(0, 2)), right(new SumJob(0, 3)), final(new SumJob(2, 0));
    const int l = graph.AddJob(left), r = graph.AddJob(right), f = graph.AddJob(final);
    ASSERT_TRUE(graph.AddEdge(l, f, 0));
    ASSERT_TRUE(graph.AddEdge(r, f, 1));
    EXPECT_EQ(graph.FindEdgeTarget(l), f);
    // The final job has no outgoing edge, which is reported as -1.
    EXPECT_EQ(graph.FindEdgeTarget(f), -1);
    ASSERT_TRUE(graph.SubmitAll(controller));
    EXPECT_EQ(controller.ReadyCount(), 2u);  // the final job waits for its inputs
    Drain(controller);
    // The two inputs 2 and 3, with an addend of 0.
    EXPECT_EQ(final->total, 5);

    JobGraph broken;
    broken.AddJob(RefPtr<Job>(new SumJob(1, 0)));
    // The job's single input has neither an edge nor a value, so the graph is refused as a whole
    // and nothing is queued.
    EXPECT_FALSE(broken.SubmitAll(controller));
    EXPECT_EQ(controller.ReadyCount(), 0u);
}

TEST(Jobs, CreateThreadPoolRefusesReservedWords) {
    Valdrex::Thread::ThreadPool* pool = nullptr;
    // The last two arguments must be zero, which is also what leaving them out means below. A
    // refused call leaves the pool pointer null.
    EXPECT_FALSE(Valdrex::Jobs::CreateThreadPool(&pool, 1, 1, 1, 0));
    EXPECT_EQ(pool, nullptr);
    ASSERT_TRUE(Valdrex::Jobs::CreateThreadPool(&pool, 1, 1));
    // The caller owns the created pool and has to delete it.
    delete pool;
}

}  // namespace
