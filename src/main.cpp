#include "common/log.hpp"
#include "settings/config.hpp"

int main() {
    wexa::Logf("wexa-proxy v{} started", wexa::Version);
    return 0;
}
