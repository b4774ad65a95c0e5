#include "secret_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "built_in_rules.h"
#include "redactor.h"

namespace TARVO::SupportForm {
namespace {

/// A text in which every secret stands between "«" and "»".
struct Case {
  const char* name;
  std::string marked;
};

void PrintTo(const Case& item, std::ostream* out) { *out << item.name; }

std::string Without(std::string text, const std::string& mark) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.erase(at, mark.size());
  }
  return text;
}

std::string Plain(const std::string& marked) { return Without(Without(marked, "«"), "»"); }

std::string Expected(std::string marked) {
  const std::string open = "«";
  for (std::size_t begin = marked.find(open); begin != std::string::npos; begin = marked.find(open)) {
    marked.erase(begin, open.size());
    const std::size_t end = marked.find("»", begin);
    std::replace_if(
        marked.begin() + static_cast<std::ptrdiff_t>(begin),
        marked.begin() + static_cast<std::ptrdiff_t>(end), [](char byte) { return byte != '\n'; }, '*');
    marked.erase(end, std::string("»").size());
  }
  return marked;
}

class SecretFinderTest : public testing::TestWithParam<Case> {};

TEST_P(SecretFinderTest, MasksWhatIsSecretAndNothingElse) {
  const std::string& marked = GetParam().marked;
  std::string text = Plain(marked);
  Redactor redactor(&BuiltInRules());
  ASSERT_EQ(redactor.Process(text.data(), text.size(), true), text.size());
  EXPECT_EQ(text, Expected(marked));
  EXPECT_EQ(redactor.count() > 0, marked.find("«") != std::string::npos);
}

std::string NameOf(const testing::TestParamInfo<Case>& item) { return item.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Assignments, SecretFinderTest,
    testing::Values(
        Case{"ConfigurationLine", "user = bob\npassword = «correct horse, battery»\nhost = db"},
        Case{"ConfigurationLineWithoutBlanks", "DB_PASSWORD=«s3cr3t»\r\nDB_HOST=db"},
        Case{"ExportedVariable", "export API_TOKEN=«abc def»\n"},
        Case{"InSingleQuotes", "x DB_PASSWORD='«abc def»' y"},
        Case{"InQuotes", R"(PASSWORD="«abc \" def»" y)"},
        Case{"CutQuotes", "x password=\"«abc def»\nnext line\""},
        Case{"Yaml", "db:\n  passwd: «hunter2»\n  host: x"},
        Case{"InALogLine", "Nov 1 host app: login user=bob password=«p@ss,w0rd» host=x"},
        Case{"CamelCase", "x dbPassword=«abc1» clientSecret=«abc2» authToken=«abc3» apiKey=«abc4» y"},
        Case{"LowerCaseJoined", "x secretkey=«abc1» accesskey=«abc2» y"},
        Case{"Names",
             "x passwd=«a1» passphrase=«a2» passcode=«a3» secret=«a4» api_key=«a5» api-key=«a6» "
             "access_key=«a7» client_secret=«a8» private_key=«a9» auth-token=«a0» credentials=«b1» "
             "psk=«b2» smtp_pass=«b3» pwd=«b4» encryption_key=«b5» token=«b6» y"},
        Case{"AfterTheName", "x PASSWORD_HASH=«abcd» SECRET_2=«efgh» TOKENS=«ijkl» password1=«mnop» y"},
        Case{"Properties", "spring.datasource.password=«abc»\n"},
        Case{"ColonEquals", "x token := «abcdef» y"},
        Case{"Arrow", "'password' => '«abc def»', 'user' => 'bob'"},
        Case{"IndexedName", "$conf['db_password'] = '«abc»'; user[password]=«abc» y"},
        Case{"PythonBytes", "{'password': b'«abc, def»', 'user': 'bob'}"},
        Case{"Query", "GET /login?user=bob&password=«abc»&lang=en HTTP/1.1"},
        Case{"FirstInQuery", "GET /login?token=«abc»&lang=en HTTP/1.1"},
        Case{"ConnectionString", "x Server=db;Uid=bob;Pwd=«abc,def»;Database=x"},
        Case{"AccountKey", "x AccountName=n;AccountKey=«abc+/def==»;EndpointSuffix=core"},
        Case{"Option", "ps: tool --password «abc» --token=«def» --user bob"},
        Case{"OptionInQuotes", "tool --password '«abc def»' --user bob"},
        Case{"Xml", "<user>bob</user><password>«a&amp;b c»</password>"},
        Case{"Ldif", "userPassword:: «e1NTSEF9YWJj»\ncn: bob"},
        Case{"LdapHash", "x userPassword=«{SSHA}abcdef»"},
        Case{"Sql", "ALTER USER bob PASSWORD '«abc def»'; CREATE USER x IDENTIFIED BY '«abc»' y"},
        Case{"HeaderWithAKey", "> X-Api-Key: «abc»\n> Host: x"},
        Case{"Escaped", R"("msg":"x \"password\":\"«a\\\"b»\",\"user\":\"bob\"")"},
        Case{"WordInAJsonString", R"({"msg":"login password=«abc»","level":"info"})"},
        Case{"WordBeforeAWrittenOutLineEnd", R"({"msg":"x password=«abc»\nuser=bob"})"}),
    NameOf);

