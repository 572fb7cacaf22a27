// The "GA" sink: one plain-HTTP GET of the pixel "/__utm.gif" per report,
// an event when the report names a category and an action, else a page view
// when it names a page, else nothing. Reports before the session number is
// set send nothing. Every value pasted into the query is percent-encoded;
// the utme syntax around them ("5(", "*", ")", "8(" ...) stays as it is.
//
// Query parameters, in order: utmwv "5.3.9", utmac (account), utmhn (region
// in lower case "." site domain), utmcs "UTF-8", utmp (page path ending in
// "/"), utmul (locale), utms (request counter), utmsr (width "x" height),
// utmhid (session), utmn (random), utmcc (cookie with the domain hash and
// session), utmu "q~", then utmt and utme of the hit.
#pragma once

#include "analytics/event/sink.h"
#include "analytics/sink/pixel_settings.h"

#include <cstdint>
#include <string>

namespace hcq {
namespace analytics {

class SinkGA : public Sink {
public:
    explicit SinkGA(PixelSettings settings);

    using Sink::Set;
    void SetOptions(const Options& options) override { m_options = options; }
    void Set(const Field<int32_t>& field) override;
    void Set(const Field<std::string>& field) override;
    void Set(const Field<CustomVariables>& field) override;
    void SetContext(const Context& context) override { m_context = context; }
    void Dispatch(RequestProcessor* processor) override;

    // The URL Dispatch would request now (counter and random number given);
    // empty when the report sends nothing.
    std::string BuildUrl(uint32_t counter, uint64_t random) const;

private:
    bool IsEvent() const { return !m_category.empty() && !m_action.empty(); }
    std::string PagePath() const;

    PixelSettings m_settings;
    std::string m_pageview;
    std::string m_category;
    std::string m_action;
    std::string m_label;
    CustomVariables m_customVariables;
    int32_t m_value = -1;  // -1: none
    Context m_context;
    Options m_options;
};

// "8(" names ")9(" values ")11(" scopes ")", one "index!text" piece per
// index (a later variable replaces an earlier one of the same index), in
// ascending index order joined by "*"; names and values percent-encoded.
std::string CustomVariableText(const CustomVariables& variables);

// The pixel requests of this process so far.
uint32_t PixelRequestCount();

}  // namespace analytics
}  // namespace hcq
