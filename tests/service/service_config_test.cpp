#include "service/service_config.hpp"

#include "support/test_support.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace {

// A fresh directory per test; the credentials directory of the service manager is
// unset unless a test sets it, and put back afterwards.
class ServiceConfig : public testing::Test {
  protected:
    void SetUp() override
    {
        if (const char* saved = std::getenv("CREDENTIALS_DIRECTORY")) {
            saved_credentials_ = saved;
        }
        unsetenv("CREDENTIALS_DIRECTORY");
    }
    void TearDown() override
    {
        if (saved_credentials_) {
            setenv("CREDENTIALS_DIRECTORY", saved_credentials_->c_str(), 1);
        } else {
            unsetenv("CREDENTIALS_DIRECTORY");
        }
    }
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600)
    {
        std::string path = scratch_.write(name, text);
        chmod(path.c_str(), mode);
        return path;
    }
    // Loads text as the file tavrisk.conf; returns the status.
    int load(const std::string& text, service_settings* config, std::string* error, mode_t mode = 0600)
    {
        std::string path = write("tavrisk.conf", text, mode);
        return load_service_config(path.c_str(), config, error);
    }
    // text with every ROOT made the scratch directory's path
    std::string rooted(std::string text) const
    {
        for (size_t at = text.find("ROOT"); at != std::string::npos; at = text.find("ROOT", at + root_.size())) {
            text.replace(at, 4, root_);
        }
        return text;
    }
    tavrisk_test::ScratchDir scratch_;
    std::string root_ = scratch_.path();
    std::optional<std::string> saved_credentials_;
};

constexpr const char* full_file = R"(poll = 45
control = "/run/tavrisk/control.sock"
log_changes = true
multicast_silence = 600
interfaces = ["192.168.1.2", "10.0.0.2"]

[[device]]
name = "battery"
address = "192.168.1.20"
eoj = "0x027D01"
poll = 30
properties = ["0xE4", "0xd3", 0xDA]
hide = ["0xD3"]
intervals = { "0xE4" = 10, "0xda" = 0 }

[[device]]
name = "solar_2-roof"
address = "192.168.1.21"
eoj = 0x027902

[mqtt]
url = "mqtts://user@broker.lan:8884"
password_file = "mqtt.password"
ca = "ca.pem"
base = "home/tavrisk"
ha_prefix = "ha"
ha = false
ha_named_only = true
remove_after = 0

[metrics]
listen = "0.0.0.0:9100"
)";

TEST_F(ServiceConfig, ReadsEveryKeyOfAFullFile)
{
    write("mqtt.password", "s3cret word\r\nsecond line\n");
    service_settings config;
    std::string error;
    ASSERT_EQ(load(full_file, &config, &error), 0) << error;

    EXPECT_EQ(service_settings_summary(config), rooted("file: ROOT/tavrisk.conf\n"
                                                     "poll: 45\n"
                                                     "control: /run/tavrisk/control.sock\n"
                                                     "log_changes: true\n"
                                                     "multicast_silence: 600\n"
                                                     "interfaces: 192.168.1.2 10.0.0.2\n"
                                                     "device: battery\n"
                                                     "  address: 192.168.1.20\n"
                                                     "  eoj: 0x027D01\n"
                                                     "  poll: 30\n"
                                                     "  properties: 0xE4 0xD3 0xDA\n"
                                                     "  hide: 0xD3\n"
                                                     "  intervals: 0xE4=10 0xDA=0\n"
                                                     "device: solar_2-roof\n"
                                                     "  address: 192.168.1.21\n"
                                                     "  eoj: 0x027902\n"
                                                     "  poll: 45\n"
                                                     "  properties: every readable\n"
                                                     "mqtt: mqtts://user@broker.lan:8884\n"
                                                     "  password: (set)\n"
                                                     "  password_file: ROOT/mqtt.password\n"
                                                     "  ca: ROOT/ca.pem\n"
                                                     "  base: home/tavrisk\n"
                                                     "  ha_prefix: ha\n"
                                                     "  ha: false\n"
                                                     "  ha_named_only: true\n"
                                                     "  remove_after: 0\n"
                                                     "metrics: 0.0.0.0:9100\n"));
    // What the summary does not show: the URL's parts and the password itself.
    EXPECT_TRUE(config.bridge.broker.tls);
    EXPECT_EQ(config.bridge.broker.user, "user");
    EXPECT_EQ(config.bridge.broker.host, "broker.lan");
    EXPECT_EQ(config.bridge.broker.port, 8884);
    EXPECT_EQ(config.bridge.broker.password, "s3cret word");
    EXPECT_TRUE(config.warnings.empty());

    const configured_device* battery = find_configured_device(config, "battery");
    ASSERT_NE(battery, nullptr);
    EXPECT_EQ(battery->eoj, 0x027D01u);
    EXPECT_EQ(battery->properties, (std::vector<uint8_t>{0xE4, 0xD3, 0xDA}));
    EXPECT_EQ(find_configured_device(config, "solar_2-roof"), &config.devices[1]);
    EXPECT_EQ(find_configured_device(config, "Battery"), nullptr);
}

