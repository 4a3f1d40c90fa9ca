// Where the cloud client finds the service named by the environment, and what makes it unusable.
#include "cloud/cloud_endpoints.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/fake/fake_world.hpp"

namespace quorvel::desktop::cloud {
namespace {

constexpr const char* auth = "https://sync.example/neondb/auth";
constexpr const char* rest = "https://sync.example/neondb/rest/v1";
constexpr const char* certificate =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ==\n-----END CERTIFICATE-----\n";

class EndpointsFromEnvironment : public ::testing::Test {
  protected:
    EndpointsFromEnvironment() { std::filesystem::create_directories(folder); }

    std::string file_with(std::string_view name, std::string_view content) {
        const std::filesystem::path path = folder / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    std::optional<CloudEndpoints> read(const std::map<std::string, std::string>& variables) {
        return endpoints_from_environment(
            [&](std::string_view name) -> std::optional<std::string> {
                auto found = variables.find(std::string(name));
                if (found == variables.end()) return std::nullopt;
                return found->second;
            },
            world.files);
    }

    platform::fake::FakeWorld world;
    const std::filesystem::path folder = world.data_folder();
};

TEST_F(EndpointsFromEnvironment, BothAddressesOrNone) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
    };
    const std::vector<Case> cases{
        {"neither", {}},
        {"only the auth service", {{"QUORVEL_SYNC_AUTH_URL", auth}}},
        {"only the REST service", {{"QUORVEL_SYNC_REST_URL", rest}}},
        {"an empty one", {{"QUORVEL_SYNC_AUTH_URL", auth}, {"QUORVEL_SYNC_REST_URL", ""}}},
        {"a CA alone", {{"QUORVEL_SYNC_CA", file_with("alone.pem", certificate)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read(c.variables).has_value());
    }
}

TEST_F(EndpointsFromEnvironment, TheCaFileIsTrustedOnlyWhenItHoldsACertificate) {
    struct Case {
        const char* name;
        std::optional<std::string> ca;  // QUORVEL_SYNC_CA, when set
        std::string anchor;
        std::optional<std::string> unusable;
    };
    const std::string missing = (folder / "missing.pem").string();
    const std::string empty = file_with("empty.pem", "");
    const std::string garbage = file_with("garbage.pem", "\x01\x02 not a certificate \xff");
    const std::string key_only = file_with(
        "key.pem", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n");
    const std::string good = file_with("ca.pem", certificate);
    const std::vector<Case> cases{
        {"none", std::nullopt, "", std::nullopt},
        {"an empty variable", "", "", std::nullopt},
        {"a certificate", good, certificate, std::nullopt},
        {"a file that is not there", missing, "", "无法读取同步服务的证书文件：" + missing},
        {"an empty file", empty, "", "同步服务的证书文件中没有证书：" + empty},
        {"garbage", garbage, "", "同步服务的证书文件中没有证书：" + garbage},
        {"a key and no certificate", key_only, "", "同步服务的证书文件中没有证书：" + key_only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> variables{{"QUORVEL_SYNC_AUTH_URL", auth},
                                                     {"QUORVEL_SYNC_REST_URL", rest}};
        if (c.ca) variables["QUORVEL_SYNC_CA"] = *c.ca;
        auto endpoints = read(variables);
        ASSERT_TRUE(endpoints);
        EXPECT_EQ(endpoints->auth_base, auth);
        EXPECT_EQ(endpoints->rest_base, rest);
        EXPECT_EQ(endpoints->trust_anchor_pem, c.anchor);
        EXPECT_EQ(endpoints->unusable, c.unusable);
        EXPECT_EQ(service_refusal(*endpoints), c.unusable);
    }
}

}  // namespace
}  // namespace quorvel::desktop::cloud
