#include "secret_finder.h"

#include <algorithm>
#include <array>

#include "byte_class.h"

namespace TARVO::SupportForm {
namespace {

constexpr std::size_t kNameReach = 64;       ///< Bytes of a name looked at on each side of its telling word.
constexpr std::size_t kBlankReach = 32;      ///< Blanks and quotes between name, separator and value.
constexpr std::size_t kUrlReach = 1024;      ///< Bytes of "user:password" in a URL.
constexpr std::size_t kWebTokenReach = 512;  ///< Bytes of a JSON Web Token up to its first '.'.
constexpr std::size_t kMinEncoded = 8;   ///< Bytes of the shortest credentials taken for such without a name.
constexpr std::size_t kMinLetters = 24;  ///< The same without any digit in it.
constexpr std::size_t kMinKeyBase64 = 16;  ///< Bytes of base64 in a row that look like a key.
constexpr auto npos = std::string_view::npos;

enum class Kind {
  kName,
  kWholeName,
  kPass,
  kAuthorization,
  kCookie,
  kBearer,
  kBasic,
  kUrl,
  kSql,
  kMarker,
  kPrefix
};

/// A fixed word, and what has to stand around it.
struct Rule {
  std::string word;
  Kind kind;
  bool any_case = true;
  SecretForm form = SecretForm::kFixed;  ///< Of kPrefix: what follows the word ...
  std::size_t least = 0;                 ///< ... at least so many bytes of it.
};

Rule Prefix(const char* word, SecretForm form, std::size_t least) {
  return {word, Kind::kPrefix, false, form, least};
}

/// The built-in rules. No word is the end of another, so no two hits end at the same byte.
std::vector<Rule> MakeRules() {
  std::vector<Rule> rules = {
      {"pass", Kind::kPass},
      {"pwd", Kind::kWholeName},
      {"psk", Kind::kWholeName},
      {"secret", Kind::kName},
      {"token", Kind::kName},
      {"credential", Kind::kName},
      {"authorization", Kind::kAuthorization},
      {"cookie", Kind::kCookie},
      {"bearer ", Kind::kBearer},
      {"basic ", Kind::kBasic},
      {"identified by ", Kind::kSql},
      {"://", Kind::kUrl},
      {"PRIVATE KEY", Kind::kMarker, false},
      // Amazon, Google, GitHub, GitLab, Slack, Stripe, OpenAI, Anthropic, npm, Vault, age.
      Prefix("AKIA", SecretForm::kUpperDigits, 16),
      Prefix("ASIA", SecretForm::kUpperDigits, 16),
      Prefix("AIza", SecretForm::kIdentifier, 30),
      Prefix("ya29.", SecretForm::kDotted, 20),
      Prefix("ghp_", SecretForm::kIdentifier, 30),
      Prefix("gho_", SecretForm::kIdentifier, 30),
      Prefix("ghu_", SecretForm::kIdentifier, 30),
      Prefix("ghs_", SecretForm::kIdentifier, 30),
      Prefix("ghr_", SecretForm::kIdentifier, 30),
      Prefix("github_pat_", SecretForm::kIdentifier, 22),
      Prefix("glpat-", SecretForm::kIdentifier, 20),
      Prefix("xoxa-", SecretForm::kIdentifier, 10),
      Prefix("xoxb-", SecretForm::kIdentifier, 10),
      Prefix("xoxe-", SecretForm::kIdentifier, 10),
      Prefix("xoxp-", SecretForm::kIdentifier, 10),
      Prefix("xoxr-", SecretForm::kIdentifier, 10),
      Prefix("xoxs-", SecretForm::kIdentifier, 10),
      Prefix("xapp-", SecretForm::kIdentifier, 10),
      Prefix("sk_live_", SecretForm::kIdentifier, 16),
      Prefix("rk_live_", SecretForm::kIdentifier, 16),
      Prefix("sk-proj-", SecretForm::kIdentifier, 20),
      Prefix("sk-ant-", SecretForm::kIdentifier, 20),
      Prefix("npm_", SecretForm::kIdentifier, 30),
      Prefix("hvs.", SecretForm::kIdentifier, 20),
      // SendGrid, PyPI, Docker Hub, Slack's addresses.
      Prefix("SG.", SecretForm::kDotted, 50),
      Prefix("pypi-", SecretForm::kIdentifier, 50),
      Prefix("dckr_pat_", SecretForm::kIdentifier, 20),
      Prefix("hooks.slack.com/services/", SecretForm::kEncoded, 20),
      Prefix("AGE-SECRET-KEY-", SecretForm::kIdentifier, 40),
      // A JSON Web Token begins with {" in base64.
      Prefix("eyJ", SecretForm::kDotted, 20),
      // Signatures of Azure's and Amazon's signed addresses.
      Prefix("?sig=", SecretForm::kEncoded, 16),
      Prefix("&sig=", SecretForm::kEncoded, 16),
      Prefix("X-Amz-Signature=", SecretForm::kEncoded, 16),
  };
  // Password hashes of crypt(3) and its likes.
  for (const char* method :
       {"$1$", "$5$", "$6$", "$7$", "$y$", "$gy$", "$2a$", "$2b$", "$2y$", "$apr1$", "$argon2"}) {
    rules.push_back(Prefix(method, SecretForm::kHash, 16));
  }
  for (const char* what :
       {"api", "access", "account", "auth", "encryption", "master", "private", "shared", "signing"}) {
    for (const char* joint : {"", "_", "-"})
      rules.push_back({std::string(what) + joint + "key", Kind::kName});
  }
  return rules;
}

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = MakeRules();
  return rules;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), ToLower);
  return lower;
}

