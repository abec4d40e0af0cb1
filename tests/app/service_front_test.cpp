// The service's settings from its configuration file: what the file says
// reaches the bridge and the metrics endpoint, and the command line wins.
#include <gtest/gtest.h>

#include "app/service_front.hpp"
#include "support/test_support.hpp"

namespace {

// Turns one option text into the parsed form that service_request::given holds, by the same two
// steps for each: find the option by its text, then read its value. An unknown option or a bad
// value fails the test at once, with the reason as the message, and yields a default setting
// instead of stopping the caller.
given_setting given(const std::string& arg)
{
    given_setting setting;
    std::string why;
    const setting_option* option = find_command_option(arg);
    EXPECT_NE(option, nullptr) << arg;
    // The null check comes first in the condition, so an option that was not found is a failed
    // expectation and not a null dereference.
    EXPECT_TRUE(option != nullptr && read_command_option(*option, arg, &setting, &why)) << why;
    return setting;
}

} // namespace

TEST(ServiceFront, TheFilesBridgeAndMetricsApplyAndTheCommandLineWins)
{
    tavrisk_test::ScratchDir dir;
    // poll stands before the first section header, so it is a setting of the service itself. The
    // one url line has to yield four fields below: mqtts gives tls, then come the user home, the
    // host and the port 8884.
    const std::string file = dir.write("tavrisk.conf", "poll = 20\n[mqtt]\nurl = \"mqtts://home@10.0.0.5:8884\"\npassword = \"s3cret\"\n"
                                                      "ca = \"/etc/ca.pem\"\nbase = \"house\"\nha = false\n\n[metrics]\nlisten = \"127.0.0.1:9700\"\n");
    service_request from_file;
    from_file.config_path = file;
    // Zero means loaded. It is asserted because the expectations after it mean nothing on settings
    // that were never filled.
    ASSERT_EQ(load_configuration(&from_file), 0);
    const bridge_settings& bridge = from_file.settings.bridge;
    EXPECT_TRUE(bridge.mqtt);
    EXPECT_TRUE(bridge.broker.tls);
    EXPECT_EQ(bridge.broker.host, "10.0.0.5");
    EXPECT_EQ(bridge.broker.port, 8884);
    EXPECT_EQ(bridge.broker.user, "home");
    EXPECT_EQ(bridge.broker.password, "s3cret");
    EXPECT_TRUE(bridge.broker.has_password);
    EXPECT_EQ(bridge.base, "house");
    EXPECT_FALSE(bridge.ha);
    EXPECT_TRUE(bridge.metrics);
    EXPECT_EQ(bridge.metrics_at.port, 9700);
    EXPECT_EQ(from_file.settings.poll, 20u);

    // Option by option the command line wins; a broker it names brings its own
    // password and CA, and the file's stay with the file's broker.
    service_request both;
    both.config_path = file;
    // Four options over the same file: two replace what the file sets (the broker and poll, 20
    // becoming 5), one moves the metrics port from 9700 to 9800, and --ha-prefix= sets something
    // the file leaves out. base and ha are not given, so they must still come from the file.
    both.given = {given("--mqtt=mqtt://10.0.0.9"), given("--poll=5"), given("--ha-prefix=ha1"), given("--metrics=9800")};
    ASSERT_EQ(load_configuration(&both), 0);
    const bridge_settings& merged = both.settings.bridge;
    EXPECT_EQ(merged.broker.host, "10.0.0.9");
    EXPECT_FALSE(merged.broker.tls);
    EXPECT_FALSE(merged.broker.has_password);
    EXPECT_EQ(merged.broker.password, "");
    EXPECT_EQ(merged.ca_file, "");
    EXPECT_EQ(merged.base, "house");
    EXPECT_EQ(merged.ha_prefix, "ha1");
    EXPECT_FALSE(merged.ha);
    EXPECT_EQ(merged.metrics_at.port, 9800);
    EXPECT_EQ(both.settings.poll, 5u);
    std::string why;
    // Null is the answer when no setting is refused; otherwise the result is the option at fault
    // and why holds the reason.
    EXPECT_EQ(refused_service_setting(&both, &why), nullptr) << why;

    // A detail of the command line over the file's broker fits it or is refused.
    service_request detail;
    detail.config_path = file;
    // The password file does not exist, yet loading succeeds: the path is first opened by
    // refused_service_setting, which is where the refusal has to show.
    detail.given = {given("--mqtt-password-file=/nonexistent/pw")};
    ASSERT_EQ(load_configuration(&detail), 0);
    EXPECT_STREQ(refused_service_setting(&detail, &why), "--mqtt-password-file=");
    EXPECT_EQ(why, "cannot read /nonexistent/pw: No such file or directory");

    // A file with a mistake loads nothing.
    service_request bad;
    bad.config_path = dir.write("bad.conf", "[mqtt]\nport = 1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_configuration(&bad), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bad.conf:2:1"), std::string::npos);
    EXPECT_FALSE(bad.has_config);
    EXPECT_FALSE(bad.settings.bridge.mqtt);
}

