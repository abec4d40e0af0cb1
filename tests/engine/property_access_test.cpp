/*
 * Exercises property access from two sides: served reads and writes, which carry wire-form bytes,
 * and local get and set, which work on host-form values. A served write passes the row lookup, a
 * size rule and conversion before it reaches the object's callback, whose status is returned; a
 * served read fetches the value through the local get and converts it back. The fixture supplies
 * zeroed records and an object table that points at them, and its helpers wrap the calls. The
 * recording callback leaves what it received in the global last_call, which is cleared before each
 * test.
 */
#include "engine/property_access.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "classes/controller.hpp"
#include "classes/local_objects.hpp"
#include "classes/node_profile.hpp"
#include "classes/super_class.hpp"
#include "engine/bytes.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"
#include "support/object_fixtures.hpp"
#include "support/test_support.hpp"

using tavrisk_test::capture_stdout;
using tavrisk_test::DebugMask;
using tavrisk_test::frame;
using tavrisk_test::hex;
using tavrisk_test::host16;
using tavrisk_test::host32;
using tavrisk_test::snapshot;

namespace {

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the last application callback call received; its result is configurable.
struct recorded_call {
    uint32_t eoj = 0;
    uint8_t epc = 0;
    uint8_t mode = 0;
    std::vector<uint8_t> data;
    int32_t result = MID_OK;
};
// Global because the callback is a plain function with no parameter for test state. It outlives
// the fixture, so SetUp has to clear it, the configured result included.
recorded_call last_call;

// Copies the bytes, because the data pointer need not be valid after the call. The old bytes are
// dropped first, so a call without data leaves an empty vector instead of the previous value.
int32_t recording_callback(uint32_t eoj, uint8_t epc, uint8_t* data, uint8_t* size, uint8_t mode)
{
    last_call.eoj = eoj;
    last_call.epc = epc;
    last_call.mode = mode;
    last_call.data.clear();
    if (data != nullptr && size != nullptr) {
        last_call.data.assign(data, data + *size);
    }
    return last_call.result;
}

constexpr uint32_t NODE = 0x0EF001;
constexpr uint32_t CONTROLLER = 0x05FF01;
constexpr uint32_t GENERIC = 0x013101;       // a generic class, the application callback
constexpr uint32_t RECORDING = 0x05FE01;     // a generic class, a callback that records
constexpr uint32_t NO_CALLBACK = 0x040201;   // a generic class, no callback
constexpr uint32_t UNKNOWN_CLASS = 0x013001; // an object of a class the table does not know

// Members are initialised in the order of declaration: the rows store the addresses of the
// records, and the table is built from the rows, so this order has to stay. UNKNOWN_CLASS has a
// row on purpose: its object is found and the class lookup after it fails, which keeps the two
// errors apart.
class PropertyAccess : public ::testing::Test {
protected:
    node_profile_record_t node{};
    controller_record_t controller{};
    super_record_t generic{};
    super_record_t recording{};
    super_record_t no_callback{};
    super_record_t unknown{};
    std::array<local_object_t, 6> rows{{
        {NODE, &node, hostAppObjectCallback, 1, 0, {}},
        {CONTROLLER, &controller, hostAppObjectCallback, 1, 0, {}},
        {GENERIC, &generic, hostAppObjectCallback, 1, 0, {}},
        {RECORDING, &recording, recording_callback, 1, 0, {}},
        {NO_CALLBACK, &no_callback, nullptr, 1, 0, {}},
        {UNKNOWN_CLASS, &unknown, hostAppObjectCallback, 1, 0, {}},
    }};
    tavrisk_test::LocalObjectTable table{rows};
    // Many cases provoke errors deliberately; with no debug bit set they print nothing. Tests
    // about output put their own mask on top.
    DebugMask quiet{0};

    void SetUp() override { last_call = recorded_call{}; }