template <std::size_t size>
bool IsOneOf(std::string_view text, const std::array<std::string_view, size>& words) {
  return std::find(words.begin(), words.end(), Lower(text)) != words.end();
}

/// The byte at `at`, or a line end beyond the text.
char At(std::string_view text, std::size_t at) { return at < text.size() ? text[at] : '\n'; }
/// The byte before `at`.
char Before(std::string_view text, std::size_t at) { return at > 0 ? text[at - 1] : '\n'; }

/// Offset of the first byte at or behind `at` that is not of `classes`, `most` bytes further on at the latest.
std::size_t SkipForward(std::string_view text, std::size_t at, unsigned classes, std::size_t most = npos) {
  const std::size_t limit = at + std::min(most, text.size() - at);
  while (at < limit && Is(text[at], classes)) ++at;
  return at;
}

std::size_t SkipBack(std::string_view text, std::size_t at, unsigned classes, std::size_t most) {
  const std::size_t limit = at - std::min(most, at);
  while (at > limit && Is(text[at - 1], classes)) --at;
  return at;
}

std::size_t CountBackslashes(std::string_view text, std::size_t at) {
  std::size_t count = 0;
  while (count < kBlankReach && At(text, at + count) == '\\') ++count;
  return count;
}

/// The name in which the telling word stands, and its surroundings.
struct Name {
  std::string_view text;
  std::size_t word_begin = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  char before = '\n';     ///< The byte before the name, and before the backslashes that escape it.
  std::size_t level = 0;  ///< Backslashes before the quote that stands before the name.

  [[nodiscard]] std::string_view whole() const { return text.substr(begin, end - begin); }
  [[nodiscard]] bool IsOption() const { return text[begin] == '-'; }
};

Name NameAround(std::string_view text, std::size_t word_begin, std::size_t word_end) {
  Name name;
  name.text = text;
  name.word_begin = word_begin;
  name.begin = SkipBack(text, word_begin, kNameByte, kNameReach);
  name.end = SkipForward(text, word_end, kNameByte, kNameReach);
  name.before = Before(text, name.begin);
  if (Is(name.before, kQuote)) {
    const std::size_t quote = name.begin - 1;
    std::size_t escape = quote;
    while (escape > 0 && quote - escape < kBlankReach && text[escape - 1] == '\\') --escape;
    name.level = quote - escape;
  }
  return name;
}

