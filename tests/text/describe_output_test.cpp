#include "text/describe_output.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "describe/description.hpp"
#include "describe/mra_loader.hpp"
#include "support/test_support.hpp"

namespace {

// One line of --describe=CLASS, written from the Appendix's file of the class.
struct describe_row {
    uint16_t class_code;
    uint8_t epc;
    const char* line;
};

// clang-format off
constexpr describe_row describe_rows_expected[] = {
    // integers and decimals as the Appendix writes them, never in exponent form
    {0x0279, 0xE1, "  0xE1  G-I  number       Measured cumulative amount of electric energy generated 0..999999.999 kWh"},
    {0x0011, 0xE0, "  0xE0  G-I  number       Measured temperature value               -273.2..3276.6 °C"},
    {0x0287, 0xC6, "  0xC6  G-I  oneOf        Measured instantaneous amount of electric energy -2147483647..2147483645 W | 0x7FFFFFFE noData \"Not measured\""},
    {0x027D, 0xE1, "  0xE1  GSI  oneOf        Charging/discharging amount setting 2    0.1..3276.6 Ah | -3276.7..-0.1 Ah"},
    {0x0130, 0xBF, "  0xBF  GSI  oneOf        Relative temperature setting             -12.7..12.5 °C | 0x7E unmeasurable \"Unmeasurable\""},
    // only the values a number lists
    {0x026B, 0xC8, "  0xC8  G-I  number       Standard time to start heating           1, 20..24"},
    // levels and the codes they are sent as, at the property's width
    {0x026B, 0xE8, "  0xE8  GSI  level        Bath water volume setting 2              1..8 (0x31..0x38)"},
    {0x03D3, 0xE1, "  0xE1  GSI  oneOf        Presoaking time setting                  hh:mm | 1..60 (0xA000..0xA03B) | 1..60 (0xC000..0xC03B) | 0xFFFF auto \"Automatic\""},
    // states with their codes, keys and labels
    {0x0130, 0xB0, "  0xB0  GSI  state        Operation mode setting                   0x41 auto \"Automatic\", 0x42 cooling \"Cooling\", 0x43 heating \"Heating\", 0x44 dehumidification \"Dehumidification\", 0x45 circulation \"Air circulation\", 0x40 other \"Other\""},
    {0x0130, 0xB3, "  0xB3  GSI  oneOf        Set temperature value                    0..50 °C | 0xFD undefined \"Undefined\""},
    {0x0279, 0xE8, "  0xE8  GSI  oneOf        Rated power generation output (System-interconnected) 0..65533 W | 0xFFFF noSetting \"No setting\""},
    // an object's elements, a list's items and a bitmap's fields, each with what it holds
    {0x026B, 0xD9, "  0xD9  GSI  object       Surplus electric energy power prediction value {month: 1..12; day: 1..31; hour: 0..23; surplusEnergyPredictionValue: 24 items of (-327670..327650 Wh | 0x8000 invalid \"Invalid data\")}"},
    {0x026B, 0xC2, "  0xC2  G-I  bitmap       Alarm status                             noHotWater \"No Hot Water\" (0x01 false \"Alarm\", 0x00 true \"No Alarm\"), leaking \"Leaking\" (0x01 false \"Alarm\", 0x00 true \"No Alarm\"), freezing \"Freezing\" (0x01 false \"Alarm\", 0x00 true \"No Alarm\")"},
    // the Appendix's type name, and the number each code stands for
    {0x0287, 0xC2, "  0xC2  G-I  numericValue Unit for cumulative amounts of electric energy 0x00 1, 0x01 0.1, 0x02 0.01, 0x03 0.001, 0x04 0.0001, 0x0A 10, 0x0B 100, 0x0C 1000, 0x0D 10000"},
};
// clang-format on

std::string describe_text(uint16_t class_code, bool json = false)
{
    return tavrisk_test::capture_stdout([&] { EXPECT_EQ(print_described_class(class_code, json), 0); });
}

// The line of epc in the output, or empty.
std::string line_of(const std::string& output, uint8_t epc)
{
    char start[16];
    std::snprintf(start, sizeof start, "  0x%02X  ", epc);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(start)) {
            return line;
        }
    }
    return {};
}

