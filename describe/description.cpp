/*
 * Resolves the handles that descriptions are made of, either into tables compiled into the program
 * or into a pool filled at run time. The DESC_LOADED bit of an index says which of the two it
 * means, and the other bits give the position. The describe_keep functions append to the pool and
 * return such handles, but kept classes reach the lookups only once describe_install_classes has
 * been given them. Lookups try installed classes before compiled ones, and first run a load that
 * was registered for later.
 */
#include "describe/description.hpp"

#include <algorithm>
#include <cassert>
#include <deque>
#include <utility>
#include <vector>

namespace {

// What loaded files gave, and the class lists. Deques, so that what is kept never moves: views
// and pointers handed out stay good while later loads add more. Made when first needed and kept
// for as long as the program runs; a run that reads no description never builds it, and its
// start does no work for descriptions at all.
struct run_time_pool {
    std::deque<std::string> texts;
    std::deque<desc_data> data;
    std::deque<std::vector<desc_state>> states;
    std::deque<std::vector<desc_field>> fields;
    std::deque<std::vector<desc_property>> properties;
    std::deque<desc_class> classes;
    std::vector<const desc_class*> installed;   // the loaded classes, ascending code
    std::vector<const desc_class*> all_classes; // what describe_classes() hands out; empty until asked
};

run_time_pool* loaded_pool = nullptr;
void (*pending_load)() = nullptr;

run_time_pool& pool()
{
    if (loaded_pool == nullptr) {
        loaded_pool = new run_time_pool;
    }
    return *loaded_pool;
}

// Only an index that a load made has DESC_LOADED set, so the pool exists when one is read.
template <typename T>
std::span<const T> rows_of(const desc_list<T>& list, std::span<const T> compiled_rows,
                           std::deque<std::vector<T>> run_time_pool::*loaded)
{
    // The two kinds of list read first differently. For a loaded list it is the position of a
    // whole vector in the deque, and count is not needed. For a compiled list it is an offset into
    // one flat table shared by all lists, from which count rows are cut.
    if ((list.first & DESC_LOADED) != 0) {
        return (pool().*loaded)[list.first & ~DESC_LOADED];
    }
    return compiled_rows.subspan(list.first, list.count);
}

template <typename T>
desc_list<T> keep_rows(std::vector<T> rows, std::deque<std::vector<T>>& loaded)
{
    // The size before the push is the position of the new vector, so the handle has to be made
    // first; rows.size() must also be read before the move.
    desc_list<T> list{static_cast<uint32_t>(loaded.size()) | DESC_LOADED, static_cast<uint32_t>(rows.size())};
    loaded.push_back(std::move(rows));
    return list;
}

// Trims kept back to its first size elements. Erasing at the end of a deque leaves references to
// the remaining elements good, and the min keeps the start of the erase from passing the end.
template <typename T>
void drop_after(std::deque<T>& kept, size_t size)
{
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(std::min(size, kept.size())), kept.end());
}

// These two overloads let find_by_code search both an array of classes and an array of pointers to
// them.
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

std::string_view desc_text::view() const
{
    if ((at & DESC_LOADED) != 0) {
        return pool().texts[at & ~DESC_LOADED];
    }
    std::string_view block = describe_compiled_tables().text;
    // Written as a subtraction because at + length could wrap and pass.
    assert(at <= block.size() && length <= block.size() - at);
    return {block.data() + at, length};
}

const desc_data* desc_data_ref::get() const
{
    if (index == DESC_NONE) {
        return nullptr;
    }
    if ((index & DESC_LOADED) != 0) {
        return &pool().data[index & ~DESC_LOADED];
    }
    return &describe_compiled_tables().data[index];
}

std::span<const desc_state> describe_rows(const desc_list<desc_state>& list)
{
    return rows_of(list, describe_compiled_tables().states, &run_time_pool::states);
}

std::span<const desc_field> describe_rows(const desc_list<desc_field>& list)
{
    return rows_of(list, describe_compiled_tables().fields, &run_time_pool::fields);
}

std::span<const desc_property> describe_rows(const desc_list<desc_property>& list)
{
    return rows_of(list, describe_compiled_tables().properties, &run_time_pool::properties);
}

std::span<const desc_class> describe_compiled_classes() { return describe_compiled_tables().classes; }

