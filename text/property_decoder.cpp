/*
 * Turns a received property block into a decoded_property, and that into a stored_property that
 * holds the same value packed. decode_property judges the block's length first, by the catalogue's
 * description or else by the class table's row, and then has json_property_value build the value
 * object while a wrapper notes the coefficients it asks for. stored_property keeps that object as
 * MessagePack bytes beside its number, state and unit, so common questions need no unpacking, and
 * decoded() rebuilds the full form. Keys, titles, states and units live in sets shared by the
 * whole program, to which stored values hold plain pointers.
 */
#include "text/property_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <string>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "describe/catalogue.hpp"
#include "engine/object_registry.hpp"
#include "engine/property_type.hpp"
#include "engine/status.hpp"
#include "text/json_value.hpp"

namespace {

std::atomic<uint64_t> decode_count{0};

// The class table's definition of a received property, if the class has one.
const anlz_entry_t* definition_of(uint32_t eoj, uint8_t epc)
{
    const anlz_entry_t* table = nullptr;
    const anlz_entry_t* row = nullptr;
    // The row lookup needs the table from the first call, so the order of the two matters. A null
    // result also covers a class without a table; decode_property then applies no class table
    // length rule.
    if (MidGetAnlzTable(eoj, &table) != MID_OK || MidFindPropertyDef(eoj, epc, 0, table, &row) != MID_OK) {
        return nullptr;
    }
    return row;
}

// How a received length stands to what the definition allows: a fixed type's exact size,
// for a variable one at least its head and at most the size. A shorter value would be
// decoded from zeros that never arrived.
enum class length_fit { fits, short_of, beyond };

length_fit fit_of(const property_block& block, const anlz_entry_t& def)
{
    const property_type_desc* t = property_type_of(def.type);
    // A variable type needs its head, but at least one byte even when head_size is 0. With a head
    // of 2 and a size of 100, lengths 2 to 100 fit, 1 is short_of and 101 is beyond. Other types,
    // and codes without a type description, need exactly def.size.
    const int least = t != nullptr && t->size == value_size::variable ? std::max<int>(t->head_size, 1) : def.size;
    if (block.pdc < least) {
        return length_fit::short_of;
    }
    return block.pdc > def.size ? length_fit::beyond : length_fit::fits;
}

bool lists_coefficient(const std::array<uint8_t, 4>& scaled_by, uint8_t coefficient)
{
    // Unused slots of scaled_by hold 0, so a query for 0 must fail here instead of matching an
    // empty slot.
    return coefficient != 0 && std::find(scaled_by.begin(), scaled_by.end(), coefficient) != scaled_by.end();
}

const std::string* kept_text(std::string_view text)
{
    // Elements of an unordered_set keep their address through a rehash, and nothing is erased, so
    // the returned pointer stays good as the set grows. A repeated text yields the element already
    // there.
    static std::unordered_set<std::string> kept;
    return text.empty() ? nullptr : &*kept.emplace(text).first;
}

const std::pair<const std::string, std::string>* kept_names(std::string_view key, std::string_view title)
{
    static std::set<std::pair<const std::string, std::string>> kept;
    return &*kept.emplace(std::string(key), std::string(title)).first;
}

} // namespace

std::string_view decoded_property::state() const
{
    // On a const object operator[] requires the key to exist, so contains comes first. The
    // returned view points into value and ends with it.
    if (!has_value() || !value.contains("state") || !value["state"].is_string()) {
        return {};
    }
    return value["state"].get_ref<const std::string&>();
}

std::optional<double> decoded_property::number() const
{
    if (!has_value() || special()) {
        return std::nullopt;
    }
    auto it = value.find("value");
    if (it == value.end() || !it->is_number()) {
        return std::nullopt;
    }
    return it->get<double>();
}

std::string_view decoded_property::unit() const
{
    if (!has_value()) {
        return {};
    }
    auto it = value.find("unit");
    return it != value.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                : std::string_view();
}

bool decoded_property::scaled_by_epc(uint8_t coefficient) const { return lists_coefficient(scaled_by, coefficient); }

