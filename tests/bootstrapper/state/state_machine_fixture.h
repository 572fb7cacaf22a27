// A state machine wired to scripted workers, a real launch manager and a
// real locator in a temporary folder: alone (Make), or inside the
// program's Bootstrap object, whose own thread body runs it (MakeProgram).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/entry/bootstrap_owner.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/options/launch_manager.h"
#include "bootstrapper/state/bootstrap.h"
#include "tests/bootstrapper/support/scripted_workers.h"
#include "tests/bootstrapper/support/test_personality.h"
#include "tests/support/temp_dir.h"

namespace BootstrapperTesting {

class StateMachineRig {
public:
    StateMachineRig() : agent_(journal_), updater_(journal_), platform_(journal_) {
        appName_ = "Cardhaven Setup.app";
    }
    virtual ~StateMachineRig() = default;

    std::string App() const { return dir_.At(appFolder_ + "/" + appName_); }

    // Parses `arguments` as the command line of the program at App().
    void Make(const std::vector<std::string>& arguments) {
        dir_.MakeDirectory(appFolder_ + "/" + appName_ + "/Contents/MacOS");
        locator_ = boost::make_shared<Bootstrapper::Locator>(
            Bootstrapper::LocatorEnvironment{App(), dir_.MakeDirectory("Shared"), nullptr});
        launch_ = boost::make_shared<Bootstrapper::LaunchManager>(locator_);
        std::vector<std::string> argv = {App()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        launch_->Parse(argv);
        Bootstrapper::BootstrapWorkers workers;
        workers.controller = &controller_;
        workers.launchManager = launch_;
        workers.locator = locator_;
        workers.updater = updaterFactory ? updaterFactory(locator_) : &updater_;
        workers.agent = &agent_;
        workers.analytics = &analytics_;
        workers.platform = &platform_;
        machine_ = std::make_unique<Bootstrapper::Bootstrap>(workers);
        bootstrap_ = machine_.get();
    }

    // The program's Bootstrap object for the same command line, with the
    // rig's workers; bootstrap_ is its state machine.
    void MakeProgram(const std::vector<std::string>& arguments) {
        dir_.MakeDirectory(appFolder_ + "/" + appName_ + "/Contents/MacOS");
        Bootstrapper::BootstrapOwnerHooks hooks;
        hooks.applicationPath = App();
        hooks.sharedDataFolder = dir_.MakeDirectory("Shared");
        hooks.arguments = {App()};
        hooks.arguments.insert(hooks.arguments.end(), arguments.begin(), arguments.end());
        hooks.startAnalytics = false;
        hooks.platform = Borrow<Bootstrapper::BootstrapPlatform>(&platform_);
        hooks.reporter = Borrow<Bootstrapper::AnalyticsReporter>(&analytics_);
        hooks.readEmbeddedData = [] { return std::string(); };
        hooks.makeUpdater = [this](Bootstrapper::UiController*, const boost::shared_ptr<Bootstrapper::Locator>& l) {
            return Borrow<Bootstrapper::UpdateDriver>(updaterFactory ? updaterFactory(l) : &updater_);
        };
        hooks.makeAgentDriver = [this](const boost::shared_ptr<Bootstrapper::LaunchManager>&,
                                       const boost::shared_ptr<Bootstrapper::Locator>&) {
            return Borrow<Bootstrapper::AgentDriver>(&agent_);
        };
        owner_ = std::make_unique<Bootstrapper::BootstrapOwner>(&controller_, std::move(hooks));
        // Views of the owner's own: they own nothing.
        locator_ = boost::shared_ptr<Bootstrapper::Locator>(boost::shared_ptr<void>(), &owner_->GetLocator());
        launch_ = boost::shared_ptr<Bootstrapper::LaunchManager>(boost::shared_ptr<void>(), &owner_->GetLaunchManager());
        bootstrap_ = &owner_->GetStateMachine();
    }

    // Starts the program's thread and waits for its body to end.
    void RunProgram() {
        owner_->Start();
        WaitForProgram();
    }
    void WaitForProgram() {
        for (int i = 0; i < 6000 && !controller_.done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(controller_.done.load()) << "the thread body did not end";
    }

    template <typename T>
    static std::shared_ptr<T> Borrow(T* kept) {
        return std::shared_ptr<T>(std::shared_ptr<void>(), kept);
    }

    // Runs the machine to its end on this thread; the code of what it
    // threw, 0 for none.
    int32_t RunLoop() {
        try {
            bootstrap_->RunMainLoop();
        } catch (const Bootstrapper::BootstrapperException& e) {
            return e.code;
        }
        return 0;
    }

    // Enters `state` once, then stops: what the state (and the policy, for
    // what it threw) chose.
    struct Outcome {
        Bootstrapper::BootstrapState next;
        Bootstrapper::RestartReason reason;
        int32_t thrown;
    };
    Outcome RunOnce(Bootstrapper::BootstrapState state) {
        bootstrap_->SetNextState(state);
        analytics_.onState = [this](const std::string&) { controller_.quit = true; };
        const int32_t thrown = RunLoop();
        analytics_.onState = nullptr;
        controller_.quit = false;
        return {bootstrap_->GetNextState(), bootstrap_->GetRestartReason(), thrown};
    }

    // Set: the update driver the machine runs instead of the scripted one
    // (made once the locator exists; the caller keeps it alive).
    std::function<Bootstrapper::UpdateDriver*(const boost::shared_ptr<Bootstrapper::Locator>&)> updaterFactory;

    Testing::TempDir dir_;
    std::string appName_;
    std::string appFolder_ = "Programs";  // relative to dir_
    Journal journal_;
    ScriptedAgent agent_;
    ScriptedUpdater updater_;
    RecordingAnalytics analytics_;
    ScriptedPlatform platform_;
    ScriptedController controller_;
    ScopedPersonality personality_;
    boost::shared_ptr<Bootstrapper::Locator> locator_;
    boost::shared_ptr<Bootstrapper::LaunchManager> launch_;
    // Last, so that they go first: the thread and benchmarks use the rest.
    std::unique_ptr<Bootstrapper::Bootstrap> machine_;
    std::unique_ptr<Bootstrapper::BootstrapOwner> owner_;
    Bootstrapper::Bootstrap* bootstrap_ = nullptr;
};

class StateMachineFixture : public ::testing::Test, public StateMachineRig {};

}  // namespace BootstrapperTesting