std::span<const desc_definition> describe_compiled_definitions() { return describe_compiled_tables().definitions; }

void describe_load_later(void (*load)()) { pending_load = load; }

// Runs a registered load at most once: its outcome is not looked at, so a load that fails is not
// tried again.
void describe_load_pending()
{
    // Cleared first: the load itself looks classes up.
    if (void (*load)() = pending_load) {
        pending_load = nullptr;
        load();
    }
}

// Lists installed and compiled classes together by ascending code, an installed class hiding the
// compiled one of the same code. With 0x0130 installed and 0x0130 and 0x0135 compiled, the result
// is the installed 0x0130 and the compiled 0x0135. The span views a cached list that the next
// describe_install_classes clears.
std::span<const desc_class* const> describe_classes()
{
    describe_load_pending();
    run_time_pool& p = pool();
    if (p.all_classes.empty()) {
        p.all_classes = p.installed;
        for (const desc_class& c : describe_compiled_classes()) {
            // Searches installed and not all_classes, which is out of order while classes are
            // being appended.
            if (!find_by_code(p.installed, c.class_code)) {
                p.all_classes.push_back(&c);
            }
        }
        std::sort(p.all_classes.begin(), p.all_classes.end(),
                  [](const desc_class* a, const desc_class* b) { return a->class_code < b->class_code; });
    }
    return p.all_classes;
}

const desc_class* describe_find_class(uint16_t class_code)
{
    describe_load_pending();
    // Tests the pointer instead of calling pool(), which would build the pool for a mere lookup.
    if (loaded_pool != nullptr) {
        if (const desc_class* c = find_by_code(loaded_pool->installed, class_code)) {
            return c;
        }
    }
    return find_by_code(describe_compiled_classes(), class_code);
}

// Needs the properties in ascending EPC order. A miss in the class, or an unknown class, falls
// back to class 0x0000 for the inherited range: 0x80 of 0x0130 is then looked up as 0x80 of
// 0x0000. That second call cannot recurse again, since its class code is 0x0000.
const desc_property* describe_find_property(uint16_t class_code, uint8_t epc)
{
    if (const desc_class* c = describe_find_class(class_code)) {
        std::span<const desc_property> props = c->properties;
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

desc_text describe_keep(std::string text)
{
    auto& texts = pool().texts;
    desc_text kept{static_cast<uint32_t>(texts.size()) | DESC_LOADED, static_cast<uint32_t>(text.size())};
    texts.push_back(std::move(text));
    return kept;
}

desc_data_ref describe_keep(const desc_data& data)
{
    auto& kept = pool().data;
    kept.push_back(data);
    return {static_cast<uint32_t>(kept.size() - 1) | DESC_LOADED};
}

desc_list<desc_state> describe_keep(std::vector<desc_state> states)
{
    return keep_rows(std::move(states), pool().states);
}

desc_list<desc_field> describe_keep(std::vector<desc_field> fields)
{
    return keep_rows(std::move(fields), pool().fields);
}

desc_list<desc_property> describe_keep(std::vector<desc_property> properties)
{
    return keep_rows(std::move(properties), pool().properties);
}

const desc_class* describe_keep(const desc_class& c) { return &pool().classes.emplace_back(c); }

desc_pool_mark describe_pool_mark()
{
    const run_time_pool& p = pool();
    return {p.texts.size(), p.data.size(), p.states.size(), p.fields.size(), p.properties.size(), p.classes.size()};
}

// Undoes every describe_keep since the mark, so handles and class pointers made after it go bad.
// The installed list is not touched: nothing kept after the mark may have been installed.
void describe_pool_drop(const desc_pool_mark& mark)
{
    run_time_pool& p = pool();
    drop_after(p.texts, mark.texts);
    drop_after(p.data, mark.data);
    drop_after(p.states, mark.states);
    drop_after(p.fields, mark.fields);
    drop_after(p.properties, mark.properties);
    drop_after(p.classes, mark.classes);
}

// Replaces the whole list, so the caller passes earlier loaded classes again if they are to stay.
// The list must ascend by class code for the binary search, and only the pointers are copied, so
// the classes must stay in place.
void describe_install_classes(std::span<const desc_class* const> loaded)
{
    run_time_pool& p = pool();
    p.installed.assign(loaded.begin(), loaded.end());
    p.all_classes.clear();
}

