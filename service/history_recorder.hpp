// What the service hands its history: every new or changed decoded value of every
// object and each object's availability, keyed by the object's identity and the
// catalogue's key; the energy counters read again unchanged; the store written
// once a second and folded a small step at a time, all in the service's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "service/history_store.hpp"
#include "service/home_service.hpp"

// Which flow of the home a property counts, if any: the meter's two directions,
// the panels' generation, the battery's charge and discharge, an EV's charge.
energy_flow energy_flow_of(const model_object& object, uint8_t epc);

// The series and the value of one stored value of object, as the history keeps them;
// false for what it does not keep (property maps, instance lists).
bool history_entry_of(const model_node& node, const model_object& object, uint8_t epc, history_series_info* info,
                      history_value* value);

class history_recorder final : public service_listener {
public:
    // The store must outlive the recorder; the timers are the service's loop's.
    history_recorder(home_service& service, history_store& store);
    ~history_recorder() override;
    history_recorder(const history_recorder&) = delete;
    history_recorder& operator=(const history_recorder&) = delete;

    void object_found(const model_node& node, const model_object& object) override;
    void availability_changed(const model_node& node, const model_object& object) override;
    void values_updated(const model_node& node, const model_object& object, const std::vector<uint8_t>& epcs) override;
    // Its series leave memory (their rows stay): the model's bound is the history's too.
    void object_removed(const model_node& node, const model_object& object) override;
    void reloaded() override;
    void stopping() override;

    // The turn of every second: counters read again, the queue written, a fold step.
    void tick(int64_t now_ms);

private:
    // The object's id once it is settled (0x83 read, or known to be missing); empty before.
    // An object is first recorded whole, when its id settles: nothing is kept under an id
    // that would change a moment later.
    std::string settled_id(const model_node& node, const model_object& object);
    void record_availability(const model_node& node, const std::string& id, const model_object& object);

    home_service& service_;
    history_store& store_;
    loop_id timer_ = 0;
    // When each counter was last handed on: (object, EPC) -> the time of its value.
    std::unordered_map<const model_object*, std::unordered_map<uint8_t, int64_t>> counters_seen_;
    std::unordered_map<const model_object*, bool> introduced_;
};
