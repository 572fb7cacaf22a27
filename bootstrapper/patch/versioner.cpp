/*
 * Posts three questions through the record store, then turns the stored answers into two URLs and
 * two build numbers. Query runs the whole sequence: Post, the status checks, then a lookup by the
 * same codes and version text that Post used. The status lives in the store, so the Is... methods
 * describe the latest Post.
 */
#include "bootstrapper/patch/versioner.h"

#include <charconv>
#include <iterator>

#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/helpers/platform_helpers.h"
#include "bootstrapper/product/personality.h"
#include "core/url/download_callback.h"
#include "log/log_source.h"
#include "log/log_statement.h"

namespace Bootstrapper {
namespace {

constexpr int32_t kPatchServiceUnreachable = 40;
constexpr int32_t kPatchServiceRefused = 41;

// A decimal build as strtol reads it: leading blanks and a sign allowed,
// digits up to the first other character; false when there are none.
bool ReadBuild(const std::string& text, int32_t* out) {
    size_t pos = text.find_first_not_of(" \t\r\n");
    if (pos == std::string::npos) return false;
    const char* begin = text.data() + pos;
    // from_chars accepts a minus sign but no plus.
    if (*begin == '+') ++begin;
    int32_t value = 0;
    const auto result = std::from_chars(begin, text.data() + text.size(), value);
    // A number too large for int32_t fails here as well, and the output keeps its value; "123abc"
    // passes and gives 123.
    if (result.ec != std::errc()) return false;
    *out = value;
    return true;
}

}  // namespace

Versioner::Versioner(std::string url, PatchQueryHooks hooks, std::string productCode)
    : url_(std::move(url)), hooks_(std::move(hooks)), productCode_(std::move(productCode)) {}

bool Versioner::Post() {
    // A code given to the constructor wins over the personality, which is then not asked for at
    // all.
    std::string product = productCode_;
    if (product.empty()) {
        if (Personality* personality = GetPersonality()) product = personality->GetProductCode();
    }
    const FourCC platform(GetPlatformComponentName());
    const std::vector<VersionRecord> questions = {
        VersionRecord(FourCC("Agnt"), FourCC("cdn"), "", "1"),
        VersionRecord(FourCC("Agnt"), platform, "", "1"),
        VersionRecord(FourCC(product), platform, "", "1"),
    };
    return store_.Post(questions, url_, hooks_);
}

bool Versioner::IsRefused() const {
    const int32_t s = GetStatus();
    return s == 3 || s == 6 || s == 10;
}

bool Versioner::IsCancelled() const { return GetStatus() == Valdrex::URL::DOWNLOAD_CANCELLED; }

bool Versioner::IsUnreachable() const {
    const int32_t s = GetStatus();
    return s == 1 || s == 2 || s == 7 || s == 8;
}

bool Versioner::GetString(const PatchValues* values, std::string* out, size_t index) {
    if (values == nullptr) return false;
    // The values are a list, so reaching an element walks from its start; the bound must hold
    // before std::next is called.
    if (index < values->size()) {
        *out = *std::next(values->begin(), static_cast<std::ptrdiff_t>(index));
        return true;
    }
    // The size is made signed before 1 is taken off, so an empty list logs "0 > -1" and not a huge
    // wrapped number.
    HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
        << "Versioner called GetString with index out of range: " << index << " > "
        << (static_cast<int64_t>(values->size()) - 1);
    return false;
}

void Versioner::Query(std::string* setupManifestUrl, int32_t* setupBuild, std::string* agentManifestUrl,
                      int32_t* agentBuild) {
    // The result is judged only after the cancelled and refused checks: a quit whose Post returned
    // false would otherwise throw 40, and a refusal would lose its own code 41.
    const bool posted = Post();
    // Ended by the quit: no answer, and nothing went wrong.
    if (IsCancelled()) return;
    if (IsRefused()) throw BootstrapperException(kPatchServiceRefused);
    if (!posted || IsUnreachable()) throw BootstrapperException(kPatchServiceUnreachable);

    // Must resolve to the same code as in Post, or the lookup below would search for a question
    // that was never asked.
    std::string product = productCode_;
    if (product.empty()) {
        if (Personality* personality = GetPersonality()) product = personality->GetProductCode();
    }
    const FourCC platform(GetPlatformComponentName());
    std::string text;
    if (const PatchValues* setup = store_.Find(FourCC(product), platform, "1")) {
        GetString(setup, setupManifestUrl, 0);
        // URL and build are read independently: a short answer can set the URL and leave the build
        // as the caller had it.
        if (GetString(setup, &text, 3)) ReadBuild(text, setupBuild);
    }
    if (const PatchValues* agent = store_.Find(FourCC("Agnt"), platform, "1")) {
        GetString(agent, agentManifestUrl, 5);
        if (GetString(agent, &text, 4)) ReadBuild(text, agentBuild);
    }
}

}  // namespace Bootstrapper
