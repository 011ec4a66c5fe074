/*
 * Builds and frees the circular list of a group's targets. newTargetRing feeds add() the UDP
 * addresses and then the TCP ones, and add() closes the circle after each node, so the ring can be
 * walked at any point between calls.
 */
#include "settings/target_ring.hpp"

namespace wexa {

targetRing::~targetRing() {
    if (first == nullptr) {
        return;
    }
    // Otherwise the walk would come back to `first` after it was deleted.
    last->next = nullptr;  // open the circle so the walk below ends
    for (targetNode* node = first; node != nullptr;) {
        targetNode* following = node->next;
        delete node;  // NOLINT(cppcoreguidelines-owning-memory): the ring owns its nodes
        node = following;
    }
}

void targetRing::add(targetProto proto, std::string addr, std::string url, std::string name) {
    // Must run before addr is moved into the node, as the URL is built from it.
    if (url.empty()) {
        url = (proto == protoTcp ? "tcp://" : "udp://") + addr;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the ring owns its nodes
    auto* node = new targetNode{proto, std::move(addr), std::move(url), std::move(name), nullptr};
    if (first == nullptr) {
        first = node;
    } else {
        last->next = node;
    }
    last = node;
    // For the first node this is a link to itself, so a ring of one repeats its target.
    node->next = first;
}

namespace {

// A missing URL is no error: the empty string makes add() derive one from the address.
std::string urlAt(const std::vector<std::string>& urls, std::size_t i) {
    return i < urls.size() ? urls[i] : std::string{};
}

}  // namespace

std::unique_ptr<targetRing> newTargetRing(const std::vector<std::string>& udpTargets,
                                          const std::vector<std::string>& tcpTargets,
                                          const std::vector<std::string>& udpUrls,
                                          const std::vector<std::string>& tcpUrls) {
    auto ring = std::make_unique<targetRing>();
    for (std::size_t i = 0; i < udpTargets.size(); ++i) {
        ring->add(protoUdp, udpTargets[i], urlAt(udpUrls, i));
    }
    for (std::size_t i = 0; i < tcpTargets.size(); ++i) {
        ring->add(protoTcp, tcpTargets[i], urlAt(tcpUrls, i));
    }
    return ring;
}

}  // namespace wexa
