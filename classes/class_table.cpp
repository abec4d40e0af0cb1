// The class table: one entry per class, tying the class code to its
// operations and its property definition table.
#include "classes/class_table.hpp"

#include <algorithm>
#include <iterator>
#include <span>

#include "classes/controller.hpp"
#include "classes/node_profile.hpp"
#include "classes/smart_meter.hpp"
#include "classes/solar_power.hpp"
#include "classes/storage_battery.hpp"
#include "classes/super_class.hpp"
#include "classes/water_heater.hpp"
#include "engine/class_catalogue.hpp"

// clang-format off

const device_class_t super_t = { 0x000000, SuperGetProperty, SuperSetProperty, SuperCheckProperty, super_anlz_table };
// Carries the same class code 0 as super_t, so the code alone does not tell the two entries apart.
// Its rows are held in a std::array, hence data().
const device_class_t any_class_t = { 0x000000, GenericGetProperty, GenericSetProperty, GenericCheckProperty, any_class_anlz_table.data() };

namespace {

// The six classes with operations and tables of their own.
//                                                 class     get_cb                  set_cb                  check_cb                  anlz_tbl
constexpr device_class_t node_profile_class    = { 0x0EF000, NodeProfileGetProperty, NodeProfileSetProperty, NodeProfileCheckProperty, node_profile_anlz_table };
// The initialisers are positional. Get and set functions differ in signature, so swapping them
// does not compile, but naming another class's function or table here would.
constexpr device_class_t water_heater_class    = { 0x026B00, WaterHeaterGetProperty, WaterHeaterSetProperty, WaterHeaterCheckProperty, water_heater_anlz_table };
constexpr device_class_t solar_class           = { 0x027900, SolarGetProperty,       SolarSetProperty,       SolarCheckProperty,       solar_anlz_table };
constexpr device_class_t storage_battery_class = { 0x027D00, BatteryGetProperty,     BatterySetProperty,     BatteryCheckProperty,     storage_battery_anlz_table };
constexpr device_class_t smart_meter_class     = { 0x028800, SmartMeterGetProperty,  SmartMeterSetProperty,  SmartMeterCheckProperty,  smart_meter_anlz_table };
constexpr device_class_t controller_class      = { 0x05FF00, ControllerGetProperty,  ControllerSetProperty,  ControllerCheckProperty,  controller_anlz_table };

// A generic class: the generic operations and the empty table.
constexpr device_class_t generic_class(uint32_t class_code)
{
    // Entries built here point at one shared generic_anlz_table, so a row added there would appear
    // in each generic class at once. A class that needs its own rows gets a named entry above,
    // which replaces its generic_class() line in the list.
    return { class_code, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table };
}

// Every class: the node profile first, then the device classes by ascending code.
constexpr device_class_t device_classes[] = {
    node_profile_class,
    generic_class(0x002400),
    generic_class(0x013100),
    generic_class(0x013200),
    generic_class(0x013600),
    generic_class(0x013700),
    generic_class(0x013800),
    generic_class(0x013A00),
    generic_class(0x013B00),
    generic_class(0x013C00),
    generic_class(0x013D00),
    generic_class(0x013E00),
    generic_class(0x013F00),
    generic_class(0x014000),
    generic_class(0x014100),
    generic_class(0x014400),
    generic_class(0x014700),
    generic_class(0x014800),
    generic_class(0x014900),
    generic_class(0x015000),
    generic_class(0x015100),
    generic_class(0x015200),
    generic_class(0x015300),
    generic_class(0x015400),
    generic_class(0x026200),
    generic_class(0x026800),
    generic_class(0x026900),
    generic_class(0x026A00),
    water_heater_class,
    generic_class(0x026C00),
    generic_class(0x026D00),
    generic_class(0x027000),
    generic_class(0x027100),
    generic_class(0x027400),
    generic_class(0x027500),
    generic_class(0x027600),
    generic_class(0x027700),
    generic_class(0x027800),
    solar_class,
    storage_battery_class,
    generic_class(0x028400),
    generic_class(0x028500),
    generic_class(0x028600),
    smart_meter_class,
    generic_class(0x029900),
    generic_class(0x029D00),
    generic_class(0x03B000),
    generic_class(0x03B100),
    generic_class(0x03B300),
    generic_class(0x03B400),
    generic_class(0x03B500),
    generic_class(0x03B600),
    generic_class(0x03BA00),
    generic_class(0x03BC00),
    generic_class(0x03BD00),
    generic_class(0x03BE00),
    generic_class(0x03BF00),
    generic_class(0x03C000),
    generic_class(0x03C100),
    generic_class(0x03C200),
    generic_class(0x03C300),
    generic_class(0x03C400),
    generic_class(0x03C700),
    generic_class(0x03C800),
    generic_class(0x03C900),
    generic_class(0x03CA00),
    generic_class(0x03CB00),
    generic_class(0x03CC00),
    generic_class(0x03CD00),
    generic_class(0x03CF00),
    generic_class(0x03D000),
    generic_class(0x03D100),
    generic_class(0x03D200),
    generic_class(0x040200),
    generic_class(0x040300),
    generic_class(0x040400),
    generic_class(0x040500),
    generic_class(0x05FE00),
    controller_class,
};

constexpr bool ascending_device_classes()
{
    // Leaves out element 0: the node profile's 0x0EF000 is above the device codes and would fail
    // at the first pair, 0x0EF000 against 0x002400.
    auto device = std::span(device_classes).subspan(1);
    return std::adjacent_find(device.begin(), device.end(), [](const device_class_t& a, const device_class_t& b) {
               // Looks for the first neighbouring pair that does not strictly rise, so >= catches
               // a repeated code as well as a misplaced one: 0x013100 followed by 0x013100 stops
               // the search before end().
               return a.class_code >= b.class_code;
           }) == device.end();
}

// The list's length comes from its initialisers while the pointer table is sized by
// DEVICE_CLASS_COUNT, so adding a class means raising the constant too.
static_assert(std::size(device_classes) == DEVICE_CLASS_COUNT, "79 classes");
static_assert(device_classes[0].class_code == 0x0EF000, "the node profile comes first");
static_assert(ascending_device_classes(), "device classes stand in ascending order, each once");
static_assert(std::all_of(std::begin(device_classes), std::end(device_classes),
                          [](const device_class_t& c) { return (c.class_code & 0xFF) == 0; }),
              "a class code has no instance byte");

// Ties position to EPC: the row for an EPC sits at index EPC - 1, so index 0 holds EPC 1, and
// index ANY_CLASS_ROWS holds the end row with epc 0.
static_assert([] {
    for (int i = 0; i < ANY_CLASS_ROWS; ++i) {
        if (any_class_anlz_table[static_cast<size_t>(i)].epc != i + 1) {
            return false;
        }
    }
    return any_class_anlz_table[ANY_CLASS_ROWS].epc == 0;
}(), "the fallback class has one row per EPC, in order, then the end row");

} // namespace

// Filled at compile time, so the table is complete before any run-time initialiser in another file
// reads it. The extern declaration in the header gives it external linkage, which a constexpr
// variable at namespace scope would otherwise lack.
constexpr std::array<const device_class_t*, DEVICE_CLASS_COUNT + 1> echonet_device_table = [] {
    std::array<const device_class_t*, DEVICE_CLASS_COUNT + 1> table{}; // the last slot stays null
    for (int i = 0; i < DEVICE_CLASS_COUNT; ++i) {
        // device_classes has static storage, so these addresses stay valid for the whole run
        // although the array's name is private to this file.
        table[static_cast<size_t>(i)] = &device_classes[i];
    }
    return table;
}();
// clang-format on

const device_class_t* const* catalogue_device_classes() { return echonet_device_table.data(); }

const device_class_t& catalogue_super_class() { return super_t; }
