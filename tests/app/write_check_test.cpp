// Writes and requests held to the catalogue before anything is sent: each row a class, an EPC,
// the value as typed and what leaves (the frame's properties) or the input error.
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine/frame.hpp"
#include "engine/request_builder.hpp"
#include "support/test_support.hpp"

namespace {

struct request_outcome {
    int status;        // 0: a frame was built
    std::string sent;  // its OPC and property blocks in hex
    std::string error; // what was said, on either stream
};

std::string read_all(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Runs the front end in a child and builds the frame it would send: the front end keeps its
// lists and the descriptions --mra= loads for the rest of the process.
request_outcome run_request(std::vector<std::string> args)
{
    args.insert(args.begin(), {"tavrisk", "-q"});
    int frame_pipe[2];
    int error_pipe[2];
    EXPECT_EQ(pipe(frame_pipe), 0);
    EXPECT_EQ(pipe(error_pipe), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(error_pipe[1], STDOUT_FILENO); // the parser's messages and the input error banner
        dup2(error_pipe[1], STDERR_FILENO);
        close(frame_pipe[0]);
        close(error_pipe[0]);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        command_request request;
        std::optional<int> end = tavrisk_prepare(static_cast<int>(args.size()), argv.data(), &request);
        if (end) {
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(*end == 0 ? 99 : *end); // 99: the run ended where a request was due
        }
        static uint8_t built[FRAME_BUF_SIZE];
        uint16_t size = 0;
        if (MidCreateRequest(1, EOJ_NODE_PROFILE, request.eoj, request.esv, request.read_count, request.read_epc,
                             request.write_count, request.write_epc, request.write_len, request.write_data, built,
                             &size) != 0 ||
            size < FRAME_OFF_OPC + 1) {
            _exit(98);
        }
        std::string shown = tavrisk_test::hex(built + FRAME_OFF_OPC, size - FRAME_OFF_OPC);
        (void)!write(frame_pipe[1], shown.data(), shown.size());
        std::fflush(stderr);
        _exit(0);
    }
    close(frame_pipe[1]);
    close(error_pipe[1]);
    request_outcome outcome;
    outcome.sent = read_all(frame_pipe[0]);
    outcome.error = read_all(error_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

constexpr const char* REFUSED = nullptr;

struct write_case {
    std::vector<std::string> args; // the class's options and the write
    const char* sent;              // OPC and blocks of the SetC, or REFUSED (input error, status 2)
};

// clang-format off
const write_case write_cases[] = {
    // Air conditioner 0xB0 (operation mode): only its states' codes, by key, label or hex.
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB0", "0x00"},                 REFUSED},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB0", "0x42"},                 "01 B0 01 42"},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB0", "COOLING."},             "01 B0 01 42"},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB0", "dehumidification"},     "01 B0 01 44"},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB0", "0x4142"},               REFUSED},
    // 0xB3 set temperature: 0..50 °C or undefined (only reported).
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB3", "26"},                   "01 B3 01 1A"},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB3", "51"},                   REFUSED},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB3", "0x33"},                 REFUSED},
    // The shared EPCs of any class: their states and ranges.
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x80", "0x00"},                 REFUSED},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x80", "0x30"},                 "01 80 01 30"},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x8F", "0x00"},                 REFUSED},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x93", "0x00"},                 REFUSED},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x87", "101"},                  REFUSED},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x87", "100"},                  "01 87 01 64"},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x99", "65534"},                REFUSED},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x99", "65533"},                "01 99 02 FF FD"},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x97", "12:30"},                "01 97 02 0C 1E"},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x97", "24:00"},                REFUSED},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x98", "2024-02-29"},           "01 98 04 07 E8 02 1D"},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x98", "2023-02-29"},           REFUSED},
    {{"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0x98", "0x07E7021D"},           REFUSED},
    // Lighting 0xB1 (light color): undefined is only ever reported.
    {{"--any-class", "--eoj=0x029001", "--esv=0x61", "-w=0xB1", "undefined"},            REFUSED},
    {{"--any-class", "--eoj=0x029001", "--esv=0x61", "-w=0xB1", "white"},                "01 B1 01 42"},
    // Solar 0xA0..0xA2, which its class table lacks: sent once checked, else nothing at all.
    {{"--any-class", "--eoj=0x027901", "--esv=0x61", "-w=0xA0", "50"},                   "01 A0 01 32"},
    {{"--json",      "--eoj=0x027901", "--esv=0x61", "-w=0xA0", "101"},                  REFUSED},
    {{"--any-class", "--eoj=0x027901", "--esv=0x61", "-w=0xA2", "noSuchState"},          REFUSED},
    {{"--brief",     "--eoj=0x027901", "--esv=0x61", "-w=0xA2", "valid"},                "01 A2 01 41"},
    {{               "--eoj=0x027901", "--esv=0x61", "-w=0xA0", "50"},                   REFUSED},
    {{               "--eoj=0x027901", "--esv=0x61", "-w=0xA0", "50", "-w=0x80", "0x30"}, "01 80 01 30"},
    // The class table's EPCs: the description's ranges, levels and steps on top.
    {{               "--eoj=0x026B01", "--esv=0x61", "-w=0xB3", "101"},                  REFUSED},
    {{               "--eoj=0x026B01", "--esv=0x61", "-w=0xB3", "60"},                   "01 B3 01 3C"},
    {{               "--eoj=0x026B01", "--esv=0x61", "-w=0xE8", "1"},                    "01 E8 01 31"},
    {{               "--eoj=0x026B01", "--esv=0x61", "-w=0xE8", "9"},                    REFUSED},
    {{               "--eoj=0x027D01", "--esv=0x61", "-w=0xE7", "1000000000"},           REFUSED},
    {{               "--eoj=0x027D01", "--esv=0x61", "-w=0xE7", "999999999"},            "01 E7 04 3B 9A C9 FF"},
    {{               "--eoj=0x027D01", "--esv=0x61", "-w=0xE9", "3276.6"},               "01 E9 02 7F FE"},
    {{               "--eoj=0x027D01", "--esv=0x61", "-w=0xE9", "3276.7"},               REFUSED},
    {{               "--eoj=0x027D01", "--esv=0x61", "-w=0x98", "2024,1,15"},            REFUSED},
    // Comma lists: every field, each in its range, to the description's size.
    {{               "--eoj=0x026B01", "--esv=0x61", "-w=0xD9", "5,1,0,100,120"},        REFUSED},
    {{               "--eoj=0x028801", "--esv=0x61", "-w=0xED", "2024,1,15"},            REFUSED},
    {{               "--eoj=0x028801", "--esv=0x61", "-w=0xED", "2024,1,15,10,30,6"},    "01 ED 07 07 E8 01 0F 0A 1E 06"},
    {{               "--eoj=0x026B01", "--esv=0x61", "-w=0x97", "10,30"},                "01 97 02 0A 1E"},
    // A write with no property left, and the documented cut that still passes.
    {{               "--eoj=0x027D01", "--esv=0x61", "-w=0xA6", "300"},                  "01 A6 01 2C"},
    {{"--strict",    "--eoj=0x027D01", "--esv=0x61", "-w=0xA6", "300"},                  REFUSED},
};
// clang-format on

