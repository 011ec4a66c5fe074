/*
 * Keeps the process's target and port counters in two lists behind one mutex. A look-up searches
 * its list and appends on a miss, so the same key gives the same object, which holders then count
 * on without this lock. Pruning drops only the list's reference; a tally still held elsewhere
 * lives on.
 */
#include "relay/tally.hpp"

#include <algorithm>

namespace wexa {

tallyBook processTallies;

std::shared_ptr<targetTally> tallyBook::target(const std::string& group, const std::string& url,
                                               const std::string& proto, const std::string& name) {
    const std::lock_guard lock{mu};
    // The protocol and name are not part of the key: a listed tally keeps those of its first call.
    const auto found = std::find_if(targetList.begin(), targetList.end(), [&](const auto& t) {
        return t->group == group && t->url == url;
    });
    if (found != targetList.end()) {
        return *found;
    }
    // A new URL joins the groupTally of a listed target of its group. With none listed it starts a
    // fresh one, so a group's new targets must be added before its old ones are pruned.
    const auto sameGroup = std::find_if(targetList.begin(), targetList.end(),
                                        [&](const auto& t) { return t->group == group; });
    auto shared =
        sameGroup != targetList.end() ? (*sameGroup)->inGroup : std::make_shared<groupTally>();
    return targetList.emplace_back(
        std::make_shared<targetTally>(group, url, proto, std::move(shared), name));
}

std::shared_ptr<portTally> tallyBook::port(const std::string& proto, std::uint16_t number) {
    const std::lock_guard lock{mu};
    const auto found = std::find_if(portList.begin(), portList.end(), [&](const auto& p) {
        return p->proto == proto && p->port == number;
    });
    if (found != portList.end()) {
        return *found;
    }
    return portList.emplace_back(std::make_shared<portTally>(proto, number));
}

std::vector<std::shared_ptr<targetTally>> tallyBook::keepTargets(
    const std::vector<std::shared_ptr<targetTally>>& inForce) {
    const std::lock_guard lock{mu};
    std::vector<std::shared_ptr<targetTally>> gone;
    std::erase_if(targetList, [&](const std::shared_ptr<targetTally>& t) {
        // Compared by pointer, not by group and URL.
        if (std::find(inForce.begin(), inForce.end(), t) != inForce.end()) {
            return false;
        }
        gone.push_back(t);
        return true;
    });
    return gone;
}

std::vector<std::shared_ptr<const targetTally>> tallyBook::targets() const {
    const std::lock_guard lock{mu};
    return {targetList.begin(), targetList.end()};
}

std::vector<std::shared_ptr<const portTally>> tallyBook::ports() const {
    const std::lock_guard lock{mu};
    return {portList.begin(), portList.end()};
}

}  // namespace wexa