INSTANTIATE_TEST_SUITE_P(
    Joined, SecretFinderTest,
    testing::Values(
        Case{"PasswordAtTheEndOfAWord", "x dbpass=«abc1» SSHPASS=«abc2» bypass=abc3 trespass=abc4 y"},
        Case{"OptionInAList", R"({"argv": ["mysql", "--password", "«abc»", "--name", "x"]})"},
        Case{"ElementWithAttributes", "<Password type=\"x\">«abc»</Password><Password type=\"x\"/>y"},
        Case{"PrefixesOfServices",
             "x pypi-«AgEIcHlwaS5vcmcCJDAwMDAwMDAwLTAwMDAtMDAwMC0wMDAwLTAwMDAwMDAw» dckr_pat_«"
             "abcdefghijklmnopqrst01» y"}),
    NameOf);

INSTANTIATE_TEST_SUITE_P(OtherForms, SecretFinderTest,
                         testing::Values(Case{"Namespace", "<a:password>«abc»</a:password>"},
                                         Case{"ShellEscapedQuote", R"(x PASSWORD='«it'\''s»' y)"},
                                         Case{"DoubledQuote", "x PASSWORD '«it''s»' y"},
                                         Case{"Colours", "\x1b[1mpassword\x1b[0m: \x1b[32m«abc1\x1b[0m»"},
                                         Case{"Entity", "x &quot;password&quot;:&quot;«abc»&quot; y"},
                                         Case{"Pair", R"({"name":"DB_PASSWORD","value":"«abc»"})"},
                                         Case{"Block", "password: |\n«  abc\n  def\n»host: x"},
                                         Case{"Command", "mysql -u root -p«abc» app"},
                                         Case{"Curl", "curl -u bob:«abc» http://x/"},
                                         Case{"Statement", "requirepass «abc»\n"},
                                         Case{"Call", "define('DB_PASSWORD', '«abc»');"}),
                         NameOf);

INSTANTIATE_TEST_SUITE_P(Json, SecretFinderTest,
                         testing::Values(Case{"String", R"({"user":"bob","password":"«abc»","n":1})"},
                                         Case{"Blanks", "{\"password\" :\n  \"«abc»\"}"},
                                         Case{"EscapedQuote", R"({"client_secret":"«a\"b\\»","n":1})"},
                                         Case{"Number", R"({"pin_secret":«12345»,"n":1})"},
                                         Case{"List", R"({"access_tokens":[«"a]","b"»],"n":1})"},
                                         Case{"Token", R"({"token":"«abc»","auth_token":"«def»"})"},
                                         Case{"TokenOneLevelDown", R"("{\"token\":\"«abc»\",\"n\":1}")"},
                                         Case{"InObject",
                                              R"({"credentials":{"user":"bob","password":"«abc»"}})"}),
                         NameOf);

