#include "secret_finder.h"

#include <algorithm>
#include <array>

#include "secret_command.h"
#include "secret_phrase.h"
#include "secret_place.h"
#include "secret_value.h"
#include "text_look.h"
#include "word_set.h"

namespace TARVO::SupportForm {
namespace {

constexpr std::size_t kUrlReach = 1024;      ///< Bytes of "user:password" in a URL.
constexpr std::size_t kMarkerReach = 64;     ///< Bytes between a key marker's dashes and its last words.
constexpr std::size_t kWebTokenReach = 512;  ///< Bytes of a JSON Web Token up to its first '.'.
constexpr std::size_t kEntryReach = 256;     ///< Bytes of an entry in a file of users before its mark.
constexpr std::size_t kKeyReach = 64;        ///< Bytes of a value that tell whether it looks like a key.
constexpr std::size_t kArgumentReach = 64;   ///< Bytes of the first argument of a call.
constexpr std::size_t kMinEncoded = 8;   ///< Bytes of the shortest credentials taken for such without a name.
constexpr std::size_t kMinLetters = 24;  ///< The same without any digit in it.
constexpr std::size_t kMinKeyBase64 = 16;  ///< Bytes of base64 in a row that look like a key.
constexpr std::size_t kMinUserToken = 16;  ///< Bytes of a token that is a URL's user.

enum class Kind {
  kName,           ///< Part of a telling name.
  kToken,          ///< The same: "token".
  kWholeName,      ///< A telling name, or a word of one: "psk".
  kShortName,      ///< The same with what follows it.
  kLastName,       ///< The end of a telling name: "rootpw".
  kPass,           ///< "pass", which begins many words.
  kKey,            ///< "key", which is the end of many.
  kAuth,           ///< "auth" with base64 as its value.
  kSession,        ///< A session's number, if it looks like one that can't be guessed.
  kAuthorization,  ///< A header of HTTP.
  kCookie,
  kBearer,
  kBasic,
  kUrl,
  kQueryPassword,  ///< "u=bob&p=abc"
  kQueryKey,       ///< A parameter in a URL with something like a key as its value.
  kSql,            ///< IDENTIFIED BY 'x'.
  kCipherCall,     ///< AES_ENCRYPT(text, 'x').
  kCryptCall,      ///< crypt('x', salt).
  kCommunity,      ///< Of SNMP.
  kPreShared,      ///< Entries of ipsec.secrets: : PSK "x".
  kMarker,         ///< The first or last line of a private key.
  kPuttyKey,       ///< "Private-Lines: 14".
  kPrefix,         ///< The beginning of a key that is known by it.
  kScheme,         ///< "{SSHA}" and a hash.
  kHexHash,        ///< As many hexadecimal digits as `least`, and no more.
  kPasswordEntry,  ///< The end of an entry of shadow(5) or of a list of Windows' hashes.
  kSambaEntry,     ///< The same of smbpasswd(5).
  kUserAtServer,   ///< "user:password@tcp(host)".
  kBotToken,       ///< "123456789:AA...".
  kProtocolLogin,  ///< "AUTH PLAIN ..." of mail protocols.
  kUserList,       ///< "<auth-user-pass>", a user and a password in lines.
  kHexDump,        ///< A key in a log of wpa_supplicant.
  kWifiCode,       ///< "WIFI:S:name;P:x;;".
  kItem,           ///< Nothing but a secret stands behind it.
  kSnmpUser,       ///< createUser bob SHA "x" AES "y"
  kCommand,        ///< A command that takes secrets as arguments.
  kPlace,          ///< One of PlaceWords(), which `least` numbers.
};

/// A fixed word, and what has to stand around it.
struct Rule {
  std::string word;
  Kind kind;
  bool any_case = true;
  SecretForm form = SecretForm::kFixed;  ///< Of kPrefix: what follows the word ...
  std::size_t least = 0;                 ///< ... at least so many bytes of it.
};

void AddPrefixes(std::vector<Rule>& rules) {
  struct Prefixes {
    SecretForm form;
    std::size_t least;
    std::vector<const char*> words;
  };
  const std::vector<Prefixes> all = {
      // Amazon.
      {SecretForm::kUpperDigits, 16, {"AKIA", "ASIA"}},
      // Google.
      {SecretForm::kIdentifier, 30, {"AIza"}},
      {SecretForm::kDotted, 20, {"ya29."}},
      {SecretForm::kIdentifier, 20, {"GOCSPX-"}},
      // GitHub, GitLab.
      {SecretForm::kIdentifier, 30, {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}},
      {SecretForm::kIdentifier, 22, {"github_pat_"}},
      {SecretForm::kDotted,
       18,
       {"glpat-", "gldt-", "glrt-", "glcbt-", "glptt-", "glft-", "glsoat-", "gloas-"}},
      // Slack.
      {SecretForm::kIdentifier,
       10,
       {"xoxa-", "xoxb-", "xoxe-", "xoxp-", "xoxr-", "xoxs-", "xapp-", "xoxc-", "xoxd-"}},
      {SecretForm::kEncoded,
       20,
       {"hooks.slack.com/services/", "hooks.slack.com/workflows/", "hooks.slack.com/triggers/",
        "webhook.office.com/webhookb2/", "outlook.office.com/webhook/", "discord.com/api/webhooks/",
        "discordapp.com/api/webhooks/", "hooks.zapier.com/hooks/catch/", "/with/key/"}},
      // Stripe, OpenAI, Anthropic, Hugging Face, npm, PyPI, Docker, SendGrid, age, RubyGems.
      {SecretForm::kIdentifier, 16, {"sk_live_", "rk_live_", "sk_test_", "rk_test_", "whsec_"}},
      {SecretForm::kIdentifier, 20, {"sk-proj-", "sk-ant-", "sk-or-", "sk-svcacct-"}},
      {SecretForm::kIdentifier, 30, {"npm_", "hf_", "api_org_"}},
      {SecretForm::kIdentifier, 50, {"pypi-"}},
      {SecretForm::kIdentifier, 20, {"dckr_pat_", "dckr_oat_", "rubygems_"}},
      {SecretForm::kDotted, 50, {"SG."}},
      {SecretForm::kIdentifier, 40, {"AGE-SECRET-KEY-"}},
      // HashiCorp.
      {SecretForm::kIdentifier, 20, {"hvs.", "hvb.", "hvr."}},
      {SecretForm::kIdentifier, 24, {".atlasv1."}},
      // DigitalOcean, Heroku, Shopify, Square, Databricks, Atlassian, Grafana, Sentry, New Relic, Linear, Doppler,
      // PlanetScale, Twilio, Mailgun, Mailchimp, Telegram, Dropbox, Figma, Postman, Fly, Cloudflare, Notion, Supabase,
      // Pulumi, Tailscale, Airtable, Asana, Netlify, Confluent, Replicate, Groq, Perplexity, Buildkite, CircleCI.
      {SecretForm::kIdentifier,
       30,
       {"dop_v1_",     "doo_v1_",    "dor_v1_",       "HRKU-",    "shpat_", "shpca_",   "shppa_",
        "shpss_",      "sntrys_",    "sntryu_",       "NRAK-",    "NRJS-",  "lin_api_", "lin_oauth_",
        "pscale_tkn_", "pscale_pw_", "pscale_oauth_", "fm2_",     "fo1_",   "sbp_",     "pul-",
        "nfp_",        "r8_",        "gsk_",          "pplx-",    "bkua_",  "CCIPAT_",  "figd_",
        "PMAK-",       "ntn_",       "sb_secret_",    "xkeysib-", "EZAK",   "FLWSECK-", "CFPAT-",
        "rdme_",       "tfp_",       "xai-",          "LTAI5t"}},
      {SecretForm::kEncoded,
       30,
       {"ATATT3", "ATCTT3", "ATBB", "glc_", "glsa_", "CLOJ_", "sgp_", "FlyV1", "SESS_ID_AT_"}},
      {SecretForm::kIdentifier,
       20,
       {"sq0atp-", "sq0csp-", "EAAA", "dapi", "tskey-", "sl.B", "pat-na1-", "pat-eu1-", "dp.pt.", "dp.st.",
        "dp.ct.", "dp.sa.", "dt0c01.", "SWMTKN-1-", "rpa_"}},
      // Kinds of base64 text: a private key in PEM, a container registry's login.
      {SecretForm::kEncoded,
       16,
       {"LS0tLS1CRUdJTiBQUklWQVRFIEtFWS", "LS0tLS1CRUdJTiBSU0EgUFJJVkFURSBLRVk",
        "LS0tLS1CRUdJTiBFQyBQUklWQVRFIEtFWS", "LS0tLS1CRUdJTiBPUEVOU1NIIFBSSVZBVEUgS0VZ",
        "LS0tLS1CRUdJTiBFTkNSWVBURUQg", "JDJhJD", "JDJ5JD", "JDYk", "JGFyZ29uMi"}},
      // A JSON Web Token begins with {" in base64.
      {SecretForm::kDotted, 20, {"eyJ"}},
      // Signatures of signed addresses.
      {SecretForm::kEncoded,
       16,
       {"?sig=", "&sig=", "X-Amz-Signature=", "X-Goog-Signature=", "&Signature=", "&signature=",
        "?signature="}},
      // Password hashes of crypt(3) and its likes.
      {SecretForm::kHash,
       16,
       {"$1$",        "$2$",      "$2a$",    "$2b$",  "$2x$", "$2y$",    "$3$$",    "$5$",   "$6$",
        "$7$",        "$8$",      "$9$",     "$y$",   "$gy$", "$apr1$",  "$argon2", "$md5,", "$pbkdf2",
        "$P$",        "$H$",      "$S$",     "$sm3$", "$14$", "$bcrypt", "$A$0",    "$krb5", "grub.pbkdf2.",
        "pbkdf2_sha", "-pbkdf2-", "scrypt$", "sha1$", "md5$", "sha256$", "sha512$", "$SHA$"}},
      {SecretForm::kHashFields, 16, {"pbkdf2:sha", "scrypt:3", "SCRAM-SHA-256$", "SCRAM-SHA-1$"}},
      // Of a key for DNSSEC.
      {SecretForm::kEncoded, 16, {"Prime1: ", "Prime2: ", "Exponent1: ", "Exponent2: ", "Coefficient: "}},
  };
  for (const Prefixes& group : all) {
    for (const char* word : group.words) {
      rules.push_back({word, Kind::kPrefix, false, group.form, group.least});
    }
  }
}

/// What secret_place.h knows.
void AddPlaces(std::vector<Rule>& rules) {
  for (const KeyPrefix& prefix : KeyPrefixes()) {
    rules.push_back({std::string(prefix.text), Kind::kPrefix, false, prefix.form, prefix.least});
  }
  for (std::size_t place = 0; place < PlaceWords().size(); ++place) {
    const PlaceWord& word = PlaceWords()[place];
    rules.push_back({std::string(word.text), Kind::kPlace, word.any_case, SecretForm::kFixed, place});
  }
}

/// The built-in rules. The rows look alike because each is a rule: a word, and what it stands for. No word is the end
/// of another as it is written, so two hits end at the same byte only where the case tells their words apart.
// NOLINTNEXTLINE(readability-function-size): nothing but the rules.
std::vector<Rule> MakeRules() {
  std::vector<Rule> rules = {
      {"pass", Kind::kPass},
      {"pwd", Kind::kWholeName},
      {"psk", Kind::kLastName},
      // Shorter words would slow the scan of all text.
      {"_pw", Kind::kLastName},
      {"-pw", Kind::kLastName},
      {"rootpw", Kind::kLastName},
      {"bindpw", Kind::kLastName},
      {"userpw", Kind::kLastName},
      {"adminpw", Kind::kLastName},
      {"pw=", Kind::kShortName},
      {"pw: ", Kind::kShortName},
      {"pw = ", Kind::kShortName},
      {"pw\":", Kind::kShortName},
      {"creds", Kind::kWholeName},
      {"_pat", Kind::kWholeName},
      {"-pat", Kind::kWholeName},
      {"pin", Kind::kWholeName},
      {"otp", Kind::kWholeName},
      {"puk", Kind::kWholeName},
      {"pswd", Kind::kName},
      {"kennwort", Kind::kName},
      {"contrase", Kind::kName},
      {"mot_de_", Kind::kName},
      {"motde", Kind::kName},
      {"senha", Kind::kWholeName},
      {"wachtwoord", Kind::kName},
      {"\u043f\u0430\u0440\u043e\u043b", Kind::kName, false},
      {"\u5bc6\u7801", Kind::kName, false},
      {"\u5bc6\u78bc", Kind::kName, false},
      {"\u30d1\u30b9\u30ef\u30fc\u30c9", Kind::kName, false},
      {"\ube44\ubc00\ubc88\ud638", Kind::kName, false},
      {"secret", Kind::kName},
      {"token", Kind::kToken},
      {"credential", Kind::kName},
      {"authtok", Kind::kName},
      {"mnemonic", Kind::kWholeName},
      {"privateexponent", Kind::kName},
      {"dockercfg", Kind::kName},
      {"dockerconfigjson", Kind::kName},
      {"keymaterial", Kind::kName},
      {"set-nt-hash", Kind::kName},
      {"npmauthident", Kind::kName},
      {"key", Kind::kKey},
      {"auth\"", Kind::kAuth},
      {"auth\\", Kind::kAuth},
      {"auth=", Kind::kAuth},
      {"auth:", Kind::kAuth},
      {"auth =", Kind::kAuth},
      {"sessionid", Kind::kSession},
      {"sessid", Kind::kSession},
      {"session_id", Kind::kSession},
      {"authorization", Kind::kAuthorization},
      {"cookie", Kind::kCookie},
      {"bearer ", Kind::kBearer},
      {"basic ", Kind::kBasic},
      {"basic\\ ", Kind::kBasic},
      {"identified ", Kind::kSql},
      {"_encrypt(", Kind::kCipherCall},
      {"_decrypt(", Kind::kCipherCall},
      {"crypt('", Kind::kCryptCall},
      {"community", Kind::kCommunity},
      {"com2sec ", Kind::kCommunity},
      {"com2sec6 ", Kind::kCommunity},
      {": PSK ", Kind::kPreShared, false},
      {": EAP ", Kind::kPreShared, false},
      {": XAUTH ", Kind::kPreShared, false},
      {": NTLM ", Kind::kPreShared, false},
      {": PIN ", Kind::kPreShared, false},
      {"://", Kind::kUrl},
      {"?key=", Kind::kQueryKey},
      {"&key=", Kind::kQueryKey},
      {"&p=", Kind::kQueryPassword},
      {"?code=", Kind::kQueryKey},
      {"&code=", Kind::kQueryKey},
      {"?sid=", Kind::kQueryKey},
      {"&sid=", Kind::kQueryKey},
      {"/t/", Kind::kQueryKey},
      {"PRIVATE KEY-----", Kind::kMarker, false},
      {"PRIVATE KEY BLOCK-----", Kind::kMarker, false},
      {"PRIVATE KEY ----", Kind::kMarker, false},
      {"Static key V1-----", Kind::kMarker, false},
      {"TUNNEL TOKEN-----", Kind::kMarker, false},
      {"client key-----", Kind::kMarker, false},
      {"server key-----", Kind::kMarker, false},
      {"NKEY SEED-----", Kind::kMarker, false},
      {"Private-Lines: ", Kind::kPuttyKey, false},
      {"{SSHA", Kind::kScheme},
      {"{SHA", Kind::kScheme},
      {"{SMD5}", Kind::kScheme},
      {"{MD5}", Kind::kScheme},
      {"{CRYPT", Kind::kScheme},
      {"{PBKDF2", Kind::kScheme},
      {"{ARGON2", Kind::kScheme},
      {"{BLF-CRYPT", Kind::kScheme},
      {"{PLAIN", Kind::kScheme},
      {"{CLEARTEXT", Kind::kScheme},
      {"{CRAM-MD5}", Kind::kScheme},
      {"{NT}", Kind::kScheme},
      {"md5", Kind::kHexHash, false, SecretForm::kFixed, 32},
      {"NT hash:", Kind::kHexHash, true, SecretForm::kFixed, 32},
      {"LM hash:", Kind::kHexHash, true, SecretForm::kFixed, 32},
      {" on #", Kind::kHexHash, true, SecretForm::kFixed, 64},
      {"::::", Kind::kPasswordEntry},
      {":99999:7:", Kind::kPasswordEntry},
      {":LCT-", Kind::kSambaEntry, false},
      {"@tcp(", Kind::kUserAtServer},
      {"@unix(", Kind::kUserAtServer},
      {":AAE", Kind::kBotToken, false},
      {":AAF", Kind::kBotToken, false},
      {":AAG", Kind::kBotToken, false},
      {":AAH", Kind::kBotToken, false},
      {"AUTH PLAIN ", Kind::kProtocolLogin},
      {"AUTHENTICATE PLAIN ", Kind::kProtocolLogin},
      {"XOAUTH2 ", Kind::kProtocolLogin},
      {"<auth-user-pass>", Kind::kUserList},
      {"hexdump", Kind::kHexDump},
      {"WIFI:", Kind::kWifiCode, false},
      {"masterauth ", Kind::kItem},
      {"isakmp key ", Kind::kItem},
      {"-server key ", Kind::kItem},
      {"--add-key ", Kind::kItem},
      {"key-string ", Kind::kItem},
      {" ascii 0 ", Kind::kItem},
      {"createuser ", Kind::kSnmpUser},
      {"_cak", Kind::kLastName},
  };
  AddPrefixes(rules);
  AddPlaces(rules);
  for (const std::string_view command : CommandWords()) {
    rules.push_back({std::string(command), Kind::kCommand});
  }
  return rules;
}

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = MakeRules();
  return rules;
}

std::vector<std::string> KeyMarkerWords() {
  std::vector<std::string> words;
  for (const Rule& rule : Rules()) {
    if (rule.kind == Kind::kMarker) words.push_back(rule.word);
  }
  return words;
}

// ---- Values with a telling name ----

/// Whether TokenMask masks the member's value: it knows all of its forms, and counts it.
bool IsTokenMember(const Name& name) {
  const std::size_t quote = name.end + CountBackslashes(name.text, name.end);
  return name.whole() == "token" && name.before.meaning == '"' && !name.before.coded &&
         At(name.text, quote) == '"' &&
         At(name.text, SkipForward(name.text, quote + 1, kBlank, kBlankReach)) == ':';
}

/// Whether the value is a number with its unit: "password: 12 bytes".
bool IsSize(std::string_view text, std::size_t at) {
  const std::size_t end = SkipForward(text, at, kDigit, 20);
  const std::size_t unit = SkipBlanks(text, end);
  if (end == at || unit == end) return false;
  for (const std::string_view word :
       {"byte", "char", "bit", "letter", "digit", "token", "second", "minute", "day"}) {
    if (StartsWithWord(From(text, unit), word)) return true;
  }
  return false;
}

/// Whether name and value are a scope, as in "pam_unix(passwd:chauthtok)" and "(gdm-password:session)".
bool IsScope(const Name& name, const Separator& separator) {
  if (separator.sign != ':' || separator.quoted || separator.value != separator.behind) return false;
  // "arn:aws:secretsmanager:us-east-1:0:secret:app", "token.example.com:443"
  if (name.before.meaning == ':' ||
      (name.tail().find('.') != npos && IsNumber(name.text, separator.value, false))) {
    return true;
  }
  if (name.before.meaning != '(') return false;
  const std::size_t end = SkipForward(name.text, separator.value, kIdentifierByte, 32);
  return At(name.text, end) == ')';
}

/// "${PASSWORD:-abc}" holds a secret, "${PASSWORD:?missing}" none.
/// @return Whether the name is one of a variable in braces.
bool FindShellDefault(const Name& name, const Separator& separator, std::vector<Secret>& found) {
  const std::string_view text = name.text;
  if (name.before.meaning != '{' || name.start < 2 || !Contains("$#", text[name.start - 2])) return false;
  if (separator.quoted) return false;
  std::size_t at = separator.value;
  if (Contains("?+", At(text, at))) return true;
  if (Contains("-=", At(text, at))) ++at;
  if (At(text, at) != '}' && !IsPlaceholder(text, at)) {
    found.push_back({at, SecretForm::kDelimited, 0, '\0', 0, "}"});
  }
  return true;
}

void FindNamedValue(const Name& name, Telling telling, std::vector<Secret>& found) {
  look_cost += 45;
  if (IsHarmlessName(name)) return;
  const std::optional<Separator> separator = FindSeparator(name);
  if (!separator) return FindPhrase(name, telling, found);
  if (name.before.meaning == '/' && separator->quoted) return;  // A file's name in quotes.
  if (FindShellDefault(name, *separator, found)) return;
  const std::string_view tail = name.tail();
  const bool plural = tail == "s" || tail == "S";
  if (IsTokenMember(name) || IsScope(name, *separator)) return;
  if ((plural && IsNumber(name.text, separator->value, separator->quoted)) ||
      IsSize(name.text, separator->value)) {
    return;
  }
  const std::optional<Secret> inner = FindInnerValue(name, *separator);
  Take(inner ? inner : FindValue(name, *separator), found);
}

/// Where the value at `at` begins, past the mark that it may be quoted by.
std::size_t PastQuote(std::string_view text, std::size_t at) {
  return IsQuotedAt(text, at) ? at + SignAt(text, at).size : at;
}

/// "pwd", "creds", "pin". A shell's PWD is a folder; a pin of four digits and more is no pin of a chip.
void FindWholeNamedValue(const Name& name, std::vector<Secret>& found) {
  if (!IsWholeWord(name)) return;
  const std::optional<Separator> separator = FindSeparator(name);
  const std::string_view word = name.word();
  const bool number = IsSameWord(word, "pin") || IsSameWord(word, "otp") || IsSameWord(word, "puk");
  const std::size_t value = separator ? separator->value : name.end;
  if (separator && Contains("/~", At(name.text, value))) return;
  if (number) {
    if (!separator) return;
    const std::size_t digits = PastQuote(name.text, value);
    if (SkipForward(name.text, digits, kDigit, 16) < digits + 4) return;
  }
  FindNamedValue(name, Telling::kPassword, found);
}

/// "rootpw", "eappsk".
void FindLastNamedValue(const Name& name, std::vector<Secret>& found) {
  if (EndsName(name)) FindNamedValue(name, Telling::kPassword, found);
}

/// "pass", which begins many words. By itself it needs '=' or quotes, and no number: "PASS: 15".
/// @return Whether the name was judged for good.
bool FindPassValue(const Name& name, std::vector<Secret>& found) {
  static constexpr std::array<std::string_view, 10> kWords = {"word",   "w0rd", "wort", "wd",  "phrase",
                                                              "phrsae", "code", "key",  "wrd", "ess"};
  for (std::size_t number = 0; number < kWords.size() && name.end > name.word_end; ++number) {
    const std::string_view word = kWords[number];
    if (StartsWithWord(name.tail(), word)) {
      Name whole = name;
      whole.word_end += word.size();
      FindNamedValue(whole, Telling::kPassword, found);
      return true;
    }
  }
  const std::string_view tail = name.tail();
  if (IsSameWord(tail, "e") && !name.head().empty()) {  // "mot_de_passe"
    FindNamedValue(name, Telling::kPassword, found);
    return true;
  }
  if (!EndsName(name)) return false;
  const std::optional<Separator> separator = FindSeparator(name);
  const bool equals = separator && separator->sign == '=';
  const bool number = separator && IsNumber(name.text, separator->value, separator->quoted);
  if (!IsWholeWord(name)) {
    // "dbpass=abc", "-storepass abc", not "bypass=1".
    static const WordSet<32> other_words = {"bypass",   "compass",   "surpass",
                                            "trespass", "encompass", "overpass"};
    const std::string_view begin = name.text.substr(name.begin, name.word_end - name.begin);
    const std::size_t word = LastOf(begin, "._-") + 1;
    if ((!equals && !name.IsOption() && separator) || number || other_words.Has(begin.substr(word))) {
      return false;
    }
    FindNamedValue(name, Telling::kPassword, found);
    return true;
  }
  const bool alone = name.end - name.begin == name.word_end - name.word_begin;
  if (alone && separator && ((!separator->quoted && !equals && !BeginsLine(name)) || number)) return false;
  if (alone && !separator && name.before.meaning != '<' && Is(name.text[name.word_begin], kUpper)) {
    return false;  // A test's outcome: "PASS src/a.test.js".
  }
  FindNamedValue(name, Telling::kPassword, found);
  return true;
}

/// Whether nothing but "key" names what is as long as keys are: "key": "64b41f6b66905909e4de8b024b103a54".
bool IsKeyItself(const Name& name) {
  static const WordSet<64> heads = {"primary",   "secondary", "symmetric",    "link", "term",
                                    "resolving", "net",       "registration", "local"};
  std::string_view head = name.head();
  while (!head.empty() && Is(head.back(), kDash)) head.remove_suffix(1);
  if (!EndsName(name) || (!head.empty() && !heads.Has(head))) return false;
  const std::optional<Separator> separator = FindSeparator(name);
  if (!separator || (head.empty() && Before(name.text, name.begin) == ' ' && !BeginsLine(name))) return false;
  const std::size_t value = PastQuote(name.text, separator->value);
  const std::size_t end = SkipForward(name.text, value, kEncodedByte | kBase64Sign, kKeyReach);
  return end - value >= 32 && LooksLikeKey(From(name.text, value, end - value));
}

/// "api_key"; "stripe_key" if the value looks like a key.
/// @return Whether the name was judged for good.
bool FindKeyValue(const Name& name, std::vector<Secret>& found) {
  const KeyName kind = KindOfKeyName(name);
  // Git's is the number of a key.
  if (IsSameWord(name.whole(), "signingkey") || IsSameWord(name.whole(), "user.signingkey")) return true;
  if (kind == KeyName::kSecret) {
    FindNamedValue(name, Telling::kOther, found);
    return true;
  }
  const std::string_view text = name.text;
  if (At(text, name.end) == ' ' && Is(At(text, name.end + 1), kAlnum)) return false;  // A sentence.
  look_cost += 40;
  const bool wireless = StartsWith(name.whole(), "wireless.") && EndsName(name);  // OpenWrt's "uci show".
  if (wireless || IsKeyItself(name)) {
    if (const std::optional<Separator> separator = FindSeparator(name)) {
      Take(FindValue(name, *separator), found);
    }
    return true;
  }
  if (kind == KeyName::kPerhaps) {
    const std::optional<Separator> separator = FindSeparator(name);
    if (!separator) return false;
    const std::size_t value = PastQuote(text, separator->value);
    const std::size_t end = SkipForward(text, value, kEncodedByte | kBase64Sign, kKeyReach);
    const std::size_t list = Contains("[{", At(text, value)) ? SkipBlanksAndLines(text, value + 1) : value;
    if (LooksLikeKey(From(text, value, end - value)) || BehindHexKey(text, list) != npos) {
      Take(FindValue(name, *separator), found);
    }
    return true;
  }
  if (IsInTellingSection(name)) {
    if (const std::optional<Separator> separator = FindSeparator(name)) {
      Take(FindValue(name, *separator), found);
    }
    return true;
  }
  if (name.begin != name.word_begin || !EndsName(name)) return false;
  // OpenWrt: option key 'x'; wireless extensions: KEY1=s:x; BIND: Key: base64=.
  const std::size_t before = SkipBlanksBack(text, name.start);
  const std::size_t at = SkipBlanks(text, name.end);
  if (EndsWith(text.substr(0, before), "option") && IsQuotedAt(text, at)) Take(FindQuoted(text, at), found);
  if (From(text, name.end, 3) == "=s:") found.push_back({name.end + 3, SecretForm::kWord});
  if (From(text, name.end, 2) != ": " || !Is(Before(text, name.begin), kLineEnd)) return false;
  const std::size_t end = SkipForward(text, name.end + 2, kEncodedByte | kBase64Sign, kEntryReach);
  if (Before(text, end) == '=' && LooksLikeKey(From(text, name.end + 2, end - name.end - 2))) {
    found.push_back({name.end + 2, SecretForm::kFixed, end});
  }
  return false;
}

/// Whether what begins there is base64 of credentials, or "user:password".
bool IsEncodedLogin(std::string_view text, std::size_t at) {
  const std::size_t end = SkipForward(text, at, kBase64Byte, kEntryReach);
  const std::string_view value = From(text, at, end - at);
  if (value.size() < kMinEncoded) return false;
  const bool padded = At(text, end) == '=';
  const bool mixed = std::any_of(value.begin(), value.end(), [](char c) { return Is(c, kDigit); }) &&
                     std::any_of(value.begin(), value.end(), [](char c) { return Is(c, kUpper); });
  return padded || mixed || LooksLikeKey(value);
}

/// "auth": "dXNlcjpwYXNz", as in a registry's configuration; REDISCLI_AUTH=abc.
void FindAuthValue(const Name& name, std::vector<Secret>& found) {
  const std::optional<Separator> separator = EndsName(name) ? FindSeparator(name) : std::nullopt;
  if (!separator) return;
  const std::size_t value = PastQuote(name.text, separator->value);
  const bool variable = EndsWith(name.whole(), "_AUTH") && separator->sign == '=';
  if (variable || IsEncodedLogin(name.text, value)) Take(FindValue(name, *separator), found);
}

/// PHPSESSID=..., "session_id": "...", if it can't be guessed.
void FindSession(const Name& name, std::vector<Secret>& found) {
  const std::optional<Separator> separator = EndsName(name) ? FindSeparator(name) : std::nullopt;
  if (!separator) return;
  const std::size_t value = PastQuote(name.text, separator->value);
  const std::size_t end = SkipForward(name.text, value, kEncodedByte | kBase64Sign, kKeyReach);
  if (LooksLikeKey(From(name.text, value, end - value))) Take(FindValue(name, *separator), found);
}

// ---- Headers of HTTP ----

/// "Authorization: Basic ..." and the JSON form. The scheme's name stays.
void FindAuthorization(const Name& name, std::vector<Secret>& found) {
  static const WordSet<32> one_word_schemes = {"basic", "bearer", "negotiate", "ntlm"};
  static const WordSet<32> other_schemes = {"digest", "token", "aws4-hmac-sha256", "oauth", "apikey"};
  if (name.end != name.word_end) return;
  std::optional<Separator> separator = FindSeparator(name);
  std::optional<Secret> secret;
  if (separator) {
    secret = FindValue(name, *separator);
  } else {
    // haproxy: set-header Authorization "Basic ..."; Go: Set("Authorization", "Bearer ...")
    std::vector<Secret> phrase;
    FindPhrase(name, Telling::kPassword, phrase);
    if (!phrase.empty() && phrase.front().form != SecretForm::kFixed) secret = phrase.front();
    if (secret && secret->form != SecretForm::kQuoted && secret->form != SecretForm::kDelimited) return;
  }
  if (!secret) return;
  const std::size_t scheme_end = SkipForward(name.text, secret->begin, kIdentifierByte, kMarkerReach);
  const std::string_view scheme = name.text.substr(secret->begin, scheme_end - secret->begin);
  const bool one_word = one_word_schemes.Has(scheme);
  const bool known = At(name.text, scheme_end) == ' ' && (one_word || other_schemes.Has(scheme));
  if (known) secret->begin = scheme_end + 1;
  if (IsPlaceholder(name.text, secret->begin)) return;
  const bool quoted =
      !separator || IsQuotedAt(name.text, separator->value) || secret->form == SecretForm::kList;
  if (!quoted) {
    const char quote = name.IsQuoted() && !(separator && separator->quoted) ? name.before.meaning : '\0';
    secret->mark = quote;
    secret->form = known && one_word ? SecretForm::kWord : SecretForm::kLine;
  }
  found.push_back(*secret);
}

/// "Cookie: ...", "Set-Cookie: ..." and the JSON forms.
void FindCookie(const Name& name, std::vector<Secret>& found) {
  if (name.end != name.word_end) return;
  const std::optional<Separator> separator = FindSeparator(name);
  if (!separator) return;
  std::optional<Secret> secret = FindValue(name, *separator);
  const bool quoted = IsQuotedAt(name.text, separator->value);
  if (secret && separator->sign == ':' && !quoted && secret->form != SecretForm::kList) {
    secret->form = SecretForm::kPhrase;
    secret->mark = name.IsQuoted() ? name.before.meaning : '\0';
  }
  Take(secret, found);
}

/// "Bearer ..." outside of a header: words of a sentence have no digits.
std::optional<Secret> FindBearer(std::string_view text, std::size_t word_begin, std::size_t at) {
  if (Is(Before(text, word_begin), kNameByte) || IsPlaceholder(text, at)) return std::nullopt;
  const std::size_t end = SkipForward(text, at, kEncodedByte, kMinLetters);
  const std::string_view head = text.substr(at, end - at);
  const bool digits = std::any_of(head.begin(), head.end(), [](char c) { return Is(c, kDigit); });
  if (head.size() < (digits ? kMinEncoded : kMinLetters)) return std::nullopt;
  return Secret{at, SecretForm::kWord};
}

/// "Basic ..." outside of a header: base64 has a digit, a '=' at its end or capitals inside.
std::optional<Secret> FindBasic(std::string_view text, std::size_t word_begin, std::size_t at) {
  if (Is(Before(text, word_begin), kNameByte)) return std::nullopt;
  const std::size_t end = SkipForward(text, at, kEncodedByte, kEntryReach);
  const std::string_view head = text.substr(at, end - at);
  if (head.size() < kMinEncoded) return std::nullopt;
  char last = 'A';
  for (const char byte : head) {
    if (byte == '=' || Is(byte, kDigit) || (Is(byte, kUpper) && !Is(last, kUpper))) {
      return Secret{at, SecretForm::kEncoded};
    }
    last = byte;
  }
  return std::nullopt;
}

// ---- SQL ----

/// A word that may stand behind IDENTIFIED BY in place of a password, or in a sentence.
bool IsSqlWord(std::string_view word) {
  static const WordSet<64> words = {"password", "values", "random", "globally", "externally",
                                    "a",        "the",    "its",    "an"};
  return words.Has(word);
}

/// The password in a statement: IDENTIFIED BY 'x', IDENTIFIED WITH plugin AS 'x', IDENTIFIED VIA plugin USING 'x'.
void FindSqlPassword(std::string_view text, std::size_t at, std::vector<Secret>& found) {
  bool after_by = false;
  for (unsigned count = 0; count < 5; ++count) {
    at = SkipBlanks(text, at);
    if (At(text, at) == '(') ++at;
    if (IsQuotedAt(text, at)) {
      Take(FindQuoted(text, at), found);
      // IDENTIFIED WITH 'plugin' AS 'x'
      const std::size_t close = ClosingQuote(text, at + 1, At(text, at), kMarkerReach);
      const std::size_t next = close == npos ? npos : SkipBlanks(text, close + 1);
      if (next == npos || found.empty()) return;
      const bool more = StartsWithWord(From(text, next), "as ") || StartsWithWord(From(text, next), "by ") ||
                        StartsWithWord(From(text, next), "using ");
      if (!more) return;
      found.pop_back();
      at = next;
      continue;
    }
    const std::size_t end = SkipForward(text, at, kNameByte, kMarkerReach);
    if (end == at) return;
    if (after_by && !IsSqlWord(text.substr(at, end - at))) {
      found.push_back({at, SecretForm::kFixed, end});
      return;
    }
    after_by = IsSameWord(text.substr(at, end - at), "by");
    const bool password = StartsWithWord(From(text, at), "password(");
    at = password ? end + 1 : end;
  }
}

/// The key of AES_ENCRYPT(text, 'x') and its likes: the second argument.
void FindCipherKey(std::string_view text, std::size_t at, std::vector<Secret>& found) {
  const std::string_view line = RestOfLine(text, at, kArgumentReach);
  std::size_t comma = 0;
  bool in_string = false;
  while (comma < line.size() && (in_string || line[comma] != ',')) {
    if (line[comma] == '\'') in_string = !in_string;
    ++comma;
  }
  const std::size_t argument = SkipBlanks(text, at + comma + 1);
  if (comma < line.size() && IsQuotedAt(text, argument)) Take(FindQuoted(text, argument), found);
}

// ---- Files of single programs ----

/// rocommunity x, community = "x", com2sec name source x
void FindCommunity(const Name& name, std::vector<Secret>& found) {
  const std::string_view text = name.text;
  if (StartsWithWord(name.word(), "com2sec")) {
    std::size_t at = SkipBlanks(text, name.word_end);
    for (unsigned words = 0; words < 2; ++words) {
      at = SkipBlanks(text, at + WordAt(text, at, kMarkerReach).size());
    }
    return Take(FindItem(text, at), found);
  }
  if (!EndsName(name)) return;
  if (name.before.meaning == '<') return FindPhrase(name, Telling::kOther, found);
  const std::optional<Separator> separator = FindSeparator(name);
  if (separator) {
    const std::string_view value = WordAt(text, separator->value, kMarkerReach);
    const bool sentence = separator->sign == ':' && !separator->quoted && !BeginsLine(name);
    if (!sentence && !IsProse(value)) Take(FindValue(name, *separator), found);
    return;
  }
  const std::size_t at = SkipBlanks(text, name.end);
  const std::string_view before = text.substr(0, SkipBlanksBack(text, name.start));
  const bool compound = name.begin != name.word_begin;
  const bool server = EndsWith(before, "snmp-server") || EndsWith(before, "snmp");
  if (at == name.end || Is(At(text, at), kLineEnd) || name.IsOption()) return;
  const bool alone = Is(At(text, SkipBlanks(text, at + WordAt(text, at, kMarkerReach).size())), kLineEnd);
  const bool begins = BeginsLine(name) && (compound || (alone && !IsProse(WordAt(text, at, kMarkerReach))));
  if (IsQuotedAt(text, at) || begins || server) Take(FindItem(text, at), found);
}

/// createUser bob SHA "x" AES "y": what stands behind the methods.
void FindSnmpUser(std::string_view text, std::size_t at, std::vector<Secret>& found) {
  static const WordSet<64> methods = {"md5",     "sha", "sha-224", "sha-256", "sha-384",
                                      "sha-512", "aes", "des",     "aes128"};
  bool secret = false;
  for (unsigned words = 0; words < 9; ++words) {
    at = SkipBlanks(text, at);
    const std::string_view word = WordAt(text, at, kMarkerReach);
    std::size_t end = at + word.size();
    if (word.empty()) return;
    if (secret) {
      if (Is(word.front(), kQuote)) {
        const std::size_t close = ClosingQuote(text, at + 1, word.front(), kMarkerReach);
        end = close == npos ? end : close + 1;
      }
      Take(FindItem(text, at), found);
    }
    secret = methods.Has(word);
    at = end;
  }
}

/// An entry of ipsec.secrets: : PSK "x", : PSK 0sabc. What is unquoted is a file's name, or encoded.
void FindPreShared(std::string_view text, std::size_t hit, std::vector<Secret>& found) {
  const std::size_t at = SkipBlanks(text, hit);
  if (IsQuotedAt(text, at)) return Take(FindQuoted(text, at), found);
  if (At(text, at) == '0' && Contains("sx", At(text, at + 1))) found.push_back({at + 2, SecretForm::kWord});
  if (Is(At(text, at), kDigit) && At(text, at + 1) != 's') found.push_back({at, SecretForm::kWord});
}

/// The lines of a key in PuTTY's form.
void FindPuttyKey(std::string_view text, std::size_t hit, std::vector<Secret>& found) {
  const std::size_t end = SkipForward(text, hit, kDigit, 4);
  if (end > hit) found.push_back({end, SecretForm::kDelimitedLines, 0, '\0', 0, "Private-MAC"});
}

/// The second line of <auth-user-pass>, up to its end.
void FindUserList(std::string_view text, std::size_t hit, std::vector<Secret>& found) {
  const std::size_t user = SkipForward(text, hit, kLineEnd, 2);
  const std::size_t end = user + RestOfLine(text, user, kEntryReach).size();
  const std::size_t password = SkipForward(text, end, kLineEnd, 2);
  if (password > end && At(text, password) != '<') {
    found.push_back({password, SecretForm::kDelimitedLines, 0, '\0', 0, "</"});
  }
}

bool IsHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char byte) {
    return Is(byte, kDigit) || (ToLower(byte) >= 'a' && ToLower(byte) <= 'f');
  });
}

