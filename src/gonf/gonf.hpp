#pragma once

// The whole option library: option tables and Parse, and the command-line parser with SetArgs.
#include "gonf/command_line.hpp"
#include "gonf/config.hpp"
