// The product personality: every product- and edition-specific answer of the
// program (codes, keys, setup application, patch URL, text and artwork
// remaps), read by everybody through one process-wide accessor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Bootstrapper {

// Editions of a product.
enum Variant : int32_t { VARIANT_RETAIL = 0, VARIANT_BETA = 1, VARIANT_PUBLIC_TEST = 2 };

class Personality {
public:
    virtual ~Personality() = default;

    virtual std::string GetProductKey() const = 0;
    // Four-letter product code of the edition.
    virtual std::string GetProductCode() const = 0;
    virtual int32_t GetVariant() const = 0;
    // Bundle name of the edition's setup application.
    virtual std::string GetSetupAppName() const = 0;
    virtual std::string GetPatchUrl(const std::string& locale) const = 0;
    // Whether the product uid gets "_" and the locale appended.
    virtual bool HasLocalizedUid() const = 0;
    virtual bool IsPlatformApp() const = 0;
    // The product's localisation key for `key`, or `key` unchanged.
    virtual std::string RemapTextKey(const std::string& key) const = 0;
    // The product's asset file for `name`, or `name` unchanged.
    virtual std::string RemapAssetName(const std::string& name) const = 0;
    // Whether the install form waits for the interstitial screen.
    virtual bool ShowsInterstitial() const = 0;
};

class PersonalityFactory {
public:
    virtual ~PersonalityFactory() = default;
    // A new personality, or null when none can be made.
    virtual std::unique_ptr<Personality> Create() = 0;
};

// Installs `factory` (null removes it); a factory installed before is
// deleted. The kept personality, if any, stays until ReleasePersonality.
void SetPersonalityFactory(std::unique_ptr<PersonalityFactory> factory);

// The process-wide personality, made through the installed factory on first
// use. Null when no factory is installed or the factory makes none; a null
// result is not kept, so the next call asks again.
//
// No lock is taken: the first creation and the release happen while one
// thread alone uses the personality. Tests reset the process-wide state with
// SetPersonalityFactory(nullptr) and ReleasePersonality().
Personality* GetPersonality();

// Deletes the kept personality; the next GetPersonality asks the factory.
void ReleasePersonality();

}  // namespace Bootstrapper