/// Whether what follows the telling word in a name says that the value is no secret: "token_type".
bool HasHarmlessEnd(std::string_view rest) {
  static constexpr std::array<std::string_view, 64> kEnds = {"file",
                                                             "path",
                                                             "dir",
                                                             "length",
                                                             "len",
                                                             "min",
                                                             "max",
                                                             "minlen",
                                                             "maxlen",
                                                             "age",
                                                             "count",
                                                             "type",
                                                             "id",
                                                             "ids",
                                                             "name",
                                                             "url",
                                                             "uri",
                                                             "endpoint",
                                                             "enabled",
                                                             "disabled",
                                                             "required",
                                                             "policy",
                                                             "authentication",
                                                             "expiry",
                                                             "expires",
                                                             "expired",
                                                             "expiration",
                                                             "ttl",
                                                             "timeout",
                                                             "lifetime",
                                                             "interval",
                                                             "attempts",
                                                             "retries",
                                                             "prompt",
                                                             "algorithm",
                                                             "bits",
                                                             "size",
                                                             "version",
                                                             "usage",
                                                             "limit",
                                                             "format",
                                                             "encryption",
                                                             "status",
                                                             "izer",
                                                             "ize",
                                                             "ized",
                                                             "ization",
                                                             "ary",
                                                             "less",
                                                             ".service",
                                                             ".socket",
                                                             ".target",
                                                             ".timer",
                                                             ".mount",
                                                             ".c",
                                                             ".cc",
                                                             ".cpp",
                                                             ".h",
                                                             ".go",
                                                             ".py",
                                                             ".rs",
                                                             ".js",
                                                             ".ts",
                                                             ".java"};
  while (!rest.empty() && Is(rest.back(), kNameByte) && !Is(rest.back(), kAlnum)) rest.remove_suffix(1);
  std::size_t last = rest.size();
  while (last > 0 && Is(rest[last - 1], kAlnum)) {
    --last;
    if (Is(rest[last], kUpper) && last > 0 && Is(rest[last - 1], kLowerDigit)) break;
  }
  if (IsOneOf(rest.substr(last), kEnds)) return true;
  return last > 0 && rest[last - 1] == '.' && IsOneOf(rest.substr(last - 1), kEnds);
}

/// Whether a word that ends there is all of a value, perhaps with punctuation behind it.
/// @param in_list  The value is one of a JSON list or object.
bool EndsValue(std::string_view text, std::size_t end, bool in_list) {
  const std::size_t behind = in_list ? end : SkipForward(text, end, kPunctuation, kBlankReach);
  return Is(At(text, behind), in_list ? kBlank | kLineEnd | kListEnd : kBlank | kLineEnd);
}

/// Whether the value says only what became of a secret, as in "token: expired", or where names are looked up, as
/// in "passwd: files". Such a word is no secret.
bool IsHarmlessWord(std::string_view text, std::size_t begin, bool in_list) {
  static constexpr std::array<std::string_view, 43> kWords = {
      "true",      "false",     "yes",      "no",       "on",      "off",
      "null",      "nil",       "none",     "unset",    "set",     "empty",
      "undefined", "missing",   "required", "optional", "expired", "invalid",
      "valid",     "incorrect", "wrong",    "failed",   "failure", "failing",
      "denied",    "rejected",  "accepted", "revoked",  "changed", "unchanged",
      "updated",   "not",       "is",       "was",      "has",     "authentication",
      "session",   "account",   "auth",     "error",    "unknown", "files",
      "compat"};
  const std::size_t end = SkipForward(text, begin, kAlnum, 16);
  return EndsValue(text, end, in_list) && IsOneOf(text.substr(begin, end - begin), kWords);
}