std::string case_name(const std::vector<std::string>& args)
{
    std::string name;
    for (const std::string& arg : args) {
        name += arg + ' ';
    }
    return name;
}

// sent: the frame's OPC and blocks, or REFUSED: an input error that says why and sends nothing.
void expect_outcome(const request_outcome& outcome, const char* sent)
{
    if (sent == REFUSED) {
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.sent, "");
        EXPECT_NE(outcome.error, "") << "a refusal says why";
    } else {
        EXPECT_EQ(outcome.status, 0) << outcome.error;
        EXPECT_EQ(outcome.sent, sent);
    }
}

TEST(WriteCheck, EveryWriteIsHeldToItsDescriptionBeforeAnythingIsSent)
{
    for (const write_case& c : write_cases) {
        SCOPED_TRACE(case_name(c.args));
        expect_outcome(run_request(c.args), c.sent);
    }
}

TEST(WriteCheck, AFullLengthValueOfAClassTableRowIsSentWhole)
{
    // Water heater 0xD9: month, day, hour and 24 two-byte predictions, 51 bytes.
    std::string value = "0x0C1F17";
    for (int hour = 0; hour < 24; ++hour) {
        value += "03E8";
    }
    request_outcome outcome = run_request({"--eoj=0x026B01", "--esv=0x61", "-w=0xD9", value});
    ASSERT_EQ(outcome.status, 0) << outcome.error;
    EXPECT_EQ(outcome.sent.substr(0, 18), "01 D9 33 0C 1F 17 ");
    EXPECT_EQ(outcome.sent.size(), std::string("01 D9 33").size() + 51 * 3);
}