TEST_F(ServiceConfig, AbsentKeysKeepTheirDefaults)
{
    struct {
        const char* text;
        const char* summary_tail; // after the file line
    } cases[] = {
        {"log_changes = false\n", "poll: 60\ncontrol: /run/tavrisk/tavrisk.sock\nlog_changes: false\nmqtt: off\nmetrics: off\n"},
        {"[mqtt]\nurl = \"mqtt://broker\"\n[metrics]\n",
         "poll: 60\ncontrol: /run/tavrisk/tavrisk.sock\nlog_changes: false\n"
         "mqtt: mqtt://broker\n  password: (none)\n  ca: (system)\n  base: tavrisk\n  ha_prefix: homeassistant\n"
         "  ha: true\n  remove_after: 86400\nmetrics: 127.0.0.1:9610\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        service_settings config;
        std::string error;
        ASSERT_EQ(load(c.text, &config, &error), 0) << error;
        EXPECT_EQ(service_settings_summary(config), "file: " + root_ + "/tavrisk.conf\n" + c.summary_tail);
    }
    service_settings config;
    std::string error;
    ASSERT_EQ(load("[mqtt]\nurl = \"mqtts://broker.lan\"\n", &config, &error), 0) << error;
    EXPECT_EQ(config.bridge.broker.port, 8883);
    EXPECT_EQ(config.bridge.broker.user, "");
}

TEST_F(ServiceConfig, EachMistakeIsReportedAtItsPlace)
{
    const std::string device = "[[device]]\nname = \"battery\"\naddress = \"192.168.1.20\"\neoj = \"0x027D01\"\n";
    struct {
        std::string text;
        std::string error; // after "FILE:"; ending in ": ", only the place is checked
    } cases[] = {
        {"poll = 60\npoll = 30\n", "2:8: "}, // syntax: the parser's own words follow the place
        {"pol = 5\n", "1:1: unknown key \"pol\" (known: poll, control, log_changes, multicast_silence, maker_codes, interfaces, device, mqtt, metrics, model, broute, web, history)"},
        {device + "adress = \"1.2.3.4\"\n",
         "5:1: unknown key \"adress\" in [[device]] (known: name, address, eoj, poll, properties, hide, intervals)"},
        {"[mqtt]\nurl = \"mqtt://b\"\nhost = \"b\"\n",
         "3:1: unknown key \"host\" in [mqtt] (known: url, password, password_file, ca, client_id, protocol, base, ha_prefix, ha, "
         "ha_named_only, remove_after)"},
        {"[metrics]\nport = 9610\n", "2:1: unknown key \"port\" in [metrics] (known: listen)"},
        {"[web]\nport = 9611\n",
         "2:1: unknown key \"port\" in [web] (known: listen, read_only, password_file, cert, key)"},
        {"poll = \"60\"\n", "1:8: poll: expected an integer, found a string"},
        {"log_changes = 1\n", "1:15: log_changes: expected true or false, found an integer"},
        {"poll = 0\n", "1:8: poll: 0 is out of range (1 to 86400 seconds)"},
        {device + "poll = 86401\n", "5:8: poll: 86401 is out of range (1 to 86400 seconds)"},
        {"device = 5\n", "1:10: device: expected [[device]] tables, found an integer"},
        {"mqtt = \"on\"\n", "1:8: mqtt: expected a table [mqtt], found a string"},
        {"[[device]]\nname = \"battery\"\neoj = 1\n", "1:1: [[device]]: missing \"address\""},
        {"[[device]]\nname = \"bat tery\"\n",
         "2:8: name: \"bat tery\" is not a name of up to 64 letters, digits, '-' and '_'"},
        {"[[device]]\nname = \"bridge\"\n", "2:8: name: \"bridge\" is a topic level of the bridge itself (reserved: \"bridge\")"},
        {"", " holds no settings; an empty file is refused"},
        {"# all of it commented out\n\n", " holds no settings; an empty file is refused"},
        {"[mqtt]\nurl = \"mqtt://b\"\nclient_id = \"a b\"\n",
         "3:13: client_id: \"a b\" is not a client id of up to 64 letters, digits, '-', '_', '.' and ':'"},
        {"maker_codes = \"absent.tsv\"\n", "1:15: maker_codes: ROOT/absent.tsv: cannot read: No such file or directory"},
        {device + device, "6:8: name: \"battery\" is already the name of the device at line 2"},
        {"[[device]]\nname = \"b\"\naddress = \"192.168.1.300\"\n",
         "3:11: address: \"192.168.1.300\" is not an IPv4 address like 192.168.1.20"},
        {"[[device]]\nname = \"b\"\naddress = \"224.0.23.0\"\n",
         "3:11: address: 224.0.23.0 is not the address of one host"},
        {"[[device]]\nname = \"b\"\naddress = \"192.168.1.20\"\neoj = 0x1000000\n",
         "4:7: eoj: 0x1000000 is out of range (0x000001 to 0xFFFFFF)"},
        {"[[device]]\nname = \"b\"\naddress = \"192.168.1.20\"\neoj = \"0x027D00\"\n",
         "4:7: eoj: 0x027D00 has instance 0, which means every instance"},
        {"[[device]]\nname = \"b\"\naddress = \"192.168.1.20\"\neoj = \"027D01\"\n",
         "4:7: eoj: expected a hex string like 0x027D01 or an integer, found \"027D01\""},
        {device + "[[device]]\nname = \"b\"\naddress = \"192.168.1.20\"\neoj = 0x027D01\n",
         "8:7: eoj: 0x027D01 at 192.168.1.20 is already the device \"battery\""},
        {device + "properties = [\"0xE4\", 0x7F]\n",
         "5:23: properties[1]: 0x7F is not a property code (0x80 to 0xFF)"},
        {device + "properties = [0x100]\n", "5:15: properties[0]: 0x100 is not a property code (0x80 to 0xFF)"},
        {device + "properties = [\"0xE4\", \"0xe4\"]\n", "5:23: properties[1]: 0xE4 is listed twice"},
        {device + "hide = [0x80, 0x7F]\n", "5:15: hide[1]: 0x7F is not a property code (0x80 to 0xFF)"},
        {device + "hide = []\n", "5:8: hide: empty; leave the key out to hide none"},
        {device + "intervals = [600]\n", "5:13: intervals: expected a table of EPCs and seconds like { \"0xE0\" = 600 }, found an array"},
        {device + "intervals = { E0 = 600 }\n", "5:15: intervals.E0: expected an EPC as a hex string like \"0xE0\""},
        {device + "intervals = { \"0x7F\" = 600 }\n", "5:24: intervals.0x7F: 0x7F is not a property code (0x80 to 0xFF)"},
        {device + "intervals = { \"0xE0\" = 86401 }\n", "5:24: intervals.0xE0: 86401 is out of range (1 to 86400 seconds), or 0 to read it once"},
        {device + "intervals = { \"0xE0\" = 5, \"0xe0\" = 6 }\n", "5:27: intervals.0xe0: 0xE0 is given twice"},
        {"interfaces = [\"192.168.1\"]\n", "1:15: interfaces[0]: \"192.168.1\" is not an IPv4 address like 192.168.1.2"},
        {"interfaces = []\n", "1:14: interfaces: expected 1 to 16 addresses; leave the key out for the system's choice"},
        {"interfaces = [\"10.0.0.1\", \"10.0.0.1\"]\n", "1:27: interfaces[1]: 10.0.0.1 is listed twice"},
        {"multicast_silence = 0\n", "1:21: multicast_silence: 0 is out of range (1 to 31536000 seconds)"},
        {"control = \"/" + std::string(107, 'x') + "\"\n",
         "1:11: control: longer than a socket path may be (107 bytes)"},
        {"[mqtt]\nbase = \"t\"\n", "1:1: [mqtt]: missing \"url\""},
        {"[mqtt]\nurl = \"mqtt://b\"\nprotocol = 4\n", "3:12: protocol: expected 5 or \"3.1.1\", found \"4\""},
        {"[mqtt]\nurl = \"mqtt://b\"\nprotocol = \"3.1\"\n", "3:12: protocol: expected 5 or \"3.1.1\", found \"3.1\""},
        {"[mqtt]\nurl = \"mqtt://b\"\nprotocol = 5.0\n",
         "3:12: protocol: expected a version (5 or \"3.1.1\"), found a floating-point number"},
        {"[mqtt]\nurl = \"tcp://broker\"\n", "2:7: url: the broker's URL must begin with mqtt:// or mqtts://"},
        {"[mqtt]\nurl = \"mqtt://broker:0\"\n", "2:7: url: the broker's port must be a number from 1 to 65535"},
        {"[mqtt]\nurl = \"mqtt://b\"\nca = \"ca.pem\"\n", "3:6: ca: a CA certificate is for an mqtts:// broker"},
        {"[mqtt]\nurl = \"mqtt://b\"\npassword = \"x\"\n", "3:12: password: a password needs a user: mqtt://user@host"},
        {"[mqtt]\nurl = \"mqtt://broker\"\nbase = \"a/#\"\n",
         "3:8: base: \"a/#\" is not a topic prefix (levels joined by '/', no '+' or '#')"},
        {"[mqtt]\nurl = \"mqtt://broker\"\nremove_after = -1\n",
         "3:16: remove_after: -1 is out of range (0 to 31536000 seconds)"},
        {"[mqtt]\nurl = \"mqtt://b\"\npassword_file = \"absent\"\n",
         "3:17: password_file: cannot read ROOT/absent: No such file or directory"},
        {"[metrics]\nlisten = \"localhost:9610\"\n",
         "2:10: listen: \"localhost:9610\" is not an IPv4 address and port like 127.0.0.1:9610"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        service_settings config;
        config.poll = 7; // a failed load leaves what was there
        std::string error;
        ASSERT_EQ(load(c.text, &config, &error), -1);
        EXPECT_EQ(config.poll, 7u);
        std::string file = root_ + "/tavrisk.conf:";
        if (c.error.ends_with(": ")) {
            EXPECT_EQ(error.rfind(file + c.error, 0), 0u) << error;
            EXPECT_GT(error.size(), file.size() + c.error.size());
        } else {
            EXPECT_EQ(error, file + rooted(c.error));
        }
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST_F(ServiceConfig, AClientIdAndAMakerFileOfTheUsersOwnLoad)
{
    write("makers.tsv", "0x000B00\tNew Maker\n");
    service_settings config;
    std::string error;
    ASSERT_EQ(load("maker_codes = \"makers.tsv\"\n[mqtt]\nurl = \"mqtt://b\"\nclient_id = \"tavrisk-home.1\"\n", &config,
                   &error),
              0)
        << error;
    EXPECT_EQ(config.bridge.client_id, "tavrisk-home.1");
    EXPECT_EQ(maker_name(0x000B00, config.bridge.makers), "New Maker");
    const std::string summary = service_settings_summary(config);
    EXPECT_NE(summary.find("  client_id: tavrisk-home.1\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("maker_codes: " + root_ + "/makers.tsv (1 row)\n"), std::string::npos) << summary;
    // A bad row refuses the file, naming both places.
    write("makers.tsv", "0x000B00\tNew Maker\nnot a row\n");
    EXPECT_EQ(load("maker_codes = \"makers.tsv\"\n", &config, &error), -1);
    EXPECT_EQ(error, root_ + "/tavrisk.conf:1:15: maker_codes: " + root_ +
                         "/makers.tsv:2: expected a maker code like 0x00000B (up to 0xFFFFFF), a tab and the maker's name");
}

TEST_F(ServiceConfig, TheMqttVersionIsFiveUnlessTheFileOrTheCommandLineSays311)
{
    const struct {
        const char* file_line; // under [mqtt]
        const char* command;   // empty: none
        const char* protocol;
    } cases[] = {
        {"", "", "5"},
        {"protocol = \"3.1.1\"\n", "", "3.1.1"},
        {"protocol = 5\n", "", "5"},
        {"protocol = \"5\"\n", "", "5"},
        {"protocol = 5\n", "--mqtt-protocol=3.1.1", "3.1.1"},
        {"protocol = \"3.1.1\"\n", "--mqtt-protocol=5", "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file_line) + c.command);
        service_settings config;
        std::string error;
        ASSERT_EQ(load(std::string("[mqtt]\nurl = \"mqtt://b\"\n") + c.file_line, &config, &error), 0) << error;
        std::vector<given_setting> given(1);
        if (*c.command != '\0') {
            const setting_option* option = find_command_option(c.command);
            ASSERT_NE(option, nullptr);
            ASSERT_TRUE(read_command_option(*option, c.command, &given[0], &error)) << error;
            apply_given_settings(given, &config);
        }
        EXPECT_EQ(config.bridge.protocol, c.protocol);
        EXPECT_EQ(service_settings_summary(config).find("  protocol: 3.1.1\n") != std::string::npos,
                  std::string(c.protocol) == "3.1.1");
    }
    const setting_option* option = find_command_option("--mqtt-protocol=4");
    ASSERT_NE(option, nullptr);
    given_setting given;
    std::string why;
    EXPECT_FALSE(read_command_option(*option, "--mqtt-protocol=4", &given, &why));
    EXPECT_EQ(why, "expected 5 or \"3.1.1\", found \"4\"");
}

TEST_F(ServiceConfig, AFileThatCannotBeReadIsNamed)
{
    service_settings config;
    std::string error;
    std::string path = root_ + "/missing.conf";
    EXPECT_EQ(load_service_config(path.c_str(), &config, &error), -1);
    EXPECT_EQ(error, path + ": cannot read: No such file or directory");
    EXPECT_EQ(load_service_config(path.c_str(), nullptr, &error), -1);
    // A FIFO or a directory is refused at once instead of waiting for a writer.
    std::string fifo = root_ + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& other : {fifo, root_}) {
        EXPECT_EQ(load_service_config(other.c_str(), &config, &error), -1);
        EXPECT_EQ(error, other + ": cannot read: not a regular file");
    }
    unlink(fifo.c_str());
}

// The password is kept for the bridge and never shows, wherever it came from; a file
// others can read loads with a warning; both sources at once are refused.
TEST_F(ServiceConfig, PasswordIsNeverShown)
{
    const std::string secret = "hunter2-secret";
    std::string credentials = root_ + "/credentials";
    write("credentials/mqtt.password", secret + "\n", 0400);
    write("shared.password", secret + "\n", 0644);
    struct {
        std::string mqtt_lines;
        bool in_credentials;
        mode_t file_mode;    // of the configuration
        std::string warning; // after "FILE:"; empty for none
    } cases[] = {
        {"password = \"" + secret + "\"\n", false, 0600, ""},
        {"password = \"" + secret + "\"\n", false, 0640,
         "3:12: warning: password in ROOT/tavrisk.conf, which group or others can read (chmod 600 it, or use "
         "password_file)"},
        {"password_file = \"mqtt.password\"\n", true, 0644, ""},
        {"password_file = \"" + root_ + "/shared.password\"\n", false, 0600,
         "3:17: warning: password_file ROOT/shared.password can be read by group or others (chmod 600 it)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mqtt_lines);
        if (c.in_credentials) {
            setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
        } else {
            unsetenv("CREDENTIALS_DIRECTORY");
        }
        service_settings config;
        std::string error;
        ASSERT_EQ(load("[mqtt]\nurl = \"mqtt://u@broker\"\n" + c.mqtt_lines, &config, &error, c.file_mode), 0)
            << error;
        EXPECT_EQ(config.bridge.broker.password, secret);
        std::string summary = service_settings_summary(config);
        EXPECT_NE(summary.find("  password: (set)\n"), std::string::npos) << summary;
        EXPECT_EQ(summary.find(secret), std::string::npos) << summary;
        if (c.warning.empty()) {
            EXPECT_TRUE(config.warnings.empty());
        } else {
            EXPECT_EQ(config.warnings, std::vector<std::string>{rooted("ROOT/tavrisk.conf:" + c.warning)});
        }

        // Nor in an error about the same file.
        EXPECT_EQ(load("[mqtt]\nurl = \"mqtt://u@broker\"\n" + c.mqtt_lines + "pasword = 1\n", &config, &error), -1);
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }

    service_settings config;
    std::string error;
    EXPECT_EQ(load("[mqtt]\nurl = \"mqtt://u@broker\"\npassword = 5\n", &config, &error), -1);
    EXPECT_EQ(error, root_ + "/tavrisk.conf:3:12: password: expected a string, found an integer");
    // A password in the URL is taken, and shown masked.
    ASSERT_EQ(load("[mqtt]\nurl = \"mqtt://u:" + secret + "@broker\"\n", &config, &error), 0) << error;
    EXPECT_EQ(config.bridge.broker.password, secret);
    EXPECT_NE(service_settings_summary(config).find("mqtt: mqtt://u:" + std::string(secret.size(), '*') + "@broker\n"),
              std::string::npos);
    EXPECT_EQ(load("[mqtt]\nurl = \"mqtt://u:" + secret + "@broker\"\npassword = \"x\"\n", &config, &error), -1);
    EXPECT_EQ(error, root_ + "/tavrisk.conf:3:12: password: the url holds a password too; keep one of them");
    EXPECT_EQ(error.find(secret), std::string::npos);
    EXPECT_EQ(load("[mqtt]\nurl = \"mqtt://b\"\npassword = \"x\"\npassword_file = \"/p\"\n", &config, &error), -1);
    EXPECT_EQ(error, root_ + "/tavrisk.conf:4:17: password_file: password is given too; keep one of them");
    write("empty.password", "\nsecond\n");
    EXPECT_EQ(load("[mqtt]\nurl = \"mqtt://b\"\npassword_file = \"empty.password\"\n", &config, &error), -1);
    EXPECT_EQ(error,
              root_ + "/tavrisk.conf:3:17: password_file: the first line of " + root_ + "/empty.password is empty");
}

// Text toml++ once aborted on or read into undefined behaviour, text that is not
// UTF-8, and mistyped passwords: one line at the place, and no byte of the file
// quoted (toml++'s own "saw 'h'" would show a password's first letter).
TEST_F(ServiceConfig, MalformedTextIsOneLineAtItsPlaceWithoutItsBytes)
{
    const std::string mqtt = "[mqtt]\nurl = \"mqtt://u@broker\"\n";
    struct {
        std::string text;
        std::string error; // after "FILE:"
    } cases[] = {
        {"[:", "1:2: not valid TOML here"},
        {"device = [}\n", "1:11: not valid TOML here"},
        {"log_changes = 07:32:0\x01\n",
         "1:22: a control character; TOML allows only tab and line ends (write others as \\uXXXX)"},
        {"poll = 60\r2\n", "1:10: a control character; TOML allows only tab and line ends (write others as \\uXXXX)"},
        {"[[device]]\nname = \"b\xff\"\n", "2:10: invalid UTF-8"},
        {"control = \"\xed\xa0\x80\"\n", "1:12: invalid UTF-8"}, // a surrogate
        {"control = \"\xc0\xaf\"\n", "1:12: invalid UTF-8"},     // an overlong '/'
        {"# \xe3\x81\xaa\xe3\x81", "1:4: invalid UTF-8"},        // cut short at the end
        {"poll = 6\xc3\xa9\n", "1:9: Error while parsing decimal integer: expected digit"},
        {mqtt + "password = hunter2\n",
         "3:12: Error while parsing value: could not determine value type (text needs quotes: \"...\")"},
        {mqtt + "password = t\n", "3:13: Error while parsing boolean: expected 'true'"},
        {mqtt + "password = inhunter2\n", "3:14: Error while parsing floating-point: expected 'inf'"},
        {mqtt + "password = 0xhunter2\n", "3:14: Error while parsing hexadecimal integer: expected digit"},
        {mqtt + "password = \"hun\\qter2\"\n", "3:17: Error while parsing string: unknown escape sequence"},
        {"[mqtt]\nurl = \"mqtt://u:hunt\\qer2@broker\"\n",
         "2:22: Error while parsing string: unknown escape sequence"},
        {mqtt + "[mqtt]\n", "3:1: Error while parsing table header: cannot redefine existing table"},
        {"poll = 123456789012345678901\n",
         "1:29: Error while parsing decimal integer: this value is not representable in 64 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        service_settings config;
        std::string error;
        ASSERT_EQ(load(c.text, &config, &error), -1);
        EXPECT_EQ(error, root_ + "/tavrisk.conf:" + c.error);
    }
}

// What TOML allows beyond ASCII loads as written: in strings, in comments, and
// after a line-ending backslash.
TEST_F(ServiceConfig, TextBeyondAsciiInStringsAndCommentsLoads)
{
    service_settings config;
    std::string error;
    ASSERT_EQ(load("# \xe8\x93\x84\xe9\x9b\xbb\xe6\xb1\xa0 \xc2\xa1\n[mqtt]\nurl = \"mqtt://u@broker\"\n"
                   "password = \"p\xc3\xa4ss\xe3\x83\x91\"\nbase = \"\"\"home/\\\n   \xc3\xa9t\xc3\xa9\"\"\"\n",
                   &config, &error),
              0)
        << error;
    EXPECT_EQ(config.bridge.broker.password, "p\xc3\xa4ss\xe3\x83\x91");
    EXPECT_EQ(config.bridge.base, "home/\xc3\xa9t\xc3\xa9");
}

TEST_F(ServiceConfig, ShippedExampleLoads)
{
    service_settings config;
    std::string error;
    std::string example = TAVRISK_SOURCE_DIR "/dist/tavrisk.conf.example";
    ASSERT_EQ(load_service_config(example.c_str(), &config, &error), 0) << error;
    EXPECT_FALSE(config.devices.empty());
    EXPECT_TRUE(config.bridge.mqtt);
    EXPECT_TRUE(config.bridge.metrics);
}

} // namespace

TEST_F(ServiceConfig, RouteBCredentialsOfTheWrongShapeAreRefusedByKeyWithoutShowingThem)
{
    write("short.pw", "ABCDEF234\n");
    write("good.pw", "ABCDEFGH2345\n");
    const std::string id = "00112233445566778899AABBCCDDEEFF";
    struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"[broute]\ndevice = \"/dev/ttyUSB0\"\nid = \"" + id + "\"\npassword_file = \"short.pw\"\n",
         "4:17: password_file: the route-B password is the 12 letters and digits the utility issued; the file's "
         "first line has 9 characters (the value is not shown)"},
        {"[broute]\ndevice = \"/dev/ttyUSB0\"\nid = \"0011223344\"\npassword_file = \"good.pw\"\n",
         "3:6: id: the route-B ID is the 32 letters and digits the utility issued; found 10 characters (the value is "
         "not shown)"},
        {"[broute]\ndevice = \"/dev/ttyUSB0\"\npassword_file = \"good.pw\"\n", "1:1: [broute]: missing \"id\""},
        {"[broute]\ndevice = \"/dev/ttyUSB0\"\nid = \"" + id + "\"\npassword_file = \"good.pw\"\ndialect = \"c\"\n",
         "5:11: dialect: expected one of detect, single-hop, dual, found \"c\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        service_settings config;
        std::string error;
        ASSERT_EQ(load(c.text, &config, &error), -1);
        EXPECT_EQ(error, root_ + "/tavrisk.conf:" + c.error);
        EXPECT_EQ(error.find("ABCDEF234"), std::string::npos);
        EXPECT_EQ(error.find("0011223344"), std::string::npos);
    }
    service_settings config;
    std::string error;
    ASSERT_EQ(load("[broute]\ndevice = \"/dev/ttyUSB0\"\nid = \"" + id + "\"\npassword_file = \"good.pw\"\nrepublish = true\n",
                   &config, &error), 0) << error;
    EXPECT_TRUE(config.broute.enabled);
    EXPECT_EQ(config.broute.password, "ABCDEFGH2345");
    EXPECT_TRUE(config.broute.republish);
    // The summary says that there are credentials, never what they are.
    const std::string summary = service_settings_summary(config);
    EXPECT_EQ(summary.find("ABCDEFGH2345"), std::string::npos);
    EXPECT_EQ(summary.find(id), std::string::npos);
}
