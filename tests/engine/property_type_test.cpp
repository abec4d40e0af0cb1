/*
 * Holds the property type table to its contract with the code that converts values. The tests scan
 * whole code ranges to pin which codes exist and which have a variable length, then compare the
 * counts and record sizes derived from the descriptors with what the conversion functions really
 * return. A new type code therefore has to be entered in the sets here as well as in the table.
 */
#include "engine/property_type.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "engine/object_model.hpp"
#include "engine/value_conversion.hpp"

namespace {

const std::set<uint32_t> defined_codes = {0x01, 0x02, 0x04, 0x11, 0x12, 0x14, 0x81, 0x91, 0xF1, 0xF2, 0xF3,
                                          0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE};

} // namespace

TEST(PropertyType, EachDefinedCodeFindsItsOwnDescriptorAndNoOtherCodeFindsOne)
{
    std::set<uint32_t> found;
    for (uint32_t code = 0; code <= 0x100; ++code) {
        const property_type_desc* t = property_type_of(code);
        if (t != nullptr) {
            // The descriptor must name the code it was looked up by, so an entry filed under a
            // neighbour's code fails here even when the set of found codes is right.
            EXPECT_EQ(t->code, code);
            found.insert(code);
        }
    }
    EXPECT_EQ(found, defined_codes);
}

TEST(PropertyType, VariableLengthTypesAreTheByteStringsAndTheCountedLayouts)
{
    std::set<uint32_t> variable;
    std::set<uint32_t> strings;
    for (uint32_t code = 0; code <= 0xFF; ++code) {
        if (is_variable_length_type(static_cast<uint8_t>(code))) {
            variable.insert(code);
        }
        if (is_byte_string_type(static_cast<uint8_t>(code))) {
            strings.insert(code);
        }
    }
    // The two byte string codes are in both sets: a byte string is a variable-length type too,
    // while the other five variable codes are not byte strings.
    EXPECT_EQ(variable, (std::set<uint32_t>{0x81, 0x91, 0xF6, 0xF8, 0xF9, 0xFA, 0xFB}));
    EXPECT_EQ(strings, (std::set<uint32_t>{0x81, 0x91}));
}

TEST(PropertyType, ElementCountComesFromThePdcOnlyWhereItCountsElementsOrBytesReceived)
{
    struct count_case {
        uint8_t type;
        int32_t row_count;
        int32_t length;
        int32_t received; // received_element_count
        int32_t local;    // conversion_count
    };
    // The two counts differ for short or long data. An S8 property defined with 2 elements but
    // received with 3 bytes counts 3 on reception and 2 in conversion. A U16 property with 2
    // elements stays at 2 even when 3 bytes arrive.
    const count_case cases[] = {
        {PROP_TYPE_S8, 2, 3, 3, 2}, // 8-bit numbers: one a byte
        {PROP_TYPE_U8, 1, 1, 1, 1},
        {PROP_TYPE_BYTES, 1, 7, 7, 7}, // byte strings: their length everywhere
        {PROP_TYPE_BYTES_S, 4, 2, 2, 2},
        {PROP_TYPE_U16, 2, 3, 2, 2}, // wider numbers: the definition's count
        {PROP_TYPE_S32, 3, 12, 3, 3},
        {PROP_TYPE_UNIT_U32, 2, 10, 2, 2},
        {PROP_TYPE_DATE_U32X24, 1, 55, 55, 1}, // variable layouts: the bytes received
        {PROP_TYPE_HDR_U16X120, 1, 6, 6, 1},
        {PROP_TYPE_DAY_U32X48, 1, 194, 1, 1}, // fixed layouts: the definition's count
        {0x33, 5, 9, 5, 5},                   // no descriptor
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << static_cast<int>(c.type));
        EXPECT_EQ(received_element_count(c.type, c.row_count, c.length), c.received);
        EXPECT_EQ(conversion_count(c.type, c.row_count, c.length), c.local);
    }
}

// The descriptor's record is what the conversion walks: one record converts
// to record_size bytes, and a repeating type's count multiplies it.
TEST(PropertyType, RecordSizeIsWhatTheConversionConverts)
{
    // The values are zero throughout because just the returned sizes matter; both buffers have the
    // largest value size to hold what a call converts.
    std::array<uint8_t, PROPERTY_VALUE_MAX> source{};
    std::array<uint8_t, PROPERTY_VALUE_MAX> destination{};
    for (const property_type_desc& t : property_types) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << static_cast<int>(t.code));
        EXPECT_EQ(MidEndianConvert(t.code, 1, CONV_TO_WIRE, source.data(), destination.data()), t.record_size);
        // A type that does not repeat ignores the count: asked for 3, it still converts one
        // record.
        const int32_t three = t.repeats() ? 3 * t.record_size : t.record_size;
        EXPECT_EQ(MidEndianConvert(t.code, 3, CONV_TO_HOST, source.data(), destination.data()), three);
        // The length passed is exactly head_size, so no element follows the head and the result
        // must not grow to the full record. MidDecodeRecvValue takes the destination first, the
        // reverse of MidEndianConvert.
        if (t.size == value_size::variable && !t.repeats()) {
            // A received value shorter than its layout: just its head.
            EXPECT_EQ(MidDecodeRecvValue(destination.data(), source.data(), t.code, t.head_size), t.head_size);
        }
    }
}

// The printers and the parser pick the numbers by width and sign.
TEST(PropertyType, IntegerCodesCarryWidthAndSign)
{
    struct integer_case {
        uint8_t type;
        uint8_t width;
        bool is_signed;
    };
    const integer_case cases[] = {
        {PROP_TYPE_S8, 1, true},    {PROP_TYPE_U8, 1, false},    {PROP_TYPE_S16, 2, true},
        {PROP_TYPE_U16, 2, false},  {PROP_TYPE_S32, 4, true},    {PROP_TYPE_U32, 4, false},
        {PROP_TYPE_B_S16, 2, true}, {PROP_TYPE_B_U16, 2, false}, {PROP_TYPE_HDR_S32X60, 4, true},
    };
    for (const integer_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << static_cast<int>(c.type));
        const property_type_desc* t = property_type_of(c.type);
        // Ends the test before the descriptor is dereferenced if a code has lost its table entry.
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->element_width, c.width);
        EXPECT_EQ(t->is_signed, c.is_signed);
    }
}