/// Whether the value is a number: "tokens: 512".
bool IsNumber(std::string_view text, std::size_t begin, bool in_list) {
  const std::size_t end = SkipForward(text, begin, kDigit, kNameReach);
  return end > begin && EndsValue(text, end, in_list);
}

/// Whether the name is the first thing in its line, as in a configuration file.
bool BeginsLine(const Name& name) {
  std::size_t at = SkipBack(name.text, name.begin, kBlank, kNameReach);
  static constexpr std::string_view kExport = "export";
  if (at >= kExport.size() && name.text.substr(at - kExport.size(), kExport.size()) == kExport) {
    at = SkipBack(name.text, at - kExport.size(), kBlank, kNameReach);
  }
  return Is(Before(name.text, at), kLineEnd);
}

/// Offset behind the quotes, the backslashes that escape them, and the bracket that end a name.
/// @param quoted  Set when there is a quote.
std::size_t SkipClosers(const Name& name, bool& quoted) {
  std::size_t at = name.end;
  while (at < name.end + kBlankReach) {
    const char byte = At(name.text, at);
    const bool bracket = byte == ']' && (quoted || name.before == '[');
    if (!Is(byte, kQuote) && byte != '\\' && !bracket) break;
    quoted = quoted || Is(byte, kQuote);
    ++at;
  }
  return at;
}

/// Offset of the value behind a name and its separator; npos where there is no separator.
/// @param quoted  Set when the name is quoted, as in JSON.
std::size_t SkipSeparator(const Name& name, bool& quoted) {
  const std::string_view text = name.text;
  std::size_t at = SkipForward(text, SkipClosers(name, quoted), kBlank, kBlankReach);
  const char first = At(text, at);
  if (first != '=' && first != ':') return npos;
  const char second = At(text, ++at);
  const char third = At(text, at + 1);
  // A scope as in "Token::Read", and a URL; but "name:: text" is LDIF.
  if (first == ':' && ((second == ':' && third != ' ') || (second == '/' && third == '/'))) return npos;
  if (second == '=' || second == '>' || (first == ':' && second == ':')) ++at;
  return SkipForward(text, at, quoted ? kBlank | kLineEnd : kBlank, kBlankReach);
}

/// Whether nothing that could be a secret stands there: the end of the text around, or asterisks.
bool IsNoValue(std::string_view text, std::size_t at) {
  const char first = At(text, at);
  const char second = At(text, at + 1);
  if (Is(first, kLineEnd) || std::string_view(",;)]}&").find(first) != npos) return true;
  if (first == '{') return !Is(second, kAlnum);  // "{SSHA}..." is a password's hash.
  return (first == '\\' && std::string_view("nrt").find(second) != npos) || (first == '*' && second == '*');
}

/// A value without quotes.
std::optional<Secret> FindBareValue(const Name& name, std::size_t at, bool quoted) {
  if (IsNoValue(name.text, at) || IsHarmlessWord(name.text, at, quoted)) return std::nullopt;
  if (quoted) return Secret{at, SecretForm::kScalar};
  if (BeginsLine(name) && !name.IsOption()) return Secret{at, SecretForm::kLine};
  // What parts the name from the one before it parts its value from the next one, too.
  static constexpr std::string_view kJoints = "&?;,|";
  const char joint = name.before == '?' ? '&' : name.before;
  return Secret{at, SecretForm::kWord, 0, kJoints.find(joint) == npos ? '\0' : joint};
}

