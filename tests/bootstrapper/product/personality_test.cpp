/*
 * Checks the fixed per-product answers in two ways: directly, by comparing what
 * StaticPersonality::Create returns with tables of expected names, remaps and patch URLs, and
 * through GetPersonality, which asks the installed factory for an object and hands back that same
 * one until ReleasePersonality. Settings, factory, and selected product and variant are state
 * shared by the whole process. The URL tests therefore clear their setting override at the end,
 * and the accessor tests reset the rest in TearDown.
 */
#include "bootstrapper/product/personality.h"
#include "bootstrapper/product/static_personality.h"

#include <gtest/gtest.h>

#include "platform/settings.h"

namespace {

using namespace Bootstrapper;

// Expected answers for one product and variant. Codes differ in every row but keys do not:
// variants 0 and 1 of product 3 share "cv_beta", and products 4 and 5 use one key for all three
// variants, so a key alone does not tell the edition.
struct Row {
    int32_t product;
    int32_t variant;
    const char* code;
    const char* key;
    const char* setupApp;
    // Not a property of the product alone: product 2 has it for variants 0 and 2 but not for 1.
    bool localizedUid;
};

// Every product in every edition, product 2 beta included.
const Row kRows[] = {
    {0, 0, "VGSR", "gloamspire", "Gloamspire Setup.app", true},
    {0, 1, "VGSB", "gloamspire_beta", "Gloamspire Beta Setup.app", true},
    {0, 2, "VGST", "gloamspire_ptr", "Gloamspire Public Test Setup.app", true},
    {1, 0, "VIRR", "ir", "Ironvale Setup.app", true},
    {1, 1, "VIRB", "ir_beta", "Ironvale Beta Setup.app", true},
    {1, 2, "VIRT", "ir_ptr", "Ironvale Public Test Setup.app", true},
    {2, 0, "VEHR", "emh", "Emberhold Setup.app", true},
    {2, 1, "VEHB", "emh_beta", "Emberhold Beta Setup.app", false},
    {2, 2, "VEHT", "emh_ptr", "Emberhold Public Test Setup.app", true},
    {3, 0, "VCVR", "cv_beta", "Cardhaven Setup.app", false},
    {3, 1, "VCVB", "cv_beta", "Cardhaven Beta Setup.app", false},
    {3, 2, "VCVT", "cv_ptr", "Cardhaven Public Test Setup.app", false},
    {4, 0, "VHCR", "halcyra", "Halcyra Setup.app", false},
    {4, 1, "VHCB", "halcyra", "Halcyra Beta Setup.app", false},
    {4, 2, "VHCT", "halcyra", "Halcyra Public Test Setup.app", false},
    {5, 0, "VDWR", "duskward", "Duskward Setup.app", false},
    {5, 1, "VDWB", "duskward", "Duskward Beta Setup.app", false},
    {5, 2, "VDWT", "duskward", "Duskward Public Test Setup.app", false},
};

TEST(StaticPersonality, EveryProductAndEdition) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(testing::Message() << "product " << r.product << " variant " << r.variant);
        auto p = StaticPersonality::Create(r.product, r.variant);
        // Fatal, because the checks below dereference p; they are non-fatal, so one wrong answer
        // does not hide the others.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetProductCode(), r.code);
        EXPECT_EQ(p->GetProductKey(), r.key);
        EXPECT_EQ(p->GetSetupAppName(), r.setupApp);
        EXPECT_EQ(p->GetVariant(), r.variant);
        EXPECT_EQ(p->HasLocalizedUid(), r.localizedUid);
        // These two flags depend on the product alone, so they are worked out from its number
        // instead of taking a column in the table.
        EXPECT_EQ(p->IsPlatformApp(), r.product == 4);
        EXPECT_EQ(p->ShowsInterstitial(), r.product == 0);
    }
}