void FindHexHash(const Rule& rule, std::string_view text, std::size_t word, std::size_t at,
                 std::vector<Secret>& found) {
  if (Is(rule.word.front(), kAlnum) && Is(Before(text, word), kNameByte)) return;
  at = SkipBlanks(text, at);
  const std::size_t end = SkipForward(text, at, kIdentifierByte, rule.least + 1);
  if (end == at + rule.least && IsHex(text.substr(at, rule.least))) {
    found.push_back({at, SecretForm::kFixed, end});
  }
}

/// Where the entry begins that ends at `at`, in its line.
std::size_t EntryBegin(std::string_view text, std::size_t at) {
  return at - LineBefore(text, at, kEntryReach).size();
}

/// The fields of an entry that are hashes: DES crypt of 13 characters, hexadecimal of 32.
void FindEntryHashes(std::string_view text, std::size_t at, std::vector<Secret>& found) {
  std::size_t begin = EntryBegin(text, at);
  for (unsigned fields = 0; fields < 4 && begin < at; ++fields) {
    const std::size_t end = std::min(text.find(':', begin), at);
    const std::string_view field = text.substr(begin, end - begin);
    const bool hash_bytes = std::all_of(
        field.begin(), field.end(), [](char byte) { return Is(byte, kAlnum) || byte == '.' || byte == '/'; });
    const bool des = field.size() == 13 && fields == 1 && hash_bytes;
    const bool extended = field.size() == 20 && fields == 1 && field.front() == '_';  // Of BSDi.
    const bool windows = field.size() == 32 && fields > 0 && IsHex(field);
    if (des || windows || extended) found.push_back({begin, SecretForm::kFixed, end});
    begin = end + 1;
  }
}

