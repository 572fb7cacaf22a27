/*
 * Collects a report's fields and turns them into one pixel URL, for an event or a page view. The
 * setters keep only the names they know and ignore the rest. Dispatch first checks that there is
 * something to send, then takes a counter value and a random number, lets BuildUrl assemble the
 * query and queues the GET through a short-lived GoogleAnalytics. The request counter is shared by
 * all sinks of the process.
 */
#include "analytics/sink/sink_ga.h"

#include "analytics/event/analytics_log.h"
#include "analytics/sink/google_analytics.h"
#include "analytics/sink/percent_encoding.h"
#include "log/log_statement.h"

#include <atomic>
#include <cctype>
#include <map>

namespace hcq {
namespace analytics {

namespace {

// Atomic, so that dispatches on different threads still get different numbers.
std::atomic<uint32_t> g_requestCounter{0};

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

uint32_t PixelRequestCount() { return g_requestCounter.load(); }

// The map sorts by index and lets a later duplicate win; its pointers refer into the argument.
// Indexes 1 and 2 with names a and b, values x and y and scope 3 give
// "8(1!a*2!b)9(1!x*2!y)11(1!3*2!3)"; no variables give "8()9()11()".
std::string CustomVariableText(const CustomVariables& variables) {
    std::map<int32_t, const CustomVariable*> byIndex;
    for (const CustomVariable& v : variables) byIndex[v.index] = &v;
    std::string names;
    std::string values;
    std::string scopes;
    for (const auto& [index, v] : byIndex) {
        const std::string separator = names.empty() && values.empty() && scopes.empty() ? "" : "*";
        const std::string slot = std::to_string(index) + "!";
        names += separator + slot + PercentEncode(v->name);
        values += separator + slot + PercentEncode(v->value);
        scopes += separator + slot + std::to_string(v->scope);
    }
    return "8(" + names + ")9(" + values + ")11(" + scopes + ")";
}

SinkGA::SinkGA(PixelSettings settings) : m_settings(std::move(settings)) {}

void SinkGA::Set(const Field<int32_t>& field) {
    // A reported value of -1 cannot be told from no value and is left out of the URL.
    if (field.name == "value") m_value = field.value;
}

void SinkGA::Set(const Field<std::string>& field) {
    if (field.name == "pageview") {
        m_pageview = field.value;
    } else if (field.name == "category") {
        m_category = field.value;
    } else if (field.name == "action") {
        m_action = field.value;
    } else if (field.name == "label") {
        m_label = field.value;
    }
}

void SinkGA::Set(const Field<CustomVariables>& field) {
    if (field.name == "custom_variables") m_customVariables = field.value;
}

std::string SinkGA::PagePath() const {
    std::string path = m_settings.pagePrefix;
    // Adds a slash only where the page lacks one: "setup" gives "/APP/bootstrapper/setup" with the
    // default prefix. An empty page gives the prefix alone.
    if (!m_pageview.empty() && m_pageview[0] != '/') path += "/";
    return path + m_pageview;
}

std::string SinkGA::BuildUrl(uint32_t counter, uint64_t random) const {
    // Repeats the checks of Dispatch, because this method can also be called on its own.
    if (!m_options.enabled || m_context.session_id == kUnsetSessionId || !m_settings.Configured()) return {};
    const bool event = IsEvent();
    if (!event && m_pageview.empty()) return {};

    std::string page = PagePath();
    if (page.empty() || page.back() != '/') page += "/";
    const std::string session = std::to_string(m_context.session_id);
    // Region "EU" puts "eu." before the site domain; an empty region adds no dot.
    const std::string host =
        m_context.region.empty() ? m_settings.siteDomain : Lower(m_context.region) + "." + m_settings.siteDomain;

    std::string url = "http://" + m_settings.host + "/__utm.gif?utmwv=5.3.9";
    url += "&utmac=" + PercentEncode(m_settings.account);
    url += "&utmhn=" + PercentEncode(host);
    url += "&utmcs=UTF-8";
    url += "&utmp=" + PercentEncode(page);
    url += "&utmul=" + PercentEncode(m_context.locale);
    url += "&utms=" + std::to_string(counter);
    url += "&utmsr=" + std::to_string(m_context.screen_width) + "x" + std::to_string(m_context.screen_height);
    url += "&utmhid=" + session;
    url += "&utmn=" + std::to_string(random);
    // The "%3D" and "%3B%2B" in these literals are encoded already; passing them through
    // PercentEncode would turn each "%" into "%25".
    url += "&utmcc=__utma%3D" + PercentEncode(m_settings.domainHash) + "." + session +
           ".1333590926.1333590926.1333649525.2%3B%2B";
    url += "&utmu=q~";

    const std::string variables = CustomVariableText(m_customVariables);
    // Category c, action a, no label and value 7 give "5(c*a)(7)", followed by the custom
    // variables.
    if (event) {
        std::string hit = "5(" + PercentEncode(m_category) + "*" + PercentEncode(m_action);
        if (!m_label.empty()) hit += PercentEncode("*" + m_label);
        hit += ")";
        if (m_value != -1) hit += "(" + std::to_string(m_value) + ")";
        url += "&utmt=event&utme=" + hit + variables;
    } else {
        url += "&utmt=";
        if (!variables.empty()) url += "&utme=" + variables;
    }
    return url;
}

void SinkGA::Dispatch(RequestProcessor* processor) {
    // Tested before the counter is touched, so a report that sends nothing uses up no number and
    // no request is made for an empty URL.
    if (!m_options.enabled || m_context.session_id == kUnsetSessionId || !m_settings.Configured()) return;
    if (!IsEvent() && m_pageview.empty()) return;

    // Only the low 32 bits of the seed are used. The engine is new for each dispatch, so the same
    // seed gives the same random number again.
    GoogleAnalytics ga(static_cast<uint32_t>(m_context.rngseed), processor, m_options.log_responses);
    // fetch_add returns the old count, so the first request carries 1.
    const uint32_t counter = g_requestCounter.fetch_add(1) + 1;
    const std::string url = BuildUrl(counter, ga.Random());
    ga.DispatchToUrl(url);
    if (IsEvent()) {
        HCY_LOG(AnalyticsLog(), hcy::log::LEVEL_DEBUG)
            << "Analytics request sent. type=Event(category=" << m_category << ",action=" << m_action
            << ",label=" << m_label << ",value=" << m_value << ")";
    } else {
        HCY_LOG(AnalyticsLog(), hcy::log::LEVEL_DEBUG)
            << "Analytics request sent. type=PageView(trackingUrl=" << PagePath() << ")";
    }
}

}  // namespace analytics
}  // namespace hcq
