#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wexa {

// One API request as the handlers see it: the path already percent-decoded and, below a
// prefix route, without that prefix; the query as sent. Kept free of the HTTP library so
// that handlers and their tests compile without it.
struct apiRequest {
    std::string method;
    std::string path;
    std::string rawQuery;
    std::string body;
    std::map<std::string, std::string> vars;  // path variables of the matched route
};

// The whole response a handler produces; the server sends it after the handler returns.
struct apiResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> header;
    std::string body;

    // Replaces every earlier value of that header.
    void setHeader(std::string_view name, std::string value);
    // The header's value, or nullptr.
    const std::string* getHeader(std::string_view name) const;
};

using apiHandler = std::function<void(const apiRequest&, apiResponse&)>;

// "404 page not found\n" as text/plain.
void writeNotFound(apiResponse& w);
// A plain-text reply with that status (errors of the profiling endpoints).
void writeText(apiResponse& w, unsigned status, std::string text);

// Routes tried in the order they were added; the first that matches handles the request.
// A request whose path matches a route but not its method, and no route at all, gets 405
// with an empty body; a path that matches nothing gets 404. Paths are compared as they are:
// a path that is not clean (//, dot segments, a trailing slash) simply matches nothing.
// Built once, then only read: safe to serve from several threads.
class apiRouter {
public:
    // The path exactly, any method.
    void handleExact(std::string path, apiHandler handler);
    // Every path that begins with the text prefix (so "/conf" also takes "/configure"); the
    // handler sees the path with the prefix removed.
    void handlePrefix(std::string prefix, apiHandler handler);
    // A pattern such as "/verbose/{mode}" or "/tcp-read-timeout/{timeout:[0-9]+}" for one
    // method: a variable matches one segment of one or more characters other than '/', or
    // its expression; the whole path must match. The values reach the handler as vars.
    void handle(std::string_view pattern, std::string method, apiHandler handler);

    void serve(apiRequest req, apiResponse& w) const;

private:
    struct patternMatcher;  // the compiled pattern, kept out of this header
    struct route {
        enum { exact, prefix, pattern } kind;
        std::string text;  // the exact path or the prefix
        std::shared_ptr<const patternMatcher> matcher;
        std::string method;  // empty: any
        apiHandler handler;
    };
    std::vector<route> routes;
};

// Decodes %XX escapes; false for a malformed escape.
bool percentDecode(std::string_view in, std::string& out);
// The first value of a query parameter ("seconds" in "seconds=5&x=1"), decoded; empty when
// absent or malformed.
std::string queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace wexa