/// "{SSHA}" and a hash, "{PLAIN}" and a password.
void FindSchemeHash(std::string_view text, std::size_t at, std::vector<Secret>& found) {
  const std::size_t close = SkipForward(text, at, kNameByte, 24);
  const std::size_t begin = Before(text, at) == '}' ? at : close + 1;
  if (begin > at && At(text, close) != '}') return;
  const std::size_t end = SkipForward(text, begin, kHashByte, kMinEncoded);
  if (end == begin + kMinEncoded || (end > begin + 3 && StartsWithWord(From(text, at - 5), "plain"))) {
    found.push_back({begin, SecretForm::kHash});
  }
}

/// "user:password@tcp(host:port)"
void FindUserAtServer(std::string_view text, std::size_t word, std::vector<Secret>& found) {
  const std::size_t begin = SkipBack(text, word, kUrlByte, kEntryReach);
  const std::size_t colon = text.substr(begin, word - begin).find(':');
  if (colon != npos && begin + colon + 1 < word) {
    found.push_back({begin + colon + 1, SecretForm::kFixed, word});
  }
}

/// "123456789:AA..." and 33 more.
void FindBotToken(std::string_view text, std::size_t word, std::size_t at, std::vector<Secret>& found) {
  const std::size_t digits = SkipBack(text, word, kDigit, 12);
  const std::size_t end = SkipForward(text, at, kIdentifierByte, 40);
  if (word - digits >= 6 && end - at >= 30) found.push_back({word + 1, SecretForm::kIdentifier});
}