    // A failed lookup is reported but does not stop the test, and null is returned. The read and
    // write helpers use this and class_of, so they suit only EOJs whose object and class exist.
    local_object_t* object(uint32_t eoj)
    {
        local_object_t* found = nullptr;
        EXPECT_EQ(MidFindLocalObject(eoj, &found), MID_OK);
        return found;
    }
    static const device_class_t* class_of(uint32_t eoj)
    {
        const device_class_t* cls = nullptr;
        EXPECT_EQ(MidFindDeviceClass(eoj, &cls), MID_OK);
        return cls;
    }
    int32_t write(uint32_t eoj, uint8_t epc, const std::vector<uint8_t>& edt, uint8_t flags)
    {
        // An exact-size copy: reading past the PDC would show under the sanitizers.
        std::vector<uint8_t> received(edt);
        received.reserve(1); // an empty block still has an address
        return MidParseEdataWrite(object(eoj), class_of(eoj), eoj, epc, static_cast<uint8_t>(received.size()),
                                  received.data(), flags);
    }
    // The wire value served, or the status as text.
    std::string read(uint32_t eoj, uint8_t epc, uint8_t flags, uint8_t kind, const device_class_t* cls = nullptr,
                     uint8_t room = 255)
    {
        uint8_t destination[255] = {};
        // Room on entry, length of the value on return; the text is built from the returned
        // length.
        uint8_t size = room;
        int32_t status = MidParseEdataRead(object(eoj), cls != nullptr ? cls : class_of(eoj), eoj, epc, destination,
                                           &size, flags, kind);
        return status == MID_OK ? hex(destination, size) : "status " + std::to_string(status);
    }
    int32_t store(uint32_t eoj, uint8_t epc, std::vector<uint8_t> value, uint8_t skip_check = 0)
    {
        value.reserve(1); // an empty value still has an address
        return MidSetPropertyLocal(eoj, epc, static_cast<uint8_t>(value.size()), value.data(), skip_check);
    }
};

// The node profile class with 0xBF made writable only (no super class fallback).
constexpr anlz_entry_t set_only_table[] = {
    {0, 0xBF, 2, PROP_TYPE_U16, 1, ACCESS_SET},
    {},
};
// Code and handlers are those of the node profile, so a different result in the read test can come
// only from the access bits of the row.
constexpr device_class_t set_only_class = {0x0EF000, NodeProfileGetProperty, NodeProfileSetProperty,
                                           NodeProfileCheckProperty, set_only_table};

} // namespace