stored_property::stored_property(const decoded_property& decoded)
    : epc(decoded.epc),
      truncated(decoded.truncated),
      oversized(decoded.oversized),
      scaled_by(decoded.scaled_by),
      special_(decoded.special()),
      invalid_(decoded.invalid()),
      names_(kept_names(decoded.key, decoded.title)),
      state_(kept_text(decoded.state())),
      unit_(kept_text(decoded.unit()))
{
    if (std::optional<double> n = decoded.number()) {
        has_number_ = true;
        number_ = *n;
        number_type_ = decoded.value["value"].type();
    }
    // Even an empty object packs to one byte, so a packed_length_ of 0 can stand for "no value
    // object", which is what has_value tests.
    if (decoded.has_value()) {
        std::vector<uint8_t> packed = nlohmann::ordered_json::to_msgpack(decoded.value);
        packed_length_ = static_cast<uint32_t>(packed.size());
        packed_ = std::make_unique<uint8_t[]>(packed.size());
        std::copy(packed.begin(), packed.end(), packed_.get());
    }
}

std::string_view stored_property::key() const { return names_ != nullptr ? std::string_view(names_->first) : ""; }
std::string_view stored_property::title() const { return names_ != nullptr ? std::string_view(names_->second) : ""; }
std::string_view stored_property::state() const { return state_ != nullptr ? std::string_view(*state_) : ""; }
std::string_view stored_property::unit() const { return unit_ != nullptr ? std::string_view(*unit_) : ""; }

bool stored_property::scaled_by_epc(uint8_t coefficient) const { return lists_coefficient(scaled_by, coefficient); }

nlohmann::ordered_json stored_property::value() const
{
    if (!has_value()) {
        return nullptr;
    }
    // Packed here from a value object, so it unpacks; a failure would leave no value, not a throw.
    std::span<const uint8_t> bytes = packed();
    // The true demands that the bytes are used up, the false turns a failure into a discarded
    // value. That is not an object, so plain_value and decoded treat it as no value.
    return nlohmann::ordered_json::from_msgpack(bytes.begin(), bytes.end(), true, false);
}

nlohmann::ordered_json stored_property::plain_value() const
{
    using json = nlohmann::ordered_json;
    constexpr double EXACT_INTEGERS = 9007199254740992.0; // 2^53: a double holds every integer below
    // Integers of 2^53 and beyond may have been rounded when number_ was stored: 9007199254740993
    // becomes 9007199254740992. Those are unpacked below, while floats are exact in number_ at any
    // size.
    if (has_number_ && (number_type_ == json::value_t::number_float || std::abs(number_) < EXACT_INTEGERS)) {
        // Of the same JSON type as decoded, so that it is written the same: 26, not 26.0.
        switch (number_type_) {
        case json::value_t::number_unsigned: return static_cast<uint64_t>(number_);
        case json::value_t::number_integer: return static_cast<int64_t>(number_);
        default: return number_;
        }
    }
    json whole = value();
    return whole.is_object() ? whole.value("value", json(nullptr)) : json(nullptr);
}

decoded_property stored_property::decoded() const
{
    decoded_property out;
    out.epc = epc;
    out.key = std::string(key());
    // This view points into the shared set of names, not into this object, so it outlives the
    // stored_property.
    out.title = title();
    out.truncated = truncated;
    out.oversized = oversized;
    out.scaled_by = scaled_by;
    nlohmann::ordered_json unpacked = value();
    if (unpacked.is_object()) {
        out.value = std::move(unpacked);
    }
    return out;
}

bool stored_property::same_value(const decoded_property& other) const
{
    if (truncated != other.truncated || oversized != other.oversized || has_value() != other.has_value()) {
        return false;
    }
    if (!has_value()) {
        return true;
    }
    // Comparing packed bytes avoids unpacking the stored side, but it makes member order and
    // number type count: 26 and 26.0 pack differently. The four-iterator std::equal also rejects a
    // difference in length.
    std::vector<uint8_t> packed_other = nlohmann::ordered_json::to_msgpack(other.value);
    std::span<const uint8_t> mine = packed();
    return std::equal(mine.begin(), mine.end(), packed_other.begin(), packed_other.end());
}

