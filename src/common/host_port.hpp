#pragma once

#include <string>

namespace wexa {

// Splits "host:port" or "[host]:port" (the brackets are for IPv6 hosts and are not kept);
// false with the reason in errText for a text that does not split: "address A: missing port
// in address", "address A: too many colons in address" (an IPv6 host without brackets),
// "address A: missing ']' in address", "missing address".
bool SplitHostPort(const std::string& hostPort, std::string& host, std::string& port,
                   std::string& errText);

}  // namespace wexa
