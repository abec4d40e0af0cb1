// The one decoder of received property values: a property block (with the coefficients of
// the same answer, or of the model for a meter's energy) becomes a decoded_property, typed
// as the JSON output types it. Every output renders that value: JSON lines, --brief, the
// live model and from it --state, MQTT and /metrics.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "describe/value_codec.hpp"
#include "engine/frame_view.hpp"

struct decoded_property {
    uint8_t epc = 0;
    std::string key;         // the catalogue's key
    std::string_view title;  // the Appendix's English name; empty where nothing describes it
    // The value object, each level holding its own "value" and what goes with it ("unit",
    // "state", "label", "special", "scale", "scaled_by", "invalid", ...); null where nothing
    // decodes the property. Keys in the order the outputs write them; a vector of members
    // rather than a tree keeps a model of many values small.
    nlohmann::ordered_json value;
    bool truncated = false;  // shorter than its definition: no value
    bool oversized = false;  // longer than its definition: no value
    std::array<uint8_t, 4> scaled_by{}; // the coefficient EPCs the value was scaled by (0: none)

    bool has_value() const { return value.is_object(); }
    // A special code (no data, overflow, ...): a reading without a value.
    bool special() const { return has_value() && value.contains("special"); }
    // A code or date the description does not allow: no value, the code read beside it.
    bool invalid() const { return has_value() && value.value("invalid", false); }
    // The state's key, where the value is one of its states; empty otherwise.
    std::string_view state() const;
    // The number, where the value is a plain number (scaled into its unit).
    std::optional<double> number() const;
    // The unit of a plain value ("W"); empty for none.
    std::string_view unit() const;
    // Whether the value depends on the coefficient property epc.
    bool scaled_by_epc(uint8_t coefficient) const;
};

// A decoded value as the live model keeps it: the value object packed (MessagePack) beside
// what the outputs ask of it at every change, its state, number and unit. A tree per value
// costs a model of many objects tens of kilobytes an object.
class stored_property {
public:
    stored_property() = default;
    explicit stored_property(const decoded_property& decoded);

    uint8_t epc = 0;
    bool truncated = false;
    bool oversized = false;
    std::array<uint8_t, 4> scaled_by{};

    std::string_view key() const;
    std::string_view title() const;
    bool has_value() const { return packed_length_ != 0; }
    // Bytes the packed value object takes.
    size_t packed_size() const { return packed_length_; }
    bool special() const { return special_; }
    bool invalid() const { return invalid_; }
    std::string_view state() const;
    std::optional<double> number() const { return has_number_ ? std::optional<double>(number_) : std::nullopt; }
    std::string_view unit() const;
    bool scaled_by_epc(uint8_t coefficient) const;
    // The value object as it was decoded; null where nothing decoded the property.
    nlohmann::ordered_json value() const;
    // Its "value" member alone (null where there is none): a number or a state at hand,
    // anything else unpacked.
    nlohmann::ordered_json plain_value() const;
    // The whole decoded value again, for the outputs that render it as JSON.
    decoded_property decoded() const;
    // Whether decoded holds the same value (markers and value object).
    bool same_value(const decoded_property& decoded) const;

private:
    std::span<const uint8_t> packed() const { return {packed_.get(), packed_length_}; }

    bool special_ = false;
    bool invalid_ = false;
    bool has_number_ = false;
    nlohmann::ordered_json::value_t number_type_ = nlohmann::ordered_json::value_t::null;
    uint32_t packed_length_ = 0; // 0: no value object
    // Key and title, state key and unit: from the catalogue, so few whatever the network
    // sends; each is kept once for the whole program and every stored value points at it.
    const std::pair<const std::string, std::string>* names_ = nullptr;
    const std::string* state_ = nullptr;
    const std::string* unit_ = nullptr;
    double number_ = 0;
    std::unique_ptr<uint8_t[]> packed_;
};

// The factor that the coefficient properties epcs give the counts they scale (a meter's
// energy by 0xD3 and 0xE1): the product of their values; 0 where one is not known.
using coefficient_lookup = desc_scale_lookup;

// A coefficient property's value as a factor, from its bytes: 0 when it is not a number.
double coefficient_of(uint16_t class_code, uint8_t epc, std::span<const uint8_t> edt);

// A coefficient's factor from the readings of one answer: its value, 1 where an SNA answer
// (refusal) refuses it (the device has none), 0 where it is there but no number, and nothing
// where the answer does not hold it.
std::optional<double> coefficient_in_answer(const block_section& readings, uint16_t class_code, bool refusal,
                                            uint8_t epc);

// Decodes a whole block with data of a reading (not a write echo) of object eoj. A block of
// a length that its description (where nothing describes it, its class table definition)
// does not allow is marked truncated or oversized, and has no value.
decoded_property decode_property(uint32_t eoj, const property_block& block, const coefficient_lookup& scale);

// How many properties decode_property has decoded since the program started.
uint64_t property_decode_count();
