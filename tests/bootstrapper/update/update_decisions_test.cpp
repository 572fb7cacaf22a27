// The update handler's decisions over the patch-service stand-in: one query
// per run, the restarted run's options standing in for the setup answer,
// the agent record asked for when its manifest URL is needed, and the
// build comparisons.
#include "bootstrapper/update/update_handler.h"

#include <boost/make_shared.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/locator/locator.h"
#include "core/util/run_control.h"
#include "tests/bootstrapper/support/scripted_workers.h"
#include "tests/bootstrapper/support/test_personality.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/bundle.h"
#include "tools/standins/patch_service.h"

#include <gtest/gtest.h>

namespace {

using Bootstrapper::UpdateHandler;
using Failure = Standins::PatchService::Failure;

class UpdateDecisions : public ::testing::Test {
protected:
    void SetUp() override {
        // The manifest loader's retries and waits, at once.
        Valdrex::RunControl::Seam seam;
        seam.sleepMs = [](uint32_t) {};
        seam.timeoutScale = 0.01;
        Valdrex::RunControl::SetSeamForTesting(seam);
        locator_ = boost::make_shared<Bootstrapper::Locator>(Bootstrapper::LocatorEnvironment{
            dir_.MakeDirectory("P/Cardhaven Setup.app"), dir_.MakeDirectory("Shared"), nullptr});
        locator_->SetPatchUrl(patch_.Url(), true);
        Bootstrapper::PatchQueryHooks hooks;
        hooks.timeoutMs = 500;
        hooks.retryPauseMs = 1;
        handler_ = std::make_unique<UpdateHandler>(&controller_, locator_, &analytics_, hooks);
        patch_.SetRecord("VCVR", "Mac", {"http://cdn/setup.mfil", "", "", "2300"});
        patch_.SetRecord("Agnt", "Mac", {"", "", "", "", "4100", "http://cdn/agent.mfil"});
    }
    void TearDown() override { Valdrex::RunControl::ResetSeamForTesting(); }
    // Installs a setup bundle of the given build in the product's folder.
    void InstallSetup(int32_t build) {
        Standins::BundleSpec spec;
        spec.name = "Cardhaven Setup";
        spec.version = "1.10.2." + std::to_string(build);
        const std::string folder = locator_->GetProductDataDirectory();
        dir_.MakeDirectory(folder.substr(dir_.path().size() + 1));
        Standins::MakeBundle(folder, spec);
    }

