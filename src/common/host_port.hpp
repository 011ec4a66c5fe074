#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wexa {

// The two halves of "host:port".
struct hostPort {
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;  // as written, not yet checked
};

// Splits "host:port" or "[host]:port"; for a text that does not split, the error says why:
// "address A: missing port in address", "address A: too many colons in address" (an IPv6
// host without brackets), "address A: missing ']' in address", "address A: unexpected '['
// in address" (and ']': a bracket out of place), "missing address".
Result<hostPort> SplitHostPort(const std::string& text);

// The port of a listen address ":port"; network ("udp", "tcp") names the listener in the
// error text: "listen udp :x: address x: invalid port".
Result<std::uint16_t> ListenPort(const std::string& addr, std::string_view network);

}  // namespace wexa
