#include "settings/target_group.hpp"

#include <fmt/format.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace wexa {

namespace {

std::string rangeText(const UriTextRangeA& r) {
    if (r.first == nullptr || r.afterLast == nullptr) {
        return {};
    }
    return {r.first, r.afterLast};
}

struct parsedTarget {
    std::string scheme;  // lower case
    std::string host;    // the authority without user information: "10.0.0.1:9000", "[::1]:9000"
};

// The URL in the generic syntax; nothing when the parser rejects it.
std::optional<parsedTarget> parseTarget(const std::string& target) {
    UriUriA uri;
    const char* errorPos = nullptr;
    // The range form: a NUL inside the text is a bad character, not the end of the URL.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): uriparser takes a range
    const char* afterLast = target.data() + target.size();
    if (uriParseSingleUriExA(&uri, target.data(), afterLast, &errorPos) != URI_SUCCESS) {
        return std::nullopt;
    }
    parsedTarget out;
    out.scheme = rangeText(uri.scheme);
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (uri.hostText.first != nullptr) {
        // Host and port exactly as written; an IP literal keeps its brackets.
        const char* begin = uri.hostText.first;
        const char* end = uri.hostText.afterLast;
        if (uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr) {
            --begin;  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic): the '['
            ++end;    // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic): the ']'
        }
        if (uri.portText.first != nullptr) {
            end = uri.portText.afterLast;
        }
        out.host.assign(begin, end);
    }
    uriFreeUriMembersA(&uri);
    return out;
}

}  // namespace

std::unique_ptr<targetRing> TargetGroup::getTargetRing() const {
    return newTargetRing(udpTargets, tcpTargets, udpUrls, tcpUrls);
}

Result<std::shared_ptr<TargetGroup>> newTargetGroup(const std::vector<std::string>& targets,
                                                    std::int64_t weightPerc) {
    auto group = std::make_shared<TargetGroup>();
    group->weightPerc = weightPerc;
    group->active = true;
    for (const auto& target : targets) {
        auto parsed = parseTarget(target);
        if (!parsed) {
            return Error{fmt::format("cannot parse target '{}'", target)};
        }
        if (parsed->scheme == "tcp") {
            group->tcpTargets.push_back(std::move(parsed->host));
            group->tcpUrls.push_back(target);
        } else if (parsed->scheme == "udp") {
            group->udpTargets.push_back(std::move(parsed->host));
            group->udpUrls.push_back(target);
        } else {
            return Error{fmt::format("cannot parse target '{}': unknown scheme '{}'", target,
                                     parsed->scheme)};
        }
    }
    return group;
}

}  // namespace wexa