struct mismatch {
    const describe_row* row;
    std::string line; // what the output holds
};

// The rows whose line is not what the class's output holds.
std::vector<mismatch> mismatched_rows()
{
    std::vector<mismatch> wrong;
    for (const describe_row& row : describe_rows_expected) {
        std::string line = line_of(describe_text(row.class_code), row.epc);
        if (line != row.line) {
            wrong.push_back({&row, line});
        }
    }
    return wrong;
}

class DescribeOutput : public testing::Test {
protected:
    void TearDown() override { describe_install_classes({}); }
};

} // namespace

TEST_F(DescribeOutput, EachRowIsTheAppendixsRangeStatesAndType)
{
    for (const mismatch& wrong : mismatched_rows()) {
        ADD_FAILURE() << "got      " << wrong.line << "\nexpected " << wrong.row->line;
    }
    // A range of codes is shown as a range, 2-byte codes at their width.
    EXPECT_NE(describe_text(0x0279).find(", 0x000A..0x0013 abnormalEventOrSafety \"Abnormal event or the tripping"),
              std::string::npos);
}

TEST_F(DescribeOutput, APlantedChangeOfOneDescriptionFailsItsRow)
{
    // The water heater's 0xE8 as its file gives it, with one level fewer, loaded as --mra= loads it.
    const std::string file = R"({"eoj": "0x026B", "className": {"en": "Electric water heater"},
      "shortName": "electricWaterHeater", "elProperties": [
        {"epc": "0xE8", "validRelease": {"from": "A", "to": "latest"},
         "propertyName": {"en": "Bath water volume setting 2"}, "shortName": "bathWaterVolume2",
         "accessRule": {"get": "optional", "set": "optional", "inf": "optional"},
         "data": {"type": "level", "base": "0x31", "maximum": 7}}]})";
    tavrisk_test::ScratchDir dir;
    dir.write("devices/0x026B.json", file);
    std::string error;
    ASSERT_EQ(describe_load_mra_dir(dir.path().c_str(), &error), 0) << error;

    std::vector<mismatch> wrong = mismatched_rows();
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_EQ(wrong[0].row->class_code, 0x026B);
    EXPECT_EQ(wrong[0].row->epc, 0xE8);
    EXPECT_EQ(wrong[0].line.substr(wrong[0].line.size() - 17), "1..7 (0x31..0x37)");
}

TEST_F(DescribeOutput, JsonGivesExactNumbersCodesAtWidthLevelsAndListedValues)
{
    struct {
        uint16_t class_code;
        uint8_t epc;
        const char* part;
    } cases[] = {
        {0x0279, 0xE1, R"("type":"number","size":4,"minimum":0,"maximum":999999.999,"unit":"kWh")"},
        {0x026B, 0xC8, R"("minimum":1,"maximum":24,"unit":null,"values":[1,20,21,22,23,24])"},
        {0x026B, 0xE8, R"("type":"level","size":1,"minimum":1,"maximum":8,"base":"0x31")"},
        {0x0279, 0xE8,
         R"({"type":"state","size":2,"states":[{"code":"0xFFFF","key":"noSetting","label":"No setting"}]})"},
        {0x0279, 0x89, R"({"code":"0x000A","last":"0x0013","key":"abnormalEventOrSafety")"},
        {0x0022, 0xE4, R"("type":"array","size":192,"min_items":48,"max_items":48,"items":{"type":"oneOf")"},
        {0x026B, 0xC2,
         R"("fields":[{"key":"noHotWater","name":"No Hot Water","index":0,"mask":"0x01","type":"state")"},
        {0x0287, 0xC2, R"("type":"numericValue","size":1,"states":[{"code":"0x00","key":"1","label":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        std::string output = describe_text(c.class_code, true);
        char epc[32];
        std::snprintf(epc, sizeof epc, "\"epc\":\"0x%02X\"", c.epc);
        std::istringstream lines(output);
        std::string found;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(epc) != std::string::npos) {
                found = line;
            }
        }
        EXPECT_NE(found.find(c.part), std::string::npos) << found;
    }
}
