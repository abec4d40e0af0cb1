/*
 * Turns the model's values into entries of the history. New objects and changed values both reach
 * values_updated, which waits until the object's id has settled, records the object whole the
 * first time and after that the EPCs it is told of; history_entry_of makes each series and value.
 * Counters handed on are remembered with their time in counters_seen_, so that tick can report
 * later readings that changed nothing. tick then flushes the store, lets it fold a step and sets
 * its own next turn. Both maps are keyed by the object's address, so object_removed must clear
 * them.
 */
#include "service/history_recorder.hpp"

#include <chrono>
#include <cmath>

#include "describe/catalogue.hpp"
#include "engine/bytes.hpp"
#include "service/object_identity.hpp"

namespace {

constexpr uint64_t TICK_MS = 1000;
constexpr uint64_t CATCH_UP_MS = 20; // while folding is behind
constexpr size_t TEXT_MAX = 1024;   // a text or structured value kept, at most

constexpr uint16_t SMART_METER = 0x0288;
constexpr uint8_t METER_DIGITS = 0xD7;

// The counters of the home's flows, by class and EPC. A battery that reports its
// AC energy is counted by it; its DC counters only where it has none.
struct flow_row {
    uint16_t class_code;
    uint8_t epc;
    energy_flow flow;
    uint8_t unless_epc; // counted only while the object has no value of this EPC (0: always)
};
// A battery that has a value for 0xA8 gets none as the flow of its 0xD8, so the same charge is not
// summed twice; without one, its 0xD8 counts as battery_in.
constexpr flow_row flow_table[] = {
    // class   epc   flow                      unless
    { 0x0288,  0xE0, energy_flow::import,      0    },
    { 0x0288,  0xE3, energy_flow::export_,     0    },
    { 0x0279,  0xE1, energy_flow::solar,       0    },
    { 0x027D,  0xA8, energy_flow::battery_in,  0    },
    { 0x027D,  0xA9, energy_flow::battery_out, 0    },
    { 0x027D,  0xD8, energy_flow::battery_in,  0xA8 },
    { 0x027D,  0xD6, energy_flow::battery_out, 0xA9 },
    { 0x027E,  0xD8, energy_flow::ev,          0    },
    { 0x02A1,  0xD8, energy_flow::ev,          0    },
};

int64_t ms_of(std::chrono::system_clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// kWh in one unit of a counter's number; 0 for a counter of something else.
double kwh_per_unit(std::string_view unit) { return unit == "kWh" ? 1.0 : unit == "Wh" ? 0.001 : 0.0; }

// Whether a property counts energy up: a flow's counter, or any described cumulative
// quantity in kWh or Wh.
bool counts_energy(const model_object& object, uint8_t epc, std::string_view unit, std::string_view title)
{
    if (kwh_per_unit(unit) == 0) {
        return false;
    }
    // The first letter is left out of the search, so that "Cumulative" and "cumulative" both
    // match.
    return energy_flow_of(object, epc) != energy_flow::none || title.find("umulative") != std::string_view::npos;
}

// Where a counter wraps, in kWh: a meter at its count of effective digits (0xD7,
// eight when not known), anything else past its described maximum. 0 when the
// factor of its counts is not known yet.
double wrap_of(const model_object& object, uint8_t epc, const model_value& stored, double kwh_factor)
{
    const uint16_t class_code = catalogue_class_of(object.eoj);
    std::optional<double> number = stored.decoded.number();
    if (class_code == SMART_METER) {
        if (stored.edt.size() != 4 || !number) {
            return 0;
        }
        uint32_t raw = load_be32(stored.edt.data());
        // A count of zero tells nothing of the factor (0 / 0). The 0 returned makes the store keep
        // the modulus it had from an earlier reading.
        if (raw == 0) {
            return 0;
        }
        double digits = 8;
        if (const model_value* d = object.value(METER_DIGITS); d != nullptr && d->decoded.number()) {
            digits = std::clamp(*d->decoded.number(), 1.0, 8.0);
        }
        // number / raw is what one count is worth. With 6 digits, a raw count of 12345 and a
        // number of 1234.5 kWh, that is 0.1 kWh, and the wrap is 10^6 * 0.1 = 100000 kWh.
        return std::pow(10.0, digits) * (*number / raw) * kwh_factor;
    }
    catalogue_property described = catalogue_find(class_code, epc);
    // One step past the maximum, where the counter stands at 0 again: a maximum of 99999.9 with a
    // scale of 0.1 wraps at 100000.
    return described.maximum > 0 ? (described.maximum + described.scale) * kwh_factor : 0;
}

} // namespace

energy_flow energy_flow_of(const model_object& object, uint8_t epc)
{
    const uint16_t class_code = catalogue_class_of(object.eoj);
    for (const flow_row& row : flow_table) {
        if (row.class_code == class_code && row.epc == epc) {
            return row.unless_epc != 0 && object.value(row.unless_epc) != nullptr ? energy_flow::none : row.flow;
        }
    }
    return energy_flow::none;
}

// The value comes from the first of these that applies: a finite number, a state, a special value,
// a plain value, the raw bytes. Where it returns false, info and value are left untouched.
bool history_entry_of(const model_node& node, const model_object& object, uint8_t epc, history_series_info* info,
                      history_value* value)
{
    const model_value* stored = object.value(epc);
    if (stored == nullptr) {
        return false;
    }
    switch (catalogue_meaning_of(catalogue_class_of(object.eoj), epc)) {
    case catalogue_meaning::property_map:
    case catalogue_meaning::instance_list:
    case catalogue_meaning::class_list: return false;
    default: break;
    }
    const stored_property& decoded = stored->decoded;
    info->device = identify_object(node, object).id;
    info->configured = node.configured;
    info->property = std::string(decoded.key());
    info->title = std::string(decoded.title());
    info->unit = std::string(decoded.unit());
    info->flow = energy_flow_of(object, epc);
    info->counter = counts_energy(object, epc, info->unit, info->title);
    // A flow's EPC in another unit than kWh or Wh gives no energy. Left with its flow, it would
    // make the store's energy() show that flow as counted.
    if (!info->counter) {
        info->flow = energy_flow::none;
    }
    *value = history_value{};
    value->origin = stored->origin;
    // NaN and infinities go on to the branches below, so that none of them spoils a bucket's sum.
    if (std::optional<double> number = decoded.number(); number && std::isfinite(*number)) {
        value->number = number;
        if (info->counter) {
            const double factor = kwh_per_unit(info->unit);
            value->kwh = *number * factor;
            value->modulus = wrap_of(object, epc, *stored, factor);
        }
    } else if (!decoded.state().empty()) {
        value->text = std::string(decoded.state());
    } else if (decoded.special()) {
        nlohmann::ordered_json whole = decoded.value();
        value->text = whole.contains("special") && whole["special"].is_string() ? whole["special"].get<std::string>()
                                                                                 : std::string("special");
    } else {
        nlohmann::ordered_json plain = decoded.plain_value();
        if (plain.is_boolean()) {
            // Kept as 1 and 0, so that the mean of a bucket is the share of its changes that were
            // true.
            value->number = plain.get<bool>() ? 1.0 : 0.0;
        } else if (plain.is_string()) {
            value->text = plain.get<std::string>();
        } else if (!plain.is_null()) {
            // Invalid UTF-8 is replaced, as dump would throw on it by default.
            value->text = plain.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        } else {
            // Nothing was decoded: the raw bytes stand in as text, 0x41 0x0A as 0x410A.
            value->text = "0x";
            for (uint8_t byte : stored->edt) {
                static constexpr char digits[] = "0123456789ABCDEF";
                value->text += digits[byte >> 4];
                value->text += digits[byte & 0x0F];
            }
        }
        if (value->text.size() > TEXT_MAX) {
            value->text.resize(TEXT_MAX);
        }
    }
    return true;
}

history_recorder::history_recorder(home_service& service, history_store& store) : service_(service), store_(store)
{
    store_.set_log([this](const std::string& what) { service_.log("history", {{"what", what}}); });
    // Each tick sets the time of the next one, which lets it come sooner while folding is behind.
    timer_ = service_.loop().add_timer(now_msec() + TICK_MS, 0, [this] {
        tick(ms_of(std::chrono::system_clock::now()));
    });
}

history_recorder::~history_recorder()
{
    // The timer goes first, as its callback holds this; the flush then writes what was queued
    // since the last turn.
    service_.loop().remove(timer_);
    (void)store_.flush();
}

std::string history_recorder::settled_id(const model_node& node, const model_object& object)
{
    object_identity identity = identify_object(node, object);
    return identity.settled ? identity.id : std::string();
}

void history_recorder::record_availability(const model_node& node, const std::string& id, const model_object& object)
{
    history_series_info info;
    info.device = id;
    info.configured = node.configured;
    info.property = std::string(HISTORY_AVAILABILITY_KEY);
    info.title = "availability";
    history_value value;
    value.number = object.available ? 1.0 : 0.0;
    store_.record(info, value, ms_of(std::chrono::system_clock::now()));
}

void history_recorder::object_found(const model_node& node, const model_object& object)
{
    // With no EPCs given, an object that is new and settled is still recorded whole; for one
    // already introduced nothing happens.
    values_updated(node, object, {});
}

void history_recorder::availability_changed(const model_node& node, const model_object& object)
{
    // An object not introduced yet is skipped, as values_updated records its availability when it
    // introduces it.
    if (std::string id = settled_id(node, object); !id.empty() && introduced_.count(&object) != 0) {
        record_availability(node, id, object);
    }
}

void history_recorder::values_updated(const model_node& node, const model_object& object,
                                      const std::vector<uint8_t>& epcs)
{
    const std::string id = settled_id(node, object);
    // The object is not marked as introduced here, so a later update tries again and then records
    // all that it holds.
    if (id.empty()) {
        return;
    }
    std::vector<uint8_t> whole;
    const std::vector<uint8_t>* recorded = &epcs;
    if (introduced_.emplace(&object, true).second) {
        // Its id has just settled: everything it holds, and that it is there.
        record_availability(node, id, object);
        for (size_t i = 0; i < object.values.size(); ++i) {
            if (object.values[i] != nullptr) {
                // values is indexed from EPC 0x80: slot 0x60 is EPC 0xE0.
                whole.push_back(static_cast<uint8_t>(0x80 + i));
            }
        }
        recorded = &whole;
    }
    for (uint8_t epc : *recorded) {
        history_series_info info;
        history_value value;
        if (!history_entry_of(node, object, epc, &info, &value)) {
            continue;
        }
        info.device = id;
        // The value's own time and not the present one: what an object holds when it is introduced
        // may be older.
        const int64_t at = ms_of(object.value(epc)->at);
        store_.record(info, value, at);
        if (info.counter) {
            counters_seen_[&object][epc] = at;
        }
    }
}

void history_recorder::object_removed(const model_node& node, const model_object& object)
{
    // A later object may get the same address, and would pass for this one if its entries stayed.
    counters_seen_.erase(&object);
    if (introduced_.erase(&object) != 0) {
        if (std::string id = settled_id(node, object); !id.empty()) {
            store_.release(id);
        }
    }
}

void history_recorder::reloaded()
{
    // Names may have changed: each series is read again under the name its object has now.
    store_.release_all();
}

void history_recorder::tick(int64_t now_ms)
{
    // Counters read again unchanged: no change to keep, but no gap either.
    for (const auto& node : service_.model().nodes()) {
        for (const auto& object : node->objects) {
            auto seen = counters_seen_.find(object.get());
            if (seen == counters_seen_.end()) {
                continue;
            }
            for (auto& [epc, at] : seen->second) {
                const model_value* stored = object->value(epc);
                // Nothing newer than what was handed on. For a changed value, values_updated has
                // already moved at.
                if (stored == nullptr || ms_of(stored->at) <= at) {
                    continue;
                }
                history_series_info info;
                history_value value;
                if (history_entry_of(*node, *object, epc, &info, &value) && value.kwh) {
                    // at refers into counters_seen_, so this reading is not handed on again at the
                    // next turn.
                    at = ms_of(stored->at);
                    store_.counter_read(info, *value.kwh, value.modulus, at);
                }
            }
        }
    }
    // A failed flush skips the folding and leaves behind false, so the next try comes after a
    // second and not after 20 ms.
    bool behind = store_.flush() && store_.maintain(now_ms);
    (void)service_.loop().set_timer(timer_, now_msec() + (behind ? CATCH_UP_MS : TICK_MS));
}

void history_recorder::stopping() { (void)store_.flush(); }