/// A value in quotes, whose opening quote stands there.
std::optional<Secret> FindQuotedValue(const Name& name, std::size_t at, std::size_t level, bool quoted) {
  const char quote = name.text[at];
  // Fewer backslashes than the name's quote had: the string around the name ends before any value.
  if (quote == name.before && level < name.level) return std::nullopt;
  // So it does in {"msg":"Password:","level":1}.
  const bool ends_list = Is(At(name.text, at + 1), kListEnd);
  const bool goes_on = Is(At(name.text, at + 2), kBlank | kLineEnd | kQuote | kListEnd);
  if (!quoted && ends_list && goes_on) return std::nullopt;
  return Secret{at + 1, SecretForm::kQuoted, 0, quote, level};
}

/// The value at `at`, behind a separator.
std::optional<Secret> FindValue(const Name& name, std::size_t at, bool quoted) {
  const std::string_view text = name.text;
  // Python writes b'...' and u'...'.
  if (std::string_view("bur").find(At(text, at)) != npos && Is(At(text, at + 1), kQuote)) ++at;
  const std::size_t level = CountBackslashes(text, at);
  const char first = At(text, at + level);
  if (Is(first, kQuote)) return FindQuotedValue(name, at + level, level, quoted);
  if (quoted && first == '[' && level == 0) return Secret{at + 1, SecretForm::kList, 0, '"', name.level};
  return FindBareValue(name, at, quoted);
}

/// The text of an XML element, behind its name and attributes.
std::optional<Secret> FindElementText(const Name& name) {
  const std::string_view text = name.text;
  const char behind = At(text, name.end);
  const std::size_t tag_end = text.substr(name.end, kNameReach).find_first_of(">\n");
  if (name.before != '<' || (behind != '>' && !Is(behind, kBlank)) || tag_end == npos) return std::nullopt;
  const std::size_t at = name.end + tag_end;
  if (text[at] != '>' || Before(text, at) == '/' || Is(At(text, at + 1), kLineEnd)) return std::nullopt;
  return Secret{at + 1, SecretForm::kElement};
}

/// The argument behind an option in a list: ["--password", "abc"].
std::optional<Secret> FindListedArgument(const Name& name) {
  const std::string_view text = name.text;
  const std::size_t quote = name.end + CountBackslashes(text, name.end);
  if (!name.IsOption() || !Is(name.before, kQuote) || At(text, quote) != name.before ||
      At(text, quote + 1) != ',') {
    return std::nullopt;
  }
  const std::size_t at = SkipForward(text, quote + 2, kBlank | kLineEnd, kBlankReach);
  const std::size_t level = CountBackslashes(text, at);
  if (level != name.level || At(text, at + level) != name.before) return std::nullopt;
  return Secret{at + level + 1, SecretForm::kQuoted, 0, name.before, level};
}

/// Values that stand behind a name without a separator: of program options, in XML, in SQL.
std::optional<Secret> FindUnseparatedValue(const Name& name) {
  const std::string_view text = name.text;
  if (name.before == '<') return FindElementText(name);
  if (const std::optional<Secret> argument = FindListedArgument(name)) return argument;
  const std::size_t at = SkipForward(text, name.end, kBlank, kBlankReach);
  if (at == name.end || Is(At(text, at), kLineEnd)) return std::nullopt;
  if (name.IsOption() && At(text, at) != '-') {
    return Is(At(text, at), kQuote) ? Secret{at + 1, SecretForm::kQuoted, 0, text[at]}
                                    : Secret{at, SecretForm::kWord};
  }
  if (text[at] == '\'' && Lower(name.whole()) == "password")
    return Secret{at + 1, SecretForm::kQuoted, 0, '\''};
  return std::nullopt;
}

/// Whether TokenMask masks the member's value: it knows all of its forms, and counts it.
bool IsTokenMember(const Name& name) {
  const std::size_t quote = name.end + CountBackslashes(name.text, name.end);
  return name.whole() == "token" && name.before == '"' && At(name.text, quote) == '"' &&
         At(name.text, SkipForward(name.text, quote + 1, kBlank, kBlankReach)) == ':';
}

