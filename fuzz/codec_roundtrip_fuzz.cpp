// The value codec both ways: bytes decoded as a type the input chooses (any type of the
// compiled tables, or a loaded property's), rendered as JSON and as text, and the text encoded
// back. A single value read cleanly encodes from its text to the very bytes it came from,
// except where the bytes are one of several forms of the same value:
//   - a number or code sent in fewer bytes than its type's largest size (written at full size);
//   - a state that stands for a range of codes (written as the range's first code);
//   - a state whose key or label another state of the type shares (written as the first);
//   - a one_of whose text another alternative, tried first, takes as well.
// In the first three cases the encoded bytes must still decode to the same text. In the last the
// text may mean another alternative's value (a water volume's two level ranges and its litres
// all show as bare digits): the encoded bytes must then be a clean value of the one_of whose own
// text writes them again exactly. Raw bytes of none at all
// (a type whose least size is 0) show as "0x", which writes nothing: no write has an empty value. Compound values (objects,
// arrays, bitmaps) have no text form to write; their bytes written as hex come back unchanged.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "describe/description.hpp"
#include "describe/value_codec.hpp"
#include "engine/hex_text.hpp"
#include "engine/object_model.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

const desc_data* chosen_type(uint8_t which, uint8_t high, uint8_t low)
{
    if ((which & 0x01) != 0) {
        const desc_class* loaded = describe_find_class(tavrisk_fuzz::LOADED_CLASS);
        if (loaded == nullptr || loaded->properties.empty()) {
            __builtin_trap();
        }
        return loaded->properties[low % loaded->properties.size()].data;
    }
    const std::span<const desc_data> all = describe_compiled_tables().data;
    return all.empty() ? nullptr : &all[(static_cast<size_t>(high) << 8 | low) % all.size()];
}

bool scalar(desc_kind kind)
{
    switch (kind) {
    case desc_kind::state:
    case desc_kind::number:
    case desc_kind::level:
    case desc_kind::numeric_value:
    case desc_kind::raw:
    case desc_kind::date:
    case desc_kind::time:
    case desc_kind::date_time:
        return true;
    default:
        return false;
    }
}

// The state's text is not its own: a range of codes, or a name another state also answers to.
bool state_shared(const desc_data& type, const desc_state& state)
{
    if (state.last != state.code) {
        return true;
    }
    const std::string_view text = state.label.empty() ? state.key.view() : state.label.view();
    for (const desc_state& other : type.states) {
        if (&other == &state) {
            break; // only an earlier state is found first
        }
        if (other.key.view().size() == text.size() || other.label.view().size() == text.size()) {
            std::string a(text), b(other.key.view()), c(other.label.view());
            for (std::string* s : {&a, &b, &c}) {
                for (char& ch : *s) {
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                }
            }
            if (a == b || a == c) {
                return true;
            }
        }
    }
    return false;
}

void check_round_trip(const desc_data& type, std::span<const uint8_t> edt, const desc_value& v)
{
    const std::string text = describe_render_text(v);
    uint8_t out[PROPERTY_VALUE_MAX];
    std::string error;
    const int n = describe_encode(type, text, out, &error);
    if (n < 0 && edt.empty() && text == "0x") {
        return;
    }
    if (n < 0) {
        // A clean value always has a text that writes: anything else is a fault.
        __builtin_trap();
    }
    const std::span<const uint8_t> encoded(out, static_cast<size_t>(n));
    if (std::equal(encoded.begin(), encoded.end(), edt.begin(), edt.end())) {
        return;
    }
    const desc_data& read_as = *v.data;
    const bool short_form = edt.size() < read_as.max_size;
    const bool shared = v.state != nullptr && state_shared(read_as, *v.state);
    const bool other_alternative = type.kind == desc_kind::one_of && &read_as != &type;
    if (!(short_form || shared || other_alternative)) {
        __builtin_trap();
    }
    const desc_value again = describe_decode(type, encoded);
    if (other_alternative && again.data != &read_as) {
        uint8_t rewritten[PROPERTY_VALUE_MAX];
        const int m = describe_encode(type, describe_render_text(again), rewritten, nullptr);
        if (!describe_check(type, encoded) || m != n || !std::equal(rewritten, rewritten + m, out)) {
            __builtin_trap();
        }
        return;
    }
    if (describe_render_text(again) != text) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tavrisk_fuzz::load_fuzz_descriptions();
    tavrisk_fuzz::input_reader in{data, size};
    const uint8_t which = in.take();
    const uint8_t high = in.take();
    const uint8_t low = in.take();
    const desc_data* type = chosen_type(which, high, low);
    if (type == nullptr) {
        return 0;
    }
    const std::vector<uint8_t> bytes = in.rest();
    const std::span<const uint8_t> edt(bytes);
    const desc_value v = describe_decode(*type, edt);
    (void)describe_render_json(v, [](std::span<const uint8_t>) { return 10.0; }).dump();
    const std::string text = describe_render_text(v);
    if (v.data == nullptr) {
        __builtin_trap(); // every decoded value says what it was read as
    }
    const bool clean = !v.truncated && !v.oversized && !v.invalid && v.special.empty() && v.form != desc_form::none;
    if (clean && scalar(v.data->kind)) {
        check_round_trip(*type, edt, v);
    } else if (clean && !edt.empty() && edt.size() <= PROPERTY_VALUE_MAX) {
        uint8_t out[PROPERTY_VALUE_MAX];
        const int n = describe_encode(*type, hex_text(edt, hex_style::prefixed), out, nullptr);
        if (n >= 0 && !std::equal(out, out + n, edt.begin(), edt.end())) {
            __builtin_trap();
        }
    }
    // Whatever the bytes, a write of them is only accepted when they read cleanly.
    if (describe_check(*type, edt, true) && !describe_check(*type, edt, false)) {
        __builtin_trap();
    }
    return 0;
}