/// "AUTH PLAIN AGJvYgBhYmM="
void FindProtocolLogin(std::string_view text, std::size_t at, std::vector<Secret>& found) {
  const std::size_t end = SkipForward(text, at, kBase64Byte, kMinEncoded);
  if (end == at + kMinEncoded) found.push_back({at, SecretForm::kEncoded});
}

/// "PSK - hexdump(len=32): 18 38 e3 ..."
void FindHexDump(std::string_view text, std::size_t word, std::size_t at, std::vector<Secret>& found) {
  const std::string_view what = LineBefore(text, word, 64);
  static constexpr std::array<std::string_view, 14> kKeys = {"PSK",  "PMK",    "PTK",      "GTK",     "KEK",
                                                             "KCK",  "TK",     "MSK",      "Key",     "key",
                                                             "EMSK", "secret", "Password", "password"};
  look_cost += kKeys.size() * (10 + what.size() / 4);
  const bool is_key =
      std::any_of(kKeys.begin(), kKeys.end(), [&](std::string_view key) { return what.find(key) != npos; });
  const std::size_t colon = RestOfLine(text, at, 32).find("): ");
  if (is_key && colon != npos && !IsPlaceholder(text, at + colon + 3)) {
    found.push_back({at + colon + 3, SecretForm::kLine});
  }
}

