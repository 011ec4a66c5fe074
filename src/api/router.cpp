/*
 * Picks the handler for an API request and provides helpers for reading queries and filling
 * responses. The three registration methods append to one ordered list, and serve walks it from
 * the front, so an earlier broad prefix hides later routes. Patterns are compiled at registration,
 * leaving only the matching to each request. Registration takes no lock, so it must be complete
 * before several threads serve.
 */
#include "api/router.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace wexa {

// varNames[i] belongs to capture group i + 1 of re, because group 0 is the whole match; handle
// adds both in step and serve relies on it.
struct apiRouter::patternMatcher {
    std::regex re;
    std::vector<std::string> varNames;
};

namespace {

// Escapes regex metacharacters so that a pattern's fixed text matches only itself: "/a.b" must not
// match "/axb".
std::string regexLiteral(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (std::string_view{"\\^$.|?*+()[]{}"}.find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

void apiResponse::setHeader(std::string_view name, std::string value) {
    // Names are compared byte for byte, so "content-type" would not replace "Content-Type".
    std::erase_if(header, [&](const auto& h) { return h.first == name; });
    header.emplace_back(std::string{name}, std::move(value));
}

const std::string* apiResponse::getHeader(std::string_view name) const {
    for (const auto& [n, v] : header) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

void writeNotFound(apiResponse& w) { writeText(w, 404, "404 page not found\n"); }

void writeText(apiResponse& w, unsigned status, std::string text) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.status = status;
    w.body = std::move(text);
}

void apiRouter::handleExact(std::string path, apiHandler handler) {
    routes.push_back({route::exact, std::move(path), nullptr, "", std::move(handler)});
}

void apiRouter::handlePrefix(std::string prefix, apiHandler handler) {
    routes.push_back({route::prefix, std::move(prefix), nullptr, "", std::move(handler)});
}

void apiRouter::handle(std::string_view pattern, std::string method, apiHandler handler) {
    auto m = std::make_shared<patternMatcher>();
    std::string re = "^";
    while (!pattern.empty()) {
        const auto open = pattern.find('{');
        re += regexLiteral(pattern.substr(0, open));
        if (open == std::string_view::npos) {
            break;
        }
        // The first '}' ends the variable, so its expression cannot contain one, as a {2}
        // quantifier would.
        const auto closing = pattern.find('}', open);
        if (closing == std::string_view::npos) {
            throw std::invalid_argument("unbalanced braces in route pattern");
        }
        const auto var = pattern.substr(open + 1, closing - open - 1);
        const auto colon = var.find(':');
        m->varNames.emplace_back(var.substr(0, colon));
        // The parentheses capture the value and confine an alternation such as a|b to this
        // variable. An expression that needs groups of its own must use (?:...), or the numbering
        // of later captures shifts.
        re += '(';
        re += colon == std::string_view::npos ? "[^/]+" : std::string{var.substr(colon + 1)};
        re += ')';
        pattern.remove_prefix(closing + 1);
    }
    re += '$';
    m->re = std::regex{re};
    routes.push_back({route::pattern, "", std::move(m), std::move(method), std::move(handler)});
}

void apiRouter::serve(apiRequest req, apiResponse& w) const {
    bool methodMismatch = false;
    for (const auto& r : routes) {
        switch (r.kind) {
            case route::exact:
                if (req.path == r.text) {
                    r.handler(req, w);
                    return;
                }
                break;
            case route::prefix:
                if (req.path.starts_with(r.text)) {
                    // req is serve's own copy, so cutting the prefix leaves the caller's request
                    // alone.
                    req.path.erase(0, r.text.size());
                    r.handler(req, w);
                    return;
                }
                break;
            case route::pattern: {
                std::smatch found;
                if (!std::regex_match(req.path, found, r.matcher->re)) {
                    break;
                }
                if (req.method != r.method) {
                    // Keep looking: a later route may match the same path with the right method,
                    // and 405 is sent only when none handles the request.
                    methodMismatch = true;
                    break;
                }
                for (std::size_t i = 0; i < r.matcher->varNames.size(); ++i) {
                    req.vars[r.matcher->varNames[i]] = found[i + 1].str();
                }
                r.handler(req, w);
                return;
            }
        }
    }
    if (methodMismatch) {
        w.status = 405;
        return;
    }
    writeNotFound(w);
}

bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must be present: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41"
        // passes and gives 'A'.
        if (i + 2 >= in.size()) {
            return false;
        }
        const int hi = hexValue(in[i + 1]);
        const int lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string queryValue(std::string_view rawQuery, std::string_view name) {
    // A query component also writes a blank as '+'.
    const auto decode = [](std::string_view in, std::string& out) {
        std::string raw{in};
        // Done before the escapes are decoded, so that an escaped plus survives: "a%2Bb+c" becomes
        // "a+b c".
        std::replace(raw.begin(), raw.end(), '+', ' ');
        return percentDecode(raw, out);
    };
    while (!rawQuery.empty()) {
        const auto amp = rawQuery.find('&');
        const auto pair = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        const auto eq = pair.find('=');
        std::string k;
        std::string v;
        // A pair that does not decode is skipped and the search goes on: "seconds=%zz&seconds=5"
        // yields "5". A name without '=' counts as found, with an empty value.
        if (!decode(pair.substr(0, eq), k) || k != name) {
            continue;
        }
        if (eq != std::string_view::npos && !decode(pair.substr(eq + 1), v)) {
            continue;
        }
        return v;
    }
    return {};
}

}  // namespace wexa