INSTANTIATE_TEST_SUITE_P(
    Credentials, SecretFinderTest,
    testing::Values(
        Case{"BearerHeader", "Authorization: Bearer «abc|def» x"},
        Case{"BasicHeader", "> authorization: basic «dXNlcjpwYXNz»\r\n> Host: x"},
        Case{"DigestHeader", "Authorization: Digest «username=\"bob\", response=\"0123\"»\nHost: x"},
        Case{"SignedHeader", "Authorization: AWS4-HMAC-SHA256 «Credential=a/b, Signature=0123»\n"},
        Case{"UnknownScheme", "Proxy-Authorization: «hello world»\n"},
        Case{"InACommand", "curl -H 'Authorization: Bearer «abcdef»' http://x/"},
        Case{"JsonHeader", R"({"Authorization": "Basic «abcdef»", "Host": "x"})"},
        Case{"HeaderInAJsonString", R"({"msg":"Authorization: Bearer «abcdef»\r\nHost: x"})"},
        Case{"BearerAlone", "sent bearer «abcdef0123456789» to x"},
        Case{"BasicAlone", "sent Basic «dXNlcjpwYXNz» to x"},
        Case{"Cookie", "> Cookie: «SID=abc; theme=dark»\n> Host: x"},
        Case{"SetCookieInJson", R"({"Set-Cookie":"«SID=abc; Path=/»","n":1})"},
        Case{"UrlPassword", "connect postgres://app:«p%40ss»@db.internal:5432/main"},
        Case{"UrlPasswordWithoutUser", "redis://:«abc»@cache:6379/0"},
        Case{"UrlPasswordOfDigits", "http://bob:«12345»@host/"},
        Case{"UrlPasswordWithSigns", "amqp://u:«a/b#c»@host:1/x https://me@corp.com:«abc»@host/"},
        Case{"Amazon", "id AKIA«ABCDEFGHIJKLMNOP», ASIA«ABCDEFGHIJKLMNOP»"},
        Case{"AmazonSecret", "x aws_secret_access_key = «wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY» y"},
        Case{"Google", "AIza«SyA-1234567890abcdefghijklmnopqrstuv»"},
        Case{"GitHub", "ghp_«abcdefghijklmnopqrstuvwxyz0123456789» github_pat_«11ABCDEFG0abcdefghijkl_mnop»"},
        Case{"Slack", "xoxb-«123456789012-abcdefABCDEF»"},
        Case{"WebToken", "jwt eyJ«hbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl» ok"},
        Case{"SignedUrl", "GET https://x.blob/y?sv=1&sig=«abcdefghijklmnop%3D»&se=2"},
        Case{"PasswordHash", "root:$6$«saltsalt$abcdefghijklmnopqrstuvwxyz./»:19000:0"}),
    NameOf);

constexpr const char* kKeyText =
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\nVJTUt9Us8cKjMzEfYyjiWA4R4/M2bS1GB4t7NXp98C3S";

