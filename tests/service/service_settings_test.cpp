// The service's settings: the same value given on the command line and in the
// configuration file makes the same record, or the same refusal for the same
// reason; and the command line wins over the file.
#include "service/service_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service/service_config.hpp"
#include "support/test_support.hpp"

namespace {

struct outcome {
    bool taken = false;
    std::string why; // the refusal's reason, without the option's name or place
    service_settings settings;
};

outcome from_command_line(const std::vector<std::string>& args)
{
    outcome result;
    std::vector<given_setting> given;
    for (const std::string& arg : args) {
        const setting_option* option = find_command_option(arg);
        if (option == nullptr) {
            ADD_FAILURE() << "no option " << arg;
            return result;
        }
        given_setting setting;
        if (!read_command_option(*option, arg, &setting, &result.why)) {
            return result;
        }
        given.push_back(std::move(setting));
    }
    apply_given_settings(given, &result.settings);
    std::string warning;
    result.taken = settle_given_settings(given, &result.settings, &result.why, &warning) == nullptr;
    return result;
}

class ServiceSettings : public testing::Test {
  protected:
    outcome from_file(const std::string& text)
    {
        const std::string path = scratch_.write("tavrisk.conf", text);
        chmod(path.c_str(), 0600);
        outcome result;
        std::string error;
        result.taken = load_service_config(path.c_str(), &result.settings, &error) == 0;
        // "FILE:LINE:COLUMN: key: why"
        const size_t place = error.find(": ", path.size() + 1);
        const size_t key_end = place == std::string::npos ? place : error.find(": ", place + 2);
        result.why = key_end == std::string::npos ? error : error.substr(key_end + 2);
        return result;
    }
    tavrisk_test::ScratchDir scratch_;
};

TEST_F(ServiceSettings, TheCommandLineAndTheFileGiveTheSameRecordOrTheSameRefusal)
{
    const std::string secret_file = scratch_.write("mqtt.password", "hunter2\n");
    chmod(secret_file.c_str(), 0600);
    const std::string long_prefix(MAX_TOPIC_PREFIX, 'a');
    struct {
        std::vector<std::string> args;
        std::string file;
        const char* why; // null: taken
    } cases[] = {
        // the broker's URL, with and without a password
        {{"--mqtt=mqtt://ha@broker.lan:1884"}, "[mqtt]\nurl = \"mqtt://ha@broker.lan:1884\"\n", nullptr},
        {{"--mqtt=mqtts://ha:hunter2@10.0.0.2"}, "[mqtt]\nurl = \"mqtts://ha:hunter2@10.0.0.2\"\n", nullptr},
        {{"--mqtt=tcp://broker"}, "[mqtt]\nurl = \"tcp://broker\"\n",
         "the broker's URL must begin with mqtt:// or mqtts://"},
        {{"--mqtt=mqtt://ha:hunter2@bro ker"}, "[mqtt]\nurl = \"mqtt://ha:hunter2@bro ker\"\n",
         "the broker's URL has no valid host (a name or an address)"},
        {{"--mqtt=mqtt://b:0"}, "[mqtt]\nurl = \"mqtt://b:0\"\n", "the broker's port must be a number from 1 to 65535"},
        // password sources
        {{"--mqtt=mqtt://ha@b", "--mqtt-password-file=" + secret_file},
         "[mqtt]\nurl = \"mqtt://ha@b\"\npassword_file = \"" + secret_file + "\"\n", nullptr},
        {{"--mqtt=mqtt://ha:x@b", "--mqtt-password-file=" + secret_file},
         "[mqtt]\nurl = \"mqtt://ha:x@b\"\npassword_file = \"" + secret_file + "\"\n",
         "the url holds a password too; keep one of them"},
        {{"--mqtt=mqtt://b", "--mqtt-password-file=" + secret_file},
         "[mqtt]\nurl = \"mqtt://b\"\npassword_file = \"" + secret_file + "\"\n",
         "a password needs a user: mqtt://user@host"},
        {{"--mqtt=mqtt://ha@b", "--mqtt-password-file=/nonexistent/pw"},
         "[mqtt]\nurl = \"mqtt://ha@b\"\npassword_file = \"/nonexistent/pw\"\n",
         "cannot read /nonexistent/pw: No such file or directory"},
        {{"--mqtt=mqtt://b", "--mqtt-ca=/etc/ca.pem"}, "[mqtt]\nurl = \"mqtt://b\"\nca = \"/etc/ca.pem\"\n",
         "a CA certificate is for an mqtts:// broker"},
        // topic prefixes
        {{"--mqtt=mqtt://b", "--mqtt-base=homes/1", "--ha-prefix=" + long_prefix},
         "[mqtt]\nurl = \"mqtt://b\"\nbase = \"homes/1\"\nha_prefix = \"" + long_prefix + "\"\n", nullptr},
        {{"--mqtt=mqtt://b", "--mqtt-base=" + long_prefix + "a"},
         "[mqtt]\nurl = \"mqtt://b\"\nbase = \"" + long_prefix + "a\"\n", "longer than a topic prefix may be (200 bytes)"},
        {{"--mqtt=mqtt://b", "--mqtt-base=a\x01z"}, "[mqtt]\nurl = \"mqtt://b\"\nbase = \"a\\u0001z\"\n",
         "\"a\\x01z\" holds a control character"},
        {{"--mqtt=mqtt://b", "--ha-prefix=ha\tx"}, "[mqtt]\nurl = \"mqtt://b\"\nha_prefix = \"ha\\tx\"\n",
         "\"ha\\x09x\" holds a control character"},
        {{"--mqtt=mqtt://b", "--mqtt-base=home/#"}, "[mqtt]\nurl = \"mqtt://b\"\nbase = \"home/#\"\n",
         "\"home/#\" is not a topic prefix (levels joined by '/', no '+' or '#')"},
        {{"--mqtt=mqtt://b", "--ha-prefix=+/x"}, "[mqtt]\nurl = \"mqtt://b\"\nha_prefix = \"+/x\"\n",
         "\"+/x\" is not a topic prefix (levels joined by '/', no '+' or '#')"},
        {{"--mqtt=mqtt://b", "--mqtt-base=a//b"}, "[mqtt]\nurl = \"mqtt://b\"\nbase = \"a//b\"\n",
         "\"a//b\" is not a topic prefix (levels joined by '/', no '+' or '#')"},
        // listen addresses
        {{"--metrics=0.0.0.0:9100"}, "[metrics]\nlisten = \"0.0.0.0:9100\"\n", nullptr},
        {{"--metrics=9100"}, "[metrics]\nlisten = \"9100\"\n", nullptr},
        {{"--metrics=localhost:9100"}, "[metrics]\nlisten = \"localhost:9100\"\n",
         "\"localhost:9100\" is not an IPv4 address and port like 127.0.0.1:9610"},
        {{"--metrics=127.0.0.1:65536"}, "[metrics]\nlisten = \"127.0.0.1:65536\"\n",
         "\"127.0.0.1:65536\" is not an IPv4 address and port like 127.0.0.1:9610"},
        // limits
        {{"--poll=86400", "--log-changes"}, "poll = 86400\nlog_changes = true\n", nullptr},
        {{"--poll=0"}, "poll = 0\n", "0 is out of range (1 to 86400 seconds)"},
        {{"--poll=86401"}, "poll = 86401\n", "86401 is out of range (1 to 86400 seconds)"},
        {{"--mqtt=mqtt://b", "--mqtt-remove-after=0", "--no-ha"},
         "[mqtt]\nurl = \"mqtt://b\"\nremove_after = 0\nha = false\n", nullptr},
        {{"--mqtt=mqtt://b", "--mqtt-remove-after=31536001"}, "[mqtt]\nurl = \"mqtt://b\"\nremove_after = 31536001\n",
         "31536001 is out of range (0 to 31536000 seconds)"},
        {{"--model-nodes=32", "--model-total-bytes=1048576"}, "[model]\nnodes = 32\ntotal_bytes = 1048576\n", nullptr},
        {{"--model-objects-per-node=8", "--model-value-bytes=512"},
         "[model]\nobjects_per_node = 8\nvalue_bytes_per_object = 512\n", nullptr},
        {{"--model-nodes=0"}, "[model]\nnodes = 0\n", "0 is out of range (1 to 256)"},
        {{"--model-total-bytes=100"}, "[model]\ntotal_bytes = 100\n", "100 is out of range (65536 to 4294967296 bytes)"},
        {{"--history-series=16"}, "[history]\nseries = 16\n", nullptr},
        {{"--history-series=0"}, "[history]\nseries = 0\n", "0 is out of range (1 to 1000000)"},
        {{"--control=/" + std::string(107, 'x')}, "control = \"/" + std::string(107, 'x') + "\"\n",
         "longer than a socket path may be (107 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        outcome command = from_command_line(c.args);
        outcome file = from_file(c.file);
        EXPECT_EQ(command.taken, c.why == nullptr) << command.why;
        EXPECT_EQ(file.taken, c.why == nullptr) << file.why;
        if (c.why != nullptr) {
            EXPECT_EQ(command.why, c.why);
            EXPECT_EQ(file.why, c.why);
            EXPECT_EQ(command.why.find("hunter2"), std::string::npos);
            continue;
        }
        command.settings.file = file.settings.file; // the summary names the file
        EXPECT_EQ(service_settings_summary(command.settings), service_settings_summary(file.settings));
        EXPECT_EQ(command.settings.bridge.broker.password, file.settings.bridge.broker.password);
        EXPECT_EQ(service_settings_summary(file.settings).find("hunter2"), std::string::npos);
    }
}

TEST_F(ServiceSettings, ATopicPrefixFromTheCommandLineMustBeUtf8)
{
    // The file cannot hold such bytes (its loader refuses them first); a shell argument can.
    for (const char* arg : {"--mqtt-base=home\xC3", "--ha-prefix=\xED\xA0\x80ha"}) {
        given_setting setting;
        std::string why;
        EXPECT_FALSE(read_command_option(*find_command_option(arg), arg, &setting, &why)) << arg;
        EXPECT_NE(why.find(" is not UTF-8"), std::string::npos) << why;
    }
}

TEST_F(ServiceSettings, TheCommandLineWinsOptionByOption)
{
    outcome file = from_file("poll = 30\nlog_changes = true\n[mqtt]\nurl = \"mqtts://u:hunter2@b\"\nca = \"/ca.pem\"\n"
                             "base = \"house\"\nha = true\n[metrics]\nlisten = \"9100\"\n");
    ASSERT_TRUE(file.taken) << file.why;
    std::vector<given_setting> given;
    for (std::string arg : {"--poll=5", "--no-ha", "--mqtt-base=flat", "--metrics=0.0.0.0:9200", "--mqtt-base=flat/2"}) {
        given_setting setting;
        std::string why;
        ASSERT_TRUE(read_command_option(*find_command_option(arg), arg, &setting, &why)) << why;
        given.push_back(std::move(setting));
    }
    service_settings merged = file.settings;
    apply_given_settings(given, &merged);
    EXPECT_EQ(merged.poll, 5u);
    EXPECT_TRUE(merged.log_changes);            // the file's, where the command line says nothing
    EXPECT_EQ(merged.bridge.base, "flat/2");    // the last one given
    EXPECT_FALSE(merged.bridge.ha);
    EXPECT_EQ(merged.bridge.broker.password, "hunter2"); // still the file's broker
    EXPECT_EQ(merged.bridge.ca_file, "/ca.pem");
    EXPECT_EQ(merged.bridge.metrics_at.address, "0.0.0.0");
    EXPECT_EQ(merged.bridge.metrics_at.port, 9200);

    // A broker of its own sets the file's password and CA aside with the file's URL.
    given_setting broker;
    std::string why;
    ASSERT_TRUE(read_command_option(*find_command_option("--mqtt="), "--mqtt=mqtt://v@other", &broker, &why));
    apply_given_settings(std::span(&broker, 1), &merged);
    EXPECT_EQ(merged.bridge.broker.host, "other");
    EXPECT_FALSE(merged.bridge.broker.has_password);
    EXPECT_EQ(merged.bridge.ca_file, "");
    EXPECT_EQ(settings_conflict(merged, &why), nullptr) << why;
}

// Each option is in the table once, by its name and by its key.
TEST(ServiceSettingsTable, EachNameAndKeyNamesOneOption)
{
    for (const setting_option& option : setting_options()) {
        SCOPED_TRACE(option.key);
        EXPECT_EQ(find_file_option(option.section, option.key), &option);
        if (!option.command.empty()) {
            std::string arg = std::string(option.command) + (option.command.ends_with('=') ? "1" : "");
            EXPECT_EQ(find_command_option(arg), &option);
        }
    }
    EXPECT_EQ(find_command_option("--mqtt"), nullptr);
    EXPECT_EQ(find_command_option("--no-ha=1"), nullptr);
}

} // namespace