// clang-format off
const write_case read_cases[] = {
    // Solar and storage battery EPCs their class tables lack, which their descriptions add.
    {{"--any-class", "--eoj=0x027901", "-r=0xA0"},              "01 A0 00"},
    {{"--json",      "--eoj=0x027901", "-r=0xB0", "-r=0xD1"},   "02 B0 00 D1 00"},
    {{"--brief",     "--eoj=0x027D01", "-r=0xC1", "-r=0xC2"},   "02 C1 00 C2 00"},
    {{"--json",      "--eoj=0x028801", "-r=0xD0", "-r=0xEE"},   "02 D0 00 EE 00"},
    // The classic text mode keeps to the class table: nothing left to ask is an input error.
    {{               "--eoj=0x027901", "-r=0xA0"},              REFUSED},
    {{               "--eoj=0x027901", "-r=0xA0", "-r=0xE0"},   "01 E0 00"},
    // An EPC nothing describes stays out of a class of the class table.
    {{"--json",      "--eoj=0x027901", "-r=0xA0", "-r=0xAF"},   "01 A0 00"},
};
// clang-format on

TEST(WriteCheck, ReadsAskForEveryDescribedPropertyOfAClassTableClass)
{
    for (const write_case& c : read_cases) {
        SCOPED_TRACE(case_name(c.args));
        expect_outcome(run_request(c.args), c.sent);
    }
}

// A description loaded with --mra= is what the checks hold writes to: a changed state list
// changes a row's outcome.
TEST(WriteCheck, ALoadedDescriptionChangesWhatIsRefused)
{
    tavrisk_test::MraDirectory dir(
        "0x0130.json",
        R"({"eoj":"0x0130","className":{"en":"Home air conditioner"},"elProperties":[)"
        R"({"epc":"0xB0","propertyName":{"en":"Operation mode setting"},"shortName":"operationMode",)"
        R"("accessRule":{"get":"required","set":"required","inf":"required"},)"
        R"("data":{"type":"state","size":1,"enum":[{"edt":"0x00","name":"idle"},{"edt":"0x41","name":"auto"}]}}]})");
    const std::vector<std::string> zero = {"--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB0", "0x00"};
    EXPECT_EQ(run_request(zero).status, 2); // as compiled: 0x00 is no state of 0xB0
    const std::string mra = "--mra=" + dir.path();
    request_outcome changed = run_request({mra, "--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB0", "0x00"});
    EXPECT_EQ(changed.status, 0) << changed.error;
    EXPECT_EQ(changed.sent, "01 B0 01 00");
    EXPECT_EQ(run_request({mra, "--any-class", "--eoj=0x013001", "--esv=0x61", "-w=0xB0", "cooling"}).status, 2); // a state the loaded description dropped
}

} // namespace
