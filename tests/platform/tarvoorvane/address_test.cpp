#include "address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bad_text.h"
#include "library_log.h"
#include "parsed_address.h"

namespace TarvoOrvane::Internal {
namespace {

using testing::HasSubstr;

struct Good {
  std::string text;
  std::string target;
  bool tls;
};

void PrintTo(const Good& good, std::ostream* out) { *out << MakePrintable(good.text, 60); }

class GoodAddressTest : public testing::TestWithParam<Good> {};

TEST_P(GoodAddressTest, BecomesATargetOfGrpc) {
  Address address;
  std::string fault;
  ASSERT_TRUE(ParseAddress(GetParam().text, address, fault)) << fault;
  EXPECT_EQ(address.target, GetParam().target);
  EXPECT_EQ(address.tls, GetParam().tls);
}

const std::string kLabel63(63, 'a');
const std::string kName253 = kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(61, 'a');
const std::string kPath107 = "/" + std::string(106, 'p');

// A row for each form of an address; they look alike because they are rows.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodAddressTest,
    testing::Values(Good{"http://host.example:50051", "dns:///host.example:50051", false},
                    Good{"https://host.example:50051", "dns:///host.example:50051", true},
                    Good{"https://host.example", "dns:///host.example:443", true},
                    Good{"host.example:50051", "dns:///host.example:50051", true},
                    Good{"localhost:1", "dns:///localhost:1", true},
                    Good{"http://support_service:65535", "dns:///support_service:65535", false},
                    Good{"host.example.:443", "dns:///host.example.:443", true},
                    Good{kLabel63 + ":1", "dns:///" + kLabel63 + ":1", true},
                    Good{kName253 + ":1", "dns:///" + kName253 + ":1", true},
                    Good{"http://127.0.0.1:50051", "ipv4:127.0.0.1:50051", false},
                    Good{"127.0.0.1:50051", "ipv4:127.0.0.1:50051", true},
                    Good{"http://[::1]:50051", "ipv6:[::1]:50051", false},
                    Good{"https://[2001:db8::1]", "ipv6:[2001:db8::1]:443", true},
                    Good{"[2001:db8::1]:50051", "ipv6:[2001:db8::1]:50051", true},
                    Good{"unix:/run/support.sock", "unix:/run/support.sock", false},
                    Good{"unix:" + kPath107, "unix:" + kPath107, false}));

TEST(AddressTest, HostPortAndSocketAreTold) {
  const Address named = Testing::ParsedAddress("https://notify.example");
  EXPECT_EQ(named.host, "notify.example");
  EXPECT_EQ(named.port, 443);
  EXPECT_EQ(named.socket_path, "");
  const Address ip = Testing::ParsedAddress("[2001:db8::1]:65535");
  EXPECT_EQ(ip.host, "2001:db8::1");
  EXPECT_EQ(ip.port, 65535);
  const Address local = Testing::ParsedAddress("unix:/run/notify");
  EXPECT_EQ(local.host, "");
  EXPECT_EQ(local.port, 0);
  EXPECT_EQ(local.socket_path, "/run/notify");
}

class BadAddressTest : public testing::TestWithParam<BadText> {};

TEST_P(BadAddressTest, IsRefusedWithWhatIsWrongAndWhatIsAccepted) {
  Address address;
  std::string fault;
  ASSERT_FALSE(ParseAddress(GetParam().text, address, fault)) << address.target;
  EXPECT_THAT(fault, HasSubstr(GetParam().fault));
  EXPECT_THAT(fault, HasSubstr("accepted are http://HOST:PORT (plaintext), https://HOST[:PORT]"));
  EXPECT_EQ(address.target, "");
}

// A row for each fault; they look alike because they are rows.
INSTANTIATE_TEST_SUITE_P(
    Table, BadAddressTest,
    testing::Values(
        BadText{"", "it is empty"}, BadText{"http://", "the port is missing"},
        BadText{"http://host", "the port is missing"}, BadText{"http://host:", "the port is missing"},
        BadText{"https://host:", "the port is missing"}, BadText{"host", "the port is missing"},
        BadText{"127.0.0.1", "the port is missing"}, BadText{"[::1]", "the port is missing"},
        BadText{":50051", "the host is missing"}, BadText{"https://", "the host is missing"},
        BadText{"http://:1", "the host is missing"}, BadText{"host:0", "the port \"0\""},
        BadText{"127.0.0.1:99999", "the port \"99999\" is no number from 1 to 65535"},
        BadText{"host:65536", "the port \"65536\""}, BadText{"host:-1", "the port \"-1\""},
        BadText{"host:50051x", "the port \"50051x\""}, BadText{"host:000080", "the port \"000080\""},
        BadText{"http://host:1/", "the port \"1/\""}, BadText{"https://host/", "\"host/\" is neither"},
        BadText{"https://host/path", "\"host/path\" is neither"},
        BadText{"ftp://host:1", "the scheme \"ftp\" is not supported"},
        BadText{"dns:///host:1", "the scheme \"dns\" is not supported"},
        BadText{"HTTP://host:1", "the scheme \"HTTP\" is not supported"},
        BadText{"http://user:secret@host:1", "user names are not supported"},
        BadText{"::1:50051", "an IPv6 address needs brackets"}, BadText{"[::1:50051", "the closing bracket"},
        BadText{"[::1]50051", "\"50051\" after the host"}, BadText{"[::g]:1", "\"::g\" is no IPv6 address"},
        BadText{"[]:1", "is no IPv6 address"}, BadText{"[fe80::1%eth0]:1", "is no IPv6 address"},
        BadText{"256.0.0.1:1", "\"256.0.0.1\" is neither"}, BadText{"1.2.3:1", "\"1.2.3\" is neither"},
        BadText{"ho st:1", "\"ho st\" is neither"}, BadText{"-host:1", "\"-host\" is neither"},
        BadText{"host-:1", "\"host-\" is neither"}, BadText{"a..b:1", "\"a..b\" is neither"},
        BadText{".:1", "is neither"}, BadText{std::string(64, 'a') + ":1", "is neither"},
        BadText{kName253 + "a:1", "is neither"}, BadText{"host\n:1", "\"host\\n\" is neither"},
        BadText{"h\xc3\xb6st:1", "\\xc3\\xb6"}, BadText{"unix:relative", "must be absolute"},
        BadText{"unix:", "must be absolute"},
        BadText{"unix:/" + std::string(107, 'p'), "longer than 107 bytes"},
        BadText{"unix:/a%41", "a character that is not supported"},
        BadText{"unix:/a?b", "a character that is not supported"},
        BadText{std::string("unix:/a\0b", 9), "a character that is not supported"}));

TEST(AddressTest, DoesNotRepeatAPassword) {
  Address address;
  std::string fault;
  EXPECT_FALSE(ParseAddress("https://user:secret@host:1", address, fault));
  EXPECT_THAT(fault, testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace TarvoOrvane::Internal
