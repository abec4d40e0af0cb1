#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/response_reception.hpp"
#include "app/simulator.hpp"
#include "engine/console.hpp"
#include "engine/object_registry.hpp"
#include "engine/status.hpp"
#include "support/test_support.hpp"
#include "text/text_output.hpp"
#include "text/json_result.hpp"

using tavrisk_test::capture_stdout;

namespace {

struct front_end_run {
    command_request request;
    std::string output;
};

std::vector<char*> make_argv(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Runs the front end in this process (for runs that do not end the process).
front_end_run prepare(std::vector<std::string> arguments)
{
    // The front end keeps pointers into argv, which a real process never frees.
    static std::vector<std::vector<std::string>> kept;
    kept.push_back(std::move(arguments));
    std::vector<std::string>& args = kept.back();
    args.insert(args.begin(), "tavrisk");
    std::vector<char*> argv = make_argv(args);
    front_end_run run;
    run.output = capture_stdout([&] {
        std::optional<int> end = tavrisk_prepare(static_cast<int>(args.size()), argv.data(), &run.request);
        EXPECT_FALSE(end.has_value()) << "the run ended with status " << end.value_or(-1);
    });
    return run;
}

struct exit_run {
    int status;
    std::string output;
};

// Runs the front end in a child process, for runs that end through the usage text.
exit_run prepare_in_child(std::vector<std::string> args)
{
    args.insert(args.begin(), "tavrisk");
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        std::vector<char*> argv = make_argv(args);
        command_request request;
        std::optional<int> end = tavrisk_prepare(static_cast<int>(args.size()), argv.data(), &request);
        std::fflush(stdout);
        _exit(end.value_or(99)); // 99: the front end went on instead of ending the run
    }
    close(pipe_fds[1]);
    std::string output;
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) {
        output.append(chunk, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

const std::string usage_text = "Usage: tavrisk [options] eoj epc\n"
                               "\n"
                               "[options]\n"
                               "--help -h                    Show this help.\n"
                               "--mp_addr=[mp address]       Multicast ip address.(default:224.0.23.0)\n"
                               "--mp_if_addr=[address]       Interface IP address for multicast\n"
                               "--port=[Recv Port] --local_port=[Recv port]\n"
                               "                             Recv port number.(default:3610)\n"
                               "--remote_port[Send Port]     Send port number.(default:3610)\n"
                               "--time=[interval time]       Data update interval time(msec). (default:500)\n"
                               "--allsearch                  ALL Device Search Run\n"
                               "                                (address:224.0.23.0)\n"
                               "                                (eoj:0x0EF001)\n"
                               "                                (esv:0x62)\n"
                               "--addr=[IP address]          Destination address.(default:224.0.23.0)\n"
                               "--search                     Device Search Run\n"
                               "                                (address:224.0.23.0)\n"
                               "                                (eoj:0x0EF001)\n"
                               "                                (esv:0x62)\n"
                               "-D                           Daemon Mode\n"
                               "--eoj=[EOJ code]             Request EOJ code (default:0x0EF001)\n"
                               "--esv=[ESV code]             Request ESV code (default:0x62)\n"
                               "-r=[read  EPC]               Read  Epc Code\n"
                               "-w=[write EPC] [write EDT]   Write Epc Code\n"
                               "-d=[debug mask]              Debug mode.\n"
                               "                                 ERROR : 0x0001.\n"
                               "                                 INFO  : 0x0002.\n"
                               "                                 FUNC  : 0x0400.\n"
                               "                                 DUMP  : 0x8000.\n"
                               "--tcp                        Support TCP/IP.\n"
                               "--any-class                  Reach classes outside the class table.\n"
                               "--json                       Answers and notifications as JSON lines.\n"
                               "--brief                      One line per received property.\n"
                               "--strict                     A write value cut to its field is an error.\n"
                               "-q --quiet                   No banner and no hints.\n"
                               "--describe[=0xGGCC]          The described classes, or one class's properties.\n"
                               "--mra=[directory]            Load descriptions in the Appendix's format.\n"
                               "--poll=[seconds]             With -D: a service that polls every device.\n"
                               "--control=[path]             The service's control socket.\n"
                               "--via=[path]                 Send through a service's control socket.\n"
                               "--state                      Show the service's live model.\n"
                               "--history=DEVICE[:PROPERTY]  Show the service's history of a device's property\n"
                               "                             (--since=, --until=: ISO 8601 or -24h; --every=raw|5m|1h|1d; --csv).\n"
                               "--energy                     Show the home's energy per day (--every=1h: per hour) from the history.\n"
                               "--history=PATH|off           With -D: where the history is kept (default under the state directory).\n"
                               "--history-series=[count]     With -D: series the history holds.(default:4096)\n"
                               "--config=[file]              The service's configuration (TOML).\n"
                               "--device=[name]              A device the configuration names.\n"
                               "--log-changes                With -D: log every changed value.\n"
                               "--mqtt=[mqtt://user@host:port]\n"
                               "                             With -D: publish to an MQTT broker (or mqtts://).\n"
                               "--mqtt-ca=[file]             The mqtts:// broker's CA certificates.\n"
                               "--mqtt-password-file=[file]  The broker's password, from a file.\n"
                               "--mqtt-base=[topic]          Topic prefix.(default:tavrisk)\n"
                               "--ha-prefix=[topic]          Home Assistant's discovery prefix.(default:homeassistant)\n"
                               "--no-ha                      No Home Assistant discovery.\n"
                               "--ha-named-only              Home Assistant entities only for the configured devices.\n"
                               "--mqtt-remove-after=[seconds]\n"
                               "                             Entities of an object gone this long are removed.\n"
                               "                             (default:86400, 0: never)\n"
                               "--metrics=[addr:port]        With -D: Prometheus metrics at /metrics.\n"
                               "--model-nodes=[count]        With -D: nodes the live model holds.(default:256)\n"
                               "--model-objects-per-node=[count]\n"
                               "                             Objects of one node.(default:64)\n"
                               "--model-value-bytes=[bytes]  Bytes of the values of one object.(default:4096)\n"
                               "--model-total-bytes=[bytes]  Bytes of the whole model.(default:16777216)\n"
                               "--mqtt-client-id=[id]        The MQTT client id.\n"
                               "--maker-codes=[file]         Maker names of your own (code, tab, name).\n"
                               "--broute=[device]            With -D: the smart meter over route B (a Wi-SUN module).\n"
                               "--broute-id=[id]             The route-B ID (32 characters).\n"
                               "--broute-password-file=[file]\n"
                               "                             The route-B password, from a file.\n"
                               "--broute-poll=[seconds]      How often power and currents are read.(default:60)\n"
                               "--broute-dialect=[name]      detect, single-hop or dual.(default:detect)\n"
                               "--broute-output=[form]       How the module writes datagrams: hex or binary.(default:hex)\n"
                               "--broute-republish           The meter as an object of this node on the LAN.\n"
                               "--broute-cache=[file]        Where the meter's PAN is kept between starts.\n"
                               "--web=[addr:port]            With -D: the home page and its API.(default:127.0.0.1:9611)\n"
                               "--web-read-only              The page shows the home and writes nothing.\n"
                               "--web-password-file=[file]   The page's password, from a file (needed beyond the loopback).\n"
                               "--web-cert=[file] --web-key=[file]\n"
                               "                             The page over HTTPS, with this certificate and key (PEM).\n"
                               "--version                    Show the version.\n"
                               "\n";

const std::string& banner = tavrisk_test::start_banner;

std::string input_error(const std::string& arg)
{
    std::string stars(51, '*');
    return stars + "\n  tavrisk command line input error! [" + arg + "]\n" + stars + "\n" + usage_text;
}

std::vector<uint8_t> read_list(const command_request& request)
{
    return {request.read_epc, request.read_epc + request.read_count};
}

} // namespace

TEST(CommandLine, HelpPrintsUsageAndExitsZero)
{
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        exit_run run = prepare_in_child({option});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, usage_text);
    }
}