/// "WIFI:T:WPA;S:name;P:x;;"
void FindWifiCode(std::string_view text, std::size_t at, std::vector<Secret>& found) {
  const std::string_view line = RestOfLine(text, at, kEntryReach);
  look_cost += 4 * line.size();
  std::size_t password = line.find("P:");
  while (password != npos && password > 0 && line[password - 1] != ';') {
    password = line.find("P:", password + 1);
  }
  if (password == npos) return;
  std::size_t end = password + 2;
  while (end < line.size() && line[end] != ';') end += line[end] == '\\' ? 2 : 1;
  if (end < line.size() && end > password + 2) {
    found.push_back({at + password + 2, SecretForm::kFixed, at + end});
  }
}

/// "u=bob&p=abc"
void FindQueryPassword(std::string_view text, std::size_t word, std::size_t at, std::vector<Secret>& found) {
  const std::size_t begin = SkipBack(text, word, kNameByte | kEncoding, 64);
  if (StartsWith(text.substr(begin), "u=")) found.push_back({at, SecretForm::kWord, 0, '&'});
}

/// "?key=..." and other parameters, "/t/...": if it looks like a key.
void FindQueryKey(std::string_view text, std::size_t at, std::vector<Secret>& found) {
  look_cost += 30;
  const std::size_t end = SkipForward(text, at, kEncodedByte, kEntryReach);
  const std::size_t last = From(text, at, end - at).find('/');
  if (LooksLikeKey(From(text, at, last == npos ? end - at : last))) {
    found.push_back({at, SecretForm::kEncoded});
  }
}