std::optional<Secret> FindNamedValue(const Name& name, std::size_t word_end) {
  const std::string_view rest = name.text.substr(word_end, name.end - word_end);
  if (HasHarmlessEnd(rest)) return std::nullopt;
  bool quoted = false;
  const std::size_t value = SkipSeparator(name, quoted);
  if (value == npos) return FindUnseparatedValue(name);
  const bool plural = rest == "s" || rest == "S";
  if (IsTokenMember(name) || (plural && IsNumber(name.text, value, quoted))) return std::nullopt;
  return FindValue(name, value, quoted);
}

/// Whether the word stands for itself in the name: "db_psk" and "dbPsk", not "upskill".
bool IsWholeWord(const Name& name, std::size_t word_end) {
  const char before = Before(name.text, name.word_begin);
  const bool begins =
      !Is(before, kAlnum) || (Is(before, kLowerDigit) && Is(name.text[name.word_begin], kUpper));
  return begins && SkipForward(name.text, word_end, kDigit, kNameReach) == name.end;
}

/// "pwd" and "psk". A shell's PWD is a folder.
std::optional<Secret> FindWholeNamedValue(const Name& name, std::size_t word_end) {
  if (!IsWholeWord(name, word_end)) return std::nullopt;
  bool quoted = false;
  const std::size_t value = SkipSeparator(name, quoted);
  if (value != npos && At(name.text, value) == '/') return std::nullopt;
  return FindNamedValue(name, word_end);
}

/// "pass", which begins many words. By itself it needs '=' or quotes, and no number: "PASS: 15".
std::optional<Secret> FindPassValue(const Name& name, std::size_t word_end) {
  static constexpr std::array<std::string_view, 7> kWords = {"word",   "w0rd", "wort", "wd",
                                                             "phrase", "code", "key"};
  const std::string rest = Lower(name.text.substr(word_end, name.end - word_end));
  for (const std::string_view word : kWords) {
    if (rest.compare(0, word.size(), word) == 0) return FindNamedValue(name, word_end + word.size());
  }
  bool quoted = false;
  const std::size_t value = SkipSeparator(name, quoted);
  const bool equals = value != npos && name.text.substr(name.end, value - name.end).find('=') != npos;
  const bool number = value != npos && IsNumber(name.text, value, quoted);
  if (!IsWholeWord(name, word_end)) {
    // "dbpass=abc", not "bypass=1".
    static constexpr std::array<std::string_view, 4> kOtherWords = {"bypass", "compass", "surpass",
                                                                    "trespass"};
    const std::string_view begin = name.text.substr(name.begin, word_end - name.begin);
    const std::size_t word = begin.find_last_of("._-") + 1;
    const bool ends_name = SkipForward(name.text, word_end, kDigit, kNameReach) == name.end;
    if (!ends_name || !equals || number || IsOneOf(begin.substr(word), kOtherWords)) return std::nullopt;
    return FindNamedValue(name, word_end);
  }
  const bool alone = name.end - name.begin == word_end - name.word_begin;
  if (alone && ((!quoted && !equals) || number)) return std::nullopt;
  return FindNamedValue(name, word_end);
}

/// "Authorization: Basic ..." and the JSON form. The scheme's name stays.
std::optional<Secret> FindAuthorization(const Name& name, std::size_t word_end) {
  static constexpr std::array<std::string_view, 4> kOneWord = {"basic", "bearer", "negotiate", "ntlm"};
  static constexpr std::array<std::string_view, 4> kWholeLine = {"digest", "token", "aws4-hmac-sha256",
                                                                 "oauth"};
  if (name.end != word_end) return std::nullopt;
  bool quoted = false;
  const std::size_t value = SkipSeparator(name, quoted);
  if (value == npos) return std::nullopt;
  std::optional<Secret> secret = FindValue(name, value, quoted);
  if (!secret) return secret;
  const std::size_t scheme_end = SkipForward(name.text, secret->begin, kIdentifierByte, kNameReach);
  const std::string_view scheme = name.text.substr(secret->begin, scheme_end - secret->begin);
  const bool one_word = IsOneOf(scheme, kOneWord);
  const bool known = At(name.text, scheme_end) == ' ' && (one_word || IsOneOf(scheme, kWholeLine));
  if (known) secret->begin = scheme_end + 1;
  if (secret->form != SecretForm::kQuoted) {
    const char quote = Is(name.before, kQuote) && !quoted ? name.before : '\0';
    secret->mark = quote;
    secret->form = known && one_word ? SecretForm::kWord : SecretForm::kLine;
  }
  return secret;
}

