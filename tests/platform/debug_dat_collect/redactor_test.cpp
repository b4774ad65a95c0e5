#include "redactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "built_in_rules.h"

namespace TARVO::SupportForm {
namespace {

constexpr std::size_t kMaxUndecided = std::size_t{64} << 10;

struct Result {
  std::string text;
  std::uint64_t count = 0;
  std::uint64_t masked_parts = 0;
};

/// Redacts a text whose next bytes come in pieces of the sizes that `next` gives.
Result RedactedInPieces(const RedactionRules* rules, const std::string& text,
                        const std::function<std::size_t()>& next) {
  Redactor redactor(rules);
  Result result;
  std::string block;
  std::size_t read = 0;
  while (true) {
    const std::string piece = text.substr(read, next());
    read += piece.size();
    block += piece;
    const bool at_end = read == text.size();
    const std::size_t decided = redactor.Process(block.data(), block.size(), at_end);
    EXPECT_LE(block.size() - decided, kMaxUndecided);
    EXPECT_EQ(block.substr(decided), text.substr(read - (block.size() - decided), block.size() - decided));
    result.text += block.substr(0, decided);
    block.erase(0, decided);
    if (at_end) break;
  }
  EXPECT_EQ(block, "");
  result.count = redactor.count();
  result.masked_parts = redactor.masked_parts();
  return result;
}

Result Redacted(const RedactionRules* rules, const std::string& text) {
  return RedactedInPieces(rules, text, [&] { return text.size(); });
}

/// Words whose random sequences come across every rule, and many broken forms of them.
std::string WordSoup(std::mt19937& random, std::size_t size) {
  static const std::array<std::string, 46> kWords = {"password",
                                                     "PASSWORD",
                                                     "token",
                                                     "\"token\"",
                                                     "secret",
                                                     "api_key",
                                                     "pwd",
                                                     "=",
                                                     ":",
                                                     "\"",
                                                     "'",
                                                     "\\",
                                                     "\\\"",
                                                     "\\\\",
                                                     "\\n",
                                                     " ",
                                                     " ",
                                                     "\n",
                                                     "\n",
                                                     "\r\n",
                                                     ",",
                                                     ";",
                                                     "&",
                                                     "[",
                                                     "]",
                                                     "{",
                                                     "}",
                                                     "abc1",
                                                     "hunter2",
                                                     "-",
                                                     "--",
                                                     "://",
                                                     "bob",
                                                     "@host/",
                                                     "Bearer ",
                                                     "Basic ",
                                                     "dXNlcjpwYXNzd29yZDEyMzQ1Njc4",
                                                     "Authorization: ",
                                                     "Cookie: ",
                                                     "eyJhbGciOiJIUzI1NiJ9.",
                                                     "AKIAABCDEFGHIJKLMNOP",
                                                     "<",
                                                     ">",
                                                     "serial 12345678 ",
                                                     "-----BEGIN RSA PRIVATE KEY-----",
                                                     "-----END RSA PRIVATE KEY-----"};
  std::string text;
  while (text.size() < size) {
    const unsigned choice = static_cast<unsigned>(random() % 10'000);
    if (choice == 0) {
      text.append(random() % 20'000, "abc 12"[random() % 6]);
    } else if (choice == 1) {
      text.append(random() % 3'000, '\\');
    } else if (choice == 2) {
      text += kWords[random() % 2] + "=\"" + std::string(random() % 40'000, 'x') + "\"";
    } else {
      // Key markers are rarer, or all of the text were a key.
      text += kWords[random() % (choice < 20 ? kWords.size() : kWords.size() - 2)];
    }
  }
  return text;
}

class RedactorCutTest : public testing::TestWithParam<unsigned> {};

TEST_P(RedactorCutTest, GivesTheSameHoweverTheTextIsCut) {
  std::mt19937 random(GetParam());
  const std::string text = WordSoup(random, 250'000);
  const Result whole = Redacted(&BuiltInRules(), text);
  ASSERT_GT(whole.count, 500U);
  for (const std::size_t most : {3'000U, 20'000U, 100'000U}) {
    const Result cut = RedactedInPieces(&BuiltInRules(), text, [&] { return random() % most; });
    ASSERT_EQ(cut.text.size(), whole.text.size());
    const auto first = std::mismatch(cut.text.begin(), cut.text.end(), whole.text.begin()).first;
    const auto at = static_cast<std::size_t>(first - cut.text.begin());
    const std::size_t from = at - std::min<std::size_t>(at, 100);
    EXPECT_EQ(at, text.size()) << text.substr(from, 200) << "\ncut: " << cut.text.substr(from, 200)
                               << "\nwhole: " << whole.text.substr(from, 200);
    EXPECT_EQ(cut.count, whole.count);
    EXPECT_EQ(cut.masked_parts, whole.masked_parts);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RedactorCutTest, testing::Range(1U, 7U));

std::string Repeated(const std::string& unit, std::size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  return text;
}

TEST(RedactorTest, BusyLogIsSearchedToItsEnd) {
  const std::string logs = Repeated(
      "Nov 22 05:00:01 box sshd[812]: Failed password for invalid user bob from 10.0.0.1 port 2222 ssh2\n"
      "Nov 22 05:00:01 box consul[77]: 2026-11-22T05:00:01Z [INFO] agent: Synced service: service=web\n"
      "Nov 22 05:00:02 box dockerd[9]: level=info msg=\"pulled\" image=web key=layer-1 token_type=none\n",
      4'000'000);
  const Result result = Redacted(&BuiltInRules(), logs);
  EXPECT_EQ(result.text, logs);
  EXPECT_EQ(result.masked_parts, 0U);
}

TEST(RedactorTest, LogsOfNothingButFailedLoginsAreSearchedToTheirEnd) {
  for (const std::string line :
       {"Nov 22 05:00:01 box sshd[812]: Failed password for root from 10.0.0.1 port 22 ssh2\n",
        "Nov 22 05:00:01 box sshd[812]: Failed password for invalid user admin from 10.0.0.1 port 22 ssh2\n",
        "Nov 22 05:00:01 box sshd[812]: pam_unix(sshd:auth): authentication failure; logname= uid=0 "
        "user=root\n",
        "Nov 22 05:00:01 box sudo: pam_unix(sudo:auth): auth could not identify password for [bob]\n",
        "Nov 22 05:00:01 box dovecot: auth: passwd-file(bob,10.0.0.1): Password mismatch\n",
        "Nov 22 05:00:01 box mariadbd[9]: Access denied for user 'bob'@'localhost' (using password: "
        "YES)\n"}) {
    EXPECT_EQ(Redacted(&BuiltInRules(), Repeated(line, 6'000'000)).masked_parts, 0U) << line;
  }
}

/// Texts of nothing but words that betray secrets, which would cost most.
std::vector<std::string> DenseTexts() {
  std::vector<std::string> texts;
  for (const std::string unit : {"key=", "auth=(", "_pw\":", "\"AUTH\" ", "# password: ", "::::"}) {
    texts.push_back(Repeated(Repeated(unit, 200) + "\n", 1'000'000));
  }
  return texts;
}

TEST(RedactorTest, WhatWouldCostTooMuchToSearchIsMaskedAsAWhole) {
  std::mt19937 random(1);
  const std::string before = "user=bob password=hunter2 ok\n";
  for (const std::string& dense : DenseTexts()) {
    const std::string text = before + dense;
    const Result whole = Redacted(&BuiltInRules(), text);
    EXPECT_GT(whole.masked_parts, 10U) << dense.substr(0, 20);
    EXPECT_LT(whole.masked_parts, 100U) << dense.substr(0, 20);
    EXPECT_EQ(whole.text.substr(0, before.size()), "user=bob password=******* ok\n");
    const Result cut = RedactedInPieces(&BuiltInRules(), text, [&] { return random() % 40'000; });
    EXPECT_TRUE(cut.text == whole.text) << dense.substr(0, 20);
    EXPECT_EQ(cut.masked_parts, whole.masked_parts) << dense.substr(0, 20);
  }
}

TEST(RedactorTest, MaskedPartEndsWithItsLineHoweverLongThatIs) {
  const std::string dense = Repeated("auth=(", 300'000);
  for (std::size_t shift = 0; shift < 8; ++shift) {
    const std::string line = dense + std::string(40'000 + shift, '.') + "{\"password\":\"hunter2\"}";
    const Result result = Redacted(&BuiltInRules(), line + "\nport=1\n");
    EXPECT_EQ(result.text.find("hunter2"), std::string::npos) << shift;
    EXPECT_EQ(result.text.substr(line.size()), "\nport=1\n") << shift;
  }
}

TEST(RedactorTest, LineBehindAMaskedPartIsSearchedLikeAnyOther) {
  const std::string dense = Repeated("key=key=key=key=key=key=key=key=\n", 1'000'000);
  const std::string rest = Repeated("nothing here is worth a look, nor is there anything to hide\n", 40'000);
  const Result result = Redacted(&BuiltInRules(), dense + rest + "password=hunter2\n");
  EXPECT_GT(result.masked_parts, 10U);
  EXPECT_EQ(result.text.substr(result.text.size() - 1000),
            (rest + "password=*******\n").substr(rest.size() - 983));
}

TEST(RedactorTest, KeyThatBeginsInALongSecretIsMaskedBehindIt) {
  const std::string body = "MIICXAIBAAKBgQDVvX9mAAECAwQFBgcICQoLDA0ODw==";
  for (const std::string key :
       {"-----BEGIN RSA PRIVATE KEY-----", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"}) {
    const std::string text =
        std::string("password=\"").append(20'000, 'x').append(key).append("\n" + body + "\n");
    EXPECT_EQ(Redacted(&BuiltInRules(), text).text.find(body), std::string::npos) << key;
  }
}

TEST(RedactorTest, TokenWhoseNameIsInALongSecretIsMaskedBehindIt) {
  const std::string text = "Authorization: Other " + std::string(20'000, 'x') + "{\"token\":\n\"abc123\"}\n";
  EXPECT_EQ(Redacted(&BuiltInRules(), text).text.find("abc123"), std::string::npos);
}

TEST(RedactorTest, FindsASecretWhereverBlocksMeet) {
  const std::string fill(60'000, '.');
  const std::string password(900, 'x');
  const std::string text = fill + " db_password=\"hunter2\" ftp://bob:" + password + "@host/ " + fill;
  const std::string expected =
      fill + " db_password=\"*******\" ftp://bob:" + std::string(password.size(), '*') + "@host/ " + fill;
  for (std::size_t first = 59'000; first < 70'000; first += 61) {
    std::size_t calls = 0;
    const Result cut =
        RedactedInPieces(&BuiltInRules(), text, [&] { return ++calls == 1 ? first : text.size(); });
    ASSERT_EQ(cut.text, expected) << "cut at " << first;
    ASSERT_EQ(cut.count, 2U);
  }
}

TEST(RedactorTest, WithoutRulesMasksOnlyTokens) {
  const Result result = Redacted(nullptr, R"({"token":"abc","password":"def"})");
  EXPECT_EQ(result.text, R"({"token":"***","password":"def"})");
  EXPECT_EQ(result.count, 1U);
}

TEST(RedactorTest, MasksATokenEvenWhenItsNameIsPartOfAnotherSecret) {
  EXPECT_EQ(Redacted(&BuiltInRules(), R"(x password=abc"token":"def" y)").text,
            R"(x password=***"token":"***" y)");
  EXPECT_EQ(Redacted(&BuiltInRules(), "password=abc \"token\":\n\"def\"").text,
            "password=************\n\"***\"");
}

TEST(RedactorTest, CountsEachSecretOnce) {
  EXPECT_EQ(Redacted(&BuiltInRules(),
                     R"({"token":"abc","aws_secret_access_key":"def"} Authorization: Bearer abcdef12)")
                .count,
            3U);
  EXPECT_EQ(Redacted(&BuiltInRules(), "nothing secret here\n").count, 0U);
  EXPECT_EQ(Redacted(&BuiltInRules(), "").count, 0U);
}

TEST(RedactorTest, MasksAValueThatIsLongerThanAnyBlock) {
  const std::string value(3'000'000, 'x');
  const std::string text = "a password=\"" + value + "\" b token=c d";
  const Result result = RedactedInPieces(&BuiltInRules(), text, [] { return std::size_t{131'072}; });
  EXPECT_EQ(result.text, "a password=\"" + std::string(value.size(), '*') + "\" b token=* d");
  EXPECT_EQ(result.count, 2U);
}

TEST(RedactorTest, PassesAnEndlessLineInABufferOf128KiB) {
  // Only what the redactor asks for is kept: 100 MB of one line, a secret now and then.
  constexpr std::size_t kBlock = 131'072;
  const std::string piece = std::string(49'990, 'a') + " pwd=hunter2 ";
  Redactor redactor(&BuiltInRules());
  std::string block;
  std::size_t passed = 0;
  std::size_t secrets = 0;
  for (; passed + block.size() < 100'000'000; ++secrets) {
    block += piece;
    const std::size_t decided = redactor.Process(block.data(), block.size(), false);
    ASSERT_EQ(block.substr(0, decided).find("hunter2"), std::string::npos);
    block.erase(0, decided);
    passed += decided;
    ASSERT_LT(block.size() + piece.size(), kBlock);
  }
  EXPECT_EQ(redactor.Process(block.data(), block.size(), true), block.size());
  EXPECT_EQ(redactor.count(), secrets);
}

TEST(RedactorTest, EndsAKeyThatHasNoEnd) {
  const std::string begin = "-----BEGIN PRIVATE KEY-----";
  const std::string body =
      "\n" + std::string(64, 'A') + "\n" + std::string(40'000, '.') + "visible\n" + std::string(40'000, '.');
  const Result whole = Redacted(&BuiltInRules(), begin + body);
  EXPECT_EQ(whole.text.find('A'), whole.text.find("ATE KEY"));
  EXPECT_EQ(whole.text.find('.'), begin.size() + 32'768);
  EXPECT_NE(whole.text.find("visible"), std::string::npos);
  EXPECT_EQ(RedactedInPieces(&BuiltInRules(), begin + body, [] { return std::size_t{5'000}; }).text,
            whole.text);
}

TEST(RedactorTest, MasksTheRestOfAKeyThatABlockCutsFromATailsBeginning) {
  const std::string key = std::string(20'000, 'A') + "\n";
  const std::string text = key + "-----END PRIVATE KEY-----\n" + std::string(50'000, '.');
  const Result cut = RedactedInPieces(&BuiltInRules(), text, [] { return std::size_t{3'000}; });
  EXPECT_EQ(cut.text, std::string(20'000, '*') + "\n-----END PRIVATE KEY-----\n" + std::string(50'000, '.'));
}

TEST(RedactorTest, KeepsLineEnds) {
  const Result result =
      Redacted(&BuiltInRules(), "-----BEGIN PRIVATE KEY-----\r\nMIIEvQIBADANBgkqhkiG9w0\r\nAA\n");
  EXPECT_EQ(result.text, "-----BEGIN PRIVATE KEY-----\r\n***********************\r\n**\n");
}

TEST(RedactorTest, PassesAnyBytes) {
  std::mt19937 random(7);
  std::string text(300'000, '\0');
  std::generate(text.begin(), text.end(), [&] { return static_cast<char>(random()); });
  const Result whole = Redacted(&BuiltInRules(), text);
  EXPECT_EQ(whole.text.size(), text.size());
  EXPECT_EQ(RedactedInPieces(&BuiltInRules(), text, [&] { return random() % 30'000; }).text, whole.text);
}

TEST(LooksLikeTextTest, TakesLogsOfAnyCharacterSet) {
  EXPECT_TRUE(LooksLikeText(""));
  EXPECT_TRUE(LooksLikeText("a line\r\nand\tanother\n"));
  EXPECT_TRUE(LooksLikeText("\x1b[31mcolour\x1b[0m\n"));
  EXPECT_TRUE(LooksLikeText("\xef\xbb\xbf gr\xc3\xbc\xc3\x9f"));
  EXPECT_TRUE(LooksLikeText("gr\xfc\xdf, \xe4\xf6\xfc"));
}

TEST(LooksLikeTextTest, TakesTheNulBytesThatAPowerFailureLeaves) {
  EXPECT_TRUE(LooksLikeText("before\n" + std::string(16, '\0') + "after\n"));
  EXPECT_FALSE(LooksLikeText("before\n" + std::string(15, '\0') + "after\n"));
  EXPECT_FALSE(LooksLikeText(std::string(8192, '\0')));
}

TEST(LooksLikeTextTest, FindsANulByteAtEveryPlace) {
  for (const std::size_t size : {1, 63, 64, 65, 200}) {
    for (std::size_t at = 0; at < size; ++at) {
      std::string head(size, 'a');
      head[at] = '\0';
      EXPECT_FALSE(LooksLikeText(head)) << "at " << at << " of " << size;
    }
  }
}

TEST(LooksLikeTextTest, RefusesWhatIsNoText) {
  using namespace std::string_literals;
  EXPECT_FALSE(LooksLikeText("a\0b"s));
  EXPECT_FALSE(
      LooksLikeText("\x7f"
                    "ELF\x02\x01\x01\0\0\0"s));
  EXPECT_FALSE(
      LooksLikeText("\xff\xfe"
                    "a\0b\0"s));
  EXPECT_FALSE(LooksLikeText("\xfe\xff\x4e\x2d\x65\x87"s));
  EXPECT_FALSE(LooksLikeText("\x1f\x8b\x08\x05\x01\x02"s));
  EXPECT_TRUE(LooksLikeText(std::string(98, 'a') + "\x01\x02"));
  EXPECT_FALSE(LooksLikeText(std::string(97, 'a') + "\x01\x02\x03"));
}

}  // namespace
}  // namespace TARVO::SupportForm