TEST(CommandLine, VersionPrintsTheProjectVersionAndExitsZero)
{
    exit_run run = prepare_in_child({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, std::string("tavrisk ") + TAVRISK_PROJECT_VERSION + "\n");
}

TEST(CommandLine, InputErrorsPrintBannerWithArgumentAndExitTwo)
{
    struct {
        std::vector<std::string> args;
        std::string bad;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--help=1"}, "--help=1"},
        {{"-d"}, "-d"},
        {{"-Dx"}, "-Dx"},
        {{"-r=0x80", "0x80"}, "0x80"},
        {{"--mp_if_addr=host"}, "--mp_if_addr=host"},
        {{"-w=0x80", "-", "x"}, "-w=0x80"},
        {{"--version=1"}, "--version=1"},
        // A write without its value: last, or followed by another option.
        {{"--eoj=0x027D01", "--esv=0x61", "-w=0x80"}, "-w=0x80"},
        {{"--eoj=0x027D01", "--esv=0x61", "-w=0x80", "-r=0x81"}, "-w=0x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad);
        exit_run run = prepare_in_child(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, input_error(c.bad));
    }
}

TEST(CommandLine, OptionValuesThatAreNotWholeNumbersOfTheirRangeAreInputErrors)
{
    const std::string long_number(300, '1');
    const char* const bad_values[] = {
        "--port=99999",
        "--port=65536",
        "--port=0",
        "--port=abc",
        "--port=",
        "--port=80x",
        "--port=-1",
        "--port=+80",
        "--port= 80",
        "--port=0x50",
        "--port=3610.0",
        "--local_port=70000",
        "--local_port=0",
        "--remote_port=65536",
        "--remote_port=3610a",
        "--time=0",
        "--time=65536",
        "--time=70000",
        "--time=1e3",
        "--time=0x",
        "--time=-500",
        "--eoj=0x05FF01zz",
        "--eoj=0x1027D01",
        "--eoj=",
        "--eoj=-1",
        "--eoj=0x027D01 ",
        "--esv=0x161",
        "--esv=256",
        "--esv=0x6G",
        "--esv=09",
        "--esv=0x",
        "-r=0x180",
        "-r=",
        "-r=0x8O",
        "-r=-0x80",
        "-d=0x10000",
        "-d=x",
        "-d=",
        "-w=0x180",
        "-w=abc",
        "-d=18446744073709551616", // one above the widest number
    };
    std::vector<std::string> cases(std::begin(bad_values), std::end(bad_values));
    cases.push_back("--eoj=" + long_number);
    for (const std::string& bad : cases) {
        SCOPED_TRACE(bad);
        // The arguments before and after it are good, so the bad one alone is named.
        exit_run run = prepare_in_child({"--addr=10.0.0.5", bad, "0x30", "--time=100"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, input_error(bad));
    }
}

TEST(CommandLine, WriteValuesTheParserRefusesStopTheRunWithTwo)
{
    struct {
        std::vector<std::string> args;
        std::string message; // the parser's, after the start banner
        std::string bad;
        // clang-format off
    } cases[] = {
        // Water heater 0xD9: month, day, hour, then numbers; x is no number.
        {{"--eoj=0x026B01", "--esv=0x61", "-w=0xD9", "5,1,0,x"}, "Wrong value \"x\".\n", "5,1,0,x"},
        // Smart meter 0xED: a date field beyond 32 bits; the good write before it is not sent either.
        {{"--eoj=0x028801", "--esv=0x61", "-w=0x80", "0x30", "-w=0xED", "2024,1,99999999999"},
         "Wrong value \"99999999999\".\n", "2024,1,99999999999"},
        // Daemon mode prepares the write list too.
        {{"-D", "--eoj=0x026B01", "-w=0xD9", "1,2,3,0z"}, "Wrong value \"0z\".\n", "1,2,3,0z"},
        // Text where a number belongs: the parser alone would send 0x00.
        {{"--eoj=0x027D01", "--esv=0x61", "-w=0x81", "abc"}, "Wrong value \"abc\".\n", "abc"},
        {{"--eoj=0x027D01", "--esv=0x61", "-w=0x81", "0x"}, "Wrong value \"0x\".\n", "0x"},
        {{"--eoj=0x027D01", "--esv=0x61", "-w=0xF5", "0x01zz"}, "Wrong value \"0x01zz\".\n", "0x01zz"},
        {{"--eoj=0x027D01", "--esv=0x61", "-w=0xE0", "12k"}, "Wrong value \"12k\".\n", "12k"},
        {{"--eoj=0x027D01", "--esv=0x61", "-w=0x83", "1,,two"}, "Wrong value \"two\".\n", "1,,two"},
        {{"--eoj=0x027D01", "--esv=0x61", "-w=0x81", ""}, "Wrong value \"\".\n", ""},
        {{"--eoj=0x027D01", "--esv=0x61", "-w=0x81", " "}, "Wrong value \" \".\n", " "},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad);
        exit_run run = prepare_in_child(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, banner + c.message + input_error(c.bad));
    }
    // A text that a value slot would cut is refused whole, before the banner.
    const std::string too_long(WRITE_TEXT_SIZE, '1');
    exit_run cut = prepare_in_child({"--eoj=0x027D01", "--esv=0x61", "-w=0xF5", too_long});
    EXPECT_EQ(cut.status, 2);
    EXPECT_EQ(cut.output, input_error(too_long));
}

TEST(CommandLine, WriteValuesAreCutToTheWidthOfTheirFields)
{
    // A value slot keeps 1023 characters: that many is taken whole.
    std::string longest = "0x" + std::string(WRITE_TEXT_SIZE - 3, '0');
    // (A comma list cut into a date that does not exist is refused: see the catalogue's write table.)
    front_end_run run = prepare({"--eoj=0x027D01", "--esv=0x61", "-w=0xA6", "300", "-w=0x98", "0x07E8010F", "-w=0xF5",
                                 longest});
    ASSERT_EQ(run.request.write_count, 3);
    auto written = [&](int n) { return tavrisk_test::hex(run.request.write_data[n], run.request.write_len[n]); };
    EXPECT_EQ(written(0), "2C");          // 300 in a byte field: its low byte
    EXPECT_EQ(written(1), "07 E8 01 0F"); // the date as the hex string of its four bytes
    EXPECT_EQ(run.request.write_len[2], 253);
}

TEST(CommandLine, SummaryUnderDebugOptionEvenWithMaskZero)
{
    front_end_run run =
        prepare({"-d=0", "--addr=10.0.0.5", "--remote_port=4000", "--eoj=0x013001", "-r=0x80", "-r=0x81", "-r=0x82",
                 "-r=0x83", "-r=0x84", "-r=0x85", "-r=0x86", "-r=0x87", "-r=0x88"});
    EXPECT_EQ(echonet_debug, 0);
    EXPECT_TRUE(debug_mode);
    EXPECT_EQ(run.output, banner + "--------------------------------\n"
                                   "DEVICE ADDR=10.0.0.5 remote_port:4000\n"
                                   "--------------------------------\n"
                                   " EOJ=0x013001 ESV=0x62\n"
                                   " EPC(R)=\n"
                                   " 0x80,0x81,0x82,0x83,0x84,0x85,0x86,0x87,\n"
                                   " 0x88\n"
                                   " EPC(W)=\n"
                                   "\n");
}

TEST(CommandLine, DefaultReadListComesFromTheClassTable)
{
    struct {
        std::vector<std::string> args;
        std::vector<uint8_t> expected;
        // clang-format off
    } cases[] = {
        // Storage battery: 0x80, then its Get rows (0xD7 and 0xD9 are Set only).
        {{"--eoj=0x027D01"},
         {0x80, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xC7, 0xC8, 0xC9, 0xCA,
          0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD8, 0xDA, 0xDB, 0xDC, 0xDD,
          0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE,
          0xEF}},
        // The water heater's table is not in EPC order; the list is.
        {{"--eoj=0x026B01", "--esv=0x63"},
         {0x80, 0x90, 0x91, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC7, 0xC8,
          0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD1, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDB, 0xDC,
          0xDD, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEE}},
        // Node profile: its Get rows, no forced 0x80 in front (0xD5 is Anno only).
        {{"--esv=0x6E"},
         {0x80, 0x82, 0x83, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x9D, 0x9E, 0x9F, 0xBF, 0xD3, 0xD4, 0xD6,
          0xD7}},
        {{"--eoj=0x013101"}, {0x80}},                 // generic class: only 0x80
        {{"--eoj=0x013000", "--esv=0x61"}, {}},       // SetC takes no default list
        {{"--eoj=0x013001"}, {}},                     // class not in the table
        {{"--eoj=0x027D01", "-r=0xE2"}, {0xE2}},      // -r= replaces the default
        {{"-D", "--eoj=0x027901"}, {}},               // daemon: only with --esv=
        {{"-D", "--eoj=0x027901", "--esv=0x62"},
         {0x80, 0xD0, 0xE0, 0xE1, 0xE3, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        front_end_run run = prepare(c.args);
        EXPECT_EQ(read_list(run.request), c.expected);
    }
}

TEST(CommandLine, GetEpcListArgumentsAndUnknownClass)
{
    uint8_t list[256];
    uint8_t count = 7;
    EXPECT_EQ(get_epc_list(0x027D01, nullptr, &count), -1);
    EXPECT_EQ(get_epc_list(0x027D01, list, nullptr), -1);
    tavrisk_test::DebugMask mask(DEBUG_ERROR);
    std::string output = capture_stdout([&] { EXPECT_EQ(get_epc_list(0x013001, list, &count), 51); });
    EXPECT_EQ(count, 0);
    EXPECT_EQ(output, "[get_epc_list]:analyze table not find [eoj_code=0x13001]\n");
}

TEST(CommandLine, OptionValuesAreTakenWholeUpToTheirLimitsAndMatchedByPrefix)
{
    tavrisk_test::DebugMask restore(echonet_debug);
    front_end_run run = prepare({"--time=65535", "--port=65535", "--remote_port=1", "--eoj=0xFFFFFF", "--esv=0X6E",
                                 "-r=0377", "-r=0", "--tcpx"});
    EXPECT_EQ(update_interval, 65535);
    EXPECT_EQ(run.request.udp->local_port, 65535);
    EXPECT_EQ(run.request.remote_port, 1);
    EXPECT_EQ(run.request.eoj, 0xFFFFFFu);
    EXPECT_EQ(run.request.esv, 0x6E);
    EXPECT_EQ(read_list(run.request), (std::vector<uint8_t>{0xFF, 0x00}));
    ASSERT_NE(run.request.tcp, nullptr);
    EXPECT_EQ(run.request.tcp[0].tcp_client, 1u);
    EXPECT_EQ(run.request.tcp[0].sock_type, 1);
    EXPECT_EQ(run.request.tcp[0].sock, -1);
    EXPECT_EQ(run.output, banner); // no summary without -d=

    run = prepare({"--mp_if_addr=255.255.255.255", "--local_port=4000", "--mp_addr=239.1.2.3", "-D", "--tcp",
                   "--time=1", "-d=0xFFFF", "-d=010"});
    EXPECT_EQ(update_interval, 1);
    EXPECT_EQ(echonet_debug, 010); // the later -d= wins; a leading 0 is octal
    EXPECT_EQ(run.request.udp->mp_if_addr, 0xFFFFFFFFu);
    EXPECT_EQ(run.request.udp->local_port, 4000);
    EXPECT_STREQ(run.request.udp->mp_addr, "239.1.2.3");
    EXPECT_STREQ(run.request.destination, "239.1.2.3");
    EXPECT_TRUE(run.request.daemon);
    EXPECT_EQ(run.request.tcp[0].tcp_client, 0u); // the daemon's listener is bound
}

TEST(CommandLine, WriteOptionTakesANegativeNumberAsItsValue)
{
    front_end_run negative = prepare({"--eoj=0x027D01", "--esv=0x61", "-w=0xE0", "-5", "-w=0x80", "0x31"});
    ASSERT_EQ(negative.request.write_count, 2);
    EXPECT_EQ(negative.request.write_epc[0], 0xE0);
    EXPECT_EQ(negative.request.write_epc[1], 0x80);
    EXPECT_EQ(tavrisk_test::hex(negative.request.write_data[0], negative.request.write_len[0]), "FF FF FF FB");
    EXPECT_EQ(tavrisk_test::hex(negative.request.write_data[1], negative.request.write_len[1]), "31");
}

TEST(CommandLine, WriteValuesAreParsedByTheirDefinitionAndShownInTheSummary)
{
    front_end_run run = prepare({"-d=0", "--eoj=0x027D01", "--esv=0x61", "-w=0xE0", "-5", "-w=0xF5", "0x0102",
                                 "-w=0xB0", "7", "-w=0xA6", "0"});
    ASSERT_EQ(run.request.write_count, 4);
    EXPECT_EQ(run.request.write_len[2], 0); // not defined for the class: not parsed
    EXPECT_EQ(run.output, banner + "--------------------------------\n"
                                   "DEVICE ADDR=224.0.23.0 remote_port:3610\n"
                                   "--------------------------------\n"
                                   " EOJ=0x027D01 ESV=0x61\n"
                                   " EPC(R)=\n"
                                   " EPC(W)=\n"
                                   " 0xE0=0xFFFFFFFB\n"
                                   " 0xF5=0x0102\n"
                                   " 0xB0=0x00\n"
                                   " 0xA6=0x00\n"
                                   "\n");

    // A class missing from the table empties the write list.
    front_end_run unknown = prepare({"--eoj=0x013001", "--esv=0x61", "-w=0x80", "0x30"});
    EXPECT_EQ(unknown.request.write_count, 0);
}

TEST(CommandLine, AnyClassOptionReachesClassesOutsideTheTable)
{
    tavrisk_test::AnyClassMode restore(false); // the front end leaves the setting as its last run parsed it
    // Without -r= a Get reads the super class's readable properties.
    front_end_run get = prepare({"--eoj=0x013001", "--any-class"});
    EXPECT_TRUE(served_by_any_class(0x013001));
    EXPECT_EQ(read_list(get.request),
              (std::vector<uint8_t>{0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B,
                                    0x8C, 0x8D, 0x8E, 0x8F, 0x93, 0x97, 0x98, 0x99, 0x9A, 0x9D, 0x9E, 0x9F}));
    EXPECT_EQ(get.output, banner);

    // Writes: super class properties by their rows, every other EPC as bytes.
    front_end_run set = prepare({"-d=0", "--any-class", "--eoj=0x027E01", "--esv=0x61", "-w=0x80", "0x31", "-w=0xB0",
                                 "0x4142", "-w=0x97", "12,30"});
    ASSERT_EQ(set.request.write_count, 3);
    EXPECT_EQ(set.output, banner + "--------------------------------\n"
                                   "DEVICE ADDR=224.0.23.0 remote_port:3610\n"
                                   "--------------------------------\n"
                                   " EOJ=0x027E01 ESV=0x61\n"
                                   " EPC(R)=\n"
                                   " EPC(W)=\n"
                                   " 0x80=0x31\n"
                                   " 0xB0=0x4142\n"
                                   " 0x97=0x0C1E\n"
                                   "\n");

    // The next run without the option is as before.
    front_end_run plain = prepare({"--eoj=0x013001", "--esv=0x61", "-w=0x80", "0x31"});
    EXPECT_FALSE(served_by_any_class(0x013001));
    EXPECT_EQ(plain.request.write_count, 0);
    EXPECT_EQ(read_list(prepare({"--eoj=0x013001"}).request), std::vector<uint8_t>{});
}

TEST(CommandLine, ReadCountWrapsAfter256Options)
{
    std::vector<std::string> args{"--eoj=0x027D01"};
    for (int i = 0; i < 256; ++i) {
        args.push_back("-r=" + std::to_string(i));
    }
    args.push_back("-r=0xAB");
    front_end_run run = prepare(args);
    EXPECT_EQ(run.request.read_count, 1);
    EXPECT_EQ(run.request.read_epc[0], 0xAB); // the 257th landed in entry 0
    EXPECT_EQ(run.request.read_epc[1], 0x01);
}

TEST(CommandLine, SearchModesAskEveryNodeProfileForItsInstanceList)
{
    struct {
        std::vector<std::string> args;
        const char* destination;
        bool allsearch;
    } cases[] = {
        {{}, "224.0.23.0", true},
        {{"--search", "--eoj=0x027D01", "-r=0x80", "-w=0x80", "0x30"}, "224.0.23.0", false},
        {{"--search", "--addr=10.0.0.7"}, "10.0.0.7", false},
        {{"--search", "--addr=10.0.0.7", "--mp_addr=239.0.0.9"}, "239.0.0.9", false},
        {{"--allsearch", "--esv=0x61"}, "224.0.23.0", true},
        // Options that only choose how answers are shown leave a bare run the all-device search.
        {{"--json"}, "224.0.23.0", true},
        {{"--brief", "-q", "--any-class"}, "224.0.23.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        front_end_run run = prepare(c.args);
        EXPECT_STREQ(run.request.destination, c.destination);
        EXPECT_EQ(run.request.allsearch, c.allsearch);
        EXPECT_EQ(run.request.eoj, 0x0EF001u);
        EXPECT_EQ(run.request.esv, 0x62);
        EXPECT_EQ(read_list(run.request), std::vector<uint8_t>{0xD6});
        EXPECT_EQ(run.request.write_count, 0);
    }
}

TEST(CommandLine, JsonOptionIsMatchedWholeAndResetEachRun)
{
    // JSON lines on standard output; the banner and every other text on standard error.
    std::string banner_out;
    std::string err = tavrisk_test::capture_stderr([&] {
        front_end_run run = prepare({"--json", "--eoj=0x027D01", "-r=0xE2"});
        EXPECT_EQ(read_list(run.request), std::vector<uint8_t>{0xE2});
        banner_out = run.output;
    });
    EXPECT_NE(dynamic_cast<json_lines_output*>(&chosen_output()), nullptr);
    EXPECT_EQ(console_stream(), stderr);
    EXPECT_EQ(banner_out, "");
    EXPECT_EQ(err, tavrisk_test::start_banner);
    prepare({"-r=0x80"});
    EXPECT_NE(dynamic_cast<text_frame_output*>(&chosen_output()), nullptr);
    EXPECT_EQ(console_stream(), stdout);
    // Any option that shapes the request keeps it a single request.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "--time=100"},
                                                 std::vector<std::string>{"-q", "-d=0"}}) {
        tavrisk_test::capture_stderr([&] { EXPECT_FALSE(prepare(args).request.allsearch) << args[1]; });
    }
    // Anything longer is an input error like any unknown option (its status is that of input errors).
    EXPECT_EQ(prepare_in_child({"--jsonx"}).output, input_error("--jsonx"));
}

TEST(CommandLine, SharedOptionsGetTheSameVerdictInBothPrograms)
{
    struct {
        const char* arg;
        bool accepted;
    } cases[] = {
        {"--mp_addr=group", false},  {"--mp_addr=224.0.23.5", true},
        {"--time=0", false},         {"--time=0x64", true},
        {"--port=0", false},         {"--remote_port=0x10", false},
        {"-d=0x10000", false},       {"--mp_if_addr=host", false},
        {"--local_port=3611", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        // tavrisk: an input error stops the run with status 2 and names the argument.
        exit_run run = prepare_in_child({c.arg, "--version"});
        EXPECT_EQ(run.status, c.accepted ? 0 : 2);
        EXPECT_EQ(run.output.find(std::string("[") + c.arg + "]") != std::string::npos, !c.accepted);
        // tavrisk-sim reads the same table.
        sim_settings settings;
        std::vector<std::string> args = {"tavrisk-sim", c.arg};
        std::vector<char*> argv = make_argv(args);
        int32_t parsed = 0;
        tavrisk_test::capture_stderr([&] { parsed = sim_parse_options(2, argv.data(), &settings); });
        EXPECT_EQ(parsed, c.accepted ? 0 : -1);
    }
    // tavrisk takes every argument that begins with --tcp, as it always has; tavrisk-sim the word alone.
    EXPECT_EQ(prepare_in_child({"--tcpfoo", "--version"}).status, 0);
    sim_settings settings;
    std::vector<std::string> args = {"tavrisk-sim", "--tcpfoo"};
    std::vector<char*> argv = make_argv(args);
    tavrisk_test::capture_stderr([&] { EXPECT_EQ(sim_parse_options(2, argv.data(), &settings), -1); });
}

TEST(CommandLine, DescribeListsClassesAndOneClassesProperties)
{
    exit_run all = prepare_in_child({"--describe"});
    EXPECT_EQ(all.status, 0);
    EXPECT_NE(all.output.find("0x0130  Home air conditioner"), std::string::npos) << all.output;
    EXPECT_EQ(all.output.find("tavrisk Start."), std::string::npos);

    exit_run one = prepare_in_child({"--describe=0x013001"});
    EXPECT_EQ(one.status, 0);
    EXPECT_NE(one.output.find("0xB3  GSI  oneOf        Set temperature value"), std::string::npos) << one.output;
    EXPECT_NE(one.output.find("0..50 °C"), std::string::npos) << one.output;

    exit_run as_json = prepare_in_child({"--json", "--describe=0x0130"});
    EXPECT_EQ(as_json.status, 0);
    EXPECT_NE(as_json.output.find(R"({"code":"0x42","key":"cooling","label":"Cooling"})"), std::string::npos)
        << as_json.output;

    EXPECT_EQ(prepare_in_child({"--describe=0x9999"}).status, 2);
}

TEST(CommandLine, MraDirectoryThatDoesNotParseIsAnInputError)
{
    tavrisk_test::MraDirectory dir(
        "0x0130.json", R"({"eoj":"0x0130","className":{"en":"x"},"elProperties":[{"epc":"0x80","data":{"type":"state",)"
                       R"("size":1,"enum":[{"edt":41,"name":"on"}]}}]})");
    std::string err;
    exit_run run{};
    err = tavrisk_test::capture_stderr([&] { run = prepare_in_child({"--mra=" + dir.path(), "--describe"}); });
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(err.find(dir.file()), std::string::npos) << err;
    EXPECT_NE(err.find("enum[0].edt"), std::string::npos) << err;
}

TEST(CommandLine, BridgeOptionsGoToTheServiceAndTheirPasswordIsNeverShown)
{
    std::vector<std::string> args = {"tavrisk", "-D", "-q", "--mqtt=mqtt://home:hunter2@10.0.0.2:1884",
                                     "--mqtt-base=homes/1", "--no-ha", "--mqtt-remove-after=0", "--metrics=9100"};
    std::vector<char*> argv = make_argv(args);
    command_request request;
    std::string output = capture_stdout([&] {
        EXPECT_FALSE(tavrisk_prepare(static_cast<int>(args.size()), argv.data(), &request).has_value());
    });
    const bridge_settings& bridge = request.service.settings.bridge;
    EXPECT_TRUE(request.service.enabled);
    EXPECT_TRUE(bridge.mqtt);
    EXPECT_EQ(bridge.broker.host, "10.0.0.2");
    EXPECT_EQ(bridge.broker.port, 1884);
    EXPECT_EQ(bridge.broker.user, "home");
    EXPECT_EQ(bridge.broker.password, "hunter2");
    EXPECT_EQ(bridge.base, "homes/1");
    EXPECT_FALSE(bridge.ha);
    EXPECT_EQ(bridge.remove_after_s, 0u);
    EXPECT_TRUE(bridge.metrics);
    EXPECT_EQ(bridge.metrics_at.address, "127.0.0.1");
    EXPECT_EQ(bridge.metrics_at.port, 9100);
    // The process list shows the option without the password from here on.
    EXPECT_STREQ(argv[3], "--mqtt=mqtt://home:*******@10.0.0.2:1884");

    // Refused, the banner names the option only.
    const std::vector<std::vector<std::string>> refused = {
        {"--mqtt=mqtt://home:hunter2@broker"},          // without -D
        {"-D", "--mqtt=mqtt://home:hunter2@bro ker"},   // a malformed URL
        {"-D", "--mqtt=mqtts://home:hunter2@broker", "--mqtt-password-file=/nonexistent/pw"},
        {"-D", "--mqtt-ca=/etc/ssl/ca.pem", "--mqtt=mqtt://home:hunter2@broker"}, // a CA without TLS
        {"-D", "--no-ha"},                              // a detail without --mqtt=
        {"-D", "--mqtt=mqtt://broker", "--mqtt-base=home/#"},
        {"-D", "--metrics=localhost:9100"},
    };
    for (const std::vector<std::string>& options : refused) {
        SCOPED_TRACE(options.back());
        exit_run run = prepare_in_child(options);
        EXPECT_EQ(run.status, EXIT_STATUS_USAGE);
        EXPECT_NE(run.output.find("input error!"), std::string::npos);
        EXPECT_EQ(run.output.find("hunter2"), std::string::npos) << run.output;
    }
}

// A refused argument's hint shows it escaped, never its raw control bytes or bytes that are not UTF-8.
TEST(CommandLine, RefusedArgumentIsHintedEscaped)
{
    const struct {
        std::vector<std::string> args;
        std::string hint;
    } cases[] = {
        {{"-D", "--mqtt=mqtt://b", "--mqtt-base=a\x01\xFFz"},
         "tavrisk: --mqtt-base=a\\x01\\xFFz: \"a\\x01\\xFFz\" holds a control character\n"},
        {{"--addr=\x1B[2J\xC0"}, "tavrisk: --addr=\\x1B[2J\\xC0: not an IPv4 address\n"},
        {{"-D", "--poll=6\x7F"}, "tavrisk: --poll=6\\x7F: expected a whole number of seconds, found \"6\\x7F\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        exit_run run{};
        std::string err = tavrisk_test::capture_stderr([&] { run = prepare_in_child(c.args); });
        EXPECT_EQ(run.status, EXIT_STATUS_USAGE);
        EXPECT_EQ(err, c.hint);
    }
}
