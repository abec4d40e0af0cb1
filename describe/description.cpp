#include "describe/description.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace {

// Loaded classes (ascending code) and the combined list that describe_classes() hands out.
// Both are empty until something is loaded or the list is first asked for.
std::vector<const desc_class*> loaded_classes;
std::vector<const desc_class*> all_classes;

const desc_class& class_of(const desc_class& c) { return c; }
const desc_class& class_of(const desc_class* c) { return *c; }

template <typename T>
const desc_class* find_by_code(const T& classes, uint16_t class_code)
{
    auto it = std::lower_bound(classes.begin(), classes.end(), class_code,
                               [](const auto& c, uint16_t code) { return class_of(c).class_code < code; });
    return it != classes.end() && class_of(*it).class_code == class_code ? &class_of(*it) : nullptr;
}

} // namespace

std::span<const desc_class* const> describe_classes()
{
    if (all_classes.empty()) {
        auto compiled = describe_compiled_classes();
        all_classes = loaded_classes;
        for (const desc_class& c : compiled) {
            if (!find_by_code(loaded_classes, c.class_code)) {
                all_classes.push_back(&c);
            }
        }
        std::sort(all_classes.begin(), all_classes.end(),
                  [](const desc_class* a, const desc_class* b) { return a->class_code < b->class_code; });
    }
    return all_classes;
}

const desc_class* describe_find_class(uint16_t class_code)
{
    if (const desc_class* c = find_by_code(loaded_classes, class_code)) {
        return c;
    }
    return find_by_code(describe_compiled_classes(), class_code);
}

const desc_property* describe_find_property(uint16_t class_code, uint8_t epc)
{
    if (const desc_class* c = describe_find_class(class_code)) {
        auto props = c->properties;
        auto it = std::lower_bound(props.begin(), props.end(), epc,
                                   [](const desc_property& p, uint8_t e) { return p.epc < e; });
        if (it != props.end() && it->epc == epc) {
            return &*it;
        }
    }
    // Every object inherits the super class's properties 0x80 to 0x9F.
    if (class_code != 0x0000 && epc >= 0x80 && epc <= 0x9F) {
        return describe_find_property(0x0000, epc);
    }
    return nullptr;
}

void describe_install_classes(std::span<const desc_class* const> loaded)
{
    loaded_classes.assign(loaded.begin(), loaded.end());
    all_classes.clear();
}

std::string_view describe_unit_symbol(std::string_view unit)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> symbols = {{
        {"Celsius", "\u00b0C"},
        {"days", "d"},
        {"degree", "\u00b0"},
        {"lux", "lx"},
        {"m3", "m\u00b3"},
        {"m3/h", "m\u00b3/h"},
        {"minute", "min"},
        {"minutes", "min"},
        {"percent", "%"},
        {"second", "s"},
        {"W/sec", "W/s"},
    }};
    for (const auto& [name, symbol] : symbols) {
        if (name == unit) {
            return symbol;
        }
    }
    return unit;
}
