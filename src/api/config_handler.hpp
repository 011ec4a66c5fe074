#pragma once

#include <string>

#include "api/router.hpp"
#include "common/error.hpp"

namespace wexa {

class ConfigT;

// The settings router, for the path below "/conf", bound to cfg (which outlives it):
//   POST /verbose/{mode}                       "on" or "off"
//   POST /tcp-read-timeout/{timeout:[0-9]+}    seconds, 1 to 3600
//   GET  /json                                 the settings document
// Errors are problem documents; another method on a known path gets 405, any other path 404.
apiRouter GetConfigHandler(ConfigT& cfg);

// The settings document: the public settings, two blanks per level, and a newline at the
// end. The caller holds the settings' lock shared (cfg.RLocker()).
Result<std::string> encodeSettings(const ConfigT& cfg);

}  // namespace wexa
