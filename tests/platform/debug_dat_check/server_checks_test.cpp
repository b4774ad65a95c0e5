#include "server_checks.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "check_matchers.h"
#include "loopback_socket.h"
#include "parsed_address.h"
#include "scripted_server.h"
#include "steerable_server.h"
#include "temporary_folder.h"

namespace DebugDatCheck {
namespace {

using std::chrono::milliseconds;
using TarvoOrvane::Internal::Address;
using TarvoOrvane::Internal::ScopedFd;
using TarvoOrvane::Internal::TlsFiles;
using TarvoOrvane::Testing::LocalServer;
using TarvoOrvane::Testing::MakeTestCertificate;
using TarvoOrvane::Testing::ParsedAddress;
using TarvoOrvane::Testing::ScriptedServer;
using TarvoOrvane::Testing::ServerOptions;
using test_support::TemporaryFolder;
using ::testing::StartsWith;

constexpr char kSystemRoots[] = "/etc/ssl/certs/ca-certificates.crt";

/// Far above what loopback needs, also on a busy machine.
constexpr ServerLimits kLimits{milliseconds(10'000), milliseconds(200)};
/// For a server that never answers.
constexpr ServerLimits kShort{milliseconds(300), milliseconds(200)};

/// Takes connections, by its queue, and says nothing.
struct SilentServer {
  int port = 0;
  ScopedFd socket{ListenOnLoopback(port)};
};

std::string Url(const std::string& scheme, int port) {
  return scheme + "://127.0.0.1:" + std::to_string(port);
}

// ---- addresses ----

Check NotificationAddress(const std::string& url) {
  std::optional<Address> out;
  Check check = CheckNotificationAddress(url, out);
  EXPECT_EQ(out.has_value(), check.state != State::kProblem);
  return check;
}

TEST(NotificationAddressCheckTest, UsableAddressesAreToldWithTheirProtection) {
  EXPECT_THAT(NotificationAddress("https://notify.example.com"), IsOk("https://notify.example.com, TLS"));
  EXPECT_THAT(NotificationAddress("[::1]:50051"), IsOk(", TLS"));
  EXPECT_THAT(NotificationAddress("http://127.0.0.1:50051"), IsOk("not encrypted, to this machine"));
  EXPECT_THAT(NotificationAddress("http://[::1]:50051"), IsOk("to this machine"));
  EXPECT_THAT(NotificationAddress("unix:/run/notify"), IsOk("unix:/run/notify"));
}

TEST(NotificationAddressCheckTest, SocketThatOthersCouldPutThereIsWarnedOf) {
  const test_support::TemporaryFolder temp;
  EXPECT_THAT(NotificationAddress("unix:" + temp.File("socket")), IsOk("socket"));
  chmod(temp.File("").c_str(), 01777);
  EXPECT_THAT(NotificationAddress("unix:" + temp.File("socket")),
              AllOf(Warns("mode 1777"), Advises("chmod go-w")));
}

TEST(NotificationAddressCheckTest, PlaintextToAnotherMachineIsWarnedOf) {
  EXPECT_THAT(NotificationAddress("http://notify.example.com:80"),
              AllOf(Warns("not encrypted"), Advises("https://")));
}

TEST(NotificationAddressCheckTest, UnusableAddressIsAProblemWithTheClientsOwnWords) {
  EXPECT_THAT(NotificationAddress("127.0.0.1:99999"),
              AllOf(IsProblem("no number from 1 to 65535"), Advises("restart the daemon")));
}

TEST(NotificationAddressCheckTest, HostIsTakenFromEveryForm) {
  for (const auto& [url, host] :
       std::vector<std::pair<std::string, std::string>>{{"https://notify.example.com", "notify.example.com"},
                                                        {"192.0.2.1:5", "192.0.2.1"},
                                                        {"[2001:db8::1]:5", "2001:db8::1"},
                                                        {"unix:/run/notify", ""}}) {
    std::optional<Address> address;
    static_cast<void>(CheckNotificationAddress(url, address));
    ASSERT_TRUE(address) << url;
    EXPECT_EQ(address->host, host);
  }
}

Check CssAddressOf(const std::string& url, CssAddress& address) {
  std::optional<CssAddress> out;
  Check check = CheckCssAddress(url, out);
  EXPECT_EQ(out.has_value(), check.state != State::kProblem);
  address = out.value_or(CssAddress());
  return check;
}

Check CssAddressOf(const std::string& url) {
  CssAddress ignored;
  return CssAddressOf(url, ignored);
}

TEST(CssAddressCheckTest, UsableAddressesAreToldWithTheirProtection) {
  CssAddress address;
  EXPECT_THAT(CssAddressOf("https://files.example.com/css", address),
              IsOk("https://files.example.com/css, TLS"));
  EXPECT_TRUE(address.tls);
  EXPECT_EQ(address.host, "files.example.com");
  EXPECT_THAT(CssAddressOf("http://[::1]:8080", address), IsOk("to this machine"));
  EXPECT_FALSE(address.tls);
  EXPECT_EQ(address.host, "::1");
}

TEST(CssAddressCheckTest, AddressWithoutSchemeMeansHttpsAsInATransfer) {
  CssAddress address;
  EXPECT_THAT(CssAddressOf("files.example.com:8443", address), IsOk("https://files.example.com:8443, TLS"));
  EXPECT_EQ(address.url, "files.example.com:8443");
}

TEST(CssAddressCheckTest, PlaintextToAnotherMachineIsWarnedOf) {
  EXPECT_THAT(CssAddressOf("http://files.example.com"), AllOf(Warns("not encrypted"), Advises("https://")));
}

TEST(CssAddressCheckTest, WhatATransferCouldNotUseIsAProblem) {
  EXPECT_THAT(CssAddressOf("ftp://files.example.com"), IsProblem("the scheme ftp is not supported"));
  EXPECT_THAT(CssAddressOf("https://files.example.com:port"), IsProblem("ort"));
  EXPECT_THAT(CssAddressOf("https://files example"), AllOf(IsProblem(""), Advises("https://HOST")));
  EXPECT_THAT(CssAddressOf("https://files.example.com/?a=b"), IsProblem("query"));
  EXPECT_THAT(CssAddressOf("https://files.example.com/#a"), IsProblem("fragment"));
}

TEST(CssAddressCheckTest, SlashAtTheEndIsWarnedOf) {
  EXPECT_THAT(CssAddressOf("https://files.example.com/"),
              AllOf(Warns("ends in a slash"), Advises("Remove the slash")));
}

TEST(CssAddressCheckTest, PasswordIsNotShown) {
  for (const char* url : {"https://user:secret@files.example.com", "https://user:secret@files.example.com/?",
                          "https://user:secret@files.example.com/", "ftp://user:secret@files.example.com",
                          "https://user:secret@files.example.com:port"}) {
    const Check check = CssAddressOf(url);
    EXPECT_THAT(check.text + check.advice, Not(HasSubstr("secret"))) << url;
  }
}

// ---- names ----

TEST(HostCheckTest, AddressesAndSocketsNeedNoLookup) {
  EXPECT_THAT(CheckHost("x", "192.0.2.1", kLimits), IsOk("192.0.2.1 is an address"));
  EXPECT_THAT(CheckHost("x", "2001:db8::1", kLimits), IsOk("is an address"));
  EXPECT_THAT(CheckHost("x", "", kLimits), IsOk("unix socket"));
}

TEST(HostCheckTest, NameIsToldWithItsAddresses) {
  EXPECT_THAT(CheckHost("x", "localhost", kLimits), IsOk("localhost is "));
}

TEST(HostCheckTest, UnknownNameIsAProblem) {
  // No name server is asked for a name with an empty label.
  EXPECT_THAT(CheckHost("x", "no..name", kLimits),
              AllOf(IsProblem("no..name: "), Advises("/etc/resolv.conf")));
}

// ---- the notification stream ----

Check Stream(const Address& address, const TlsFiles& tls = {}, const ServerLimits& limits = kLimits) {
  return CheckStream(address, tls, kSystemRoots, limits);
}

TEST(StreamCheckTest, StreamThatOpensIsClosedAgainWithoutHello) {
  ScriptedServer server;
  EXPECT_THAT(Stream(LocalServer(server.port())), IsOk("opens"));
  // Only a Hello makes a session; one that was on its way before the stream's end would have come by now.
  EXPECT_EQ(server.AwaitSession(milliseconds(100)), nullptr);
}

TEST(StreamCheckTest, UnixSocketOpens) {
  const TemporaryFolder temp;
  ServerOptions options;
  options.listen = "unix:" + temp.File("socket");
  const ScriptedServer server(options);
  EXPECT_THAT(Stream(ParsedAddress(options.listen)), IsOk("opens"));
}

TEST(StreamCheckTest, HiddenUnixSocketIsAProblemForAnOrdinaryUser) {
  const TemporaryFolder temp;
  ServerOptions options;
  options.listen = "unix:" + temp.File("socket");
  const ScriptedServer server(options);
  chmod(temp.File("").c_str(), 0755);
  chmod(temp.File("socket").c_str(), 0);
  const AsOrdinaryUser ordinary_user;
  EXPECT_THAT(Stream(ParsedAddress(options.listen)),
              AllOf(IsProblem("Permission denied"), Advises("as root")));
}

TEST(StreamCheckTest, RefusedConnectionIsAProblemThatTellsTheCauseFirst) {
  const UnusedAddress unused;
  const Check check = Stream(LocalServer(unused.port()));
  EXPECT_THAT(check, AllOf(IsProblem("Connection refused"), Advises("Check that the server runs")));
  EXPECT_THAT(check.text, StartsWith("ipv4:127.0.0.1:" + std::to_string(unused.port())));
}

TEST(StreamCheckTest, SilentServerIsAProblemWithinTheLimit) {
  const SilentServer server;
  EXPECT_THAT(Stream(LocalServer(server.port), {}, kShort), IsProblem(""));
}

TEST(StreamCheckTest, WebServerIsAProblemThatSaysSo) {
  SteerableServer server({HttpAnswer("400 Bad Request", "")});
  EXPECT_THAT(Stream(LocalServer(server.port())),
              AllOf(IsProblem("http1"), Advises("a web server and no gRPC server")));
}

using Reactor = grpc::ServerBidiReactor<tarvo::support::v1::ClientMessage, tarvo::support::v1::ServerMessage>;

/// A gRPC server that has a reactor made for each stream; without a maker it has no notification service at all.
class ReactingServer : public tarvo::support::v1::NotificationService::CallbackService {
 public:
  explicit ReactingServer(std::function<Reactor*()> make_reactor) : make_reactor_(std::move(make_reactor)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    if (make_reactor_) {
      builder.RegisterService(this);
    } else {
      builder.RegisterCallbackGenericService(&no_service_);
    }
    server_ = builder.BuildAndStart();
  }
  ~ReactingServer() override { server_->Shutdown(std::chrono::system_clock::now()); }
  ReactingServer(const ReactingServer&) = delete;
  ReactingServer& operator=(const ReactingServer&) = delete;

  [[nodiscard]] Address address() const { return LocalServer(port_); }

 private:
  Reactor* Open(grpc::CallbackServerContext*) override { return make_reactor_(); }

  const std::function<Reactor*()> make_reactor_;
  grpc::CallbackGenericService no_service_;  // as it is, it has no method
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

/// Ends the stream at once.
struct Refusal : Reactor {
  explicit Refusal(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

ReactingServer RefusingServer(const grpc::Status& status) {
  return ReactingServer([status] { return new Refusal(status); });
}

/// Sends one message as soon as the stream opens, unasked.
struct Unasked : Reactor {
  explicit Unasked(std::size_t message_bytes) {
    message.mutable_delivery()->set_ticket_json(std::string(message_bytes, 'x'));
    StartWrite(&message);
  }
  void OnCancel() override { Finish(grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }

  tarvo::support::v1::ServerMessage message;
};

ReactingServer UnaskedServer(std::size_t message_bytes) {
  return ReactingServer([message_bytes] { return new Unasked(message_bytes); });
}

TEST(StreamCheckTest, ServerWithoutTheServiceIsAProblemThatSaysSo) {
  const ReactingServer server(nullptr);
  EXPECT_THAT(Stream(server.address()),
              AllOf(IsProblem("(status 12)"), Advises("offers no notification service")));
}

TEST(StreamCheckTest, ServerThatWantsToKnowTheDeviceIsAProblem) {
  const ReactingServer server = RefusingServer({grpc::StatusCode::UNAUTHENTICATED, "who are you?"});
  EXPECT_THAT(Stream(server.address()), AllOf(IsProblem("who are you? (status 16)"), Advises("client.pem")));
}

TEST(StreamCheckTest, StreamThatTheServerClosesAtOnceIsAProblem) {
  const ReactingServer server = RefusingServer(grpc::Status::OK);
  EXPECT_THAT(Stream(server.address()), IsProblem("closed the stream at once"));
}

TEST(StreamCheckTest, MessageThatTheTicketClientWouldNotTakeIsAProblem) {
  EXPECT_THAT(Stream(UnaskedServer(1000).address()), IsOk("opens"));
  EXPECT_THAT(Stream(UnaskedServer(70'000).address()), IsProblem("(status 8)"));
}

TEST(StreamCheckTest, TrustedServerOpensOverTls) {
  ServerOptions options;
  options.certificate = MakeTestCertificate();
  const ScriptedServer server(options);
  EXPECT_THAT(Stream(LocalServer(server.port(), true), {options.certificate->certificate, "", ""}),
              IsOk("opens"));
}

TEST(StreamCheckTest, DeviceShowsItsCertificate) {
  ServerOptions options;
  options.certificate = MakeTestCertificate();
  options.client_authorities = options.certificate->certificate;
  const ScriptedServer server(options);
  const auto& [certificate, key] = *options.certificate;
  EXPECT_THAT(Stream(LocalServer(server.port(), true), {certificate, certificate, key}), IsOk("opens"));
  EXPECT_THAT(Stream(LocalServer(server.port(), true), {certificate, "", ""}), IsProblem(""));
}

TEST(StreamCheckTest, UntrustedServerIsAProblemOfTheAuthorities) {
  ServerOptions options;
  options.certificate = MakeTestCertificate();
  const ScriptedServer server(options);
  EXPECT_THAT(Stream(LocalServer(server.port(), true), {MakeTestCertificate().certificate, "", ""}),
              AllOf(IsProblem("certificate verify failed"), Advises("ca.pem")));
}

TEST(StreamCheckTest, CertificateForAnotherHostIsAProblemOfTheName) {
  ServerOptions options;
  options.listen = "127.0.0.2:0";  // the certificate is for 127.0.0.1
  options.certificate = MakeTestCertificate();
  const ScriptedServer server(options);
  EXPECT_THAT(Stream(ParsedAddress("https://127.0.0.2:" + std::to_string(server.port())),
                     {options.certificate->certificate, "", ""}),
              AllOf(IsProblem("127.0.0.2"), Advises("use the host name")));
}

TEST(StreamCheckTest, ServerWithoutTlsIsAProblemOfTheScheme) {
  const ScriptedServer server;
  EXPECT_THAT(Stream(LocalServer(server.port(), true), {MakeTestCertificate().certificate, "", ""}),
              AllOf(IsProblem(""), Advises("speaks TLS")));
}

TEST(StreamCheckTest, ServerThatWantsTlsIsAProblemOfTheScheme) {
  ServerOptions options;
  options.certificate = MakeTestCertificate();
  const ScriptedServer server(options);
  EXPECT_THAT(Stream(LocalServer(server.port())), AllOf(IsProblem(""), Advises("wants TLS")));
}

TEST(StreamCheckTest, MissingSystemRootsAreAProblem) {
  EXPECT_THAT(CheckStream(LocalServer(9, true), {}, "/none", kLimits),
              AllOf(IsProblem("/none can't be read"), Advises("ca-certificates")));
}

// ---- the CSS server ----

Check Css(const std::string& url, const std::string& tls_folder = "/none",
          const ServerLimits& limits = kLimits) {
  return CheckCssServer({url, "127.0.0.1", url.rfind("https:", 0) == 0}, tls_folder, limits);
}

TEST(CssServerCheckTest, AnswerToARequestWithoutTokenShowsThatTheServerIsThere) {
  SteerableServer server({HttpAnswer("401 Unauthorized", "{}"), HttpAnswer("401 Unauthorized", "{}")});
  EXPECT_THAT(Css(server.Url() + "/css"), IsOk("HTTP 401"));
  ASSERT_EQ(server.Requests().size(), 2U);
  EXPECT_EQ(server.Requests()[0].request_line, "GET /css/orvane/ps_files HTTP/1.1");
  EXPECT_EQ(server.Requests()[1].request_line, "GET /css/orvane/ps_results HTTP/1.1");
  EXPECT_EQ(server.Requests()[0].Header("AUTH-TOKEN"), "");
  EXPECT_EQ(server.Requests()[0].body, "");
}

TEST(CssServerCheckTest, PathThatTheServerDoesNotServeIsAProblem) {
  SteerableServer neither({HttpAnswer("404 Not Found", "")});
  EXPECT_THAT(Css(neither.Url() + "/wrong"),
              AllOf(IsProblem("/orvane/ps_files"), IsProblem("HTTP 404"), Advises("css_server.url")));
  SteerableServer one({HttpAnswer("405 Method Not Allowed", ""), HttpAnswer("404 Not Found", "")});
  EXPECT_THAT(Css(one.Url()), AllOf(IsProblem("/orvane/ps_results"), IsProblem("HTTP 404")));
  SteerableServer disturbed({HttpAnswer("503 Service Unavailable", ""), HttpAnswer("404 Not Found", "")});
  EXPECT_THAT(Css(disturbed.Url()), IsProblem("HTTP 404"));
  SteerableServer slash({HttpAnswer("404 Not Found", "")});
  EXPECT_THAT(Css(slash.Url() + "/"), AllOf(IsProblem("HTTP 404"), Advises("without a slash")));
  EXPECT_EQ(slash.Requests()[0].request_line, "GET //orvane/ps_files HTTP/1.1");
}

TEST(CssServerCheckTest, AnswersOfBothPathsAreTold) {
  SteerableServer server({HttpAnswer("401 Unauthorized", ""), HttpAnswer("405 Method Not Allowed", "")});
  EXPECT_THAT(Css(server.Url()), IsOk("by HTTP 401 and HTTP 405"));
}

TEST(CssServerCheckTest, WebPageIsAProblem) {
  for (const char* type : {"text/html; charset=utf-8", "Text/HTML", "application/xhtml+xml"}) {
    for (const char* status : {"200 OK", "203 Non-Authoritative Information"}) {
      const std::string page = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                               "\r\nContent-Length: 5\r\n\r\n<html";
      SteerableServer server({{{page}}});
      EXPECT_THAT(Css(server.Url()), AllOf(IsProblem("a web page"), Advises("css_server.url")))
          << type << status;
      SteerableServer second({HttpAnswer("405 Method Not Allowed", ""), {{page}}});
      EXPECT_THAT(Css(second.Url()), AllOf(IsProblem("/orvane/ps_results"), IsProblem("a web page")));
    }
  }
}

TEST(CssServerCheckTest, AcceptedRequestWithoutAJsonObjectIsAProblem) {
  const auto is_told = AllOf(IsProblem("with something else than a JSON object"), Advises("css_server.url"));
  for (const char* body :
       {"hello", "", "<html><body>It works</body></html>", "[1]", "true", "{\"success\":"}) {
    SteerableServer server({HttpAnswer("200 OK", body)});
    EXPECT_THAT(Css(server.Url()), AllOf(is_told, IsProblem("/orvane/ps_files"))) << body;
    SteerableServer second({HttpAnswer("200 OK", "{}"), HttpAnswer("200 OK", body)});
    EXPECT_THAT(Css(second.Url()), AllOf(is_told, IsProblem("/orvane/ps_results"))) << body;
  }
  SteerableServer without_body({{{"HTTP/1.1 204 No Content\r\n\r\n"}}});
  EXPECT_THAT(Css(without_body.Url()), is_told);
  SteerableServer deep({HttpAnswer("200 OK", std::string(100'000, '['))});
  EXPECT_THAT(Css(deep.Url()), is_told);
}

TEST(CssServerCheckTest, AnswerThatNeverEndsIsAProblem) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
  SteerableServer server({{{head, std::string(std::size_t{1} << 20, ' ')}}});
  EXPECT_THAT(Css(server.Url()), IsProblem("was cut off"));
}

TEST(CssServerCheckTest, RefusalWithAPageIsOkAsServersBeforeTheCssServerMakeThem) {
  const std::string refusal =
      "HTTP/1.1 405 Not Allowed\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n<html";
  SteerableServer server({{{refusal}}, {{refusal}}});
  EXPECT_THAT(Css(server.Url()), IsOk("HTTP 405"));
}

TEST(CssServerCheckTest, JsonAnswerIsOk) {
  const char* const body = R"({"success": false})";
  SteerableServer server({HttpAnswer("200 OK", body), HttpAnswer("200 OK", body)});
  EXPECT_THAT(Css(server.Url()), IsOk("HTTP 200"));
}

TEST(CssServerCheckTest, RedirectionIsAProblem) {
  SteerableServer server(
      {{{"HTTP/1.1 301 Moved\r\nLocation: https://elsewhere.example.com/\r\nContent-Length: 0\r\n\r\n"}}});
  EXPECT_THAT(Css(server.Url()), AllOf(IsProblem("HTTP 301, a redirection to https://elsewhere.example.com/"),
                                       Advises("follows no")));
}

TEST(CssServerCheckTest, ServerErrorIsWarnedOf) {
  SteerableServer server({HttpAnswer("502 Bad Gateway", ""), HttpAnswer("405 Method Not Allowed", "")});
  EXPECT_THAT(Css(server.Url()), Warns("HTTP 502"));
}

TEST(CssServerCheckTest, RefusedConnectionIsAProblem) {
  const UnusedAddress unused;
  EXPECT_THAT(Css(unused.Url()), AllOf(IsProblem("connect"), Advises("Check that the server runs")));
}

TEST(CssServerCheckTest, SilentServerIsAProblemWithinTheLimit) {
  const SilentServer server;
  EXPECT_THAT(Css(Url("http", server.port), "/none", kShort), IsProblem("timed out"));
}

TEST(CssServerCheckTest, ServerThatSpeaksNoHttpIsAProblem) {
  SteerableServer server({{{"220 mail.example.com\r\n"}}});
  EXPECT_THAT(Css(server.Url()), AllOf(IsProblem("HTTP/0.9"), Advises("a web server")));
}

TEST(CssServerCheckTest, UntrustedServerIsAProblemOfTheAuthorities) {
  ServerOptions options;
  options.certificate = MakeTestCertificate();
  const ScriptedServer server(options);
  EXPECT_THAT(Css(Url("https", server.port())), AllOf(IsProblem("certificate"), Advises("ca.pem")));
}

TEST(CssServerCheckTest, UnusableAuthoritiesAreAProblemBeforeAnyConnection) {
  const TemporaryFolder folder;
  folder.Write("ca.pem", "none");
  EXPECT_THAT(Css("https://127.0.0.1:9", folder.File("")),
              AllOf(IsProblem("No connection was tried"), Advises("ca.pem")));
}

TEST(CssServerCheckTest, ServerWithoutTlsIsAProblemOfTheScheme) {
  const ScriptedServer server;
  EXPECT_THAT(Css(Url("https", server.port())), AllOf(IsProblem("SSL"), Advises("speaks TLS")));
}

}  // namespace
}  // namespace DebugDatCheck