    BootstrapperTesting::ScopedPersonality personality_;
    Testing::TempDir dir_;
    Standins::PatchService patch_;
    boost::shared_ptr<Bootstrapper::Locator> locator_;
    BootstrapperTesting::ScriptedController controller_;
    BootstrapperTesting::RecordingAnalytics analytics_;
    std::unique_ptr<UpdateHandler> handler_;
};

TEST_F(UpdateDecisions, ThePatchServiceIsAskedOnce) {
    EXPECT_TRUE(handler_->IsBootstrapperUpdateAvailable());
    EXPECT_TRUE(handler_->IsAgentOutdated());
    handler_->QueryPatchService("", 0);
    EXPECT_EQ(patch_.Requests().size(), 1u);
    EXPECT_EQ(handler_->GetManifestUrl(), "http://cdn/setup.mfil");
    EXPECT_EQ(handler_->GetLatestBuild(), 2300);
    EXPECT_EQ(handler_->GetAgentManifestUrl(), "http://cdn/agent.mfil");
    EXPECT_EQ(handler_->GetRemoteAgentBuild(), 4100);
}

TEST_F(UpdateDecisions, AFailedQueryIsAskedAgainLater) {
    patch_.ScriptFailures(std::vector<Failure>(10, Failure::Status500));
    EXPECT_THROW(handler_->QueryPatchService("", 0), Bootstrapper::BootstrapperException);
    EXPECT_FALSE(handler_->IsQueried());
    handler_->QueryPatchService("", 0);
    EXPECT_TRUE(handler_->IsQueried());
    EXPECT_EQ(handler_->GetLatestBuild(), 2300);
}

TEST_F(UpdateDecisions, ARestartedRunTakesTheSetupAnswerFromItsOptions) {
    handler_->QueryPatchService("http://cdn/given.mfil", 2290);
    EXPECT_TRUE(handler_->IsBootstrapperUpdateAvailable());
    EXPECT_TRUE(patch_.Requests().empty());
    EXPECT_EQ(handler_->GetManifestUrl(), "http://cdn/given.mfil");
    EXPECT_EQ(handler_->GetAgentManifestUrl(), "");
}

TEST_F(UpdateDecisions, TheAgentRecordIsAskedForWhenItsManifestIsNeeded) {
    patch_.SetRecord("Agnt", "Mac", {"", "", "", "", "4100", "http://127.0.0.1:1/agent.mfil"});
    handler_->QueryPatchService("http://cdn/given.mfil", 2290);
    // The agent download then goes to the agent manifest the service names
    // (unreachable here), not to an empty URL.
    try {
        handler_->InstallAgent(false);
        FAIL() << "no exception";
    } catch (const Bootstrapper::BootstrapperException& e) {
        EXPECT_EQ(e.code, 82);
    }
    EXPECT_EQ(patch_.Requests().size(), 1u);
    EXPECT_EQ(handler_->GetAgentManifestUrl(), "http://127.0.0.1:1/agent.mfil");
    EXPECT_EQ(handler_->GetManifestUrl(), "http://cdn/given.mfil") << "the options' setup answer stays";
    EXPECT_EQ(handler_->GetLatestBuild(), 2290);
}

// The restart runs the installed setup: only its own build, newer than the
// running one, calls for it, whatever build was announced.
TEST_F(UpdateDecisions, BuildComparisons) {
    struct Case {
        const char* name;
        int32_t installed;  // 0: no installed setup
        int32_t remote;
        bool available;
        bool restart;
    } cases[] = {
        {"newer remote, none installed", 0, 2300, true, false},
        {"newer remote, the package held an older setup", 2200, 2300, true, false},
        {"newer remote, the package held the running build", 2254, 2300, true, false},
        {"remote equal to the running build", 0, 2254, false, false},
        {"remote equal to the installed build", 2300, 2300, false, true},
        {"older remote", 0, 2200, false, false},
        {"older remote, older installed", 2100, 2200, false, false},
        {"newer installed", 2400, 2300, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::filesystem::remove_all(locator_->GetProductDataDirectory());
        if (c.installed != 0) InstallSetup(c.installed);
        handler_->QueryPatchService("http://cdn/x.mfil", c.remote);
        EXPECT_EQ(handler_->IsBootstrapperUpdateAvailable(), c.available);
        EXPECT_EQ(handler_->IsRestartRequired(), c.restart);
    }
}

TEST_F(UpdateDecisions, AMissingAgent) {
    EXPECT_TRUE(handler_->IsAgentMissing());
}

// An installed agent that someone the run does not trust could have
// changed is not installed, so that the road installs it again from its
// package; the run's own counts as installed.
TEST_F(UpdateDecisions, AnAgentSomeoneElseCouldHaveChangedIsNotInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the agent to another user";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    Standins::BundleSpec spec;
    spec.name = "Agent";
    spec.version = "1.0.0.4100";
    const std::string folder = locator_->GetAgentDirectory();
    dir_.MakeDirectory(folder.substr(dir_.path().size() + 1) + "/Agent.4100");
    const Standins::Bundle agent = Standins::MakeBundle(folder, spec);
    Standins::MakeBundle(folder + "/Agent.4100", spec);
    EXPECT_FALSE(handler_->IsAgentMissing());
    ASSERT_EQ(::chown(agent.executable.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(handler_->IsAgentMissing());
}

}  // namespace
