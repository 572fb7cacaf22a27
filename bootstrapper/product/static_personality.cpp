/*
 * Answers product questions from constant tables, one ProductRecord per product with arrays
 * indexed by edition. The two setters store a selection, the factory passes it to
 * StaticPersonality::Create, and Create checks both numbers before it binds a row to a new object.
 * The constructor copies the row's remap lists into hash maps; the other getters read the row
 * directly. Both selections have to be set before the first GetPersonality, because the object
 * made then is kept and does not follow later changes.
 */
#include "bootstrapper/product/static_personality.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "bootstrapper/locale/locale_region.h"
#include "platform/settings.h"

namespace Bootstrapper {

namespace {

// Used whenever the port setting is empty or not a valid port number.
constexpr const char* kDefaultPatchServicePort = "1119";

// "127.0.0.1" or "[::1]": a host written as its address.
bool IsAddressLiteral(const std::string& host) {
    // An opening bracket is enough to count as an IPv6 address; the rest is not examined.
    if (!host.empty() && host.front() == '[') return true;
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos &&
           std::count(host.begin(), host.end(), '.') == 3;
}

bool IsPortNumber(const std::string& text) {
    // The digit test and the limit of five characters ensure that stol cannot throw: the largest
    // value it can meet is 99999.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long port = std::stol(text);
    // Five digits still allow values that are no port, so "0" and "65536" are turned down here.
    return port > 0 && port <= 65535;
}

// In each of these lists the pair with empty texts is the end mark FillRemap stops at, so new
// pairs go before it. A key that is not listed is used unchanged, which lets a product name only
// the texts it replaces.
const RemapPair kText0[] = {
    {"Install_Header", "Install_Header_GS"},
    {"Interstitial_Header_2", "Interstitial_Header_2_GS"},
    {"Splash_Description", "Splash_Description_GS"},
    {"WindowTitle_Setup", "WindowTitle_GSSetup"},
    {"WindowTitle_Launcher", "WindowTitle_GSLauncher"},
    {"Game_Required_Space_Description", "Game_Required_Space_Description_GS"},
    {"", ""},
};
const RemapPair kText1[] = {
    {"Install_Header", "Install_Header_IRV"},
    {"Splash_Description", "Splash_Description_IRV"},
    {"WindowTitle_Setup", "WindowTitle_IRVSetup"},
    {"WindowTitle_Launcher", "WindowTitle_IRVLauncher"},
    {"Game_Required_Space_Description", "Game_Required_Space_Description_IRV"},
    {"", ""},
};
const RemapPair kText2[] = {
    {"Install_Header", "Install_Header_Emh"},
    {"Splash_Description", "Splash_Description_Emh"},
    {"WindowTitle_Setup", "WindowTitle_EMHSetup"},
    {"WindowTitle_Launcher", "WindowTitle_EMHLauncher"},
    {"Game_Required_Space_Description", "Game_Required_Space_Description_Emh"},
    {"", ""},
};
const RemapPair kText3[] = {
    {"Install_Header", "Install_Header_CDH"},
    {"Splash_Description", "Splash_Description_CDH"},
    {"WindowTitle_Setup", "WindowTitle_WyvernelSetup"},
    {"WindowTitle_Launcher", "WindowTitle_WyvernelLauncher"},
    {"Game_Required_Space_Description", "Game_Required_Space_Description_CDH"},
    {"", ""},
};
// Has no pair for "Game_Required_Space_Description", so this product shows the text under the
// common key.
const RemapPair kText4[] = {
    {"Install_Header", "Install_Header_Hcy"},
    {"Splash_Description", "Splash_Description_Hcy"},
    {"WindowTitle_Setup", "WindowTitle_CindralSetup"},
    {"WindowTitle_Launcher", "WindowTitle_CindralLauncher"},
    {"", ""},
};
const RemapPair kText5[] = {
    {"Install_Header", "Install_Header_Duskward"},
    {"Splash_Description", "Splash_Description_Duskward"},
    {"WindowTitle_Setup", "WindowTitle_DuskwardSetup"},
    {"WindowTitle_Launcher", "WindowTitle_DuskwardLauncher"},
    {"Game_Required_Space_Description", "Game_Required_Space_Description_Duskward"},
    {"", ""},
};

// The only asset list with an "InterstitialBG" pair; it belongs to product 0, the one for which
// ShowsInterstitial is true.
const RemapPair kAsset0[] = {
    {"WindowBackground", "gs_background.png"},
    {"InterstitialBG", "gs_interstitial_mac.png"},
    {"", ""},
};
const RemapPair kAsset1[] = {{"WindowBackground", "ir_background.png"}, {"", ""}};
const RemapPair kAsset2[] = {{"WindowBackground", "emh_background.png"}, {"", ""}};
const RemapPair kAsset3[] = {{"WindowBackground", "cv_background.png"}, {"", ""}};
const RemapPair kAsset4[] = {{"WindowBackground", "hcy_background.png"}, {"", ""}};
const RemapPair kAsset5[] = {{"WindowBackground", "duskward_background.png"}, {"", ""}};

// The rows are filled by position: codes, keys, setup applications, the localized uid flag, then
// the text and asset lists. Within the first three, the order is retail, beta, public test,
// matching the Variant values used as the index.
const ProductRecord kGloamspire = {
    {"VGSR", "VGSB", "VGST"},
    {"gloamspire", "gloamspire_beta", "gloamspire_ptr"},
    {"Gloamspire Setup.app", "Gloamspire Beta Setup.app", "Gloamspire Public Test Setup.app"},
    1, kText0, kAsset0};
const ProductRecord kIronvale = {
    {"VIRR", "VIRB", "VIRT"},
    {"ir", "ir_beta", "ir_ptr"},
    {"Ironvale Setup.app", "Ironvale Beta Setup.app", "Ironvale Public Test Setup.app"},
    1, kText1, kAsset1};
const ProductRecord kEmberhold = {
    {"VEHR", "VEHB", "VEHT"},
    {"emh", "emh_beta", "emh_ptr"},
    {"Emberhold Setup.app", "Emberhold Beta Setup.app", "Emberhold Public Test Setup.app"},
    1, kText2, kAsset2};
// Retail and beta share the key "cv_beta"; services look the product up by it.
const ProductRecord kCardhaven = {
    {"VCVR", "VCVB", "VCVT"},
    {"cv_beta", "cv_beta", "cv_ptr"},
    {"Cardhaven Setup.app", "Cardhaven Beta Setup.app", "Cardhaven Public Test Setup.app"},
    0, kText3, kAsset3};
// One key serves all three editions here, so only the product code and the setup application tell
// them apart. The same holds for kDuskward.
const ProductRecord kPlatformApp = {
    {"VHCR", "VHCB", "VHCT"},
    {"halcyra", "halcyra", "halcyra"},
    {"Halcyra Setup.app", "Halcyra Beta Setup.app", "Halcyra Public Test Setup.app"},
    0, kText4, kAsset4};
const ProductRecord kDuskward = {
    {"VDWR", "VDWB", "VDWT"},
    {"duskward", "duskward", "duskward"},
    {"Duskward Setup.app", "Duskward Beta Setup.app", "Duskward Public Test Setup.app"},
    0, kText5, kAsset5};

// Read by the factory at creation time without a lock, so they are to be set before other threads
// use the personality.
int32_t g_product = 0;
int32_t g_variant = 0;

// Runs until a pair whose first text is empty; a list without that end mark would be read past its
// end. Should a key occur twice, the later pair wins.
void FillRemap(std::unordered_map<std::string, std::string>& map, const RemapPair* pairs) {
    map.rehash(11);
    for (const RemapPair* p = pairs; p->from[0] != '\0'; ++p) map[p->from] = p->to;
}

// A missing key is no error: the caller gets its own text back and can use the result without a
// check.
std::string Lookup(const std::unordered_map<std::string, std::string>& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? key : it->second;
}

}  // namespace

// Create searches by the number in each entry, and the null row ends that search. A new product
// needs an entry before the end mark and a higher kProductCount, or the range check in Create
// turns it down.
const ProductTableEntry ProductTable[] = {
    {0, &kGloamspire}, {1, &kIronvale},    {2, &kEmberhold}, {3, &kCardhaven},
    {4, &kPlatformApp}, {5, &kDuskward},   {6, nullptr},
};

// Comparing as unsigned covers both ends of the range in one test: -1 becomes 4294967295, which is
// not below 6, and gives null just as 6 does.
std::unique_ptr<StaticPersonality> StaticPersonality::Create(int32_t product, int32_t variant) {
    // The variant indexes the row's three-entry arrays, so it is checked as
    // strictly as the product.
    if (static_cast<uint32_t>(product) >= static_cast<uint32_t>(kProductCount) ||
        static_cast<uint32_t>(variant) >= static_cast<uint32_t>(kVariantCount))
        return nullptr;
    for (const ProductTableEntry* e = ProductTable; e->row != nullptr; ++e) {
        // The constructor is private, so std::make_unique could not reach it and the object is
        // made with new.
        if (e->product == product)
            return std::unique_ptr<StaticPersonality>(new StaticPersonality(product, variant, e->row));
    }
    return nullptr;
}

// Expects a variant already checked by Create and a row that is not null. The row is kept as a
// pointer, which stays valid because the rows are constants of static lifetime.
StaticPersonality::StaticPersonality(int32_t product, int32_t variant, const ProductRecord* row)
    : variant_(variant), product_(product), row_(row) {
    FillRemap(textRemap_, row_->textRemap);
    FillRemap(assetRemap_, row_->assetRemap);
}

std::string StaticPersonality::GetProductKey() const { return row_->productKeys[variant_]; }
std::string StaticPersonality::GetProductCode() const { return row_->productCodes[variant_]; }
int32_t StaticPersonality::GetVariant() const { return variant_; }
std::string StaticPersonality::GetSetupAppName() const { return row_->setupAppNames[variant_]; }

std::string StaticPersonality::GetPatchUrl(const std::string& locale) const {
    std::string region = GetRegionForLocale(locale);
    // Goes through unsigned char because std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(region.begin(), region.end(), region.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string host = Platform::GetSetting("PatchServiceHost");
    std::string port = Platform::GetSetting("PatchServicePort");
    // A bad port setting is replaced silently; the host setting has no such fallback and is used
    // as it comes.
    if (!IsPortNumber(port)) port = kDefaultPatchServicePort;
    // A region label in front of an address would name no host at all.
    const std::string regional = IsAddressLiteral(host) ? host : region + "." + host;
    return "http://" + regional + ":" + port + "/patch";
}

bool StaticPersonality::HasLocalizedUid() const {
    // Product 2 has the flag set, but its beta is the exception: editions 0 and 2 give true,
    // edition 1 gives false.
    return row_->localizedUid != 0 && !(product_ == 2 && variant_ == VARIANT_BETA);
}

// Tied to the product number in ProductTable, where 4 is kPlatformApp; renumbering the table means
// changing this and the other number tests here.
bool StaticPersonality::IsPlatformApp() const { return product_ == 4; }
bool StaticPersonality::ShowsInterstitial() const { return product_ == 0; }

std::string StaticPersonality::RemapTextKey(const std::string& key) const { return Lookup(textRemap_, key); }
std::string StaticPersonality::RemapAssetName(const std::string& name) const {
    return Lookup(assetRemap_, name);
}

// Null when either selection is out of range. GetPersonality does not keep a null, so a corrected
// selection takes effect on its next call.
std::unique_ptr<Personality> StaticPersonalityFactory::Create() {
    return StaticPersonality::Create(g_product, g_variant);
}

// Accepts any number; the range is checked only when the factory creates. A personality that
// already exists keeps its product until ReleasePersonality.
void SetStaticPersonalityProduct(int32_t product) { g_product = product; }
void SetStaticPersonalityVariant(int32_t variant) { g_variant = variant; }

}  // namespace Bootstrapper
