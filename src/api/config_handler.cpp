/*
 * Serves the settings over HTTP: two POST routes each change one setting of a live ConfigT, and a
 * GET route returns its settings as JSON. GetConfigHandler ties the handlers to one ConfigT, which
 * they share by reference. The POST handlers check the value taken from the path before they call
 * a setter, so a refused request changes nothing and gets a problem answer.
 */
#include "api/config_handler.hpp"

#include <charconv>
#include <cstdint>

#include "api/json.hpp"
#include "api/problem_json.hpp"
#include "common/log.hpp"
#include "common/parse_decimal.hpp"
#include "settings/config.hpp"

namespace wexa {

namespace {

inline constexpr const char* titleNotValid = "Parameters didn't validate";
inline constexpr const char* titleInternal = "Internal error";

void verboseSwitch(ConfigT& cfg, const apiRequest& req, apiResponse& w) {
    const auto& mode = req.vars.at("mode");
    // The match is exact: "ON" or "1" gets the 400 below. On success w stays as it came in.
    if (mode == "on" || mode == "off") {
        cfg.SetVerbose(mode == "on");
        return;
    }
    const HttpProblem problem{
        400, titleNotValid, "", {{"verbose", "valid values: 'on' and 'off'"}}};
    (void)problem.WriteTo(w);
}

void tcpReadTimeout(ConfigT& cfg, const apiRequest& req, apiResponse& w) {
    const auto& digits = req.vars.at("timeout");
    const auto parsed = ParseDecimal<std::int32_t>(digits);
    // The route lets only digits through, so this catches numbers too large for 32 bits:
    // 3000000000 gets 500, while 3601 parses and gets 400 from the range check.
    if (!parsed) {
        (void)HttpProblem{500, titleInternal, "", {}}.WriteTo(w);
        return;
    }
    const std::int32_t timeout = *parsed;
    if (timeout < 1 || timeout > 3600) {
        const HttpProblem problem{
            400, titleNotValid, "", {{"tcp-read-timeout", "range 1-3600 allowed"}}};
        (void)problem.WriteTo(w);
        return;
    }
    cfg.SetTcpReadTimeout(timeout);
}

void settingsDocument(ConfigT& cfg, apiResponse& w) {
    w.setHeader("Content-Type", "application/json");
    // The lambda bounds the read lock: it is held while the fields are read and released before
    // the answer is filled in or an error logged.
    Result<std::string> doc = [&] {
        const auto lock = cfg.RLocker();
        return encodeSettings(cfg);
    }();
    if (doc) {
        w.body = std::move(*doc);
        return;
    }
    Logf("[error] error while JSON encoding config: {}\n", doc.error().Text());
    if (auto err = HttpProblem{500, titleInternal, "", {}}.WriteTo(w)) {
        Logf("[error] also cannot send error response to http client: {}\n", err->Text());
    }
}

}  // namespace

// Takes no lock itself, so the caller must hold the read lock if cfg can change meanwhile.
Result<std::string> encodeSettings(const ConfigT& cfg) {
    jsonWriter w{2};
    w.beginObject();
    w.key("Targets");
    writeStringList(w, cfg.Targets);
    w.key("MirrorTargets");
    writeStringList(w, cfg.MirrorTargets);
    w.key("ListenTcpPorts");
    writeIntList(w, cfg.ListenTcpPorts);
    w.key("ListenUdpPorts");
    writeIntList(w, cfg.ListenUdpPorts);
    w.member("Verbose", cfg.Verbose);
    w.key("Debug");
    writeStringList(w, cfg.Debug);
    w.member("ApiIP", cfg.ApiIP);
    w.member("ApiPort", cfg.ApiPort);
    w.member("FakeIP", cfg.FakeIP);
    w.member("TimezoneStr", cfg.TimezoneStr);
    w.member("PacketsIndicator", cfg.PacketsIndicator);
    w.member("TcpReadTimeout", cfg.TcpReadTimeout);
    w.member("ApiAddr", cfg.ApiAddr);
    w.member("UseFakeIP", cfg.UseFakeIP);
    w.member("Initialized", cfg.Initialized);
    w.key("Timezone");
    writeZone(w, cfg.Timezone);
    w.endObject();
    // finish() consumes the writer, so nothing can be added to w afterwards.
    auto doc = std::move(w).finish();
    if (doc) {
        *doc += '\n';
    }
    return doc;
}

// The routes keep a reference to cfg, so it must outlive the returned router and its copies.
apiRouter GetConfigHandler(ConfigT& cfg) {
    apiRouter r;
    r.handle("/verbose/{mode}", "POST",
             [&cfg](const apiRequest& req, apiResponse& w) { verboseSwitch(cfg, req, w); });
    r.handle("/tcp-read-timeout/{timeout:[0-9]+}", "POST",
             [&cfg](const apiRequest& req, apiResponse& w) { tcpReadTimeout(cfg, req, w); });
    r.handle("/json", "GET",
             [&cfg](const apiRequest&, apiResponse& w) { settingsDocument(cfg, w); });
    return r;
}

}  // namespace wexa
