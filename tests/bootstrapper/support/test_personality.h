// A personality for tests whose answers are plain fields, installed as the
// process-wide one for the life of the guard.
#pragma once

#include <memory>
#include <string>

#include "bootstrapper/product/personality.h"

namespace BootstrapperTesting {

// Supplies a personality made from a set of plain values. The guard hands the values to a factory,
// which builds a personality from them on each request, and removes that factory when it goes. The
// values are copied along the way, so changing the caller's set afterwards has no effect.
struct PersonalityFields {
    std::string productKey = "cv_retail";
    std::string productCode = "VCVR";
    std::string setupAppName = "Cardhaven Setup.app";
    std::string patchUrl = "http://patch.test/patch";
    bool localizedUid = false;
    bool platformApp = false;
};

class TestPersonality : public Bootstrapper::Personality {
public:
    explicit TestPersonality(PersonalityFields f) : f_(std::move(f)) {}
    std::string GetProductKey() const override { return f_.productKey; }
    std::string GetProductCode() const override { return f_.productCode; }
    int32_t GetVariant() const override { return 0; }
    std::string GetSetupAppName() const override { return f_.setupAppName; }
    std::string GetPatchUrl(const std::string& locale) const override { return f_.patchUrl + "?" + locale; }
    bool HasLocalizedUid() const override { return f_.localizedUid; }
    bool IsPlatformApp() const override { return f_.platformApp; }
    std::string RemapTextKey(const std::string& key) const override { return key; }
    std::string RemapAssetName(const std::string& name) const override { return name; }
    bool ShowsInterstitial() const override { return false; }

private:
    PersonalityFields f_;
};

class ScopedPersonality {
public:
    explicit ScopedPersonality(PersonalityFields fields = PersonalityFields()) {
        struct Factory : Bootstrapper::PersonalityFactory {
            explicit Factory(PersonalityFields f) : f(std::move(f)) {}
            std::unique_ptr<Bootstrapper::Personality> Create() override {
                // Copied, not moved, so that a further request gets the same answers.
                return std::make_unique<TestPersonality>(f);
            }
            PersonalityFields f;
        };
        // Released before the new factory is set, so that what was created earlier is not carried
        // into the guard's life.
        Bootstrapper::ReleasePersonality();
        Bootstrapper::SetPersonalityFactory(std::make_unique<Factory>(std::move(fields)));
    }
    ~ScopedPersonality() {
        // No earlier factory is restored, so guards must not be nested.
        Bootstrapper::SetPersonalityFactory(nullptr);
        Bootstrapper::ReleasePersonality();
    }
    ScopedPersonality(const ScopedPersonality&) = delete;
    ScopedPersonality& operator=(const ScopedPersonality&) = delete;
};

}  // namespace BootstrapperTesting
