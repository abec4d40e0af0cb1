// The class table and the property definition tables. Rows stand in the
// order in which they are stored: lookups take the last visible row for an
// EPC, so the order is part of the data.
#include "classes/class_table.hpp"

#include "classes/controller.hpp"
#include "classes/node_profile.hpp"
#include "classes/smart_meter.hpp"
#include "classes/solar_power.hpp"
#include "classes/storage_battery.hpp"
#include "classes/super_class.hpp"
#include "classes/water_heater.hpp"

// clang-format off

// 24 rows.
constexpr anlz_entry_t super_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0x80, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0x81, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0x82, 4,    PROP_TYPE_U8,           4,     ACCESS_GET },
    { 0,        0x83, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x84, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0x85, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0x86, 225,  PROP_TYPE_BYTES,        225,   ACCESS_GET },
    { 0,        0x87, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0x88, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_ANNO },
    { 0,        0x89, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0x8A, 3,    PROP_TYPE_U8,           3,     ACCESS_GET },
    { 0,        0x8B, 3,    PROP_TYPE_U8,           3,     ACCESS_GET },
    { 0,        0x8C, 12,   PROP_TYPE_U8,           12,    ACCESS_GET },
    { 0,        0x8D, 12,   PROP_TYPE_U8,           12,    ACCESS_GET },
    { 0,        0x8E, 4,    PROP_TYPE_U8,           4,     ACCESS_GET },
    { 0,        0x8F, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0x93, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0x97, 2,    PROP_TYPE_U8,           2,     ACCESS_GET | ACCESS_SET },
    { 0,        0x98, 4,    PROP_TYPE_U8,           4,     ACCESS_GET | ACCESS_SET },
    { 0,        0x99, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0x9A, 5,    PROP_TYPE_UNIT_U32,     1,     ACCESS_GET },
    { 0,        0x9D, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x9E, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x9F, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    {}, // end of table
};

// 19 rows.
constexpr anlz_entry_t node_profile_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0x88, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0x8A, 3,    PROP_TYPE_U8,           3,     ACCESS_GET },
    { 0,        0x8B, 3,    PROP_TYPE_U8,           3,     ACCESS_GET },
    { 0,        0x8C, 12,   PROP_TYPE_U8,           12,    ACCESS_GET },
    { 0,        0x8D, 12,   PROP_TYPE_U8,           12,    ACCESS_GET },
    { 0,        0x8E, 4,    PROP_TYPE_U8,           4,     ACCESS_GET },
    { 0,        0x9D, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x9E, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x9F, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x80, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0x82, 4,    PROP_TYPE_U8,           4,     ACCESS_GET },
    { 0,        0x83, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0x89, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xBF, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD3, 3,    PROP_TYPE_U8,           3,     ACCESS_GET },
    { 0,        0xD4, 2,    PROP_TYPE_U8,           2,     ACCESS_GET },
    { 0,        0xD5, 253,  PROP_TYPE_BYTES,        253,   ACCESS_ANNO },
    { 0,        0xD6, 253,  PROP_TYPE_BYTES,        253,   ACCESS_GET },
    { 0,        0xD7, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    {}, // end of table
};