INSTANTIATE_TEST_SUITE_P(
    Keys, SecretFinderTest,
    testing::Values(
        Case{"Whole",
             std::string("a\n-----BEGIN PRIVATE KEY-----«\n") + kKeyText + "\n»-----END PRIVATE KEY-----\nb"},
        Case{"Encrypted", std::string("-----BEGIN RSA PRIVATE KEY-----«\nProc-Type: 4,ENCRYPTED\n\n") +
                              kKeyText + "\n»-----END RSA PRIVATE KEY-----\nb"},
        Case{"OpenPgp", std::string("-----BEGIN PGP PRIVATE KEY BLOCK-----«\n\n") + kKeyText +
                            "\n»-----END PGP PRIVATE KEY BLOCK-----\nb"},
        Case{"CutAtTheEnd", std::string("a\n-----BEGIN EC PRIVATE KEY-----«\n") + kKeyText + "»"},
        Case{"CutAtTheBeginning", std::string("«ZZZZ\n") + kKeyText + "\n»-----END PRIVATE KEY-----\nb"},
        Case{"InJson",
             "{\"k\":\"-----BEGIN PRIVATE KEY-----«\\nMIIEvQIBADANBgkqhkiG9w0\\n»-----END PRIVATE "
             "KEY-----\\n\",\"n\":1}"},
        Case{"UnderAName", std::string("private_key: «-----BEGIN PRIVATE KEY-----»«\n") + kKeyText +
                               "\n»-----END PRIVATE KEY-----\nb"},
        Case{"WithLogPrefix",
             "app: -----BEGIN PRIVATE KEY-----«\napp: MIIEvQIBADANBgkqhkiG9w0\napp: »-----END PRIVATE "
             "KEY-----\nb"},
        Case{"Two", std::string("-----BEGIN PRIVATE KEY-----«\n") + kKeyText +
                        "\n»-----END PRIVATE KEY-----\nb\n-----BEGIN PRIVATE KEY-----«\n" + kKeyText +
                        "\n»-----END PRIVATE KEY-----\nc"},
        Case{"CertificateStays",
             std::string("-----BEGIN CERTIFICATE-----\n") + kKeyText + "\n-----END CERTIFICATE-----"},
        Case{"PublicKeyStays",
             std::string("-----BEGIN PUBLIC KEY-----\n") + kKeyText + "\n-----END PUBLIC KEY-----"},
        Case{"OnlyMentioned", "expected \"-----BEGIN PRIVATE KEY-----\" and so on\nnext line\n"},
        Case{"OnlyTheEndMentioned", "this is a line\nno \"-----END PRIVATE KEY-----\" found\n"}),
    NameOf);

INSTANTIATE_TEST_SUITE_P(
    Harmless, SecretFinderTest,
    testing::Values(
        Case{"Prose", "password changed for user bob\nFailed password for root from 1.2.3.4 port 22 ssh2\n"},
        Case{"Outcome", "token: expired\nPassword: incorrect.\nx secret: not found\nx \"password\": null, y"},
        Case{"NameService", "passwd:         files systemd\npassword_encryption = scram\n"},
        Case{"Switches", "PasswordAuthentication: x\npassword_enabled=true token=none\npassword: yes\n"},
        Case{"Attributes",
             "token_type=bearer password_file=/etc/x secretName: db max_tokens_limit=5 "
             "token-ttl=300 password.length=12 access_key_id=x tokenizer=bert passwordless=all"},
        Case{"Counts", "tokens: 512, tokens=7 PASS: 15 pass=3"},
        Case{"Pam", "gdm-password][12]: x\npam_unix(gdm-password:session): session opened for user bob"},
        Case{"Units",
             "systemd-ask-password-wall.path: Deactivated successfully.\nask-password.service: Succeeded."},
        Case{"SourceLines", "token.go:123 lexer/token.rs: ok"},
        Case{"Scopes", "at Token::Read(int) in Secret::Open"},
        Case{"Empty",
             "password=\nuser=bob password= \npassword=\"\" {\"msg\":\"Password:\",\"level\":1} "
             "<password></password>\n"},
        Case{"MaskedBefore", "password=******* token=*** postgres://u:***@h/"},
        Case{"Folder", "PWD=/home/bob\nOLDPWD=/root\n"},
        Case{"OtherWords",
             "bypass=1 compass: north monkey=5 keyboard: us key=cache:1 primary_key=id secretary: bob"},
        Case{"OtherKeys", "public_key=abc host_key=def foreign-key: ghi"},
        Case{"PasswordAsAValue", R"({"grant_type":"password","user":"bob","type":"token"})"},
        Case{"Urls",
             "http://host:8080/a@b https://x.org/?q=a:b@c ssh://git@github.com/x http://[::1]:80/ "
             "http://h:80,http://i:81"},
        Case{"Schemes",
             "WWW-Authenticate: Bearer realm=\"x\"\nbearer authentication failed, basic authentication off"},
        Case{"NearlyKeys",
             "AKIAabc AKIA1234 ghp_short xoxb-1 eyJhbGciOiJIUzI1NiJ9 myAKIAABCDEFGHIJKLMNOP $1$ cost"},
        Case{"Cookies", "Sending cookies. cookie jar opened: 3"},
        Case{"Options", "tool --password --token-ttl 5 --secret-name x"}),
    NameOf);