/// "Cookie: ...", "Set-Cookie: ..." and the JSON forms.
std::optional<Secret> FindCookie(const Name& name, std::size_t word_end) {
  if (name.end != word_end) return std::nullopt;
  bool quoted = false;
  const std::size_t value = SkipSeparator(name, quoted);
  if (value == npos) return std::nullopt;
  std::optional<Secret> secret = FindValue(name, value, quoted);
  const bool header = name.text.substr(name.end, value - name.end).find(':') != npos;
  if (secret && header && secret->form != SecretForm::kQuoted) {
    secret->form = SecretForm::kPhrase;
    secret->mark = Is(name.before, kQuote) ? name.before : '\0';
  }
  return secret;
}

/// "Bearer ..." outside of a header: words of a sentence have no digits.
std::optional<Secret> FindBearer(std::string_view text, std::size_t word_begin, std::size_t at) {
  if (Is(Before(text, word_begin), kNameByte)) return std::nullopt;
  const std::size_t end = SkipForward(text, at, kEncodedByte, kMinLetters);
  const std::string_view head = text.substr(at, end - at);
  const bool digits = std::any_of(head.begin(), head.end(), [](char c) { return Is(c, kDigit); });
  if (head.size() < (digits ? kMinEncoded : kMinLetters)) return std::nullopt;
  return Secret{at, SecretForm::kWord};
}

/// "Basic ..." outside of a header: base64 has a digit, a '=' at its end or capitals inside.
std::optional<Secret> FindBasic(std::string_view text, std::size_t word_begin, std::size_t at) {
  if (Is(Before(text, word_begin), kNameByte)) return std::nullopt;
  const std::size_t end = SkipForward(text, at, kEncodedByte, kNameReach);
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

/// "scheme://user:password@host". A password may hold any byte but blanks and quotes, written carelessly.
std::optional<Secret> FindUrlPassword(std::string_view text, std::size_t word_begin, std::size_t at) {
  if (!Is(Before(text, word_begin), kAlnum)) return std::nullopt;
  const std::size_t user_end = SkipForward(text, at, kUrlUserByte, kUrlReach);
  if (At(text, user_end) != ':') return std::nullopt;
  const std::size_t begin = user_end + 1;
  const std::string_view rest = text.substr(begin, SkipForward(text, begin, kUrlByte, kUrlReach) - begin);
  const std::size_t port_end = SkipForward(rest, 0, kDigit);
  if (port_end == rest.size() || std::string_view("/?#,").find(rest[port_end]) != npos) return std::nullopt;
  const std::size_t in_authority = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
  // A '/' in the password is not allowed, but met; a second '@' in front of it would be too much to believe.
  const bool user_has_at = text.substr(at, user_end - at).find('@') != npos;
  const std::size_t length = in_authority != npos || user_has_at ? in_authority : rest.find('@');
  if (length == npos || length == 0) return std::nullopt;
  if (rest.substr(0, length).find_first_not_of('*') == npos) return std::nullopt;
  return Secret{begin, SecretForm::kFixed, begin + length};
}

/// The password in a statement of SQL.
std::optional<Secret> FindSqlPassword(std::string_view text, std::size_t at) {
  static constexpr std::string_view kPassword = "password ";
  if (Lower(text.substr(at, kPassword.size())) == kPassword) at += kPassword.size();
  if (!Is(At(text, at), kQuote)) return std::nullopt;
  return Secret{at + 1, SecretForm::kQuoted, 0, text[at]};
}

std::optional<Secret> FindPrefixed(const Rule& rule, std::string_view text, std::size_t word_begin,
                                   std::size_t at) {
  const bool begins_word = Is(rule.word.front(), kAlnum);
  if (begins_word && Is(Before(text, word_begin), kAlnum)) return std::nullopt;
  const std::size_t end = SkipForward(text, at, ClassesOf(rule.form),
                                      rule.form == SecretForm::kDotted ? kWebTokenReach : rule.least);
  if (end - at < rule.least) return std::nullopt;
  if (rule.word == "eyJ" && text.substr(at, end - at).find('.') == npos) return std::nullopt;
  return Secret{at, rule.form};
}

}  // namespace