// 53 rows.
constexpr anlz_entry_t storage_battery_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0xA0, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA1, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA2, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA3, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA4, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA5, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA6, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xA7, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xA8, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xA9, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xAA, 4,    PROP_TYPE_U32,          1,     ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0xAB, 4,    PROP_TYPE_U32,          1,     ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0xC7, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xC8, 8,    PROP_TYPE_U32,          2,     ACCESS_GET },
    { 0,        0xC9, 8,    PROP_TYPE_U32,          2,     ACCESS_GET },
    { 0,        0xCA, 4,    PROP_TYPE_U16,          2,     ACCESS_GET },
    { 0,        0xCB, 4,    PROP_TYPE_U16,          2,     ACCESS_GET },
    { 0,        0xCC, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xCD, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xCE, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xCF, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_ANNO },
    { 0,        0xD0, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xD1, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xD2, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xD3, 4,    PROP_TYPE_S32,          1,     ACCESS_GET },
    { 0,        0xD4, 2,    PROP_TYPE_S16,          1,     ACCESS_GET },
    { 0,        0xD5, 2,    PROP_TYPE_S16,          1,     ACCESS_GET },
    { 0,        0xD6, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xD7, 1,    PROP_TYPE_U8,           1,     ACCESS_SET },
    { 0,        0xD8, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xD9, 1,    PROP_TYPE_U8,           1,     ACCESS_SET },
    { 0,        0xDA, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0xDB, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xDC, 8,    PROP_TYPE_U32,          2,     ACCESS_GET },
    { 0,        0xDD, 8,    PROP_TYPE_U32,          2,     ACCESS_GET },
    { 0,        0xDE, 4,    PROP_TYPE_U16,          2,     ACCESS_GET },
    { 0,        0xDF, 4,    PROP_TYPE_U16,          2,     ACCESS_GET },
    { 0,        0xE0, 4,    PROP_TYPE_S32,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE1, 2,    PROP_TYPE_S16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE2, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xE3, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xE4, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xE5, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xE6, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xE7, 4,    PROP_TYPE_U32,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE8, 4,    PROP_TYPE_U32,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE9, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xEA, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xEB, 4,    PROP_TYPE_U32,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xEC, 4,    PROP_TYPE_U32,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xED, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xEE, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xEF, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    {}, // end of table
};

// 46 rows.
constexpr anlz_entry_t water_heater_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0xB0, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET | ACCESS_ANNO },
    { 0,        0xB1, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xB2, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_ANNO },
    { 0,        0xB3, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xB4, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xB5, 2,    PROP_TYPE_U8,           2,     ACCESS_GET | ACCESS_SET },
    { 0,        0xB6, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xC0, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xC1, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xC2, 4,    PROP_TYPE_U8,           4,     ACCESS_GET | ACCESS_ANNO },
    { 0,        0xC3, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_ANNO },
    { 0,        0xC4, 2,    PROP_TYPE_U8,           2,     ACCESS_GET | ACCESS_SET },
    { 0,        0xC7, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xC8, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xC9, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xCA, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xCB, 16,   PROP_TYPE_U32,          4,     ACCESS_GET },
    { 0,        0xCC, 8,    PROP_TYPE_U16,          4,     ACCESS_GET },
    { 0,        0xCD, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xCE, 12,   PROP_TYPE_U32,          3,     ACCESS_GET },
    { 0,        0xCF, 6,    PROP_TYPE_U16,          3,     ACCESS_GET },
    { 0,        0xD1, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD3, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD6, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD7, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD8, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xD9, 51,   PROP_TYPE_HDR3_S16X24,  1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE0, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE1, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xE2, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xE3, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE4, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE5, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE6, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE7, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE8, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE9, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xEA, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_ANNO },
    { 0,        0xEE, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD4, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xD5, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0x90, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0x91, 2,    PROP_TYPE_U8,           2,     ACCESS_GET | ACCESS_SET },
    { 0,        0xDB, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xDC, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xDD, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    {}, // end of table
};

// 11 rows.
constexpr anlz_entry_t solar_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0xD0, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xE0, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xE1, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xE2, 1,    PROP_TYPE_U8,           1,     ACCESS_SET },
    { 0,        0xE3, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xE4, 1,    PROP_TYPE_U8,           1,     ACCESS_SET },
    { 0,        0xE5, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE6, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE7, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE8, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE9, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    {}, // end of table
};

// 17 rows.
constexpr anlz_entry_t controller_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0xC0, 40,   PROP_TYPE_BYTES,        40,    ACCESS_GET },
    { 0,        0xC1, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xC2, 2,    PROP_TYPE_U16,          1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xC3, 40,   PROP_TYPE_BYTES,        40,    ACCESS_GET },
    { 0,        0xC4, 2,    PROP_TYPE_U8,           2,     ACCESS_GET },
    { 0,        0xC5, 64,   PROP_TYPE_BYTES,        64,    ACCESS_GET },
    { 0,        0xC6, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xC7, 3,    PROP_TYPE_U8,           3,     ACCESS_GET },
    { 0,        0xC8, 12,   PROP_TYPE_BYTES,        12,    ACCESS_GET },
    { 0,        0xC9, 4,    PROP_TYPE_U8,           4,     ACCESS_GET },
    { 0,        0xCA, 4,    PROP_TYPE_U8,           4,     ACCESS_GET },
    { 0,        0xCB, 2,    PROP_TYPE_U16,          1,     ACCESS_GET },
    { 0,        0xCC, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xCD, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xCE, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0xCF, 17,   PROP_TYPE_BYTES,        17,    ACCESS_GET },
    { 0,        0xE0, 255,  PROP_TYPE_BYTES,        255,   ACCESS_GET },
    {}, // end of table
};

