// The service's configuration file (TOML): how often to poll, where the control socket lives,
// the devices it knows by name, and the settings of the MQTT bridge and the metrics endpoint.
// Read at start and again on SIGHUP into the service's settings, through the same table of
// options as the command line; every mistake is reported at its place in the file.
#pragma once

#include <string>
#include <string_view>

#include "service/service_settings.hpp"

// Reads the file at path into *out, from the record's defaults. Returns 0, or
// -1 with *error one line "FILE:LINE:COLUMN: what is wrong" ("FILE: ..." when
// the file cannot be read) and *out untouched, so that a failed reload keeps
// the settings in force. An unknown key is an error. A relative password_file
// names a credential in $CREDENTIALS_DIRECTORY when the service manager gives
// one, else a file beside the configuration, as a relative ca does.
[[nodiscard]] int load_service_config(const char* path, service_settings* out, std::string* error);

// The same from the file's text, read from path; shared: group or others can
// read the file.
[[nodiscard]] int load_service_config_text(std::string_view text, const char* path, bool shared,
                                           service_settings* out, std::string* error);

// The device of that name, or null.
const configured_device* find_configured_device(const service_settings& settings, std::string_view name);
