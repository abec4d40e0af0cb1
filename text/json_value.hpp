// The value of one received property as JSON, typed by what it means: amounts
// as numbers in SI-style units with their scale applied, codes as "0x" hex
// strings, states as their code with key and label, dates and times as ISO
// 8601 strings, special codes (no data, overflow, ...) as null with their
// name, records as named fields and lists as arrays, each level an object
// that holds its own "value" (and "unit", "state", ...).
#pragma once

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "describe/description.hpp"
#include "describe/value_codec.hpp"
#include "engine/frame_view.hpp"
#include "engine/object_model.hpp"
#include "text/decoded_value.hpp"

struct catalogue_property;

// The value object of a property block that arrived whole and whose length its
// definition allows (definition null: none defines it): by what the catalogue says
// the property means, else by the class's description, else by the layout of the
// definition's type code. Null when nothing decodes it. scale gives the factor of
// counts that other properties scale. The property decoder's (text/property_decoder.hpp).
nlohmann::json json_property_value(uint32_t eoj, const property_block& block, const anlz_entry_t* definition,
                                   const catalogue_property& entry, const desc_scale_lookup& scale);

// The value object of a value decoded by the layout of its type code (length
// bytes in host form; count: the definition's element count), its unit and
// scale from the name row's unit text. Numbers that the properties scaled_by
// scale are counts: amounts where scale knows the factor.
nlohmann::json json_layout_value(uint8_t type, int count, const decoded_value& value, const char* unit_text,
                                 std::span<const uint8_t> scaled_by = {}, const desc_scale_lookup& scale = {});