// 14 rows.
constexpr anlz_entry_t smart_meter_anlz_table[] = {
    // disabled  epc   size  type                    count  access
    { 0,        0xD3, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xD7, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xE0, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xE1, 1,    PROP_TYPE_U8,           1,     ACCESS_GET },
    { 0,        0xE2, 194,  PROP_TYPE_DAY_U32X48,   1,     ACCESS_GET },
    { 0,        0xE3, 4,    PROP_TYPE_U32,          1,     ACCESS_GET },
    { 0,        0xE4, 194,  PROP_TYPE_DAY_U32X48,   1,     ACCESS_GET },
    { 0,        0xE5, 1,    PROP_TYPE_U8,           1,     ACCESS_GET | ACCESS_SET },
    { 0,        0xE7, 4,    PROP_TYPE_S32,          1,     ACCESS_GET },
    { 0,        0xE8, 4,    PROP_TYPE_S16,          2,     ACCESS_GET },
    { 0,        0xEA, 11,   PROP_TYPE_DATE_U32,     1,     ACCESS_GET },
    { 0,        0xEB, 11,   PROP_TYPE_DATE_U32,     1,     ACCESS_GET },
    { 0,        0xEC, 103,  PROP_TYPE_DATE_U32X24,  1,     ACCESS_GET },
    { 0,        0xED, 7,    PROP_TYPE_DATE,         1,     ACCESS_GET | ACCESS_SET },
    {}, // end of table
};

constexpr anlz_entry_t generic_anlz_table[] = {
    {}, // end of table: every property resolves to the super class
};

const device_class_t super_t = { 0x000000, SuperGetProperty, SuperSetProperty, SuperCheckProperty, super_anlz_table };