INSTANTIATE_TEST_SUITE_P(
    Devices, SecretFinderTest,
    testing::Values(
        Case{"ModemJoinsANetwork", R"(AT+CWJAP_DEF="cabin","«wood stove 7»","aa:bb:cc:dd:ee:ff")"},
        Case{"ModemDials", R"(12:00:01 TX: AT+QICSGP=1,1,"internet","sim","«s1mpw»",1)"},
        Case{"ModemUnlocks", R"(AT+CLCK="SC",1,"«0907»")"},
        Case{"ModemGetsAKey", "AT+APPKEY=«2B7E151628AED2A6ABF7158809CF4F3C»\nAT+DEVEUI=0011223344556677\n"},
        Case{"ModemAnswers", "AT+CREG=1,\"00C3\",\"0123\"\nAT+CPIN?\n"},
        Case{"KeyAsBytes", "AppKey: «2B 7E 15 16 28 AE D2 A6 AB F7 15 88 09 CF 4F 3C» ok"},
        Case{"KeyAsAnArray",
             "uint8_t NwkSKey[16] = { «0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7» };"},
        Case{"KeyAsNumbers", "  network_key: [«1, 3, 5, 7, 9, 11, 13, 15, 0, 2»]"},
        Case{"KeyBelowASection", "[LinkKey]\nKey=«1F2E3D4C»\nType=4\n[Icons]\nKey=folder\n"},
        Case{"BluetoothKeys",
             "Link key: «7cfd007c8786f90eddc4057affbf92ef» LTK: «0x1f2e3d4c5b6a79880011223344556677»"},
        Case{"BootLoader", "=> setenv wpa_psk «harbour9»\n=> setenv bootdelay 3\n"},
        Case{"Codes",
             "Setup code is «493-18-224», pairing code: «34970112332»\n\"unlock_code\": \"«98127634»\"\n"
             "exit code: 1200, pairing code expired, verification code sent to bob"},
        Case{"RecoveryCodes", "Recovery codes: «8f3k-92hd» «77dk-10sl»"},
        Case{"DiskKeyInATable",
             "crypt aes-xts-plain64 «a81b26ced8d15cbb1678e512f1958a9ad51b1051de97b2a52500a5dc5ac9437d» 0 8:3 "
             "0"},
        Case{"WifiCode", "WIFI:T:WPA;S:MY AP:1;P:«two words»;;"}),
    NameOf);

INSTANTIATE_TEST_SUITE_P(
    Sentences, SecretFinderTest,
    testing::Values(Case{"Changed", "the secret for app7 was changed to '«river bend»'"},
                    Case{"UserAndPassword",
                         "login with user ada and password «engine» failed, username and password wrong"},
                    Case{"Expected", R"(expected password "«alpha»" but got "«beta»" in 3 ms)"},
                    Case{"OneTime", "code: verification code for ada: «482913»"}),
    NameOf);