/// Whether the password in a URL stands for one: "http://user:${PASSWORD}@host".
bool IsUrlPlaceholder(std::string_view password) {
  const bool shell = StartsWith(password, "${") && password.back() == '}' && password.find(':') == npos;
  const bool brackets = (password.front() == '<' && password.back() == '>') ||
                        (StartsWith(password, "{{") && EndsWith(password, "}}")) ||
                        (password.front() == '[' && password.back() == ']');
  const bool variable = password.front() == '$' && password.size() > 2 &&
                        std::all_of(password.begin() + 1, password.end(),
                                    [](char c) { return Is(c, kUpper | kDash | kDigit); });
  const bool hidden = password.find_first_not_of("xX") == npos && password.size() > 2 && password.size() < 16;
  return shell || brackets || variable || hidden || password == "%s";
}

void FindPrefixed(const Rule& rule, std::string_view text, std::size_t word_begin, std::size_t at,
                  std::vector<Secret>& found) {
  look_cost += 20;
  const bool begins_word = Is(rule.word.front(), kAlnum);
  const bool coloured = SkipColourBack(text, word_begin) != word_begin;
  if (begins_word && Is(Before(text, word_begin), kAlnum) && !coloured) return;
  std::size_t least = rule.least;
  if (rule.word == "eyJ") {
    const std::size_t dot = From(text, at, kWebTokenReach).find('.');
    if (dot == npos) return;
    least = std::max(least, dot + 1);
  }
  const std::size_t end = SkipForward(text, at, ClassesOf(rule.form), least);
  if (end - at < least) return;
  // A name of words is none: "key-management-service-endpoint-configuration".
  const std::string_view begin =
      From(text, at, SkipForward(text, at, ClassesOf(rule.form), kMarkerReach) - at);
  const bool telling =
      std::any_of(begin.begin(), begin.end(), [](char byte) { return Is(byte, kDigit | kUpper); });
  const bool coded = StartsWith(rule.word, "LS0t") || StartsWith(rule.word, "J");
  if (telling || rule.form != SecretForm::kIdentifier) found.push_back({coded ? word_begin : at, rule.form});
}

}  // namespace