TEST(StaticPersonality, TextAndAssetRemaps) {
    // Equal from and to mean that a key without a remap comes back unchanged, as the empty key
    // does.
    const struct {
        int32_t product;
        const char* from;
        const char* to;
    } text[] = {
        {0, "Install_Header", "Install_Header_GS"},
        {0, "Interstitial_Header_2", "Interstitial_Header_2_GS"},
        {0, "Game_Required_Space_Description", "Game_Required_Space_Description_GS"},
        {1, "WindowTitle_Launcher", "WindowTitle_IRVLauncher"},
        {2, "Splash_Description", "Splash_Description_Emh"},
        {2, "WindowTitle_Setup", "WindowTitle_EMHSetup"},
        {3, "Install_Header", "Install_Header_CDH"},
        {3, "WindowTitle_Setup", "WindowTitle_WyvernelSetup"},
        {3, "Interstitial_Header_2", "Interstitial_Header_2"},  // product 0 only
        {3, "Menu_Quit", "Menu_Quit"},
        {4, "WindowTitle_Launcher", "WindowTitle_CindralLauncher"},
        {4, "Game_Required_Space_Description", "Game_Required_Space_Description"},  // none
        {5, "Game_Required_Space_Description", "Game_Required_Space_Description_Duskward"},
        {5, "", ""},
    };
    for (const auto& c : text)
        EXPECT_EQ(StaticPersonality::Create(c.product, 0)->RemapTextKey(c.from), c.to)
            << c.product << " " << c.from;

    // Indexed by product number, so the order matters and there must be an entry for each product
    // below kProductCount.
    const char* backgrounds[] = {"gs_background.png",  "ir_background.png",  "emh_background.png",
                                 "cv_background.png",  "hcy_background.png", "duskward_background.png"};
    for (int32_t product = 0; product < kProductCount; ++product) {
        auto p = StaticPersonality::Create(product, 1);
        EXPECT_EQ(p->RemapAssetName("WindowBackground"), backgrounds[product]);
        EXPECT_EQ(p->RemapAssetName("InterstitialBG"),
                  product == 0 ? "gs_interstitial_mac.png" : "InterstitialBG");
        // A name that is already a file passes through, even for product 3, whose own background
        // it is: remapping twice gives the same result as once.
        EXPECT_EQ(p->RemapAssetName("cv_background.png"), "cv_background.png");
    }
}

TEST(StaticPersonality, OutOfRangeProductOrVariantGivesNull) {
    // Product and variant need separate range checks. A flat index of product * 3 + variant would
    // take {3, 3} as 12, the row of {4, 0}, and {3, -1} as 8, the row of {2, 2}.
    const int32_t bad[][2] = {{6, 0}, {-1, 0}, {INT32_MIN, 0}, {3, 3}, {3, -1}, {0, INT32_MAX}};
    for (const auto& b : bad) EXPECT_EQ(StaticPersonality::Create(b[0], b[1]), nullptr) << b[0] << "," << b[1];
}

TEST(StaticPersonality, PatchUrlFollowsTheRegion) {
    Platform::SetSettingOverride([](const std::string& name) -> std::optional<std::string> {
        if (name == "PatchServiceHost") return std::string("patch.test");
        // The port stays unset here, and the URLs below then carry 1119.
        return std::nullopt;
    });
    auto p = StaticPersonality::Create(kBuildProduct, 0);
    EXPECT_EQ(p->GetPatchUrl("deDE"), "http://eu.patch.test:1119/patch");
    // Case does not matter in the locale, and the label names a region, not the locale's country:
    // zhtw goes to kr.
    EXPECT_EQ(p->GetPatchUrl("zhtw"), "http://kr.patch.test:1119/patch");
    EXPECT_EQ(p->GetPatchUrl("enSG"), "http://sg.patch.test:1119/patch");
    // What is not a known locale, however odd, never reaches the URL.
    EXPECT_EQ(p->GetPatchUrl("x/../y?z"), "http://us.patch.test:1119/patch");
    Platform::SetSettingOverride({});
}

