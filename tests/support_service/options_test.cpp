#include "options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "settings_change.h"
#include "temporary_folder.h"
#include "test_certificate.h"

namespace TarvoOrvane::SupportService {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

ParsedOptions Service(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "support_service");
  return ParseOptions(static_cast<int>(arguments.size()), arguments.data());
}

TEST(ServiceOptionsTest, DefaultsAreLoopbackAndFreePorts) {
  const auto parsed = Service({});
  ASSERT_TRUE(parsed.run);
  EXPECT_EQ(parsed.settings.grpc_address, "127.0.0.1:0");
  EXPECT_EQ(parsed.settings.http_address, "127.0.0.1:0");
  EXPECT_EQ(parsed.settings.data_folder, "support_service_data");
  EXPECT_EQ(parsed.settings.tickets.retry_pause, seconds(2));
  EXPECT_EQ(parsed.settings.tickets.hello_limit, seconds(10));
  EXPECT_EQ(parsed.settings.http_idle_limit, seconds(60));
  EXPECT_EQ(parsed.settings.stop_limit, seconds(10));
  EXPECT_EQ(Service({"--stop-seconds", "0"}).settings.stop_limit, seconds(0));
}

TEST(ServiceOptionsTest, AllCanBeSet) {
  const auto parsed = Service({"--allow-list", "--grpc-address", "unix:/tmp/x", "--http-address",
                               "[::1]:8080", "--data", "/tmp/d", "--retry-seconds", "7"});
  ASSERT_TRUE(parsed.run) << parsed.text;
  EXPECT_EQ(parsed.settings.grpc_address, "unix:/tmp/x");
  EXPECT_EQ(parsed.settings.http_address, "[::1]:8080");
  EXPECT_EQ(parsed.settings.data_folder, "/tmp/d");
  EXPECT_EQ(parsed.settings.tickets.retry_pause, seconds(7));
}

TEST(ServiceOptionsTest, LimitsAreSetAsCountsAndSizes) {
  const auto parsed = Service({"--max-upload",
                               "500MB",
                               "--free-space",
                               "2 GiB",
                               "--max-streams",
                               "5",
                               "--max-silent-streams",
                               "4",
                               "--max-connections-per-address",
                               "3",
                               "--max-queued-tickets",
                               "7",
                               "--max-open-tickets",
                               "8",
                               "--keep-archives",
                               "9",
                               "--keep-bytes",
                               "1TiB",
                               "--keep-days",
                               "30",
                               "--keep-per-device",
                               "0"});
  ASSERT_TRUE(parsed.run) << parsed.text;
  EXPECT_EQ(parsed.settings.largest_upload, 500'000'000U);
  EXPECT_EQ(parsed.settings.disk_stays_free, std::uint64_t{2} << 30);
  EXPECT_EQ(parsed.settings.tickets.most_streams, 5U);
  EXPECT_EQ(parsed.settings.tickets.most_silent_streams, 4U);
  EXPECT_EQ(parsed.settings.connections_per_address, 3U);
  EXPECT_EQ(parsed.settings.tickets.most_queued, 7U);
  EXPECT_EQ(parsed.settings.tickets.most_open, 8U);
  EXPECT_EQ(parsed.settings.retention.archives, 9U);
  EXPECT_EQ(parsed.settings.retention.bytes, std::uint64_t{1} << 40);
  EXPECT_EQ(parsed.settings.retention.days, 30U);
  EXPECT_EQ(parsed.settings.retention.archives_per_device, 0U);
}

