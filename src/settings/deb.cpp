/*
 * Names the debug modules by a switch; a new id needs its own case here.
 */
#include "settings/deb.hpp"

namespace wexa {

std::string debModuleName(debModuleId id) {
    switch (id) {
        case debAll:
            return "all";
        case debUdp:
            return "udp";
        case debTcp:
            return "tcp";
        default:
            return "";
    }
}

}  // namespace wexa
