// The property name tables. Each EPC occurs once per table, so the row order
// (kept as stored) does not affect lookups.
#include "describe/name_tables.hpp"

#include "engine/frame.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"

namespace {

// clang-format off

// 19 rows.
constexpr name_entry_t node_profile_names[] = {
    // epc  name                                 unit
    { 0x88, "fail_status",                       nullptr },
    { 0x8A, "manufacture_code",                  nullptr },
    { 0x8B, "factory_code",                      nullptr },
    { 0x8C, "product_code",                      nullptr },
    { 0x8D, "production_number",                 nullptr },
    { 0x8E, "date_of_production",                nullptr },
    { 0x9D, "status_change_property_map",        nullptr },
    { 0x9E, "set_property_map",                  nullptr },
    { 0x9F, "get_property_map",                  nullptr },
    { 0x80, "operating_status",                  nullptr },
    { 0x82, "specification_version_information", nullptr },
    { 0x83, "node_identification_number",        nullptr },
    { 0x89, "error_description",                 nullptr },
    { 0xBF, "unit_discript_info",                nullptr },
    { 0xD3, "mynode_inst_num",                   nullptr },
    { 0xD4, "mynode_class_num",                  nullptr },
    { 0xD5, "instance_list_report",              nullptr },
    { 0xD6, "mynode_inst_list_s",                nullptr },
    { 0xD7, "mynode_class_list_s",               nullptr },
    {}, // end of table
};

// 46 rows.
constexpr name_entry_t water_heater_names[] = {
    // epc  name                                                         unit
    { 0xB0, "automatic_water_heating_setting",                           nullptr },
    { 0xB1, "automatic_water_temperature_control_setting",               nullptr },
    { 0xB2, "water_heater_status",                                       nullptr },
    { 0xB3, "water_heating_temperature_setting",                         "deg C" },
    { 0xB4, "manual_water_heating_stop_days_setting",                    "day" },
    { 0xB5, "manual_water_heating_stop_timer_setting",                   nullptr },
    { 0xB6, "tank_running_mode",                                         nullptr },
    { 0xC0, "daytime_reheating_permission_setting",                      nullptr },
    { 0xC1, "measured_temperature_of_water_in_water_heater",             "deg C" },
    { 0xC2, "alarm_occurrence_status",                                   nullptr },
    { 0xC3, "supplied_water_status",                                     nullptr },
    { 0xC4, "bath_keep_temperature_time_setting",                        nullptr },
    { 0xC7, "energy_shift_participation_state",                          nullptr },
    { 0xC8, "boiling_start_reference_time",                              nullptr },
    { 0xC9, "number_of_energy_shift",                                    nullptr },
    { 0xCA, "daytime_boiling_shift_time_1",                              nullptr },
    { 0xCB, "predictable_boiling_power_at_daytime_boiling_shift_time_1", "Wh" },
    { 0xCC, "power_consumption_per_hour_1",                              "Wh" },
    { 0xCD, "daytime_boiling_shift_time_2",                              nullptr },
    { 0xCE, "predictable_boiling_power_at_daytime_boiling_shift_time_2", "Wh" },
    { 0xCF, "power_consumption_per_hour_2",                              "Wh" },
    { 0xD1, "temperature_of_supplied_water_setting",                     "deg C" },
    { 0xD3, "bath_water_temperature_setting",                            "deg C" },
    { 0xE0, "bath_water_volume_setting",                                 "%" },
    { 0xE1, "measured_amount_of_water_remaining_in_tank",                "L" },
    { 0xE2, "tank_capacity",                                             "L" },
    { 0xE3, "automatic_bath_water_heating_mode_setting",                 nullptr },
    { 0xE4, "manual_bath_heating_function_setting",                      nullptr },
    { 0xE5, "addition_of_hot_water_function_setting",                    nullptr },
    { 0xE6, "slight_bath_water_temperature_lowering_function_setting",   nullptr },
    { 0xE7, "bath_water_volume_setting_1",                               "L" },
    { 0xE8, "bath_water_volume_setting_2",                               nullptr },
    { 0xE9, "bath_room_priority_setting",                                nullptr },
    { 0xEA, "bath_running_status_monitoring",                            nullptr },
    { 0xEE, "bath_water_volume_setting_3",                               "L" },
    { 0xD4, "bath_water_volume_setting_4",                               nullptr },
    { 0xD5, "bath_water_volume_setting_4_level_max",                     nullptr },
    { 0xD6, "volume_setting",                                            "%" },
    { 0xD7, "mute_setting",                                              nullptr },
    { 0xD8, "supplied_water_capacity",                                   "liter" },
    { 0xD9, "excess_power_amount_predicted_value",                       "month + date + hour + 10Wh" },
    { 0x90, "on_timer_reservation_setting",                              nullptr },
    { 0x91, "on_timer_setting",                                          nullptr },
    { 0xDB, "winter_hp_unit_rated_power_consumption",                    "W" },
    { 0xDC, "mid_term_hp_unit_rated_power_consumption",                  "W" },
    { 0xDD, "summer_hp_unit_rated_power_consumption",                    "W" },
    {}, // end of table
};

// 11 rows.
constexpr name_entry_t solar_names[] = {
    // epc  name                                                      unit
    { 0xD0, "system_interconnection_status",                          nullptr },
    { 0xE0, "measured_instantaneous_amount_of_electricity_generated", "W" },
    { 0xE1, "measured_cumulative_amount_of_electricity_generated ",   "0.001kWh" },
    { 0xE2, "resetting_cumulative_amount_of_electricity_generated",   nullptr },
    { 0xE3, "measured_cumulative_amount_of_electricity_sold",         "0.001kWh" },
    { 0xE4, "resetting_cumulative_amount_of_electricity_sold",        nullptr },
    { 0xE5, "power_generation_limit_set_one",                         "%" },
    { 0xE6, "power_generation_limit_set_two",                         "W" },
    { 0xE7, "power_limit_setting_electricity_sales",                  "W" },
    { 0xE8, "rated_power_value_power_generation",                     "W" },
    { 0xE9, "rated_power_value_power_generation_independent",         "W" },
    {}, // end of table
};

// 53 rows.
constexpr name_entry_t storage_battery_names[] = {
    // epc  name                                               unit
    { 0xA0, "ac_effective_capacity_charging",                  "Wh" },
    { 0xA1, "ac_effective_capacity_discharging",               "Wh" },
    { 0xA2, "ac_charging_capacity",                            "Wh" },
    { 0xA3, "ac_discharging_capacity",                         "Wh" },
    { 0xA4, "ac_charging_possible_amount",                     "Wh" },
    { 0xA5, "ac_discharging_possible_amount",                  "Wh" },
    { 0xA6, "ac_charging_upper_limit_setting",                 "%" },
    { 0xA7, "ac_discharge_lower_limit_setting",                "%" },
    { 0xA8, "ac_cumulative_charging_power_amount",             "0.001kWh" },
    { 0xA9, "ac_cumulative_discharging_power_amount",          "0.001kWh" },
    { 0xAA, "ac_charging_amount_set_value",                    "Wh" },
    { 0xAB, "ac_discharge_amount_set_value",                   "Wh" },
    { 0xC7, "ac_electrical_power_freeze",                      "Wh" },
    { 0xC8, "minimal_maximal_charging_power",                  "W" },
    { 0xC9, "minimal_maximal_discharging_power",               "W" },
    { 0xCA, "minimal_maximal_charging_current",                "0.1A" },
    { 0xCB, "minimal_maximal_discharging_current",             "0.1A" },
    { 0xCC, "re_interconnection_permission_settings",          nullptr },
    { 0xCD, "operation_permission_settings",                   nullptr },
    { 0xCE, "self_sustained_operation_permission_settings",    nullptr },
    { 0xCF, "running_status",                                  nullptr },
    { 0xD0, "rated_Electric_energy",                           "Wh" },
    { 0xD1, "rated_capacity",                                  "0.1Ah" },
    { 0xD2, "rated_voltage",                                   "V" },
    { 0xD3, "instantaneous_charge_discharge_power",            "W" },
    { 0xD4, "instantaneous_charge_discharge_current",          "0.1A" },
    { 0xD5, "instantaneous_charge_discharge_voltage",          "V" },
    { 0xD6, "integrated_discharge_power",                      "0.001kWh" },
    { 0xD7, "reset_Integrated_discharge_power",                nullptr },
    { 0xD8, "integrated_charging_power",                       "0.001kWh" },
    { 0xD9, "reset_Integrated_charging_power",                 nullptr },
    { 0xDA, "operation_mode_setting",                          nullptr },
    { 0xDB, "system_combination_status",                       nullptr },
    { 0xDC, "minimal_maximal_charging_power_independent",      "W" },
    { 0xDD, "minimal_maximal_discharging_power_independent",   "W" },
    { 0xDE, "minimal_maximal_charging_current_independent",    "0.1A" },
    { 0xDF, "minimal_maximal_discharging_current_independent", "0.1A" },
    { 0xE0, "specify_charging_discharging_one",                "Wh" },
    { 0xE1, "specify_charging_discharging_two",                "0.1Ah" },
    { 0xE2, "remaining_amount_of_storage_one",                 "Wh" },
    { 0xE3, "remaining_amount_of_storage_two",                 "0.1Ah" },
    { 0xE4, "remaining_amount_of_storage_three",               "%" },
    { 0xE5, "degraded_state",                                  "%" },
    { 0xE6, "type_batteries",                                  nullptr },
    { 0xE7, "specify_charging_energy_one",                     "Wh" },
    { 0xE8, "specify_discharging_energy_one",                  "Wh" },
    { 0xE9, "specify_charging_energy_two",                     "0.1Ah" },
    { 0xEA, "specify_discharging_energy_two",                  "0.1Ah" },
    { 0xEB, "specify_charging_energy_power",                   "W" },
    { 0xEC, "specify_discharging_energy_power",                "W" },
    { 0xED, "specify_charging_energy_current",                 "0.1A" },
    { 0xEE, "specify_discharging_energy_current",              "0.1A" },
    { 0xEF, "rated_voltage_independent",                       "V" },
    {}, // end of table
};

// 21 rows.
constexpr name_entry_t smart_meter_names[] = {
    // epc  name                                              unit
    { 0xD0, "power_division",                                 nullptr },
    { 0xD1, "segment_owner",                                  nullptr },
    { 0xD2, "wire_transfer_setting",                          nullptr },
    { 0xD3, "synthetic_transformation_ratio",                 nullptr },
    { 0xD4, "magnification_ratio_metamorphic_synthesis",      nullptr },
    { 0xD5, "instrument_certification_number",                nullptr },
    { 0xD6, "maturity_test_information",                      nullptr },
    { 0xD7, "integral_power_consumption_significant_figures", "digit" },
    { 0xE0, "integral_power_consumption_forward",             "kWh" },
    { 0xE1, "integral_power_consumption_unit",                "kWh" },
    { 0xE2, "history_integral_power_consumption_forward",     "kWh" },
    { 0xE3, "integral_power_consumption_reverse",             "kWh" },
    { 0xE4, "history_integral_power_consumption_reverse",     "kWh" },
    { 0xE5, "integrated_history_collection_date",             nullptr },
    { 0xE7, "instantaneous_power",                            "W" },
    { 0xE8, "instantaneous_current",                          "0.1A" },
    { 0xE9, "instantaneous_voltage",                          "0.1V" },
    { 0xEA, "integral_power_consumption_forward_at_the_time", "Date + Time + kWh" },
    { 0xEB, "integral_power_consumption_reverse_at_the_time", "Date + Time + kWh" },
    { 0xEC, "history_integral_power_consumption_forward2",    "Date + Time + kWh" },
    { 0xED, "instrument_certification_number2",               nullptr },
    {}, // end of table
};

// 17 rows.
constexpr name_entry_t controller_names[] = {
    // epc  name                                             unit
    { 0xC0, "controller_id",                                 nullptr },
    { 0xC1, "management_number",                             nullptr },
    { 0xC2, "index",                                         nullptr },
    { 0xC3, "equipment_id",                                  nullptr },
    { 0xC4, "model",                                         nullptr },
    { 0xC5, "name",                                          nullptr },
    { 0xC6, "connected_status",                              nullptr },
    { 0xC7, "equipment_factory_code",                        nullptr },
    { 0xC8, "equipment_product_code",                        nullptr },
    { 0xC9, "equipment_date_of_production",                  nullptr },
    { 0xCA, "equipment_date_of_registration_update_date",    nullptr },
    { 0xCB, "equipment_date_of_registration_update_version", nullptr },
    { 0xCC, "equipment_installation_location",               nullptr },
    { 0xCD, "equipment_fail_status",                         nullptr },
    { 0xCE, "equipment_set_property_map",                    nullptr },
    { 0xCF, "equipment_get_property_map",                    nullptr },
    { 0xE0, "installation_location",                         nullptr },
    {}, // end of table
};

// 24 rows.
constexpr name_entry_t super_names[] = {
    // epc  name                                 unit
    { 0x80, "operating_status",                  nullptr },
    { 0x81, "installation_location",             nullptr },
    { 0x82, "specification_version_information", nullptr },
    { 0x83, "node_identification_number",        nullptr },
    { 0x84, "instant_used_electric_energy",      "W" },
    { 0x85, "total_used_electric_energy",        "0.001kWh" },
    { 0x86, "manufacture_specific_error_code",   nullptr },
    { 0x87, "current_limit_setting",             nullptr },
    { 0x88, "fail_status",                       nullptr },
    { 0x89, "error_description",                 nullptr },
    { 0x8A, "manufacture_code",                  nullptr },
    { 0x8B, "factory_code",                      nullptr },
    { 0x8C, "product_code",                      nullptr },
    { 0x8D, "production_number",                 nullptr },
    { 0x8E, "date_of_production",                nullptr },
    { 0x8F, "power_saving_operation_setting",    nullptr },
    { 0x93, "remote_control_setting",            nullptr },
    { 0x97, "time_setting",                      nullptr },
    { 0x98, "date_setting",                      nullptr },
    { 0x99, "power_restriction_setting",         "W" },
    { 0x9A, "cumulative_operation_time",         nullptr },
    { 0x9D, "status_change_property_map",        nullptr },
    { 0x9E, "set_property_map",                  nullptr },
    { 0x9F, "get_property_map",                  nullptr },
    {}, // end of table
};

// A class_name_t holds a pointer to its rows and no length, so the empty {} row at the end of each
// array is what stops a search; without it the lookup would read past the array. The class code
// has 00 in its instance byte, the form that MidGetNameTable compares with.
constexpr class_name_t node_profile_class_names    = { 0x0EF000, node_profile_names };
// The same EPC differs from class to class: 0xD3 is bath_water_temperature_setting in these rows
// and mynode_inst_num in the node profile's. A row therefore means something only together with
// the table it came from.
constexpr class_name_t water_heater_class_names    = { 0x026B00, water_heater_names };
// The rows cover what is particular to the class. 0x80 is not among them, so its name,
// operating_status, comes from the super class rows through MidGetNameEntry.
constexpr class_name_t solar_class_names           = { 0x027900, solar_names };
constexpr class_name_t storage_battery_class_names = { 0x027D00, storage_battery_names };
constexpr class_name_t smart_meter_class_names     = { 0x028800, smart_meter_names };
// 0xE0 is named installation_location here, while 0x81 has no row and gets the same name from the
// super class table.
constexpr class_name_t controller_class_names      = { 0x05FF00, controller_names };
// Left out of echonet_name_table, so the search by class code cannot pick it; it is reached
// through echonet_super_name_table. Its rows lie between 0x80 and 0x9F.
constexpr class_name_t super_class_names           = { 0x000000, super_names };

// clang-format on

constexpr uint32_t EPC_BYTE = 0xFF;

// Searches one table from the top and returns a pointer to the static row, or null when no row has
// the EPC. The row's upper bytes are masked off but those of epc are not, so an argument above
// 0xFF matches nothing. names is dereferenced at once, so callers check it for null first.
const name_entry_t* find_name_row(const name_entry_t* names, uint32_t epc)
{
    // The low byte decides the end of the table, so a search for EPC 0 finds nothing: the closing
    // row stops the loop before it can be compared.
    for (const name_entry_t* row = names; (row->epc & EPC_BYTE) != 0; ++row) {
        // A row stored as 0x0180 would match epc 0x80 just as a row stored as 0x80 does.
        if ((row->epc & EPC_BYTE) == epc) {
            return row;
        }
    }
    // An ordinary result rather than an error: 0x80 in the solar table ends here, and
    // MidGetNameEntry goes on to the super class rows.
    return nullptr;
}

} // namespace

