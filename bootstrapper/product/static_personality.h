// The built-in product table and the personality made from one of its rows;
// the build selects the product, the options select the edition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "bootstrapper/product/personality.h"

namespace Bootstrapper {

// The product this build serves.
constexpr int32_t kBuildProduct = 3;
constexpr int32_t kProductCount = 6;
constexpr int32_t kVariantCount = 3;

struct RemapPair {
    const char* from;  // empty text ends a list
    const char* to;
};

// One product of the built-in table; arrays by variant.
struct ProductRecord {
    const char* productCodes[kVariantCount];
    const char* productKeys[kVariantCount];
    const char* setupAppNames[kVariantCount];
    int32_t localizedUid;
    const RemapPair* textRemap;
    const RemapPair* assetRemap;
};

struct ProductTableEntry {
    int32_t product;
    const ProductRecord* row;  // null ends the table
};

// Six products, ended by {6, null}.
extern const ProductTableEntry ProductTable[];

class StaticPersonality : public Personality {
public:
    // Null for a product outside 0..5 or a variant outside 0..2.
    static std::unique_ptr<StaticPersonality> Create(int32_t product, int32_t variant);

    std::string GetProductKey() const override;
    std::string GetProductCode() const override;
    int32_t GetVariant() const override;
    std::string GetSetupAppName() const override;
    std::string GetPatchUrl(const std::string& locale) const override;
    bool HasLocalizedUid() const override;
    bool IsPlatformApp() const override;
    std::string RemapTextKey(const std::string& key) const override;
    std::string RemapAssetName(const std::string& name) const override;
    bool ShowsInterstitial() const override;

private:
    StaticPersonality(int32_t product, int32_t variant, const ProductRecord* row);

    int32_t variant_;
    int32_t product_;
    const ProductRecord* row_;
    std::unordered_map<std::string, std::string> textRemap_;
    std::unordered_map<std::string, std::string> assetRemap_;
};

// Makes a StaticPersonality for the product and variant last set below.
class StaticPersonalityFactory : public PersonalityFactory {
public:
    std::unique_ptr<Personality> Create() override;
};

// Process-wide selections for the factory, both 0 until set: main sets the
// product, the Bootstrap the variant before anything uses the personality.
void SetStaticPersonalityProduct(int32_t product);
void SetStaticPersonalityVariant(int32_t variant);

}  // namespace Bootstrapper
