#include "common/host_port.hpp"

#include <fmt/format.h>

namespace wexa {

Result<hostPort> SplitHostPort(const std::string& text) {
    const auto missingPort = [&] {
        return Error{fmt::format("address {}: missing port in address", text)};
    };
    const auto tooManyColons = [&] {
        return Error{fmt::format("address {}: too many colons in address", text)};
    };
    if (text.empty()) {
        return Error{"missing address"};
    }
    const auto lastColon = text.rfind(':');
    if (lastColon == std::string::npos) {
        return missingPort();
    }
    hostPort out;
    std::size_t openFrom = 0;   // where a further '[' is out of place
    std::size_t closeFrom = 0;  // where a further ']' is
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) {
            return Error{fmt::format("address {}: missing ']' in address", text)};
        }
        if (close + 1 == text.size()) {
            return missingPort();
        }
        if (close + 1 != lastColon) {
            return tooManyColons();
        }
        out.host = text.substr(1, close - 1);
        openFrom = 1;
        closeFrom = close + 1;
    } else {
        out.host = text.substr(0, lastColon);
        if (out.host.find(':') != std::string::npos) {
            return tooManyColons();
        }
    }
    if (text.find('[', openFrom) != std::string::npos) {
        return Error{fmt::format("address {}: unexpected '[' in address", text)};
    }
    if (text.find(']', closeFrom) != std::string::npos) {
        return Error{fmt::format("address {}: unexpected ']' in address", text)};
    }
    out.port = text.substr(lastColon + 1);
    return out;
}

}  // namespace wexa