// The flags choose which access is enforced; with 0 even a row without Get access is served. A row
// that only allows announcements passes when the Anno flag and the notify kind come together: 0xD5
// is refused with the flag alone and with the kind alone. The local store that prepares the value
// does not look at access at all.
TEST_F(PropertyAccess, ReadAccessFollowsFlagsAndRequestKind)
{
    ASSERT_EQ(store(NODE, 0xBF, host16(0x1234)), MID_OK);
    ASSERT_EQ(store(NODE, 0xD5, frame("01 05 FF 01")), MID_OK);
    struct {
        const char* name;
        const device_class_t* cls;
        uint8_t epc;
        uint8_t flags;
        uint8_t kind;
        const char* result;
    } cases[] = {
        {"Set-only row with flags 0", &set_only_class, 0xBF, 0x00, 0, "12 34"},
        {"Set-only row with Get enforced", &set_only_class, 0xBF, ACCESS_CHECK_GET, 0, "status 52"},
        {"Anno-only row for INF_REQ", nullptr, 0xD5, ACCESS_CHECK_GET | ACCESS_CHECK_ANNO, REQ_KIND_NOTIFY,
         "01 05 FF 01"},
        {"Anno-only row for INF_REQ without the Anno flag", nullptr, 0xD5, ACCESS_CHECK_GET, REQ_KIND_NOTIFY,
         "status 52"},
        {"Anno-only row for a Get", nullptr, 0xD5, ACCESS_CHECK_GET | ACCESS_CHECK_ANNO, 0, "status 52"},
        {"Anno-only row with flags 0", nullptr, 0xD5, 0x00, 0, "01 05 FF 01"},
        {"readable row with Get enforced", nullptr, 0xBF, ACCESS_CHECK_GET, 0, "12 34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(NODE, c.epc, c.flags, c.kind, c.cls), c.result);
    }
}

// 0x9A is a unit byte followed by a 32-bit number, and only the number changes byte order, so 41
// stays in front of 01 02 03 04. The room is checked against the size of the value: two bytes fit
// in room 2 and fail in room 1.
TEST_F(PropertyAccess, ReadConvertsToWireFormWithinTheRoom)
{
    ASSERT_EQ(store(GENERIC, 0x84, host16(0x1234)), MID_OK);
    ASSERT_EQ(store(GENERIC, 0x9A, concat(frame("41"), host32(0x01020304))), MID_OK);
    EXPECT_EQ(read(GENERIC, 0x84, ACCESS_CHECK_GET, 0), "12 34");
    EXPECT_EQ(read(GENERIC, 0x9A, ACCESS_CHECK_GET, 0), "41 01 02 03 04");
    EXPECT_EQ(read(GENERIC, 0x84, ACCESS_CHECK_GET, 0, nullptr, 2), "12 34");
    EXPECT_EQ(read(GENERIC, 0x84, ACCESS_CHECK_GET, 0, nullptr, 1), "status 11");
    EXPECT_EQ(read(GENERIC, 0x90, 0, 0), "status 52");

    // 7 is an arbitrary status: the read has to pass the callback's result on unchanged instead of
    // mapping it to one of its own.
    last_call.result = 7;
    EXPECT_EQ(read(RECORDING, 0x80, 0, 0), "status 7");
    EXPECT_EQ(last_call.mode, CB_MODE_READ);
    EXPECT_TRUE(last_call.data.empty());

    // An empty byte string converts to nothing, which the read reports as a conversion failure.
    EXPECT_EQ(read(CONTROLLER, 0xC0, 0, 0), "status 20");

    uint8_t destination[4];
    uint8_t size = 4;
    local_object_t* generic_row = object(GENERIC);
    const device_class_t* cls = class_of(GENERIC);
    EXPECT_EQ(MidParseEdataRead(nullptr, cls, GENERIC, 0x80, destination, &size, 0, 0), MID_ERR_PARAM);
    EXPECT_EQ(MidParseEdataRead(generic_row, nullptr, GENERIC, 0x80, destination, &size, 0, 0), MID_ERR_PARAM);
    EXPECT_EQ(MidParseEdataRead(generic_row, cls, GENERIC, 0x80, nullptr, &size, 0, 0), MID_ERR_PARAM);
    EXPECT_EQ(MidParseEdataRead(generic_row, cls, GENERIC, 0x80, destination, nullptr, 0, 0), MID_ERR_PARAM);
}

// Numeric types need their exact size, while a byte string may be shorter than defined but not
// longer: 0x83 takes 10 or 17 bytes and refuses 18. An empty byte string passes the size rule and
// fails in the conversion, which is why its status differs. 41 00 00 01 00 reaches the callback as
// the unit byte and the host form of 256.
TEST_F(PropertyAccess, WriteSizeRulesByType)
{
    auto bytes = [](size_t n) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) {
            v[i] = static_cast<uint8_t>(0xA0 + i);
        }
        return v;
    };
    struct {
        const char* name;
        uint8_t epc;
        std::vector<uint8_t> edt;
        uint8_t flags;
        int32_t status;
        std::vector<uint8_t> received; // host form handed to the callback
    } cases[] = {
        {"16-bit of exact size", 0x84, frame("12 34"), 0, MID_OK, host16(0x1234)},
        {"16-bit one byte short", 0x84, frame("12"), 0, MID_ERR_SIZE, {}},
        {"16-bit one byte long", 0x84, frame("12 34 56"), 0, MID_ERR_SIZE, {}},
        {"unit and 32-bit number", 0x9A, frame("41 00 00 01 00"), 0, MID_OK, concat(frame("41"), host32(256))},
        {"byte string shorter than its size", 0x83, bytes(10), 0, MID_OK, bytes(10)},
        {"byte string of its full size", 0x83, bytes(17), 0, MID_OK, bytes(17)},
        {"byte string above its size", 0x83, bytes(18), 0, MID_ERR_SIZE, {}},
        {"empty byte string", 0x83, {}, 0, MID_ERR_CONVERT, {}},
        {"Get-only row with Set enforced", 0x84, frame("12 34"), ACCESS_CHECK_SET, MID_ERR_NO_PROPERTY, {}},
        {"Set row with Set enforced", 0x80, frame("31"), ACCESS_CHECK_SET, MID_OK, frame("31")},
        {"undefined EPC", 0x90, frame("41"), 0, MID_ERR_NO_PROPERTY, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the mode of an earlier accepted write cannot hide that
        // the callback was not reached.
        last_call = recorded_call{};
        EXPECT_EQ(write(RECORDING, c.epc, c.edt, c.flags), c.status);
        if (c.status == MID_OK) {
            EXPECT_EQ(last_call.mode, CB_MODE_WRITE);
            EXPECT_EQ(last_call.eoj, RECORDING);
            EXPECT_EQ(last_call.epc, c.epc);
            EXPECT_EQ(hex(last_call.data), hex(c.received));
        } else {
            EXPECT_EQ(last_call.mode, 0) << "the callback must not be reached";
        }
    }
    // The refusal comes from the callback, after the checks have passed, and is returned as it is.
    last_call.result = MID_ERR_REFUSED;
    EXPECT_EQ(write(RECORDING, 0x80, frame("31"), 0), MID_ERR_REFUSED);

    uint8_t edt[1] = {0x30};
    EXPECT_EQ(MidParseEdataWrite(nullptr, class_of(GENERIC), GENERIC, 0x80, 1, edt, 0), MID_ERR_PARAM);
    EXPECT_EQ(MidParseEdataWrite(object(GENERIC), nullptr, GENERIC, 0x80, 1, edt, 0), MID_ERR_PARAM);
    EXPECT_EQ(MidParseEdataWrite(object(GENERIC), class_of(GENERIC), GENERIC, 0x80, 1, nullptr, 0), MID_ERR_PARAM);
}