TEST(ServiceOptionsTest, LimitsHaveDefaults) {
  const ServiceSettings settings = Service({}).settings;
  EXPECT_EQ(settings.largest_upload, std::uint64_t{4} << 30);
  EXPECT_FALSE(settings.disk_stays_free);
  EXPECT_EQ(settings.tickets.most_streams, 20'000U);
  EXPECT_EQ(settings.tickets.most_silent_streams, 1000U);
  EXPECT_EQ(settings.connections_per_address, 200U);
  EXPECT_EQ(settings.tickets.most_queued, 100U);
  EXPECT_EQ(settings.tickets.most_open, 100'000U);
  EXPECT_EQ(settings.retention.archives, 100'000U);
  EXPECT_FALSE(settings.retention.bytes);
  EXPECT_EQ(settings.retention.days, 365U);
  EXPECT_EQ(settings.retention.archives_per_device, 1000U);
}

TEST(ServiceOptionsTest, LogIsPlainUnlessJsonIsWanted) {
  EXPECT_EQ(Service({}).settings.log_format, LogFormat::kPlain);
  EXPECT_EQ(Service({"--log-format", "json"}).settings.log_format, LogFormat::kJson);
  EXPECT_EQ(Service({"--log-format", "xml"}).exit_status, 2);
}

TEST(ServiceOptionsTest, RestoreIsOfTheCommandLineAlone) {
  EXPECT_EQ(Service({"--restore", "/tmp/b.tar"}).restore, "/tmp/b.tar");
  EXPECT_TRUE(Service({}).restore.empty());
  const auto beside = Service({"--restore", "/tmp/b.tar", "--data", "/tmp/d", "--webhook-url",
                               "https://example.org/", "--webhook-secret-file", "/run/credentials/nothing"});
  EXPECT_TRUE(beside.run) << "what the service alone needs is not looked at: " << beside.text;
  EXPECT_EQ(beside.settings.data_folder, "/tmp/d");
  EXPECT_EQ(Service({"--restore", "/tmp/b.tar", "--data", ""}).exit_status, 2);
  const auto nameless = Service({"--restore", ""});
  EXPECT_FALSE(nameless.run) << "no service starts by mistake";
  EXPECT_THAT(nameless.text, HasSubstr("--restore: the file's name is empty"));
  const auto unchecked = Service({"--restore", "/tmp/b.tar", "--check-config"});
  EXPECT_EQ(unchecked.exit_status, 2) << "a restore looks at little of the configuration: " << unchecked.text;
  const test_support::TemporaryFolder temp;
  test_support::WriteFile(temp.path() / "conf", "restore = /tmp/b.tar\n");
  EXPECT_EQ(Service({"--config", temp.File("conf").c_str()}).exit_status, 2);
}

TEST(ServiceOptionsTest, WrongOnesAreExplainedWithStatus2) {
  for (const auto& arguments :
       std::vector<std::vector<const char*>>{{"--grpc-address", "nonsense"},
                                             {"--http-address", "unix:/tmp/x"},
                                             {"--retry-seconds", "0"},
                                             {"--retry-seconds", "86401"},
                                             {"--max-upload", "0"},
                                             {"--max-upload", "4 parsecs"},
                                             {"--max-upload", "-1"},
                                             {"--free-space", "99999999999 TiB"},
                                             {"--max-streams", "0"},
                                             {"--max-connections-per-address", "1001"},
                                             {"--max-queued-tickets", "0"},
                                             {"--keep-days", "100000"},
                                             {"--keep-archives", "-5"},
                                             {"--data", ""},
                                             {"--unknown"},
                                             {"extra"}}) {
    const auto parsed = Service(arguments);
    EXPECT_FALSE(parsed.run) << arguments[0];
    EXPECT_EQ(parsed.exit_status, 2);
    EXPECT_FALSE(parsed.text.empty());
  }
}

TEST(ServiceOptionsTest, HelpHasExamplesAndStatus0) {
  const auto parsed = Service({"--help"});
  EXPECT_FALSE(parsed.run);
  EXPECT_EQ(parsed.exit_status, 0);
  EXPECT_THAT(parsed.text, HasSubstr("Examples:"));
}

TEST(ServiceOptionsTest, HowDevicesAreKnownIsSaid) {
  EXPECT_EQ(Service({}).settings.tickets.trust, Trust::kOwnAuthority);
  EXPECT_EQ(Service({"--allow-list"}).settings.tickets.trust, Trust::kAllowList);
  const auto other = Service({"--device-authority", "/dev/null"});
  EXPECT_EQ(other.settings.tickets.trust, Trust::kOtherAuthority);
  EXPECT_EQ(other.settings.identity.device_authority, "/dev/null");
}

TEST(ServiceOptionsTest, WhatContradictsItselfIsExplained) {
  EXPECT_THAT(Service({"--allow-list", "--device-authority", "/dev/null"}).text,
              HasSubstr("exclude each other"));
  EXPECT_THAT(Service({"--certificate", "/dev/null"}).text, HasSubstr("go together"));
  EXPECT_THAT(Service({"--grpc-address", "unix:/tmp/x"}).text,
              HasSubstr("no certificates are shown on a unix socket"));
  EXPECT_THAT(Service({"--device-authority", "/nowhere/ca.pem"}).text,
              HasSubstr("--device-authority: /nowhere/ca.pem: No such file"));
  EXPECT_THAT(Service({"--device-authority", "/dev/null"}).text, HasSubstr("/dev/null can't be used"));
  EXPECT_THAT(Service({"--grpc-address", "0.0.0.0:0"}).text, HasSubstr("--name is missing"));
  EXPECT_THAT(Service({"--name", "bad name"}).text, HasSubstr("--name: \"bad name\""));
  EXPECT_THAT(Service({"--name", ""}).text, HasSubstr("--name: the name is empty"));
}

TEST(ServiceOptionsTest, CertificateAndKeyOfTwoPairsAreExplained) {
  const test_support::TemporaryFolder folder;
  test_support::WriteFile(folder.File("pem"), Testing::MakeTestCertificate().certificate);
  test_support::WriteFile(folder.File("key"), Testing::MakeTestCertificate().key);
  const auto parsed = Service({"--certificate", folder.File("pem").c_str(), "--key",
                               folder.File("key").c_str(), "--authority", folder.File("pem").c_str()});
  EXPECT_EQ(parsed.exit_status, 2);
  EXPECT_THAT(parsed.text, HasSubstr("can't be used"));
}

TEST(ServiceOptionsTest, FileSaysTheSameAsTheLineWhichCounts) {
  const test_support::TemporaryFolder folder;
  const std::string file = folder.File("service.conf");
  test_support::WriteFile(
      file, "# a comment\ngrpc-address = \"127.0.0.1:5\"\nallow-list = true\nname = [\"a\", \"b\"]\n");
  const auto parsed = Service({"--config", file.c_str(), "--http-address", "127.0.0.1:6"});
  ASSERT_TRUE(parsed.run) << parsed.text;
  EXPECT_EQ(parsed.settings.grpc_address, "127.0.0.1:5");
  EXPECT_EQ(parsed.settings.http_address, "127.0.0.1:6");
  EXPECT_EQ(parsed.settings.tickets.trust, Trust::kAllowList);
  EXPECT_THAT(parsed.settings.identity.names, ElementsAre("a", "b"));
  EXPECT_EQ(Service({"--config", file.c_str(), "--grpc-address", "127.0.0.1:7"}).settings.grpc_address,
            "127.0.0.1:7");
}

TEST(ServiceOptionsTest, FileIsCheckedWithoutAStart) {
  const test_support::TemporaryFolder folder;
  const std::string file = folder.File("service.conf");
  test_support::WriteFile(file, "allow-list = true\n");
  const auto good = Service({"--config", file.c_str(), "--check-config"});
  EXPECT_FALSE(good.run);
  EXPECT_EQ(good.exit_status, 0) << good.text;
  for (const char* text : {"unknown = 1\n", "http-address = nowhere\n", "retry-seconds = 0\n"}) {
    test_support::WriteFile(file, text);
    const auto bad = Service({"--config", file.c_str(), "--check-config"});
    EXPECT_FALSE(bad.run);
    EXPECT_EQ(bad.exit_status, 2) << text;
  }
  EXPECT_EQ(Service({"--config", "/nowhere/service.conf"}).exit_status, 2);
}

// ---- settings that are read again ----

TEST(SettingsChangeTest, WhatCanChangeIsTakenAndWhatCanNotIsNamed) {
  ServiceSettings running;
  ServiceSettings read;
  EXPECT_THAT(TakeChanges(running, read), ElementsAre());
  read.grpc_address = "127.0.0.1:5";
  read.tickets.trust = Trust::kAllowList;
  read.tickets.retry_pause = seconds(9);
  read.retention.days = 7;
  EXPECT_THAT(TakeChanges(running, read),
              ElementsAre("grpc-address: changed, takes a restart", "allow-list: changed, takes a restart",
                          "retry-seconds: changed, and counts from now on",
                          "keep-days: changed, and counts from now on"));
  EXPECT_EQ(running.grpc_address, ServiceSettings().grpc_address);
  EXPECT_EQ(running.tickets.trust, Trust::kOwnAuthority);
  EXPECT_EQ(running.tickets.retry_pause, seconds(9));
  EXPECT_EQ(running.retention.days, 7U);
  EXPECT_EQ(TakeChanges(running, read).size(), 2U)
      << "what takes a restart differs as long as there was none";
}

// ---- the webhook ----

class WebhookOptionsTest : public ::testing::Test {
 protected:
  WebhookOptionsTest() { SetSecret("0123456789abcdef\nmore\n", 0600); }
  void SetSecret(const std::string& text, mode_t mode) {
    test_support::WriteFile(secret_, text);
    ASSERT_EQ(chmod(secret_.c_str(), mode), 0);
  }
  [[nodiscard]] ParsedOptions With(const char* url) const {
    return Service({"--webhook-url", url, "--webhook-secret-file", secret_.c_str()});
  }

  const test_support::TemporaryFolder temp_;
  const std::string secret_ = temp_.File("secret");
};

TEST_F(WebhookOptionsTest, UrlAndTheFilesFirstLineAreTaken) {
  const auto parsed = With("https://example.org/hook?key=1");
  ASSERT_TRUE(parsed.run) << parsed.text;
  EXPECT_EQ(parsed.settings.webhook.url, "https://example.org/hook?key=1");
  EXPECT_EQ(parsed.settings.webhook.secret, "0123456789abcdef");
  EXPECT_TRUE(Service({}).settings.webhook.url.empty());
}

TEST_F(WebhookOptionsTest, PlainHttpIsForThisMachineAlone) {
  for (const char* url :
       {"http://127.0.0.1:8080/", "http://127.9.9.9/", "http://localhost:1/x", "http://[::1]/"}) {
    EXPECT_TRUE(With(url).run) << url;
  }
  for (const char* url :
       {"http://example.org/", "http://127.0.0.1.example.org/", "http://localhost.example.org/",
        "http://10.0.0.1/", "http://127.0.0.1@example.org/"}) {
    EXPECT_THAT(With(url).text, HasSubstr("is not encrypted")) << url;
  }
}

TEST_F(WebhookOptionsTest, WhatIsNoSuchUrlIsRefused) {
  for (const char* url : {"ftp://example.org/", "example.org:x:y", "file:///etc/passwd", "https://"}) {
    EXPECT_EQ(With(url).exit_status, 2) << url;
  }
  EXPECT_THAT(With("https://me:word@example.org/").text, HasSubstr("has a name or a password"));
}

TEST_F(WebhookOptionsTest, SecretHasToBeOneAndKeptFromOthers) {
  EXPECT_THAT(Service({"--webhook-url", "https://example.org/"}).text, HasSubstr("go together"));
  EXPECT_THAT(Service({"--webhook-secret-file", secret_.c_str()}).text, HasSubstr("go together"));
  SetSecret("0123456789abcdef\n", 0604);
  EXPECT_THAT(With("https://example.org/").text, HasSubstr("chmod 600 " + secret_));
  SetSecret("0123456789abcde\n", 0600);
  const std::string text = With("https://example.org/").text;
  EXPECT_THAT(text, HasSubstr("16 to 4096 bytes"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("0123456789abcde"))) << "a secret is told to nobody";
  SetSecret(std::string(4097, 'x'), 0600);
  EXPECT_THAT(With("https://example.org/").text, HasSubstr("16 to 4096 bytes"));
  std::filesystem::remove(secret_);
  EXPECT_THAT(With("https://example.org/").text, HasSubstr("No such file"));
}

// ---- the packaged file ----

/// What the expression's first group matches, wherever it does.
std::set<std::string> AllMatches(const std::string& text, const std::string& expression) {
  const std::regex regex(expression, std::regex::ECMAScript | std::regex::multiline);
  std::set<std::string> found;
  for (std::sregex_iterator match(text.begin(), text.end(), regex), end; match != end; ++match) {
    found.insert((*match)[1]);
  }
  return found;
}

TEST(PackagedConfigurationTest, HasEveryOptionThatAFileMayHold) {
  std::set<std::string> options = AllMatches(Service({"--help"}).text, "^  .*--([a-z-]+)");
  for (const char* option : {"help", "version", "config", "check-config", "restore"}) {
    EXPECT_EQ(options.erase(option), 1) << option;
  }
  EXPECT_EQ(AllMatches(test_support::ReadFile(PACKAGED_CONFIGURATION), "^#?([a-z-]+) = "), options);
}

TEST(SettingsChangeTest, EveryOptionThatAFileMayHoldIsLookedAt) {
  std::set<std::string> options = AllMatches(Service({"--help"}).text, "^  .*--([a-z-]+)");
  for (const char* option : {"help", "version", "config", "check-config", "restore"}) options.erase(option);
  const auto known = KnownSettings();
  EXPECT_EQ(std::set<std::string>(known.begin(), known.end()), options);
}

TEST(PackagedConfigurationTest, AsItIsLeavesAllButAddressesAndFolderAtTheDefaults) {
  const auto parsed = Service({"--config", PACKAGED_CONFIGURATION});
  ASSERT_TRUE(parsed.run) << parsed.text;
  EXPECT_EQ(parsed.settings.grpc_address, "127.0.0.1:50051");
  EXPECT_EQ(parsed.settings.http_address, "127.0.0.1:8443");
  EXPECT_EQ(parsed.settings.data_folder, "/var/lib/tarvo-support-service");
  const ServiceSettings defaults;
  EXPECT_EQ(parsed.settings.api_address, defaults.api_address);
  EXPECT_EQ(parsed.settings.identity.names, defaults.identity.names);
  EXPECT_EQ(parsed.settings.tickets.trust, defaults.tickets.trust);
  EXPECT_EQ(parsed.settings.tickets.retry_pause, defaults.tickets.retry_pause);
  ServiceSettings changed = defaults;
  EXPECT_THAT(TakeChanges(changed, parsed.settings),
              ElementsAre("grpc-address: changed, takes a restart", "http-address: changed, takes a restart",
                          "data: changed, takes a restart"));
}

TEST(PackagedConfigurationTest, UnitGivesTheServiceTheTimeItsEndMayTake) {
  const auto limits = AllMatches(test_support::ReadFile(PACKAGED_UNIT), "^TimeoutStopSec=([0-9]+)$");
  ASSERT_EQ(limits.size(), 1U);
  // Behind the wait for uploads, answers have five seconds to be taken. The rest is for the disk.
  EXPECT_GE(seconds(std::stoi(*limits.begin())), ServiceSettings().stop_limit + seconds(15));
}

TEST(PackagedConfigurationTest, EveryLineCanBeMadeToCount) {
  const test_support::TemporaryFolder folder;
  const Testing::TestCertificate own = Testing::MakeTestCertificate();
  for (const char* file : {"devices-ca.pem", "service.pem", "ca.pem", "receiver-ca.pem"}) {
    test_support::WriteFile(folder.File(file), own.certificate);
  }
  test_support::WriteFile(folder.File("service.key"), own.key);
  test_support::WriteFile(folder.File("webhook-secret"), std::string(16, 's'));
  ASSERT_EQ(chmod(folder.File("webhook-secret").c_str(), 0600), 0);
  const std::string commented = test_support::ReadFile(PACKAGED_CONFIGURATION);
  const std::string text =
      std::regex_replace(std::regex_replace(commented, std::regex("(^|\n)#([a-z-]+ = )"), "$1$2"),
                         std::regex("= /etc/ssl/support"), "= " + folder.path().string());
  EXPECT_THAT(AllMatches(text, "^#([a-z-]+) = "), ElementsAre());
  const std::string file = folder.File("service.conf");
  test_support::WriteFile(file, text);
  const auto parsed = Service({"--config", file.c_str()});
  ASSERT_TRUE(parsed.run) << parsed.text;
  EXPECT_EQ(parsed.settings.api_address, "0.0.0.0:8444");
  EXPECT_THAT(parsed.settings.identity.names, ElementsAre("support.example.org"));
  EXPECT_EQ(parsed.settings.tickets.trust, Trust::kOtherAuthority);
  EXPECT_EQ(parsed.settings.identity.device_authority, folder.File("devices-ca.pem"));
  EXPECT_EQ(parsed.settings.identity.certificate, folder.File("service.pem"));
  EXPECT_EQ(parsed.settings.identity.key, folder.File("service.key"));
  EXPECT_EQ(parsed.settings.identity.authority, folder.File("ca.pem"));
  ServiceSettings changed;
  for (const std::string& line : TakeChanges(changed, parsed.settings)) {
    // Two limits are examples, because their defaults depend on the disk. The others stand there as they are.
    if (line.rfind("free-space", 0) == 0 || line.rfind("keep-bytes", 0) == 0) continue;
    EXPECT_THAT(line, HasSubstr("takes a restart"));
  }
  EXPECT_EQ(parsed.settings.disk_stays_free, std::uint64_t{10} << 30);
  EXPECT_EQ(parsed.settings.retention.bytes, std::uint64_t{200} << 30);
  EXPECT_EQ(parsed.settings.tickets.retry_pause, ServiceSettings().tickets.retry_pause);
  EXPECT_EQ(parsed.settings.webhook.secret, std::string(16, 's'));
  EXPECT_EQ(parsed.settings.webhook.authority, folder.File("receiver-ca.pem"));
}

}  // namespace
}  // namespace TarvoOrvane::SupportService