std::vector<FixedWord> FixedWords() {
  std::vector<FixedWord> words;
  for (const Rule& rule : Rules()) words.push_back({rule.word, rule.any_case});
  return words;
}

void SecretFinder::Find(unsigned word, std::string_view text, std::size_t hit, std::uint64_t position,
                        std::vector<Secret>& found) {
  const Rule& rule = Rules()[word];
  const std::size_t begin = hit - rule.word.size();
  // A case for each kind, and no table: each function takes something else of the rule and the place.
  switch (rule.kind) {
    case Kind::kName:
    case Kind::kToken:
    case Kind::kWholeName:
    case Kind::kShortName:
    case Kind::kLastName:
    case Kind::kPass:
    case Kind::kKey:
    case Kind::kAuth:
    case Kind::kSession:
    case Kind::kAuthorization:
    case Kind::kCookie:
    case Kind::kCommunity:
      return FindNamed(word, text, begin, hit, position, found);
    case Kind::kBearer:
      return Take(FindBearer(text, begin, hit), found);
    case Kind::kBasic:
      return Take(FindBasic(text, begin, hit), found);
    case Kind::kUrl:
      return FindInUrl(text, begin, hit, position, found);
    case Kind::kQueryPassword:
      return FindQueryPassword(text, begin, hit, found);
    case Kind::kQueryKey:
      return FindQueryKey(text, hit, found);
    case Kind::kSql:
      return FindSqlPassword(text, hit, found);
    case Kind::kCipherCall:
      return FindCipherKey(text, hit, found);
    case Kind::kCryptCall:
      return Take(FindQuoted(text, hit - 1), found);
    case Kind::kPreShared:
      return FindPreShared(text, hit, found);
    case Kind::kPuttyKey:
      return FindPuttyKey(text, hit, found);
    case Kind::kPrefix:
      return FindPrefixed(rule, text, begin, hit, found);
    case Kind::kScheme:
      return FindSchemeHash(text, hit, found);
    case Kind::kHexHash:
      return FindHexHash(rule, text, begin, hit, found);
    case Kind::kPasswordEntry:
    case Kind::kSambaEntry:
      return FindInEntry(text, begin, position, found);
    case Kind::kUserAtServer:
      return FindUserAtServer(text, begin, found);
    case Kind::kBotToken:
      return FindBotToken(text, begin, hit, found);
    case Kind::kProtocolLogin:
      return FindProtocolLogin(text, hit, found);
    case Kind::kUserList:
      return FindUserList(text, hit, found);
    case Kind::kHexDump:
      return FindHexDump(text, begin, hit, found);
    case Kind::kWifiCode:
      return FindWifiCode(text, hit, found);
    case Kind::kItem:
      return Take(FindItem(text, SkipBlanks(text, hit)), found);
    case Kind::kSnmpUser:
      return FindSnmpUser(text, hit, found);
    case Kind::kPlace:
      return FindAtPlace(rule.least, text, begin, hit, found);
    case Kind::kCommand:
      if (position + hit <= commands_until_) return;
      commands_until_ = position + FindCommandSecrets(text, begin, found);
      return;
    case Kind::kMarker:
      return;
  }
}

/// The name around a word: often the one in which the last word stood.
const Name& SecretFinder::NameOf(std::string_view text, std::size_t begin, std::size_t hit,
                                 std::uint64_t position) {
  const std::uint64_t moved = position - name_position_;
  const bool same = has_name_ && position + begin >= name_position_ + name_.begin &&
                    position + hit <= name_position_ + name_.end && name_position_ + name_.start >= position;
  if (!same) {
    name_ = NameAround(text, begin, hit);
  } else {
    for (std::size_t* offset : {&name_.begin, &name_.end, &name_.start}) {
      *offset = static_cast<std::size_t>(*offset - moved);
    }
    name_.text = text;
    name_.word_begin = begin;
    name_.word_end = hit;
  }
  has_name_ = true;
  name_position_ = position;
  return name_;
}

