#pragma once

// A minimal HTTP/1.1 client for talking to the proxy's API in end-to-end tests.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "support/wait.hpp"

namespace wexa::testing {

using namespace std::chrono_literals;

struct HttpResponse {
    int status = 0;                              // 0 when no response could be read
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // chunked bodies are decoded
    std::string error;                           // why status is 0
};

// One request with "Connection: close" to host ("127.0.0.1" or "::1") and port, the
// response read to the end of the connection. Connecting, writing and every read are
// bounded by `timeout`.
HttpResponse HttpRequest(std::string_view method, const std::string& host, std::uint16_t port,
                         std::string_view target, std::string_view body = {},
                         std::chrono::milliseconds timeout = waitLimit);

}  // namespace wexa::testing
