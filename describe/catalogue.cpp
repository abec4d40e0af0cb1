/*
 * Works out what a property of a device class is: its key, title, unit, scale and shape, how often
 * to read it, and the role, name and icon it is shown with. Three sources meet here: the fixed
 * tables below, the descriptions reached through describe_find_class and describe_find_property,
 * and the name rows of the class table. For a meaning, a poll rate or a role the tables outrank
 * the general rules on a property's type and title, so the order of the checks matters. Keys,
 * scaling codes and class names are computed on first use and kept in static maps, each behind its
 * own mutex.
 */
#include "describe/catalogue.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "describe/value_codec.hpp"
#include "engine/frame.hpp"
#include "engine/hex_text.hpp"
#include "describe/name_tables.hpp"

namespace {

// ---- units ---------------------------------------------------------------------------

// Every unit text the descriptions and the class table's name rows write, and what it is.
struct unit_form {
    // The array holds the text itself, so a row's text must fit together with its terminator:
    // "month + date + hour + 10Wh" takes 26 characters and the zero, 27 of the 28. A longer text
    // stops the build.
    char written[28];
    // The room counts bytes, not characters: in UTF-8 the cubic metre sign of "m3/h" makes that
    // symbol five bytes long, plus the terminator.
    char symbol[8];
    // What one raw count is worth in the symbol's unit: with 0.1 for "0.1A", a raw 123 stands for
    // 12.3 A.
    double step;
    // False for a text that names no physical unit; catalogue_find then gives the property no unit
    // symbol from it.
    bool measure;
};

// clang-format off
constexpr unit_form unit_forms[] = {
    // written                        symbol       step    measure
    { "Celsius",                      "\u00b0C",   1,      true  },
    { "deg C",                        "\u00b0C",   1,      true  },
    { "days",                         "d",         1,      true  },
    { "day",                          "d",         1,      true  },
    { "degree",                       "\u00b0",    1,      true  },
    { "lux",                          "lx",        1,      true  },
    { "m3",                           "m\u00b3",   1,      true  },
    { "m3/h",                         "m\u00b3/h", 1,      true  },
    { "minute",                       "min",       1,      true  },
    { "minutes",                      "min",       1,      true  },
    { "percent",                      "%",         1,      true  },
    { "second",                       "s",         1,      true  },
    { "W/sec",                        "W/s",       1,      true  },
    { "liter",                        "L",         1,      true  },
    { "0.001kWh",                     "kWh",       0.001,  true  },
    { "0.1A",                         "A",         0.1,    true  },
    { "0.1Ah",                        "Ah",        0.1,    true  },
    { "0.1V",                         "V",         0.1,    true  },
    { "digit",                        "digit",     1,      false },
    { "month + date + hour + 10Wh",   "Wh",        10,     true  },
    { "Date + Time + kWh",            "kWh",       1,      true  },
};
// clang-format on

// ---- what the descriptions do not say ---------------------------------------------------

struct meaning_override {
    uint16_t class_code; // 0: every class
    uint8_t epc;
    catalogue_meaning what;
    // catalogue_find hands this on beside the meaning. catalogue_meaning_of returns the meaning
    // without it, so the poll and entity rules see an override whichever value stands here.
    bool over_description; // true: said also where a description decodes the property
};

constexpr uint16_t ANY_CLASS = 0;
// The shift drops the low byte, the instance code, and leaves the two-byte class code that the
// tables are keyed by; name_row does the reverse when it builds a full object code.
constexpr uint16_t NODE_PROFILE = CLASS_NODE_PROFILE >> 8;
constexpr uint16_t CONTROLLER = 0x05FF;
constexpr uint16_t SMART_METER = 0x0288;

// clang-format off
constexpr meaning_override meaning_overrides[] = {
    // class          epc                   what                              over the description
    { NODE_PROFILE,   EPC_INSTANCE_COUNT,   catalogue_meaning::count,         true  },
    { NODE_PROFILE,   EPC_INSTANCE_LIST,    catalogue_meaning::instance_list, true  },
    { NODE_PROFILE,   EPC_INSTANCE_LIST_S,  catalogue_meaning::instance_list, true  },
    { NODE_PROFILE,   EPC_CLASS_LIST_S,     catalogue_meaning::class_list,    true  },
    { ANY_CLASS,      EPC_ANNO_MAP,         catalogue_meaning::property_map,  true  },
    { ANY_CLASS,      EPC_SET_MAP,          catalogue_meaning::property_map,  true  },
    { ANY_CLASS,      EPC_GET_MAP,          catalogue_meaning::property_map,  true  },
    { CONTROLLER,     0xCE,                 catalogue_meaning::property_map,  true  },
    { CONTROLLER,     0xCF,                 catalogue_meaning::property_map,  true  },
    // The meter's description scales these itself; its class table layout needs telling.
    { SMART_METER,    0xE0,                 catalogue_meaning::scaled_count,  false },
    { SMART_METER,    0xE1,                 catalogue_meaning::code,          false },
    { SMART_METER,    0xE2,                 catalogue_meaning::scaled_count,  false },
    { SMART_METER,    0xE3,                 catalogue_meaning::scaled_count,  false },
    { SMART_METER,    0xE4,                 catalogue_meaning::scaled_count,  false },
    { SMART_METER,    0xEA,                 catalogue_meaning::scaled_count,  false },
    { SMART_METER,    0xEB,                 catalogue_meaning::scaled_count,  false },
    { SMART_METER,    0xEC,                 catalogue_meaning::scaled_count,  false },
};
// clang-format on

// What scales the meter's energies where its class table layout reads them: its
// coefficient and its unit.
constexpr uint8_t meter_coefficients[] = {0xD3, 0xE1};

// Gives the first row that fits, so if a property had both a general row and one for its class,
// the one standing earlier would win. Null means the property has no override, which
// catalogue_meaning_of turns into "described". The pointer leads into a static table and stays
// valid.
const meaning_override* override_of(uint16_t class_code, uint8_t epc)
{
    for (const meaning_override& m : meaning_overrides) {
        if (m.epc == epc && (m.class_code == ANY_CLASS || m.class_code == class_code)) {
            return &m;
        }
    }
    return nullptr;
}

// ---- how often a property is read ------------------------------------------------------

// Where what a property is does not tell how often it changes.
struct poll_exception {
    uint16_t class_code; // 0: every class
    uint8_t epc;
    catalogue_poll poll;
};

// clang-format off
constexpr poll_exception poll_exceptions[] = {
    // class          epc                   poll
    { ANY_CLASS,      EPC_OPERATION_STATUS, catalogue_poll::often  }, // settable, but the state a user looks at
    { ANY_CLASS,      EPC_VERSION,          catalogue_poll::once   },
    { ANY_CLASS,      EPC_IDENTIFICATION,   catalogue_poll::once   },
    { ANY_CLASS,      EPC_MANUFACTURER,     catalogue_poll::once   },
    { ANY_CLASS,      0x8B,                 catalogue_poll::once   }, // business facility code
    { ANY_CLASS,      EPC_PRODUCT_CODE,     catalogue_poll::once   },
    { ANY_CLASS,      0x8D,                 catalogue_poll::once   }, // production number
    { ANY_CLASS,      0x8E,                 catalogue_poll::once   }, // production date
    { NODE_PROFILE,   0xD4,                 catalogue_poll::once   }, // number of self-node classes
};
// clang-format on

const poll_exception* poll_exception_of(uint16_t class_code, uint8_t epc)
{
    // The first fitting row wins, as in override_of. A hit settles the poll rate before the
    // description is looked at, which is how the operation status is read often although a
    // settable property would otherwise be read seldom.
    for (const poll_exception& e : poll_exceptions) {
        if (e.epc == epc && (e.class_code == ANY_CLASS || e.class_code == class_code)) {
            return &e;
        }
    }
    return nullptr;
}

// Finds the word anywhere in the text, also inside a longer word, and without regard to case:
// "historical" is found in "Historical data" as well. The cast to unsigned char is needed because
// std::tolower is undefined for the negative values a plain char can have.
bool contains_word(std::string_view text, std::string_view word)
{
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Every EPC a data type (and the types inside it) names as its coefficients, bounded in depth.
void collect_coefficients(const desc_data* data, int depth, std::vector<uint8_t>* out)
{
    // The depth starts at 0, so nine levels are visited at most. Without the bound, a data type
    // that leads back to itself through its fields or its item would recurse until the stack ran
    // out.
    if (data == nullptr || depth > 8) {
        return;
    }
    // A zero is an empty slot in the list. Codes are appended as they are met, repeats included;
    // scaling_epcs_of sorts them and drops the repeats afterwards.
    for (uint8_t epc : data->coefficients) {
        if (epc != 0) {
            out->push_back(epc);
        }
    }
    for (const desc_field& field : data->fields) {
        collect_coefficients(field.data, depth + 1, out);
    }
    collect_coefficients(data->item, depth + 1, out);
}

// ---- entities -----------------------------------------------------------------------------

// The entities a user of each class wants (from what the class is for), the names the
// titles do not shorten well to, and icons where no device class gives one. Every other
// property is marked by what it is (catalogue_entity_of).
struct entity_mark {
    uint16_t class_code; // 0: every class
    uint8_t epc;
    catalogue_role role;
    // A name given here is shown as written: it does not pass through catalogue_short_name, so its
    // length and its capital are the row's own responsibility.
    const char* name; // null: the title shortened
    const char* icon; // null: none
};

constexpr uint16_t AIR_CONDITIONER = 0x0130;
constexpr uint16_t VENTILATION_FAN = 0x0133;
constexpr uint16_t AIR_CLEANER = 0x0135;
constexpr uint16_t BLIND = 0x0260;
constexpr uint16_t SHUTTER = 0x0263;
constexpr uint16_t WATER_HEATER = 0x026B;
constexpr uint16_t ELECTRIC_LOCK = 0x026F;
constexpr uint16_t SOLAR = 0x0279;
constexpr uint16_t FUEL_CELL = 0x027C;
constexpr uint16_t STORAGE_BATTERY = 0x027D;
constexpr uint16_t EV_CHARGER_DISCHARGER = 0x027E;
constexpr uint16_t GENERAL_LIGHTING = 0x0290;
constexpr uint16_t EV_CHARGER = 0x02A1;

using enum catalogue_role;

// clang-format off
constexpr entity_mark entity_marks[] = {
    // class                  epc   role        name                        icon
    { ANY_CLASS,              0x80, primary,    "Operation",                "mdi:power"                },
    { ANY_CLASS,              0x81, setting,    "Location",                 "mdi:map-marker"           },
    { ANY_CLASS,              0x82, none,       nullptr,                    nullptr                    },
    { ANY_CLASS,              0x83, none,       nullptr,                    nullptr                    },
    { ANY_CLASS,              0x84, measure,    "Power consumption",        nullptr                    },
    { ANY_CLASS,              0x85, measure,    "Energy consumption",       nullptr                    },
    { ANY_CLASS,              0x86, diagnostic, "Maker fault code",         "mdi:alert-circle-outline" },
    { ANY_CLASS,              0x87, setting,    "Current limit",            "mdi:current-ac"           },
    { ANY_CLASS,              0x88, status,     "Fault",                    "mdi:alert"                },
    { ANY_CLASS,              0x89, diagnostic, "Fault description",        "mdi:alert-circle-outline" },
    { ANY_CLASS,              0x8A, none,       nullptr,                    nullptr                    },
    { ANY_CLASS,              0x8B, none,       nullptr,                    nullptr                    },
    { ANY_CLASS,              0x8C, none,       nullptr,                    nullptr                    },
    { ANY_CLASS,              0x8D, none,       nullptr,                    nullptr                    },
    { ANY_CLASS,              0x8E, none,       nullptr,                    nullptr                    },
    { ANY_CLASS,              0x8F, setting,    "Power saving",             "mdi:leaf"                 },
    { ANY_CLASS,              0x93, diagnostic, "Remote control",           "mdi:remote"               },
    { ANY_CLASS,              0x99, setting,    "Power limit",              "mdi:flash-alert"          },
    { ANY_CLASS,              0x9A, diagnostic, "Operating time",           "mdi:timer-outline"        },
    { BLIND,                  0x80, setting,    "Operation",                "mdi:power"                },
    { SHUTTER,                0x80, setting,    "Operation",                "mdi:power"                },
    { ELECTRIC_LOCK,          0x80, setting,    "Operation",                "mdi:power"                },
    { SOLAR,                  0x80, setting,    "Operation",                "mdi:power"                },
    { FUEL_CELL,              0x80, setting,    "Operation",                "mdi:power"                },
    { STORAGE_BATTERY,        0x80, setting,    "Operation",                "mdi:power"                },
    { EV_CHARGER_DISCHARGER,  0x80, setting,    "Operation",                "mdi:power"                },
    { EV_CHARGER,             0x80, setting,    "Operation",                "mdi:power"                },
    { SMART_METER,            0x80, setting,    "Operation",                "mdi:power"                },
    { AIR_CONDITIONER,        0xA0, setting,    "Fan",                      "mdi:fan"                  },
    { AIR_CONDITIONER,        0xA3, setting,    "Swing",                    "mdi:arrow-oscillating"    },
    { AIR_CONDITIONER,        0xB0, setting,    "Mode",                     "mdi:thermostat"           },
    { AIR_CONDITIONER,        0xB2, setting,    "Speed",                    "mdi:speedometer"          },
    { AIR_CONDITIONER,        0xB3, setting,    "Target temperature",       nullptr                    },
    { AIR_CONDITIONER,        0xB4, setting,    "Target humidity",          nullptr                    },
    { AIR_CONDITIONER,        0xBA, primary,    "Humidity",                 nullptr                    },
    { AIR_CONDITIONER,        0xBB, primary,    "Room temperature",         nullptr                    },
    { AIR_CONDITIONER,        0xBE, primary,    "Outdoor temperature",      nullptr                    },
    { VENTILATION_FAN,        0xA0, setting,    "Fan speed",                "mdi:fan"                  },
    { AIR_CLEANER,            0xA0, setting,    "Fan speed",                "mdi:fan"                  },
    { AIR_CLEANER,            0xC0, primary,    "Air pollution",            "mdi:weather-dust"         },
    { AIR_CLEANER,            0xE1, status,     "Filter change",            "mdi:air-filter"           },
    { BLIND,                  0xE0, setting,    "Open/close",               "mdi:blinds"               },
    { BLIND,                  0xE1, setting,    "Opening",                  "mdi:blinds-open"          },
    { BLIND,                  0xEA, primary,    "Open/closed status",       "mdi:blinds"               },
    { SHUTTER,                0xE0, setting,    "Open/close",               "mdi:window-shutter"       },
    { SHUTTER,                0xE1, setting,    "Opening",                  "mdi:window-shutter-open"  },
    { SHUTTER,                0xEA, primary,    "Open/closed status",       "mdi:window-shutter"       },
    { WATER_HEATER,           0xB0, setting,    "Heating mode",             "mdi:water-boiler"         },
    { WATER_HEATER,           0xB2, primary,    "Heating",                  "mdi:water-boiler"         },
    { WATER_HEATER,           0xB3, setting,    "Target temperature",       nullptr                    },
    { WATER_HEATER,           0xC1, primary,    "Water temperature",        nullptr                    },
    { WATER_HEATER,           0xC3, primary,    "Hot water supply",         "mdi:water-pump"           },
    { WATER_HEATER,           0xE1, primary,    "Water remaining",          "mdi:water"                },
    { ELECTRIC_LOCK,          0xE0, setting,    "Lock",                     "mdi:lock"                 },
    { ELECTRIC_LOCK,          0xE3, primary,    "Door",                     "mdi:door"                 },
    { ELECTRIC_LOCK,          0xE5, primary,    "Alarm",                    "mdi:alarm-light"          },
    { ELECTRIC_LOCK,          0xE7, status,     "Battery replacement",      "mdi:battery-alert"        },
    { SOLAR,                  0xE0, primary,    "Power",                    "mdi:solar-power"          },
    { SOLAR,                  0xE1, primary,    "Energy generated",         "mdi:solar-power"          },
    { SOLAR,                  0xE3, primary,    "Energy sold",              "mdi:transmission-tower-export" },
    { FUEL_CELL,              0xC4, primary,    "Power",                    nullptr                    },
    { FUEL_CELL,              0xC5, primary,    "Energy generated",         nullptr                    },
    { STORAGE_BATTERY,        0xA8, measure,    "AC energy charged",        nullptr                    },
    { STORAGE_BATTERY,        0xA9, measure,    "AC energy discharged",     nullptr                    },
    { STORAGE_BATTERY,        0xCF, primary,    "Status",                   "mdi:battery-sync"         },
    { STORAGE_BATTERY,        0xD3, primary,    "Power",                    nullptr                    },
    { STORAGE_BATTERY,        0xD6, primary,    "Energy discharged",        "mdi:battery-arrow-down"   },
    { STORAGE_BATTERY,        0xD8, primary,    "Energy charged",           "mdi:battery-arrow-up"     },
    { STORAGE_BATTERY,        0xDA, primary,    "Mode",                     "mdi:battery-sync"         },
    { STORAGE_BATTERY,        0xE2, measure,    "Stored energy",            nullptr                    },
    { STORAGE_BATTERY,        0xE4, primary,    "State of charge",          nullptr                    },
    { STORAGE_BATTERY,        0xE5, diagnostic, "State of health",          "mdi:battery-heart-variant" },
    { EV_CHARGER_DISCHARGER,  0xC7, primary,    "Vehicle",                  "mdi:car-electric"         },
    { EV_CHARGER_DISCHARGER,  0xD3, primary,    "Power",                    nullptr                    },
    { EV_CHARGER_DISCHARGER,  0xD6, primary,    "Energy discharged",        "mdi:car-arrow-left"       },
    { EV_CHARGER_DISCHARGER,  0xD8, primary,    "Energy charged",           "mdi:car-arrow-right"      },
    { EV_CHARGER_DISCHARGER,  0xDA, primary,    "Mode",                     "mdi:ev-station"           },
    { EV_CHARGER_DISCHARGER,  0xE1, primary,    "Status",                   "mdi:ev-station"           },
    { EV_CHARGER_DISCHARGER,  0xE2, measure,    "Stored energy",            nullptr                    },
    { EV_CHARGER_DISCHARGER,  0xE4, primary,    "State of charge",          nullptr                    },
    { EV_CHARGER,             0xC7, primary,    "Vehicle",                  "mdi:car-electric"         },
    { EV_CHARGER,             0xD3, primary,    "Power",                    nullptr                    },
    { EV_CHARGER,             0xD8, primary,    "Energy charged",           "mdi:car-arrow-right"      },
    { SMART_METER,            0xD3, diagnostic, "Coefficient",              "mdi:numeric"              },
    { SMART_METER,            0xD7, diagnostic, "Effective digits",         "mdi:numeric"              },
    { SMART_METER,            0xE0, primary,    "Energy imported",          "mdi:transmission-tower-import" },
    { SMART_METER,            0xE1, diagnostic, "Energy unit",              "mdi:numeric"              },
    { SMART_METER,            0xE3, primary,    "Energy exported",          "mdi:transmission-tower-export" },
    { SMART_METER,            0xE5, setting,    "History day",              "mdi:calendar"             },
    { SMART_METER,            0xE7, primary,    "Power",                    nullptr                    },
    { GENERAL_LIGHTING,       0xB0, setting,    "Brightness",               "mdi:brightness-6"         },
    { GENERAL_LIGHTING,       0xB1, setting,    "Light colour",             "mdi:palette"              },
    { GENERAL_LIGHTING,       0xB6, setting,    "Lighting mode",            "mdi:lightbulb-auto"       },
};
// clang-format on

const entity_mark* entity_mark_of(uint16_t class_code, uint8_t epc)
{
    // A general row is remembered and the search goes on, because a row of the class itself
    // outranks it wherever it stands. For class 0x0279 and EPC 0x80 the general "primary" row is
    // met first, then the solar row returns "setting". Class code 0 is kept out of the exact
    // match, so a request for it is answered from the general rows.
    const entity_mark* general = nullptr;
    for (const entity_mark& m : entity_marks) {
        if (m.epc == epc && m.class_code == class_code && class_code != ANY_CLASS) {
            return &m;
        }
        if (m.epc == epc && m.class_code == ANY_CLASS) {
            general = &m;
        }
    }
    return general;
}

// Words of a title that say how the Appendix measures or sets a thing rather than what it is.
constexpr std::string_view title_prefixes[] = {
    "Measured value of ", "Measured ", "Set value of ", "Setting of ", "Value of ",
};
// The longest ending comes first because catalogue_short_name removes one suffix and stops: with "
// value" in front, "Fan speed setting value" would lose that word alone and keep "setting".
constexpr std::string_view title_suffixes[] = {" setting value", " setting", " value"};
// Pairs are applied in this order, each to the result of the ones before, and the match is
// case-sensitive: "Instantaneous" with a capital at the start of a title stays. The pairs with an
// empty replacement carry their trailing blank, so the whole word goes with its gap.
constexpr std::pair<std::string_view, std::string_view> title_words[] = {
    {"amount of electric energy", "energy"},
    {"electric energy", "energy"},
    {"amount of ", ""},
    {"electric power", "power"},
    {"instantaneous ", ""},
    {"charging/discharging", "charge/discharge"},
    {"vehicle mounted battery", "vehicle battery"},
    {"power consumption of H/P unit in ", "H/P power, "},
    {"in-between seasons", "mid-season"},
    {"wintertime", "winter"},
    {"summertime", "summer"},
};
// Words a name cut short must not end in.
constexpr std::string_view dangling_words[] = {"of", "in", "for", "at", "and", "the", "to", "by", "with", "from"};

// ---- keys ------------------------------------------------------------------------------

// The Appendix writes DEL where a property has no short name of its own. A name that is
// one of an object's own MQTT topics (a loaded description may bring any) would turn a
// published value into a command: such a property goes by its EPC as well.
bool has_usable_short_name(const desc_property& property)
{
    constexpr std::string_view taken[] = {"DEL", "set", "get", "state", "availability", "result"};
    return !property.short_name.empty() &&
           std::find(std::begin(taken), std::end(taken), property.short_name.view()) == std::end(taken);
}

// A key is an identifier (letters, digits, underscores), safe in a JSON name, a topic level
// and a label: a loaded short name with anything else goes by its clean start.
std::string key_of(const desc_property* property, uint8_t epc)
{
    // A property without a description still gets a key, the text of its own code such as "0xC8",
    // so callers need no special case for it.
    if (property == nullptr || !has_usable_short_name(*property)) {
        return hex_code(epc, 2);
    }
    std::string key = describe_json_name(property->short_name);
    // "0x" keys are the EPCs' own: a name written like one would take another property's.
    return key.empty() || key.starts_with("0x") ? hex_code(epc, 2) : key;
}

// Every key of one class, unique: two properties with one short name would share a topic,
// a state entry and the commands. The super class's properties (0x80 to 0x9F) keep their
// names, then the class's own in ascending EPC; a later one whose name is taken gets its
// EPC after it ("productCode_C8"), else goes by its EPC alone.
struct class_keys {
    const desc_class* own = nullptr;
    const desc_class* super = nullptr;
    // The order is what the binary search in unique_key relies on; unique_keys sorts before it
    // returns.
    std::vector<std::pair<uint8_t, std::string>> keys; // ascending EPC
};

// These 32 codes belong to the super class and are served first when unique_keys hands out names.
bool super_range(uint8_t epc) { return epc >= 0x80 && epc <= 0x9F; }

// Collects the described properties of the class, names them in order of precedence, then puts the
// result back in EPC order. It runs while unique_key holds its mutex, which is not recursive, so
// nothing called from here may ask for unique_key or catalogue_key.
std::vector<std::pair<uint8_t, std::string>> unique_keys(uint16_t class_code)
{
    std::vector<std::pair<uint8_t, const desc_property*>> order;
    // The counter is an int because a uint8_t would wrap from 0xFF to 0 and the loop would not
    // end.
    for (int epc = 0; epc <= 0xFF; ++epc) {
        if (const desc_property* p = describe_find_property(class_code, static_cast<uint8_t>(epc))) {
            order.emplace_back(static_cast<uint8_t>(epc), p);
        }
    }
    // The partition has to be the stable one: it moves the super class's properties to the front
    // and leaves both groups in ascending EPC. Whoever comes first keeps the plain name, so
    // another order would change published keys.
    std::stable_partition(order.begin(), order.end(), [](const auto& e) { return super_range(e.first); });
    std::vector<std::pair<uint8_t, std::string>> keys;
    keys.reserve(order.size());
    auto taken = [&keys](const std::string& key) {
        return std::any_of(keys.begin(), keys.end(), [&key](const auto& k) { return k.second == key; });
    };
    for (const auto& [epc, property] : order) {
        std::string key = key_of(property, epc);
        // If 0x8C already holds "productCode", the same name at 0xC8 becomes "productCode_C8", the
        // substr dropping the "0x". Should that be taken too, "0xC8" is left, and it is free:
        // key_of lets no short name start with "0x", so a key of that form belongs to its own EPC.
        if (taken(key)) {
            key += '_' + hex_code(epc, 2).substr(2);
            if (taken(key)) {
                key = hex_code(epc, 2);
            }
        }
        keys.emplace_back(epc, std::move(key));
    }
    // Pairs compare by their first member, and no EPC occurs twice, so the key text has no part in
    // the order.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Keys are asked for every value published: a class's are worked out once, again only when
// a load installs another super class (installed classes are never freed). Every class
// nothing describes sees the same properties, the super class's, and shares one table.
std::string unique_key(uint16_t class_code, uint8_t epc)
{
    // One mutex covers the search, the rebuild and the copy of the result, so a thread cannot read
    // a table that another is filling.
    static std::mutex lock;
    static std::map<const desc_class*, class_keys> classes;
    const desc_class* own = describe_find_class(class_code);
    const desc_class* super = describe_find_class(0x0000);
    std::lock_guard<std::mutex> hold(lock);
    // A class without a description has a null pointer here, and null is an ordinary map key: such
    // classes all meet in this one entry. A class loaded anew has a new address and so gets a
    // fresh entry without any clearing.
    class_keys& c = classes[own];
    // A new entry has no keys yet and is filled here. The super class is compared as well because
    // its properties take names first: another one can change which of the class's own keys need a
    // suffix.
    if (c.super != super || c.keys.empty()) {
        c.own = own;
        c.super = super;
        c.keys = unique_keys(class_code);
    }
    auto it =
        std::lower_bound(c.keys.begin(), c.keys.end(), epc, [](const auto& k, uint8_t e) { return k.first < e; });
    // An EPC that is not in the table goes by its code. The key is returned as a copy made while
    // the lock is held, so a later rebuild cannot change the text in the caller's hands.
    return it != c.keys.end() && it->first == epc ? it->second : hex_code(epc, 2);
}

// The alternative of a one_of that carries the value: the number beside its special codes.
const desc_data* value_alternative(const desc_data* data)
{
    // A type that is not a one_of is its own value, and null passes through for callers that have
    // not checked.
    if (data == nullptr || data->kind != desc_kind::one_of) {
        return data;
    }
    // For a one_of made of a state such as "undefined" and a number, the number is returned
    // whichever stands first. The choice goes one level deep: an alternative that is itself a
    // one_of is returned unopened.
    for (const desc_field& alternative : data->fields) {
        if (alternative.data != nullptr && alternative.data->kind != desc_kind::state) {
            return alternative.data;
        }
    }
    // With states alone the first alternative stands for the whole, and a one_of without usable
    // alternatives is returned itself. A non-null argument therefore gives a non-null result,
    // which catalogue_find needs when it reads the kind.
    return data->fields.empty() || data->fields.front().data == nullptr ? data : data->fields.front().data.get();
}

// raw x multiple, dividing where the multiple is a fraction so that 0.1 steps stay exact.
double scaled(const desc_data& data, int64_t raw)
{
    // With a multiple of 0.1, 1 / 0.1 + 0.5 is cut to 10, and a raw 3 gives 3 / 10 = 0.3, where 3
    // x 0.1 would give 0.30000000000000004. Adding 0.5 rounds the divisor to the nearest whole
    // number, so this branch suits multiples that are one over a whole number.
    if (data.multiple > 0 && data.multiple < 1) {
        return static_cast<double>(raw) / static_cast<double>(static_cast<long long>(1 / data.multiple + 0.5));
    }
    // Multiples of 1 and above come here, and so does 0, which would otherwise be a divisor.
    return static_cast<double>(raw) * data.multiple;
}

const name_entry_t* name_row(uint16_t class_code, uint8_t epc)
{
    // The name tables are asked for by a full object code, so the class code is moved up a byte
    // and given instance 1.
    const uint32_t eoj = static_cast<uint32_t>(class_code) << 8 | 0x01;
    const name_entry_t* names = nullptr;
    const name_entry_t* row = nullptr;
    // A class without a name table of its own shows the super class's names, as the text output does.
    if (MidGetNameTable(eoj, &names) != 0) {
        names = echonet_super_name_table != nullptr ? echonet_super_name_table->names : nullptr;
    }
    // Null is returned both when neither the class nor the super class has a table and when the
    // table has no row for the EPC; catalogue_find then leaves the text name and unit unset.
    if (names == nullptr || MidGetNameEntry(epc, names, &row) != 0) {
        return nullptr;
    }
    return row;
}

} // namespace

catalogue_unit catalogue_unit_of(std::string_view written)
{
    // An empty text has to leave here, because front() in the loop is undefined on an empty view.
    if (written.empty()) {
        return {};
    }
    for (const unit_form& form : unit_forms) {
        // The first letter first: most rows differ there, and the full text costs a strlen.
        if (written.front() == form.written[0] && written == form.written) {
            return {form.symbol, form.step, form.measure};
        }
    }
    // An unknown text counts as a unit in its own right, with a step of 1. The symbol is then a
    // view of the caller's characters, not of the table, so the text passed in must outlive the
    // result.
    return {written, 1, true};
}

// The step is left out here: "0.1A" gives "A", and scaling the number is up to the caller. The
// result may be a view of the argument itself.
std::string_view describe_unit_symbol(std::string_view unit) { return unit.empty() ? unit : catalogue_unit_of(unit).symbol; }

catalogue_meaning catalogue_meaning_of(uint16_t class_code, uint8_t epc)
{
    const meaning_override* m = override_of(class_code, epc);
    return m != nullptr ? m->what : catalogue_meaning::described;
}

std::string catalogue_key(uint16_t class_code, uint8_t epc) { return unique_key(class_code, epc); }

// Fills the property from the weaker source to the stronger: first the override and the name row,
// which need no description, then the description, whose unit and scale replace the row's for a
// number. The early returns leave a usable but partly filled result, so a caller has to check
// "described" and "data" for null before following them.
catalogue_property catalogue_find(uint16_t class_code, uint8_t epc)
{
    catalogue_property p;
    p.class_code = class_code;
    p.epc = epc;
    if (const meaning_override* m = override_of(class_code, epc)) {
        p.meaning = m->what;
        p.over_description = m->over_description;
        // The class table layout holds raw counts, so the property names the EPCs whose values are
        // needed to turn them into energy.
        if (m->what == catalogue_meaning::scaled_count) {
            p.coefficients = meter_coefficients;
        }
    }
    if (const name_entry_t* row = name_row(class_code, epc)) {
        p.text_name = row->name;
        p.text_unit = row->unit;
        // A row may have no unit, and building a string_view from a null pointer is undefined, so
        // the empty text takes its place.
        const catalogue_unit unit = catalogue_unit_of(row->unit != nullptr ? row->unit : "");
        if (unit.measure) {
            // For a unit text of "0.001kWh" this gives "kWh" and a scale of 0.001. Both stay if
            // the description turns out not to be a number.
            p.unit = unit.symbol;
            p.scale = unit.step;
        }
    }
    const desc_property* property = describe_find_property(class_code, epc);
    // Set before the first return, so that a property without a description has its key too.
    p.key = unique_key(class_code, epc);
    if (property == nullptr) {
        return p;
    }
    p.described = property;
    p.title = property->name;
    p.get = property->get;
    p.set = property->set;
    p.inf = property->inf;
    const desc_data* whole = property->data;
    if (whole == nullptr) {
        return p;
    }
    // The sizes are those of the whole type, special codes included, while the shape and limits
    // below come from the one alternative that carries the value.
    p.min_size = whole->min_size;
    p.max_size = whole->max_size;
    const desc_data* data = value_alternative(whole);
    p.data = data;
    switch (data->kind) {
    case desc_kind::state:
        p.shape = catalogue_shape::states;
        p.states = data->states;
        break;
    case desc_kind::number: {
        p.shape = catalogue_shape::number;
        // With a multiple of 0.1, raw limits of 0 and 65533 become 0 and 6553.3. The step is what
        // a single raw count is worth, here 0.1.
        p.minimum = scaled(*data, data->minimum);
        p.maximum = scaled(*data, data->maximum);
        p.step = scaled(*data, 1);
        const catalogue_unit unit = catalogue_unit_of(data->unit);
        p.unit = unit.measure ? unit.symbol : std::string_view();
        // The description keeps its factor apart from its unit, so the scale is the multiple and
        // not the step of the unit text. It replaces what the name row set above.
        p.scale = data->multiple;
        p.states = data->states;
        break;
    }
    case desc_kind::level:
        p.shape = catalogue_shape::number;
        // A level is a bare position: its limits are taken over without scaling, and no unit is
        // set here.
        p.minimum = static_cast<double>(data->minimum);
        p.maximum = static_cast<double>(data->maximum);
        break;
    default:
        break;
    }
    return p;
}

catalogue_poll catalogue_poll_class(uint16_t class_code, uint8_t epc)
{
    // The checks run from the most specific to the most general and the first that fits decides.
    // Moving one changes the poll rate of properties that fit several.
    if (const poll_exception* e = poll_exception_of(class_code, epc)) {
        return e->poll;
    }
    switch (catalogue_meaning_of(class_code, epc)) {
    case catalogue_meaning::property_map:
    case catalogue_meaning::instance_list:
    case catalogue_meaning::class_list:
    case catalogue_meaning::count: return catalogue_poll::once;
    case catalogue_meaning::code:
    case catalogue_meaning::scaled_count: return catalogue_poll::seldom;
    case catalogue_meaning::described: break;
    }
    // A coefficient or unit that other values are scaled by is a reading by its type, but it
    // rarely moves. Without this check one that is not settable could end up as "often" below.
    const std::vector<uint8_t> scaling = catalogue_scaling_epcs(class_code);
    if (std::find(scaling.begin(), scaling.end(), epc) != scaling.end()) {
        return catalogue_poll::seldom;
    }
    const desc_property* property = describe_find_property(class_code, epc);
    // Nothing tells how such a property behaves, so it is read often rather than risk showing an
    // old value.
    if (property == nullptr) {
        return catalogue_poll::often;
    }
    // A setting changes when someone sets it; a total, a history or a rating moves slowly or never.
    const std::string_view title = property->name;
    // "Rated" has to open the title, with its capital, while the other two words may stand
    // anywhere and in either case.
    if (property->set != desc_access::not_applicable || contains_word(title, "cumulative") ||
        title.starts_with("Rated") || contains_word(title, "historical")) {
        return catalogue_poll::seldom;
    }
    const desc_data* data = value_alternative(property->data);
    // The unit is compared by its symbol, so "0.001kWh" counts as an energy total just as "kWh"
    // does. An array is treated like a history.
    if (data != nullptr && (data->kind == desc_kind::array ||
                            (data->kind == desc_kind::number && catalogue_unit_of(data->unit).symbol == "kWh"))) {
        return catalogue_poll::seldom;
    }
    return catalogue_poll::often;
}

namespace {

// Gathers the EPCs that the values of a class need for scaling, from the override table and from
// the descriptions, as an ascending list without repeats.
std::vector<uint8_t> scaling_epcs_of(uint16_t class_code)
{
    std::vector<uint8_t> epcs;
    for (int epc = 0x80; epc <= 0xFF; ++epc) {
        const meaning_override* m = override_of(class_code, static_cast<uint8_t>(epc));
        // Reached once for each scaled property, so the same two codes are added again and again;
        // the clean-up after the loop leaves one of each. It works without a description, so a
        // meter that has none still gets 0xD3 and 0xE1.
        if (m != nullptr && m->what == catalogue_meaning::scaled_count) {
            epcs.insert(epcs.end(), std::begin(meter_coefficients), std::end(meter_coefficients));
        }
        if (const desc_property* property = describe_find_property(class_code, static_cast<uint8_t>(epc))) {
            collect_coefficients(property->data, 0, &epcs);
        }
    }
    // std::unique drops neighbours that are equal, so the sort has to come first.
    std::sort(epcs.begin(), epcs.end());
    epcs.erase(std::unique(epcs.begin(), epcs.end()), epcs.end());
    // A description may name any byte as a coefficient, but the loop above takes 0x80 as the first
    // property code, so lower ones are no properties to read.
    std::erase_if(epcs, [](uint8_t epc) { return epc < 0x80; });
    return epcs;
}

} // namespace

// Worked out once per class, as the keys are, and again when a load replaces the class.
std::vector<uint8_t> catalogue_scaling_epcs(uint16_t class_code)
{
    static std::mutex lock;
    static std::map<uint16_t, std::pair<const desc_class*, std::vector<uint8_t>>> classes;
    const desc_class* own = describe_find_class(class_code);
    std::lock_guard<std::mutex> hold(lock);
    auto [it, added] = classes.try_emplace(class_code);
    // The "added" flag is needed for classes without a description: a new entry holds a null
    // pointer, which equals their null "own", and without the flag their empty list would pass for
    // a finished one. For the others, a changed pointer shows that a load has replaced the class.
    if (added || it->second.first != own) {
        it->second = {own, scaling_epcs_of(class_code)};
    }
    // Returned as a copy under the lock, so a later rebuild does not touch the list a caller is
    // going through.
    return it->second.second;
}

const char* catalogue_class_name(uint32_t eoj)
{
    const uint16_t class_code = catalogue_class_of(eoj);
    const desc_class* described = describe_find_class(class_code);
    // Null tells the caller that there is no name to show. The super class is refused although it
    // is described, since it is no device of its own.
    if (described == nullptr || described->name.empty() || class_code == 0x0000) {
        return nullptr;
    }
    // The description writes a class as a title ("Storage battery"); outputs write it as a
    // name in running text ("storage battery"), an abbreviation ("EV charger") kept.
    static std::mutex lock;
    // The function returns a pointer into this map. That works because a std::map does not move
    // its entries when others are added, and none is erased or rewritten here, so the pointer
    // stays valid after the lock is released.
    static std::map<const desc_class*, std::string> names;
    std::lock_guard<std::mutex> hold(lock);
    auto [it, added] = names.try_emplace(described);
    if (added) {
        std::string name(described->name.view());
        // The second letter decides: "Storage battery" has a small "t" and becomes "storage
        // battery", while the "V" of "EV charger" keeps its "E" as it is. A name of one character
        // is left alone.
        if (name.size() >= 2 && std::isupper(static_cast<unsigned char>(name[0])) != 0 &&
            std::isupper(static_cast<unsigned char>(name[1])) == 0) {
            name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        }
        it->second = std::move(name);
    }
    return it->second.c_str();
}

// Gives the number of bytes to keep, at most the limit, and cuts nothing itself. A cut at a blank
// leaves the blank out.
size_t catalogue_name_cut(std::string_view name, size_t limit)
{
    if (name.size() <= limit) {
        return name.size();
    }
    // The search includes the position at the limit, so a word that ends exactly there is kept:
    // "water heater status" with a limit of 12 has a blank at index 12 and gives "water heater". A
    // blank at index 0 is refused because it would leave an empty name.
    size_t cut = name.rfind(' ', limit);
    if (cut != std::string_view::npos && cut > 0) {
        return cut;
    }
    // A single long word is cut at the limit. Bytes of the form 10xxxxxx continue a UTF-8
    // character, so the cut moves back to where that character starts instead of splitting it.
    cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return cut;
}

// Shortens in steps that build on each other: prefix, suffix, inner words, blanks, length,
// capital. "Measured instantaneous electric power" loses "Measured ", then "electric power"
// becomes "power", then "instantaneous " goes, and "Power" is left. The result can be empty, for
// instance for a title of blanks, and catalogue_entity_of then falls back on the key.
std::string catalogue_short_name(std::string_view title)
{
    std::string name(title);
    for (std::string_view prefix : title_prefixes) {
        // A title that consists of the prefix alone is kept, since nothing would be left of it.
        // One prefix at most is removed.
        if (name.starts_with(prefix) && name.size() > prefix.size()) {
            name.erase(0, prefix.size());
            break;
        }
    }
    // A suffix goes where two words or more stay: "Set value" says what it is only whole.
    for (std::string_view suffix : title_suffixes) {
        // The first blank must lie before the suffix. In "Set value" it is the suffix's own blank,
        // at index 3, so the title stays. "Temperature setting value" fails for " setting value"
        // in the same way, then passes for " value" and becomes "Temperature setting".
        if (name.ends_with(suffix) && name.find(' ') < name.size() - suffix.size()) {
            name.erase(name.size() - suffix.size());
            break;
        }
    }
    for (const auto& [from, to] : title_words) {
        // The search resumes behind the inserted text, so a replacement that contained its own
        // search text could not keep the loop going for ever.
        for (size_t at = name.find(from); at != std::string::npos; at = name.find(from, at + to.size())) {
            name.replace(at, from.size(), to);
        }
    }
    // One blank between words, none at the ends; a loaded title's control characters are blanks.
    std::string tidy;
    for (char c : name) {
        // The cast matters where char is signed: the bytes of a UTF-8 character would be negative
        // there, fall below 0x20 and turn into blanks.
        c = static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
        if (c != ' ' || (!tidy.empty() && tidy.back() != ' ')) {
            tidy += c;
        }
    }
    while (!tidy.empty() && tidy.back() == ' ') {
        tidy.pop_back();
    }
    if (tidy.size() > ENTITY_NAME_MAX) {
        tidy.erase(catalogue_name_cut(tidy, ENTITY_NAME_MAX));
        // A bracket opened and not closed is dropped with what it began.
        if (size_t open = tidy.rfind('('); open != std::string::npos && tidy.find(')', open) == std::string::npos) {
            tidy.erase(open);
        }
        // Removing a word can bare another, so the passes repeat until one removes no word.
        // "Energy sold to the" loses "the" in the first pass and "to" in the second, after the
        // blank between them has gone; the third clears the last blank.
        for (bool trimmed = true; trimmed;) {
            trimmed = false;
            while (!tidy.empty() && (tidy.back() == ' ' || tidy.back() == ',' || tidy.back() == '/' || tidy.back() == '-')) {
                tidy.pop_back();
            }
            for (std::string_view word : dangling_words) {
                // The blank before the word is required, so "Photo" does not lose its "to". The
                // size test comes first to keep the index from running below zero.
                if (tidy.size() > word.size() && tidy.ends_with(word) && tidy[tidy.size() - word.size() - 1] == ' ') {
                    tidy.erase(tidy.size() - word.size());
                    trimmed = true;
                }
            }
        }
    }
    // The bracket rule can leave nothing, and an empty text has no first character to change. The
    // capital is set last because the steps above may have removed the original first word.
    if (!tidy.empty()) {
        tidy[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tidy[0])));
    }
    return tidy;
}