// The write function does not store anything itself; that is left to the object's callback. The
// record starts zeroed and 0x31 is sent, so a status of 0 shows that nothing reached it.
TEST_F(PropertyAccess, WriteWithoutCallbackIsAcceptedAndStoresNothing)
{
    EXPECT_EQ(write(NO_CALLBACK, 0x80, frame("31"), ACCESS_CHECK_SET), MID_OK);
    EXPECT_EQ(no_callback.operating_status, 0);
}

// For this 16-bit property 0xFFFF is the overflow code and 0xFFFE the underflow code. From a
// remote write they leave the record as it was. A local set returns the same status but does store
// the code, so here a status other than MID_OK does not mean that the record is unchanged.
TEST_F(PropertyAccess, RangeCodesRefuseRemoteWritesButAreStoredLocally)
{
    ASSERT_EQ(write(GENERIC, 0x84, frame("00 05"), 0), MID_OK);
    EXPECT_EQ(generic.instant_used_electric_energy, 5);

    auto before = snapshot(generic);
    EXPECT_EQ(write(GENERIC, 0x84, frame("FF FF"), 0), MID_RANGE_OVERFLOW);
    EXPECT_EQ(write(GENERIC, 0x84, frame("FF FE"), 0), MID_RANGE_UNDERFLOW);
    EXPECT_EQ(snapshot(generic), before);

    EXPECT_EQ(store(GENERIC, 0x84, host16(0xFFFF)), MID_RANGE_OVERFLOW);
    EXPECT_EQ(generic.instant_used_electric_energy, 0xFFFF);

    uint8_t value[255] = {};
    // Output only: it goes in as 0 and comes back as 2. The call is not told the room, so the
    // buffer has the 255 bytes that a one-byte size can report at most.
    uint8_t size = 0;
    EXPECT_EQ(MidGetPropertyLocal(GENERIC, 0x84, &size, value, 0), MID_RANGE_OVERFLOW);
    EXPECT_EQ(MidGetPropertyLocal(GENERIC, 0x84, &size, value, 1), MID_OK);
    EXPECT_EQ(hex(value, size), hex(host16(0xFFFF)));
    // A served read skips the check: the code goes out as it is stored.
    EXPECT_EQ(read(GENERIC, 0x84, ACCESS_CHECK_GET, 0), "FF FF");
}