void SecretFinder::FindNamed(unsigned word, std::string_view text, std::size_t begin, std::size_t hit,
                             std::uint64_t position, std::vector<Secret>& found) {
  if (position + begin < names_until_) return;
  const Kind kind = Rules()[word].kind;
  const Name& name = NameOf(text, begin, hit, position);
  bool judged = true;
  // Likewise a case for each kind: each says in its own way whether the rest of the name is judged with it.
  switch (kind) {
    case Kind::kName:
    case Kind::kToken:
      FindNamedValue(name, IsSameWord(name.word(), "pswd") ? Telling::kPassword : Telling::kOther, found);
      break;
    case Kind::kWholeName:
      FindWholeNamedValue(name, found);
      judged = IsWholeWord(name);
      break;
    case Kind::kShortName:
      FindLastNamedValue(NameAround(text, begin, begin + 2), found);
      judged = false;
      break;
    case Kind::kLastName:
      FindLastNamedValue(name, found);
      judged = EndsName(name);
      break;
    case Kind::kPass:
      judged = FindPassValue(name, found);
      break;
    case Kind::kKey:
      judged = FindKeyValue(name, found);
      break;
    case Kind::kAuth:
      FindAuthValue(NameAround(text, begin, begin + 4), found);
      judged = false;
      break;
    case Kind::kSession:
      FindSession(name, found);
      judged = false;
      break;
    case Kind::kAuthorization:
      FindAuthorization(name, found);
      judged = false;
      break;
    case Kind::kCookie:
      FindCookie(name, found);
      judged = false;
      break;
    default:
      FindCommunity(name, found);
      judged = false;
      break;
  }
  if (judged) names_until_ = position + name.end;
}

/// Looks through an entry once, at its first mark.
void SecretFinder::FindInEntry(std::string_view text, std::size_t mark, std::uint64_t position,
                               std::vector<Secret>& found) {
  const std::uint64_t last = entry_mark_;
  entry_mark_ = position + mark;
  if (last > position && last + kEntryReach > entry_mark_) {
    const auto from = static_cast<std::size_t>(last - position);
    if (text.substr(from, mark - from).find('\n') == npos) return;
  }
  FindEntryHashes(text, mark, found);
}

// ---- URLs ----

/// Where the bytes of a URL end, kUrlReach behind `at` at the latest. Looks at each byte once.
std::size_t SecretFinder::UrlEnd(std::string_view text, std::size_t at, std::uint64_t position) {
  const std::size_t limit = std::min(at + kUrlReach, text.size());
  if (url_until_ < position + at) {
    url_until_ = position + at;
    url_ends_ = false;
  }
  auto end = static_cast<std::size_t>(url_until_ - position);
  if (!url_ends_ && end < limit) {
    end = SkipForward(text, end, kUrlByte, limit - end);
    url_ends_ = end < limit;
    url_until_ = position + end;
  }
  return std::min(end, limit);
}

/// The next '@' in [at, end), or npos. Looks at each byte once where there is none.
std::size_t SecretFinder::NextAt(std::string_view text, std::size_t at, std::size_t end,
                                 std::uint64_t position) {
  std::size_t from = at;
  if (position + at >= no_at_from_ && position + at < no_at_until_) {
    from = static_cast<std::size_t>(no_at_until_ - position);
  }
  const std::size_t found = from < end ? text.substr(from, end - from).find('@') : npos;
  const std::size_t until = found == npos ? std::max(from, end) : from + found;
  no_at_from_ = position + at;
  no_at_until_ = position + until;
  return found == npos ? npos : until;
}

/// "scheme://user:password@host". A password may hold any byte but blanks and quotes, written carelessly. A token may
/// be the user: "scheme://token@host".
void SecretFinder::FindInUrl(std::string_view text, std::size_t word, std::size_t at, std::uint64_t position,
                             std::vector<Secret>& found) {
  if (!Is(Before(text, word), kAlnum)) return;
  const std::size_t url_end = UrlEnd(text, at, position);
  const std::size_t user_end = std::min(SkipForward(text, at, kUrlUserByte, kUrlReach), url_end);
  const std::string_view user = text.substr(at, user_end - at);
  const std::size_t user_at = user.find('@');
  if (At(text, user_end) != ':' || user_end >= url_end) {
    if (user_at != npos && user_at >= kMinUserToken && LooksLikeKey(user.substr(0, user_at))) {
      found.push_back({at, SecretForm::kFixed, at + user_at});
    }
    return;
  }
  const std::size_t begin = user_end + 1;
  const std::string_view rest = text.substr(begin, url_end - begin);
  const std::size_t port_end = SkipForward(rest, 0, kDigit);
  if (port_end == rest.size() || Contains("/?#,", rest[port_end])) return;
  const std::size_t in_authority = rest.substr(0, FirstOf(rest, "/?#")).rfind('@');
  // A '/' in the password is not allowed, but met; a second '@' in front of it would be too much to believe.
  std::size_t length = in_authority;
  if (length == npos && user_at == npos) {
    const std::size_t next = NextAt(text, begin, url_end, position);
    length = next == npos ? npos : next - begin;
  }
  if (length == npos) return;
  const bool user_is_token = length <= 1 || StartsWith(rest, "x-oauth-basic@");
  if (user_is_token && LooksLikeKey(user)) found.push_back({at, SecretForm::kFixed, user_end});
  if (length == 0 || rest.substr(0, length).find_first_not_of('*') == npos) return;
  if (IsUrlPlaceholder(rest.substr(0, length))) return;
  found.push_back({begin, SecretForm::kFixed, begin + length});
}

// ---- Private keys ----

bool IsTokenWord(unsigned word) { return Rules()[word].kind == Kind::kToken; }

bool IsKeyMarkerWord(unsigned word) { return Rules()[word].kind == Kind::kMarker; }

std::optional<KeyMarker> FindKeyMarker(std::string_view text, std::size_t hit) {
  static constexpr std::string_view kDashes = "----";
  // "RSA ", "EC ", "OPENSSH ", "ENCRYPTED ", "PGP ", "SSH2 " or nothing stands between.
  const std::size_t last_dashes = text.substr(0, hit).find_last_not_of('-');
  if (last_dashes == npos) return std::nullopt;
  const std::size_t from = last_dashes - std::min(last_dashes, kMarkerReach);
  const std::size_t dashes = text.substr(from, last_dashes - from).rfind(kDashes);
  if (dashes == npos) return std::nullopt;
  std::string_view verb = text.substr(from + dashes + kDashes.size());
  if (StartsWith(verb, " ")) verb.remove_prefix(1);
  const bool begins = StartsWith(verb, "BEGIN ");
  if (!begins && !StartsWith(verb, "END ")) return std::nullopt;
  return KeyMarker{begins, SkipBack(text, from + dashes, kDash, 8), hit};
}

std::optional<KeyMarker> FindKeyMarkerAt(std::string_view text, std::size_t dashes) {
  static const std::vector<std::string> words = KeyMarkerWords();
  for (const std::string& word : words) {
    const std::size_t letters = word.find_last_not_of('-') + 1;
    const std::size_t begin = dashes - std::min(dashes, letters);
    if (text.compare(begin, word.size(), word) == 0) return FindKeyMarker(text, begin + word.size());
  }
  return std::nullopt;
}

bool HasKeyMaterial(std::string_view text) {
  std::size_t run = 0;
  for (const char byte : text) {
    run = Is(byte, kBase64Byte) ? run + 1 : 0;
    if (run == kMinKeyBase64) return true;
  }
  return false;
}

}  // namespace TARVO::SupportForm