// The extern declaration in the header gives this constant external linkage; constexpr alone would
// keep it local to this file. A class added here needs NAME_TABLE_CLASS_COUNT raised with it: too
// many initialisers do not compile, while a count set too high only adds more nulls at the end.
constexpr const class_name_t* echonet_name_table[NAME_TABLE_CLASS_COUNT + 1] = {
    &node_profile_class_names,
    &water_heater_class_names,
    &solar_class_names,
    &storage_battery_class_names,
    &smart_meter_class_names,
    &controller_class_names,
    nullptr,
};

// The pointer itself is not const, so it can be set to null or to another table at run time, and
// the lookups below read it again on each call. It is plain shared state read without a lock, so
// change it before other threads start looking names up.
const class_name_t* echonet_super_name_table = &super_class_names;

// Picks the table in two steps: the class's own entry, then the super class table for a class that
// is known but has no names of its own. *names_out is written only on success, so the caller's
// value survives an error. For 0x027901 the class code is 0x027900 and solar_names is returned.
int32_t MidGetNameTable(uint32_t eoj, const name_entry_t** names_out)
{
    // Tested before anything else because both successful paths write through the pointer.
    if (names_out == nullptr) {
        return MID_ERR_PARAM;
    }
    // Dropping the instance lets one entry serve all objects of a class: 0x027D01 and 0x027D02
    // both give 0x027D00.
    uint32_t class_code = eoj_class(eoj);
    // The walk ends at the null entry and not at a count, so that null must stay the last element.
    for (const class_name_t* const* entry = echonet_name_table; *entry != nullptr; ++entry) {
        // No two entries share a class code, so their order does not change the result.
        if ((*entry)->class_code == class_code) {
            *names_out = (*entry)->names;
            // A listed class returns before MidFindDeviceClass is asked, so it gets its names
            // whether or not that lookup knows it.
            return MID_OK;
        }
    }
    // Only the status of the next call is used; the pointer is there to receive a result that is
    // not read afterwards.
    const device_class_t* device_class = nullptr;
    // The class must be known before it is lent the super class names, or an unknown code would
    // seem to have some. Both conditions give the same status, so a caller cannot tell an unknown
    // class from a fallback that is turned off.
    if (MidFindDeviceClass(class_code, &device_class) != MID_OK || echonet_super_name_table == nullptr) {
        return MID_ERR_NOT_FOUND;
    }
    *names_out = echonet_super_name_table->names;
    // The caller now holds the super class rows themselves, which MidGetNameEntry recognises by
    // address.
    return MID_OK;
}

