// The service's settings from its configuration file: what the file says
// reaches the bridge and the metrics endpoint, and the command line wins.
#include <gtest/gtest.h>

#include "app/service_front.hpp"
#include "support/test_support.hpp"

TEST(ServiceFront, TheFilesBridgeAndMetricsApplyWhereTheCommandLineGaveNone)
{
    tavrisk_test::ScratchDir dir;
    const std::string file = dir.write("tavrisk.conf", "[mqtt]\nurl = \"mqtts://home@10.0.0.5:8884\"\npassword = \"s3cret\"\n"
                                                      "base = \"house\"\nha = false\n\n[metrics]\nlisten = \"127.0.0.1:9700\"\n");
    service_request from_file;
    from_file.config_path = file;
    ASSERT_EQ(load_configuration(&from_file), 0);
    const bridge_settings& bridge = from_file.bridge;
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

    // A broker named on the command line keeps its own settings.
    service_request both;
    both.config_path = file;
    both.bridge.mqtt = true;
    both.bridge.broker.host = "10.0.0.9";
    ASSERT_EQ(load_configuration(&both), 0);
    EXPECT_EQ(both.bridge.broker.host, "10.0.0.9");
    EXPECT_EQ(both.bridge.base, "tavrisk");

    // A file with a mistake loads nothing.
    service_request bad;
    bad.config_path = dir.write("bad.conf", "[mqtt]\nport = 1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_configuration(&bad), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bad.conf:2:1"), std::string::npos);
    EXPECT_FALSE(bad.has_config);
    EXPECT_FALSE(bad.bridge.mqtt);
}
