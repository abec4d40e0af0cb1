// The broker's URL and the metrics address are read strictly; a refusal says
// why and never repeats the password.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

#include "service/mqtt_url.hpp"
#include "service/service_settings.hpp"

namespace {

struct url_case {
    const char* url;
    bool tls;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password; // null: none given
};

TEST(MqttUrl, ReadsSchemeLoginHostAndPort)
{
    const url_case cases[] = {
        {"mqtt://broker", false, "broker", 1883, "", nullptr},
        {"mqtts://broker.home.arpa", true, "broker.home.arpa", 8883, "", nullptr},
        {"mqtt://127.0.0.1:18830", false, "127.0.0.1", 18830, "", nullptr},
        {"mqtt://ha@broker", false, "broker", 1883, "ha", nullptr},
        {"mqtt://ha:s%40cret:x@10.0.0.2:1884", false, "10.0.0.2", 1884, "ha", "s@cret:x"},
        {"mqtt://ha:@broker", false, "broker", 1883, "ha", ""},
        {"mqtts://[fd00::1]:8884", true, "fd00::1", 8884, "", nullptr},
        {"mqtt://broker/", false, "broker", 1883, "", nullptr}, // a lone slash names no path
    };
    for (const url_case& c : cases) {
        SCOPED_TRACE(c.url);
        mqtt_endpoint endpoint;
        std::string error;
        ASSERT_TRUE(parse_mqtt_url(c.url, &endpoint, &error)) << error;
        EXPECT_EQ(endpoint.tls, c.tls);
        EXPECT_EQ(endpoint.host, c.host);
        EXPECT_EQ(endpoint.port, c.port);
        EXPECT_EQ(endpoint.user, c.user);
        EXPECT_EQ(endpoint.has_password, c.password != nullptr);
        EXPECT_EQ(endpoint.password, c.password != nullptr ? c.password : "");
    }
    // Where the URL is shown, its password is masked, letter for letter.
    mqtt_endpoint endpoint;
    std::string error;
    ASSERT_TRUE(parse_mqtt_url("mqtt://ha:s%40cret:x@10.0.0.2:1884", &endpoint, &error));
    EXPECT_EQ(endpoint.shown, "mqtt://ha:**********@10.0.0.2:1884");
    ASSERT_TRUE(parse_mqtt_url("mqtt://ha@broker", &endpoint, &error));
    EXPECT_EQ(endpoint.shown, "mqtt://ha@broker");
}

TEST(MqttUrl, RefusesAnythingElseWithAReasonThatHoldsNoPassword)
{
    using namespace std::string_view_literals;
    const std::string_view refused[] = {
        "",                               // nothing
        "tcp://broker",                   // another scheme
        "MQTT://broker",                  // schemes are lower case
        "mqtt://",                        // no host
        "mqtt://broker:",                 // an empty port
        "mqtt://broker:0",                // out of range
        "mqtt://broker:65536",
        "mqtt://broker:+80",
        "mqtt://broker/topic",            // a path
        "mqtt://broker?x=1",
        "mqtt://bro ker",                 // a blank in the host
        "mqtt://-broker",
        "mqtt://hunter2pw@@broker",       // an @ the user cannot hold
        "mqtt://u:hunter2pw%4@broker",    // a broken escape
        "mqtt://:hunter2pw@broker",       // a password without a user
        "mqtt://[fd00::1",                // an unclosed IPv6 address
        "mqtt://[nothex]:1883",
        "mqtt://[fd00::\0\0\0001]:1883"sv, // a NUL inside the address, where inet_pton would stop
    };
    for (const std::string_view url : refused) {
        SCOPED_TRACE(url);
        mqtt_endpoint endpoint;
        std::string error;
        EXPECT_FALSE(parse_mqtt_url(url, &endpoint, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("hunter2pw"), std::string::npos) << error;
    }
}

TEST(ListenAddress, TakesAddressAndPortOrAPortForTheLoopback)
{
    listen_address where;
    std::string error;
    ASSERT_TRUE(parse_listen_address("9100", &where, &error)) << error;
    EXPECT_EQ(where.address, "127.0.0.1");
    EXPECT_EQ(where.port, 9100);
    ASSERT_TRUE(parse_listen_address("0.0.0.0:9200", &where, &error)) << error;
    EXPECT_EQ(where.address, "0.0.0.0");
    EXPECT_EQ(where.port, 9200);
    for (const char* bad : {"", ":9100", "localhost:9100", "127.0.0.1:", "127.0.0.1:99999", "127.0.0.1:x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_listen_address(bad, &where, &error));
    }
}

TEST(PasswordFile, GivesTheFirstLineAndRefusesAnEmptyOrMissingFile)
{
    char path[] = "/tmp/tavrisk-password-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "s3cret\r\nsecond line\n", 20), 20);
    close(fd);
    std::string password;
    std::string error;
    std::string warning;
    EXPECT_TRUE(read_password_file(path, &password, &error, &warning)) << error;
    EXPECT_EQ(password, "s3cret");
    FILE* empty = std::fopen(path, "w");
    ASSERT_NE(empty, nullptr);
    std::fclose(empty);
    EXPECT_FALSE(read_password_file(path, &password, &error, &warning));
    unlink(path);
    EXPECT_FALSE(read_password_file(path, &password, &error, &warning));
    EXPECT_NE(error.find(path), std::string::npos);
}

} // namespace