// The cases fail at different stages: object, class, row, size, range and finally the set
// operation itself. The two bytes for 0x81 get past the size and range checks and are refused only
// there. 0x80 and 0x81 are filled beforehand so that an overwritten or cleared field shows in the
// snapshot.
TEST_F(PropertyAccess, RefusedLocalSetLeavesRecordUnchanged)
{
    ASSERT_EQ(store(GENERIC, 0x80, frame("30")), MID_OK);
    ASSERT_EQ(store(GENERIC, 0x81, frame("4A")), MID_OK);
    auto before = snapshot(generic);
    struct {
        const char* name;
        uint32_t eoj;
        uint8_t epc;
        std::vector<uint8_t> value;
        int32_t status;
    } cases[] = {
        {"operating status out of range", GENERIC, 0x80, frame("35"), MID_ERR_PARAM},
        {"cumulative energy out of range", GENERIC, 0x85, host32(1000000000), MID_ERR_PARAM},
        {"longer than defined", GENERIC, 0x82, frame("01 02 03 04 05"), MID_ERR_SIZE},
        {"refused by the set operation", GENERIC, 0x81, frame("01 00"), MID_ERR_PARAM},
        {"undefined EPC", GENERIC, 0x90, frame("00"), MID_ERR_NO_PROPERTY},
        {"empty value", GENERIC, 0x80, {}, MID_ERR_SIZE},
        {"no such object", 0x013102, 0x80, frame("31"), MID_ERR_NOT_FOUND},
        {"object of an unknown class", UNKNOWN_CLASS, 0x80, frame("31"), MID_ERR_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store(c.eoj, c.epc, c.value), c.status);
        EXPECT_EQ(snapshot(generic), before);
    }
    EXPECT_EQ(MidSetPropertyLocal(GENERIC, 0x80, 1, nullptr, 0), MID_ERR_PARAM);

    // Skipping the check lets a value through that the check would refuse.
    EXPECT_EQ(store(GENERIC, 0x80, frame("35"), 1), MID_OK);
    EXPECT_EQ(generic.operating_status, 0x35);
}

// A shorter value than a numeric field is padded, never read past.
TEST_F(PropertyAccess, ShortLocalValueIsReadWithinItsSize)
{
    std::vector<uint8_t> one_byte = frame("07");
    EXPECT_EQ(MidSetPropertyLocal(GENERIC, 0x85, 1, one_byte.data(), 0), MID_OK);
    // The given byte goes to the lowest address and the rest is zero. Comparing bytes instead of
    // the number keeps the expectation independent of the host's byte order.
    uint8_t expected[4] = {0x07, 0, 0, 0};
    EXPECT_EQ(hex(reinterpret_cast<uint8_t*>(&generic.total_used_electric_energy), 4), hex(expected, 4));
}