// Searches the given table and, on a miss, the super class table, so a class's own row wins over
// the shared one. With storage_battery_names, 0xE4 is found by the first search, 0x88 by the
// second and 0xF0 by neither, which gives MID_ERR_NO_PROPERTY.
int32_t MidGetNameEntry(uint32_t epc, const name_entry_t* names, const name_entry_t** entry_out)
{
    // A null names is refused rather than taken to mean the super class, so a caller without a
    // table must handle that case itself, as find_printed_name does.
    if (names == nullptr || entry_out == nullptr) {
        return MID_ERR_PARAM;
    }
    const name_entry_t* row = find_name_row(names, epc);
    // The address comparison saves a second pass when names already is the super class table. The
    // null test must stand before it, because the comparison dereferences the pointer.
    if (row == nullptr && echonet_super_name_table != nullptr && names != echonet_super_name_table->names) {
        // This serves the node profile too: 0x81 is not in its rows, so the answer is
        // installation_location. In find_printed_property it is the definition lookup, made first,
        // that decides whether such a property is shown.
        row = find_name_row(echonet_super_name_table->names, epc);
    }
    if (row == nullptr) {
        // *entry_out keeps whatever it held, so callers must go by the status and not by the
        // pointer.
        return MID_ERR_NO_PROPERTY;
    }
    *entry_out = row;
    return MID_OK;
}