unsigned ClassesOf(SecretForm form) {
  switch (form) {
    case SecretForm::kUpperDigits:
      return kUpperDigit;
    case SecretForm::kIdentifier:
      return kIdentifierByte;
    case SecretForm::kDotted:
      return kNameByte;
    case SecretForm::kEncoded:
      return kEncodedByte;
    case SecretForm::kHash:
      return kHashByte;
    default:
      return 0;
  }
}

std::vector<FixedWord> FixedWords() {
  std::vector<FixedWord> words;
  for (const Rule& rule : Rules()) words.push_back({rule.word, rule.any_case});
  return words;
}

std::optional<Secret> FindSecret(unsigned word, std::string_view text, std::size_t hit) {
  const Rule& rule = Rules()[word];
  const std::size_t begin = hit - rule.word.size();
  switch (rule.kind) {
    case Kind::kName:
      return FindNamedValue(NameAround(text, begin, hit), hit);
    case Kind::kWholeName:
      return FindWholeNamedValue(NameAround(text, begin, hit), hit);
    case Kind::kPass:
      return FindPassValue(NameAround(text, begin, hit), hit);
    case Kind::kAuthorization:
      return FindAuthorization(NameAround(text, begin, hit), hit);
    case Kind::kCookie:
      return FindCookie(NameAround(text, begin, hit), hit);
    case Kind::kBearer:
      return FindBearer(text, begin, hit);
    case Kind::kBasic:
      return FindBasic(text, begin, hit);
    case Kind::kUrl:
      return FindUrlPassword(text, begin, hit);
    case Kind::kSql:
      return FindSqlPassword(text, hit);
    case Kind::kPrefix:
      return FindPrefixed(rule, text, begin, hit);
    case Kind::kMarker:
      break;
  }
  return std::nullopt;
}

bool IsKeyMarkerWord(unsigned word) { return Rules()[word].kind == Kind::kMarker; }

std::optional<KeyMarker> FindKeyMarker(std::string_view text, std::size_t hit) {
  static constexpr std::string_view kBlock = " BLOCK";  // OpenPGP has it.
  static constexpr std::string_view kDashes = "-----";
  std::size_t end = hit + (text.substr(hit, kBlock.size()) == kBlock ? kBlock.size() : 0);
  if (text.substr(end, kDashes.size()) != kDashes) return std::nullopt;
  end += kDashes.size();
  // "RSA ", "EC ", "OPENSSH ", "ENCRYPTED ", "PGP " or nothing stands between.
  const std::size_t from = hit - std::min(hit, kNameReach);
  const std::size_t dashes = text.substr(from, hit - from).rfind(kDashes);
  if (dashes == npos) return std::nullopt;
  const std::string_view verb = text.substr(from + dashes + kDashes.size());
  const bool begins = verb.substr(0, 6) == "BEGIN ";
  if (!begins && verb.substr(0, 4) != "END ") return std::nullopt;
  return KeyMarker{begins, from + dashes, end};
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
