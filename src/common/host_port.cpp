#include "common/host_port.hpp"

#include <fmt/format.h>

namespace wexa {

bool SplitHostPort(const std::string& hostPort, std::string& host, std::string& port,
                   std::string& errText) {
    const auto missingPort = [&] {
        errText = fmt::format("address {}: missing port in address", hostPort);
        return false;
    };
    if (hostPort.empty()) {
        errText = "missing address";
        return false;
    }
    const auto lastColon = hostPort.rfind(':');
    if (lastColon == std::string::npos) {
        return missingPort();
    }
    if (hostPort.front() == '[') {
        const auto close = hostPort.find(']');
        if (close == std::string::npos) {
            errText = fmt::format("address {}: missing ']' in address", hostPort);
            return false;
        }
        if (close + 1 == hostPort.size()) {
            return missingPort();
        }
        if (close + 1 != lastColon) {
            errText = fmt::format("address {}: too many colons in address", hostPort);
            return false;
        }
        host = hostPort.substr(1, close - 1);
    } else {
        host = hostPort.substr(0, lastColon);
        if (host.find(':') != std::string::npos) {
            errText = fmt::format("address {}: too many colons in address", hostPort);
            return false;
        }
    }
    port = hostPort.substr(lastColon + 1);
    return true;
}

}  // namespace wexa