namespace {

// The six classes with operations and tables of their own.
//                                                 class     get_cb                  set_cb                  check_cb                  anlz_tbl
constexpr device_class_t node_profile_class    = { 0x0EF000, NodeProfileGetProperty, NodeProfileSetProperty, NodeProfileCheckProperty, node_profile_anlz_table };
constexpr device_class_t water_heater_class    = { 0x026B00, WaterHeaterGetProperty, WaterHeaterSetProperty, WaterHeaterCheckProperty, water_heater_anlz_table };
constexpr device_class_t solar_class           = { 0x027900, SolarGetProperty,       SolarSetProperty,       SolarCheckProperty,       solar_anlz_table };
constexpr device_class_t storage_battery_class = { 0x027D00, BatteryGetProperty,     BatterySetProperty,     BatteryCheckProperty,     storage_battery_anlz_table };
constexpr device_class_t smart_meter_class     = { 0x028800, SmartMeterGetProperty,  SmartMeterSetProperty,  SmartMeterCheckProperty,  smart_meter_anlz_table };
constexpr device_class_t controller_class      = { 0x05FF00, ControllerGetProperty,  ControllerSetProperty,  ControllerCheckProperty,  controller_anlz_table };

// The 73 generic classes: the generic operations and the empty table.
constexpr device_class_t generic_classes[] = {
    { 0x002400, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x013100, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x013200, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x013600, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x013700, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x013800, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x013A00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x013B00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x013C00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x013D00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x013E00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x013F00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x014000, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x014100, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x014400, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x014700, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x014800, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x014900, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x015000, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x015100, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x015200, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x015300, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x015400, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x026200, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x026800, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x026900, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x026A00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x026C00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x026D00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x027000, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x027100, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x027400, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x027500, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x027600, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x027700, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x027800, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x028400, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x028500, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x028600, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x029900, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x029D00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03B000, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03B100, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03B300, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03B400, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03B500, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03B600, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03BA00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03BC00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03BD00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03BE00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03BF00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03C000, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03C100, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03C200, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03C300, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03C400, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03C700, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03C800, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03C900, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03CA00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03CB00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03CC00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03CD00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03CF00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03D000, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03D100, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x03D200, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x040200, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x040300, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x040400, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x040500, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
    { 0x05FE00, GenericGetProperty, GenericSetProperty, GenericCheckProperty, generic_anlz_table },
};

} // namespace

const device_class_t* const echonet_device_table[DEVICE_CLASS_COUNT + 1] = {
    &node_profile_class,
    &generic_classes[0], // 0x002400
    &generic_classes[1], // 0x013100
    &generic_classes[2], // 0x013200
    &generic_classes[3], // 0x013600
    &generic_classes[4], // 0x013700
    &generic_classes[5], // 0x013800
    &generic_classes[6], // 0x013A00
    &generic_classes[7], // 0x013B00
    &generic_classes[8], // 0x013C00
    &generic_classes[9], // 0x013D00
    &generic_classes[10], // 0x013E00
    &generic_classes[11], // 0x013F00
    &generic_classes[12], // 0x014000
    &generic_classes[13], // 0x014100
    &generic_classes[14], // 0x014400
    &generic_classes[15], // 0x014700
    &generic_classes[16], // 0x014800
    &generic_classes[17], // 0x014900
    &generic_classes[18], // 0x015000
    &generic_classes[19], // 0x015100
    &generic_classes[20], // 0x015200
    &generic_classes[21], // 0x015300
    &generic_classes[22], // 0x015400
    &generic_classes[23], // 0x026200
    &generic_classes[24], // 0x026800
    &generic_classes[25], // 0x026900
    &generic_classes[26], // 0x026A00
    &water_heater_class,
    &generic_classes[27], // 0x026C00
    &generic_classes[28], // 0x026D00
    &generic_classes[29], // 0x027000
    &generic_classes[30], // 0x027100
    &generic_classes[31], // 0x027400
    &generic_classes[32], // 0x027500
    &generic_classes[33], // 0x027600
    &generic_classes[34], // 0x027700
    &generic_classes[35], // 0x027800
    &solar_class,
    &storage_battery_class,
    &generic_classes[36], // 0x028400
    &generic_classes[37], // 0x028500
    &generic_classes[38], // 0x028600
    &smart_meter_class,
    &generic_classes[39], // 0x029900
    &generic_classes[40], // 0x029D00
    &generic_classes[41], // 0x03B000
    &generic_classes[42], // 0x03B100
    &generic_classes[43], // 0x03B300
    &generic_classes[44], // 0x03B400
    &generic_classes[45], // 0x03B500
    &generic_classes[46], // 0x03B600
    &generic_classes[47], // 0x03BA00
    &generic_classes[48], // 0x03BC00
    &generic_classes[49], // 0x03BD00
    &generic_classes[50], // 0x03BE00
    &generic_classes[51], // 0x03BF00
    &generic_classes[52], // 0x03C000
    &generic_classes[53], // 0x03C100
    &generic_classes[54], // 0x03C200
    &generic_classes[55], // 0x03C300
    &generic_classes[56], // 0x03C400
    &generic_classes[57], // 0x03C700
    &generic_classes[58], // 0x03C800
    &generic_classes[59], // 0x03C900
    &generic_classes[60], // 0x03CA00
    &generic_classes[61], // 0x03CB00
    &generic_classes[62], // 0x03CC00
    &generic_classes[63], // 0x03CD00
    &generic_classes[64], // 0x03CF00
    &generic_classes[65], // 0x03D000
    &generic_classes[66], // 0x03D100
    &generic_classes[67], // 0x03D200
    &generic_classes[68], // 0x040200
    &generic_classes[69], // 0x040300
    &generic_classes[70], // 0x040400
    &generic_classes[71], // 0x040500
    &generic_classes[72], // 0x05FE00
    &controller_class,
    nullptr,
};
// clang-format on
