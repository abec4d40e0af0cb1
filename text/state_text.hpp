// The service's live model for a person: one line per object with its
// headline values and how old each is.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

// The lines for a model as the control socket's "state" gives it.
std::string state_text(const nlohmann::ordered_json& model, std::chrono::system_clock::time_point now);