// Picks the role by the first rule that fits, then makes sure there is a name. A property that no
// rule fits keeps the role a new catalogue_entity starts with.
catalogue_entity catalogue_entity_of(uint16_t class_code, uint8_t epc)
{
    catalogue_entity entity;
    const catalogue_meaning meaning = catalogue_meaning_of(class_code, epc);
    const desc_property* property = describe_find_property(class_code, epc);
    const std::string_view title = property != nullptr ? property->name.view() : std::string_view();
    if (const entity_mark* mark = entity_mark_of(class_code, epc)) {
        entity.role = mark->role;
        // A row without a name uses the title, which is empty if the property has no description;
        // the fallbacks at the end cover that.
        entity.name = mark->name != nullptr ? std::string(mark->name) : catalogue_short_name(title);
        // The icon is a view of static text in the table, so it needs no copy. The null test is
        // required because a string_view cannot be built from a null pointer.
        entity.icon = mark->icon != nullptr ? std::string_view(mark->icon) : std::string_view();
    } else if (meaning == catalogue_meaning::property_map || meaning == catalogue_meaning::instance_list ||
               meaning == catalogue_meaning::class_list) {
        // Maps and lists describe the object to the program and hold no reading to show. They are
        // tested after the table, so a row there could still give one of them a role.
        entity.role = catalogue_role::none;
    } else if (property == nullptr) {
        // Without a description there is neither a title nor an access rule to judge by. The name
        // stays empty here and becomes the key at the end.
        entity.role = catalogue_role::measure;
    } else if (contains_word(title, "fault") || contains_word(title, "alarm")) {
        // Stands before the test for settable properties, so an alarm that can be set is still a
        // diagnostic and not a setting.
        entity.role = catalogue_role::diagnostic;
        entity.icon = "mdi:alert-circle-outline";
    } else if (property->set != desc_access::not_applicable) {
        // Optional set access is enough: whatever is not marked as not applicable counts as
        // settable.
        entity.role = catalogue_role::setting;
    } else if (title.starts_with("Rated") || contains_word(title, "historical") || contains_word(title, "number of")) {
        // Reached by properties that cannot be set. These titles mark fixed or past values, which
        // are shown apart from the live readings.
        entity.role = catalogue_role::diagnostic;
    }
    // Branches that set a role alone, and rows without a name, get the shortened title here; a
    // name from the table is left as it is.
    if (entity.name.empty()) {
        entity.name = catalogue_short_name(title);
    }
    if (entity.name.empty()) {
        entity.name = unique_key(class_code, epc); // a title of blanks names nothing
    }
    return entity;
}