// An address takes no region label (it would name no host), and the port
// is a setting too: a run that takes no patch-service option from its
// command line reaches a local service through its bundle's settings.
TEST(StaticPersonality, PatchUrlFromAnAddressAndAPortSetting) {
    // "1.2.3.example" begins like an address but is a name, so it keeps the region label. An empty
    // port, one above 65535 and one with trailing text each fall back to 1119.
    const struct {
        const char* host;
        const char* port;
        const char* url;
    } cases[] = {
        {"127.0.0.1", "43210", "http://127.0.0.1:43210/patch"},
        {"[::1]", "1120", "http://[::1]:1120/patch"},
        {"patch.test", "8080", "http://eu.patch.test:8080/patch"},
        {"1.2.3.example", "", "http://eu.1.2.3.example:1119/patch"},
        {"127.0.0.1", "99999", "http://127.0.0.1:1119/patch"},
        {"127.0.0.1", "80/x", "http://127.0.0.1:1119/patch"},
    };
    // Made once, before any override is set, so the cases pass only if GetPatchUrl reads the
    // settings at each call.
    auto p = StaticPersonality::Create(kBuildProduct, 0);
    for (const auto& c : cases) {
        const std::string host = c.host, port = c.port;
        // Captures copies, since the override outlives this statement.
        Platform::SetSettingOverride([host, port](const std::string& name) -> std::optional<std::string> {
            if (name == "PatchServiceHost") return host;
            if (name == "PatchServicePort") return port;
            return std::nullopt;
        });
        EXPECT_EQ(p->GetPatchUrl("deDE"), c.url) << c.host << " " << c.port;
    }
    Platform::SetSettingOverride({});
}

class CountingFactory : public PersonalityFactory {
public:
    explicit CountingFactory(int* made, bool fail = false) : made_(made), fail_(fail) {}
    std::unique_ptr<Personality> Create() override {
        // Counted before the failure check, so failed attempts show up in the count too.
        ++*made_;
        if (fail_) return nullptr;
        return StaticPersonality::Create(kBuildProduct, VARIANT_PUBLIC_TEST);
    }

private:
    // Not owned: it points to a local of the test body, which is gone when TearDown runs, so
    // nothing there may create a personality.
    int* made_;
    bool fail_;
};

class PersonalityAccessor : public testing::Test {
protected:
    void TearDown() override {
        // With the factory gone first, nothing can build a new personality after the release.
        SetPersonalityFactory(nullptr);
        ReleasePersonality();
        SetStaticPersonalityProduct(0);
        SetStaticPersonalityVariant(0);
    }
};

TEST_F(PersonalityAccessor, CreatesOnceAndAgainAfterRelease) {
    EXPECT_EQ(GetPersonality(), nullptr);  // no factory installed
    int made = 0;
    SetPersonalityFactory(std::make_unique<CountingFactory>(&made));
    Personality* first = GetPersonality();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetPersonality(), first);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(first->GetProductCode(), "VCVT");
    ReleasePersonality();
    ASSERT_NE(GetPersonality(), nullptr);
    // The count proves the second creation; comparing pointers would not, as a new object may get
    // the old address.
    EXPECT_EQ(made, 2);
}

TEST_F(PersonalityAccessor, NullResultIsNotKept) {
    int made = 0;
    SetPersonalityFactory(std::make_unique<CountingFactory>(&made, /*fail=*/true));
    EXPECT_EQ(GetPersonality(), nullptr);
    EXPECT_EQ(GetPersonality(), nullptr);
    // A null is not cached, so two calls ask the factory twice.
    EXPECT_EQ(made, 2);
}

TEST_F(PersonalityAccessor, StaticFactoryUsesTheLastSelection) {
    SetPersonalityFactory(std::make_unique<StaticPersonalityFactory>());
    EXPECT_EQ(GetPersonality()->GetProductCode(), "VGSR");  // both 0 until set
    // The selection is read when the factory creates, so without this release the next call would
    // still return the VGSR object.
    ReleasePersonality();
    SetStaticPersonalityProduct(kBuildProduct);
    SetStaticPersonalityVariant(VARIANT_PUBLIC_TEST);
    Personality* p = GetPersonality();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetProductKey(), "cv_ptr");
    EXPECT_EQ(p->GetProductCode(), "VCVT");
    EXPECT_EQ(p->GetSetupAppName(), "Cardhaven Public Test Setup.app");
    ReleasePersonality();
    // Outside the variants 0 to 2, so Create gives null and the factory passes it on.
    SetStaticPersonalityVariant(7);
    EXPECT_EQ(GetPersonality(), nullptr);
}

}  // namespace
