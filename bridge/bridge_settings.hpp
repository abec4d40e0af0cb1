// What the bridge and the metrics endpoint are told at start: the bridge's
// part of the service's settings (service/service_settings.hpp), which the
// command line and the configuration file fill alike.
#pragma once

#include "service/service_settings.hpp"