INSTANTIATE_TEST_SUITE_P(
    Pairs, SecretFinderTest,
    testing::Values(
        Case{"Table", "| name | value |\n+----+\n| smtp_password | «abcd» |\n"},
        Case{"TableHead", "| password | created_at |\n|----|----|\n"},
        Case{"Row", "INSERT INTO settings VALUES (1, 'smtp_password', '«abcd»');"},
        Case{"NamesInAList", R"(["client_secret_basic","private_key_jwt","user_password","x"])"},
        Case{"ObjectAsValue", R"({"smtp_password": {"type": "string", "value": "«abcd»"}})"},
        Case{"Serialised", R"(s:8:"password";s:6:"«engine»";s:4:"user";s:3:"ada";)"},
        Case{"VarDump", R"('password' => string(6) "«engine»")"},
        Case{"Rust", R"(Config { user: Some("ada"), password: Some("«engine»") })"},
        Case{"Calls",
             R"(client.login("ada", "«engine»"); set("db.password", "«abc»"); connect("h.x", "eth0"))"},
        Case{"PairInAList", R"(["smtp_password", "«abc»"])"},
        Case{"NameAmongArguments", R"(config.set('smtp', 'password', '«abc»'))"},
        Case{"RegistryValue", "    DefaultPassword    REG_SZ    «abcd»\n"},
        Case{"Label", R"(<label for="password">Password</label>)"},
        Case{"Versions", "tiktoken==0.7.0\n password-hash v0.5.0\n"},
        Case{"Braces", "Password=«{a!b}»\nx={b}\n"}, Case{"Semicolon", "x_password = «;abc»\ny = 1\n"}),
    NameOf);

INSTANTIATE_TEST_SUITE_P(
    Traces, SecretFinderTest,
    testing::Values(Case{"Imap", "C: a001 LOGIN ada «engine»\nS: a001 OK LOGIN completed now\n"},
                    Case{"Pop", "USER ada\nPASS «engine»\n+OK\n"},
                    Case{"TestOutcomes", "ok 1\nPASS src/a.test.js\nPASS b\n"},
                    Case{"Smtp", "S: 334 UGFzc3dvcmQ6\nC: «ZW5naW5l»\nS: 235 ok"},
                    Case{"Redis", R"("CONFIG" "SET" "requirepass" "«engine»")"},
                    Case{"RedisUser", "user ada on >«engine» ~* +@all\n"},
                    Case{"Nick", "PRIVMSG NickServ :IDENTIFY «engine»\n"},
                    Case{"Login", "Auth: Login OK: [bob/«engine»] (from client ap1 [10.0.0.1] port 0)\n"},
                    Case{"TunnelGroup", "tunnel-group x ikev1 pre-shared-key «abcdef»\n"},
                    Case{"SnmpUser",
                         "snmp-server user ada grp v3 auth sha «authpw77» priv aes 128 «privpw77»\n"}),
    NameOf);

INSTANTIATE_TEST_SUITE_P(
    KeysOfOtherForms, SecretFinderTest,
    testing::Values(
        Case{
            "WebKey",
            R"({"kty":"OKP","d":"«nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A»","x":"11qYAYKxCrfVS_7TyWQHOg7h"})"},
        Case{"RawHex", "private key hex: «9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60»"},
        Case{"HashOfADatabase", "| ada | % | *«F62ADFAF48C292C2FB77A8CAF72228C1DFD7D5B6» |"},
        Case{"HashOfWindows", "aad3b435b51404eeaad3b435b51404ee:«8846f7eaee8fb117ad06bdd830b7586c»"},
        Case{"PasswordFile", "db.example.com:5432:app:ada:«engine»\n"},
        Case{"TimeKeys", "1 MD5 «hyperbole»\n20 SHA1 HEX:«F3E988175303A222»\nsum SHA1 0123\n"},
        Case{"WebTokenInColour", "\x1b[32meyJ«hbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl»\x1b[0m"},
        Case{"MoreServices", "squ_«1c34307476799714b9bb9332df7342d5429c0cfd» rnd_value y0_x"}),
    NameOf);

TEST(FixedWordsTest, NoneIsTheEndOfAnother) {
  const std::vector<FixedWord> words = FixedWords();
  const auto ends_with = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  for (const FixedWord& word : words) {
    EXPECT_EQ(std::count_if(words.begin(), words.end(),
                            [&](const FixedWord& other) { return ends_with(other.text, word.text); }),
              1)
        << word.text;
  }
}

}  // namespace
}  // namespace TARVO::SupportForm