// Collects once per object what the two functions below need for each of its properties, so the
// class lookups are not repeated for each EPC. Only a failed definition lookup is an error;
// missing names are recorded as null. *out is written as a whole at the end, so it is unchanged
// after an error.
int32_t find_printed_class(uint32_t eoj, printed_class* out)
{
    if (out == nullptr) {
        return MID_ERR_PARAM;
    }
    const anlz_entry_t* table = nullptr;
    // The definition table is required, so its failure ends the call and its status is passed on
    // unchanged.
    int32_t status = MidGetAnlzTable(eoj, &table);
    if (status != MID_OK) {
        return status;
    }
    const name_entry_t* names = nullptr;
    // A failure here is absorbed, because values can be printed without names; find_printed_name
    // takes null names as leave to show a property unnamed.
    if (MidGetNameTable(eoj, &names) != MID_OK) {
        // Sets the result of a failed lookup outright instead of relying on the callee to leave
        // the pointer alone.
        names = nullptr;
    }
    *out = {eoj, table, names, served_by_any_class(eoj)};
    return MID_OK;
}

// There are three outcomes: a row, a null row with MID_OK, and a null row with
// MID_ERR_NO_PROPERTY. Callers must therefore look at the status before they take a null row to
// mean a property shown without a name.
int32_t find_printed_name(const printed_class& cls, uint32_t epc, const name_entry_t** name_out)
{
    if (name_out == nullptr) {
        return MID_ERR_PARAM;
    }
    *name_out = nullptr;
    // The null test must come first. MidGetNameEntry answers MID_ERR_PARAM for null names, which
    // would hide all properties of a class without a name table whenever unnamed_shown is false.
    if (cls.names == nullptr || MidGetNameEntry(epc, cls.names, name_out) == MID_OK) {
        return MID_OK;
    }
    *name_out = nullptr;
    // Reached only when the class has names but neither its table nor the super class table holds
    // the EPC, 0xF0 of a solar object for instance. The result then rests on unnamed_shown alone.
    return cls.unnamed_shown ? MID_OK : MID_ERR_NO_PROPERTY;
}

// Looks for the definition first and the name second, so a property without a definition is
// refused before its name matters. After an error the outputs may be partly set, for instance a
// definition beside a null name.
int32_t find_printed_property(const printed_class& cls, uint32_t epc, const anlz_entry_t** def_out,
                              const name_entry_t** name_out)
{
    // Uses the eoj and table that find_printed_class stored, so cls must have been filled by a
    // successful call of it.
    int32_t status = MidFindPropertyDef(cls.eoj, epc, 0, cls.table, def_out);
    if (status != MID_OK) {
        // *name_out is not touched on this path, so a variable reused in a loop still holds the
        // row of the property before.
        return status;
    }
    // The status of the name lookup becomes the result, so a property with a definition can still
    // be held back for want of a name.
    return find_printed_name(cls, epc, name_out);
}