double coefficient_of(uint16_t class_code, uint8_t epc, std::span<const uint8_t> edt)
{
    const desc_property* described = describe_find_property(class_code, epc);
    if (described == nullptr || described->data == nullptr) {
        return 0;
    }
    desc_value v = describe_decode(*described->data, edt);
    // 0 means "factor not known" to the callers, so a special code, an invalid code or a value of
    // the wrong length must not pass as a number.
    if (v.form != desc_form::number || !v.special.empty() || v.invalid || v.truncated || v.oversized) {
        return 0;
    }
    return v.number;
}

std::optional<double> coefficient_in_answer(const block_section& readings, uint16_t class_code, bool refusal,
                                            uint8_t epc)
{
    for (const property_block& block : readings) {
        if (block.epc != epc || block.truncated()) {
            continue;
        }
        if (block.pdc == 0) {
            // A refused coefficient is one the device does not have: a number of one.
            const desc_property* described = describe_find_property(class_code, epc);
            // An empty block counts as a factor of 1 only in a refusal, and only where the
            // description says the property is a number. Otherwise it gives 0, which differs from
            // the nullopt for an answer without the property.
            return refusal && described != nullptr && described->data != nullptr &&
                           described->data->kind == desc_kind::number
                       ? 1.0
                       : 0.0;
        }
        return coefficient_of(class_code, epc, block.edt);
    }
    return std::nullopt;
}

decoded_property decode_property(uint32_t eoj, const property_block& block, const coefficient_lookup& scale)
{
    decode_count.fetch_add(1, std::memory_order_relaxed);
    const uint16_t class_code = catalogue_class_of(eoj);
    catalogue_property entry = catalogue_find(class_code, block.epc);
    decoded_property out;
    out.epc = block.epc;
    out.key = std::move(entry.key);
    out.title = entry.title;
    const anlz_entry_t* def = definition_of(eoj, block.epc);
    // A described property's lengths are its description's (0x86 up to 255 bytes, 0x83 17
    // alone); the class table's rows judge only what nothing describes.
    const bool by_description =
        entry.is_described() && (entry.meaning == catalogue_meaning::described || !entry.over_description);
    if (by_description && (block.pdc < entry.min_size || block.pdc > entry.max_size)) {
        (block.pdc < entry.min_size ? out.truncated : out.oversized) = true;
        return out;
    }
    if (def != nullptr && !is_raw_property_row(*def) && !by_description) {
        length_fit fit = fit_of(block, *def);
        if (fit != length_fit::fits) {
            (fit == length_fit::short_of ? out.truncated : out.oversized) = true;
            return out;
        }
    }
    // Which coefficients the value asks for, so that a change of one rescales it.
    size_t asked = 0;
    coefficient_lookup noted = [&](std::span<const uint8_t> epcs) {
        for (uint8_t epc : epcs) {
            // A coefficient is noted even when its factor is still unknown, so that its later
            // arrival can rescale the value. Repeats are skipped, and once the four slots are full
            // further ones are still passed to scale but not noted.
            if (asked < out.scaled_by.size() && !out.scaled_by_epc(epc)) {
                out.scaled_by[asked++] = epc;
            }
        }
        return scale ? scale(epcs) : 0.0;
    };
    nlohmann::json value = json_property_value(eoj, block, def, entry, noted);
    // An object with neither a value nor a special code may still be a real result: without a
    // length marker it falls through and is kept.
    if (value.is_object() && !value.contains("value") && !value.contains("special")) {
        // Of a length its description does not allow: the marker, and no value.
        out.truncated = value.value("truncated", false);
        out.oversized = value.value("oversized", false);
        if (out.truncated || out.oversized) {
            return out;
        }
    }
    if (value.is_object()) {
        // The default json type sorts its keys, and the ordered copy keeps that sequence, so equal
        // values pack to equal bytes for same_value.
        out.value = nlohmann::ordered_json(value);
    }
    return out;
}

uint64_t property_decode_count() { return decode_count.load(std::memory_order_relaxed); }