TEST(ServiceFront, AOneShotLooksForTheServiceWhereItsConfigurationPutsTheSocket)
{
    tavrisk_test::ScratchDir dir;
    const std::string file = dir.write("tavrisk.conf", "control = \"/srv/home.sock\"\n");
    service_request configured;
    configured.config_path = file;
    ASSERT_EQ(load_configuration(&configured), 0);
    service_request controlled;
    controlled.given = {given("--control=/srv/given.sock")};
    ASSERT_EQ(load_configuration(&controlled), 0);
    service_request via;
    // This request is routed without load_configuration; the path given with --via= is enough for
    // its route.
    via.via_path = "/srv/via.sock";
    service_request bare;
    ASSERT_EQ(load_configuration(&bare), 0);
    // The rows refer to the requests above by reference, so those must stay in place while the
    // table is in use. The bare row computes its path with control_socket_of instead of spelling
    // it out, so the test does not fix where that default lies.
    const struct {
        const char* what;
        const service_request& service;
        std::string path;
        bool always;
        bool looks_further; // at the system's configuration and its service's place, once the port is held
    } cases[] = {
        {"--config=", configured, "/srv/home.sock", false, false},
        {"--control=", controlled, "/srv/given.sock", false, false},
        {"--via=", via, "/srv/via.sock", true, false},
        {"nothing", bare, control_socket_of(bare.settings), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const relay_route route = route_through_service(c.service);
        EXPECT_EQ(route.path, c.path);
        EXPECT_EQ(route.always, c.always);
        // Asserted, since the branch below calls more_paths and an empty function cannot be
        // called. Whether it is set at all is the answer to looks_further.
        ASSERT_EQ(static_cast<bool>(route.more_paths), c.looks_further);
        if (c.looks_further) {
            const std::vector<std::string> more = route.more_paths();
            ASSERT_FALSE(more.empty());
            // The last place tried is the default control socket; what comes before it is left
            // open.
            EXPECT_EQ(more.back(), DEFAULT_CONTROL_SOCKET);
        }
        ASSERT_TRUE(static_cast<bool>(route.unreached));
    }
    // The handler gets the held port and the paths already tried, and must name them all in that
    // order, joined by commas.
    const std::string said = tavrisk_test::capture_stderr(
        [&] { route_through_service(bare).unreached(3610, {"/run/user/7/tavrisk.sock", "/run/tavrisk/tavrisk.sock"}); });
    EXPECT_EQ(said, "tavrisk: port 3610 is held, and no tavrisk service answers at /run/user/7/tavrisk.sock, "
                    "/run/tavrisk/tavrisk.sock: --via=SOCKET sends through a service's control socket, --config=FILE "
                    "finds it from the service's configuration\n");
}
