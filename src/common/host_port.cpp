/*
 * Splits address texts and checks listen ports, returning bad input as an Error. SplitHostPort
 * cuts at the last colon and checks only the shape, so an empty host or port passes; ListenPort
 * works separately and does the numeric check.
 */
#include "common/host_port.hpp"

#include <fmt/format.h>

#include <charconv>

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
        // The last colon must directly follow the bracket: in "[::1]:80" close is 4 and lastColon
        // is 5, so the host is "::1".
        if (close + 1 != lastColon) {
            return tooManyColons();
        }
        out.host = text.substr(1, close - 1);
        // The enclosing brackets are accounted for, so the scans below start just past each of
        // them.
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

Result<std::uint16_t> ListenPort(const std::string& addr, std::string_view network) {
    int port = -1;
    // The first character is dropped unread, taken to be the colon; the test for empty keeps
    // substr(1) from throwing.
    const std::string_view portText = std::string_view{addr}.substr(addr.empty() ? 0 : 1);
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Comparing end with the end of the text rejects trailing characters, as in "80x"; empty text
    // and int overflow set ec. Port 0 is accepted.
    if (ec != std::errc{} || end != portText.data() + portText.size() || port < 0 || port > 65535) {
        return Error{
            fmt::format("listen {} {}: address {}: invalid port", network, addr, portText)};
    }
    return static_cast<std::uint16_t>(port);
}

}  // namespace wexa