// The check needs only the class, not an object: 0x013105 has no row in the table, yet its values
// are judged. The comparison after the call shows that the caller's bytes are not altered.
TEST_F(PropertyAccess, RangeCheckWorksOnACopyWithoutAnObject)
{
    struct {
        const char* name;
        uint32_t eoj;
        uint8_t epc;
        std::vector<uint8_t> value;
        int32_t status;
    } cases[] = {
        {"in range, no such object needed", 0x013105, 0x80, frame("30"), MID_OK},
        {"out of range", 0x013105, 0x80, frame("35"), MID_ERR_PARAM},
        {"overflow code", 0x013105, 0x84, host16(0xFFFF), MID_RANGE_OVERFLOW},
        {"unknown class", UNKNOWN_CLASS, 0x80, frame("30"), MID_ERR_NOT_FOUND},
        {"undefined EPC", GENERIC, 0x90, frame("30"), MID_ERR_NO_PROPERTY},
        {"no super class for the node profile", NODE, 0x81, frame("30"), MID_ERR_NO_PROPERTY},
        {"longer than defined", GENERIC, 0x82, frame("01 02 03 04 05"), MID_ERR_SIZE},
        {"empty value", GENERIC, 0x80, {}, MID_ERR_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> value = c.value;
        // The data pointer of an empty vector may be null, and a null pointer gives MID_ERR_PARAM.
        // With storage reserved, the empty case reaches the size check and gives MID_ERR_SIZE.
        value.reserve(1);
        EXPECT_EQ(MidRangeCheck(c.eoj, c.epc, static_cast<uint8_t>(value.size()), value.data()), c.status);
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(MidRangeCheck(GENERIC, 0x80, 1, nullptr), MID_ERR_PARAM);
}

// MID_ERR_NOT_FOUND has two causes here: 0x013102 has no object, while UNKNOWN_CLASS has an object
// but no class. The status does not tell them apart; the printed message does.
TEST_F(PropertyAccess, NullGetAndSetArgumentsAreRefused)
{
    uint8_t value[255] = {};
    uint8_t size = 0;
    EXPECT_EQ(MidGetPropertyLocal(GENERIC, 0x80, nullptr, value, 0), MID_ERR_PARAM);
    EXPECT_EQ(MidGetPropertyLocal(GENERIC, 0x80, &size, nullptr, 0), MID_ERR_PARAM);
    EXPECT_EQ(MidGetPropertyLocal(0x013102, 0x80, &size, value, 0), MID_ERR_NOT_FOUND);
    EXPECT_EQ(MidGetPropertyLocal(UNKNOWN_CLASS, 0x80, &size, value, 0), MID_ERR_NOT_FOUND);
    EXPECT_EQ(MidGetPropertyLocal(NODE, 0x81, &size, value, 0), MID_ERR_NO_PROPERTY);
}

// Each call runs twice, so it has to behave the same the second time: first with the error bit
// alone, where the text must match exactly, then with that bit off, where nothing may be printed.
// The digit after the function name in the local get and set messages is the skip-check argument,
// as in "]1:" for a call that skips it.
TEST_F(PropertyAccess, DiagnosticsUnderTheErrorBit)
{
    // Prepares the local get that reports ret=30. No later case stores a new 0x84, so the overflow
    // code is still there when that case runs.
    ASSERT_EQ(store(GENERIC, 0x84, host16(0xFFFF)), MID_RANGE_OVERFLOW);
    uint8_t value[255] = {};
    uint8_t size = 0;
    struct {
        std::function<void()> call;
        const char* output;
    } cases[] = {
        {[&] { store(0x013102, 0x80, frame("31")); }, "[MidSetPropertyLocal]0:local object not find [eoj=0x13102]\n"},
        {[&] { store(UNKNOWN_CLASS, 0x80, frame("31"), 1); },
         "[MidSetPropertyLocal]1:device table not find [veoj=0x13001]\n"},
        {[&] { store(GENERIC, 0x90, frame("31")); },
         "[MidSetPropertyLocal]0:anlz_tbl check error! [veoj=0x13101][epc=90][ret=52]\n"},
        {[&] { store(GENERIC, 0x82, frame("01 02 03 04 05")); },
         "[MidSetPropertyLocal]0:size overflow! [veoj=0x13101][epc=82][max_size=4][size=5]\n"},
        {[&] { store(GENERIC, 0x80, frame("35")); },
         "[MidSetPropertyLocal]0:Range check error! [veoj=0x13101][epc=80]\n"},
        {[&] { store(GENERIC, 0x81, frame("01 00")); },
         "[MidSetPropertyLocal]0:DevSetProperty error! [veoj=0x13101][epc=81]\n"},
        {[&] { MidGetPropertyLocal(0x013102, 0x80, &size, value, 1); },
         "[MidGetPropertyLocal]1:local object not find [eoj=0x13102]\n"},
        {[&] { MidGetPropertyLocal(UNKNOWN_CLASS, 0x80, &size, value, 0); },
         "[MidGetPropertyLocal]0:device table not find [veoj=0x13001]\n"},
        {[&] { MidGetPropertyLocal(NODE, 0x81, &size, value, 0); },
         "[MidGetPropertyLocal]0:anlz_tbl check error! [veoj=0xEF001][epc=81][ret=52]\n"},
        {[&] { MidGetPropertyLocal(GENERIC, 0x84, &size, value, 0); },
         "[MidGetPropertyLocal]0:range check error! [veoj=0x13101][epc=84][ret=30]\n"},
        {[&] { MidRangeCheck(UNKNOWN_CLASS, 0x80, 1, value); },
         "[MidRangeCheck]:device table not find [veoj=0x13001]\n"},
        {[&] { MidRangeCheck(GENERIC, 0x90, 1, value); },
         "[MidRangeCheck]:anlz_tbl check error! [veoj=0x13101][epc=90]\n"},
        {[&] { MidRangeCheck(GENERIC, 0x82, 5, value); },
         "[MidRangeCheck]:size overflow! [veoj=0x13101][epc=82][max_size=4][size=5]\n"},
        {[&] { write(GENERIC, 0x90, frame("31"), 0); },
         "[MidParseEdataWrite]:anlz_tbl check error! [veoj=00013101][epc=90][ret=52]\n"},
        {[&] { write(GENERIC, 0x84, frame("12"), 0); },
         "[MidParseEdataWrite]:size no match! [veoj=00013101][epc=84][max_size=2][size=1]\n"},
        {[&] { write(GENERIC, 0x83, std::vector<uint8_t>(18), 0); },
         "[MidParseEdataWrite]:size overflow! [veoj=00013101][epc=83][max_size=17][size=18]\n"},
        {[&] { write(GENERIC, 0x83, {}, 0); },
         "[MidParseEdataWrite]:endian convert error! [veoj=00013101][epc=83][ret=0]\n"},
        {[&] { write(GENERIC, 0x80, frame("35"), 0); },
         "[MidParseEdataWrite]:callback error! [veoj=00013101][epc=80][ret=4]\n"},
        {[&] { read(GENERIC, 0x90, 0, 0); },
         "[MidParseEdataRead]:anlz_tbl check error! [veoj=00013101][epc=90][ret=52]\n"},
        {[&] { read(GENERIC, 0x84, 0, 0, nullptr, 1); },
         "[MidParseEdataRead]:GetProperty size over! [veoj=00013101][epc=84][maxsize=1][size=2]\n"},
        {[&] { read(CONTROLLER, 0xC0, 0, 0); },
         "[MidParseEdataRead]:endian conv error! [veoj=0005ff01][epc=c0][ret=0]\n"},
        {[&] {
             last_call.result = 7;
             read(RECORDING, 0x80, 0, 0);
         },
         "[MidParseEdataRead]:callback error! [veoj=0005fe01][epc=80][ret=7]\n"},
        {[&] {
             // The EOJ passed does not belong to the row and class beside it, so the property row
             // is found and the failure comes from the nested local get. Its message shows 1 for
             // skip-check, since a served read takes the value unchecked.
             uint8_t destination[255];
             uint8_t room = 255;
             (void)MidParseEdataRead(object(GENERIC), class_of(GENERIC), 0x013102, 0x80, destination, &room, 0, 0);
         },
         "[MidGetPropertyLocal]1:local object not find [eoj=0x13102]\n"
         "[MidParseEdataRead]:GetProperty error! [veoj=00013102][epc=80][ret=51]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        {
            DebugMask mask(DEBUG_ERROR);
            EXPECT_EQ(capture_stdout(c.call), c.output);
        }
        {
            // The func bit is left out as well because it prints call traces. The complement is
            // computed as int, hence the cast back to 16 bits.
            DebugMask mask(static_cast<uint16_t>(~(DEBUG_ERROR | DEBUG_FUNC)));
            EXPECT_EQ(capture_stdout(c.call), "");
        }
    }
}

// Pointer values differ from run to run, so a pattern replaces the exact text; EOJ, EPC, flags and
// kind are still fixed. regex_match has to cover the whole output, so the trace must be the only
// line, although the helpers also look up the object and the class inside the capture.
TEST_F(PropertyAccess, CallTracesUnderTheFuncBit)
{
    DebugMask mask(DEBUG_FUNC);
    std::string text = capture_stdout([&] { read(GENERIC, 0x84, ACCESS_CHECK_GET, REQ_KIND_NOTIFY); });
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(
            R"(MidParseEdataRead\(0x[0-9a-f]+,0x[0-9a-f]+,0x13101,0x84,0x[0-9a-f]+,0x[0-9a-f]+,1,0x8\)\.\.\.\n)")))
        << text;
    text = capture_stdout([&] { write(GENERIC, 0x80, frame("31"), ACCESS_CHECK_SET); });
    EXPECT_TRUE(
        std::regex_match(text,
                         std::regex(
                             R"(MidParseEdataWrite\(0x[0-9a-f]+,0x[0-9a-f]+,0x13101,0x80,0x1,0x[0-9a-f]+,2\)\.\.\.\n)")))
        << text;
}
