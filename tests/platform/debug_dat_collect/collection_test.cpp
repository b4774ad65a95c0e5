#include "collection.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <regex>
#include <set>

#include "entry_name.h"
#include "file_util.h"
#include "support_log_fixture.h"
#include "task_folder.h"

namespace TARVO::SupportForm {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

const std::string kTask(32, 'a');

class CollectionTest : public SupportLogTest {
 protected:
  /// Makes an archive for the applications of a JSON array, and reads it.
  ArchiveContent Collect(const std::string& app_list) {
    fs::create_directories(Task());
    fs::remove(Task() / kArchiveFile);
    const UniqueFd folder(open(Task().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    summary_ = MakeArchive(paths_, limits_, folder.get(), {kTask, ParseJson(app_list), redact_});
    return ReadArchive(Task() / kArchiveFile);
  }
  [[nodiscard]] fs::path Task() const { return fs::path(paths_.state) / kTask; }
  [[nodiscard]] std::string InFiles(const std::string& app, const std::string& file) const {
    return "apps/" + app + "/files" + (data_ / file).string();
  }
  void DescribePaths(const std::string& app, const std::string& pattern) {
    Describe(app, R"({"paths": [")" + (data_ / pattern).string() + R"("]})");
  }

  bool redact_ = true;
  CollectionSummary summary_;
};

TEST_F(CollectionTest, HoldsTheSystemsEntriesThenTheApplicationsAndLastTheManifest) {
  WriteText(data_ / "demo.log", "a line\n");
  DescribePaths("demo", "*.log");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_THAT(archive.Names(), ElementsAre("system/os-release", "system/uname", "system/uptime", "system/df",
                                           "system/meminfo", "system/ps", "system/mounts", "system/network",
                                           "system/journal", InFiles("demo", "demo.log"), "manifest.json"));
  for (const auto& [name, content] : archive.entries) EXPECT_NE(content, "") << name;
  EXPECT_THAT(archive.Of("system/meminfo"), HasSubstr("MemTotal"));
  EXPECT_EQ(archive.Of("system/journal"), "a journal line\n");
  EXPECT_EQ(archive.Of(InFiles("demo", "demo.log")), "a line\n");
}

TEST_F(CollectionTest, ManifestMatchesTheArchiveEntryByEntry) {
  WriteText(data_ / "demo.log", "a line with \"token\": \"secret\"\n");
  WriteText(data_ / "empty.log", "");
  Describe("demo", R"({"description": "An example", "paths": [")" + (data_ / "*").string() +
                       R"("], "commands": [{"argv": ["echo", "hello"]}]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  const Json::Value manifest = archive.ManifestJson();
  ASSERT_EQ(manifest["entries"].size(), archive.entries.size() - 1);
  std::uint64_t bytes = 0;
  for (Json::ArrayIndex i = 0; i < manifest["entries"].size(); ++i) {
    const Json::Value& record = manifest["entries"][i];
    const auto& [name, content] = archive.entries[i];
    EXPECT_EQ(record["name"].asString(), name);
    EXPECT_EQ(record["size"].asUInt64(), content.size()) << name;
    EXPECT_EQ(record["sha256"].asString(), Sha256Of(content)) << name;
    EXPECT_NE(record.isMember("source"), record.isMember("argv")) << name;
    bytes += content.size();
  }
  EXPECT_EQ(manifest["totals"]["bytes"].asUInt64(), bytes);
  EXPECT_EQ(manifest["totals"]["entries"].asUInt64(), archive.entries.size() - 1);
  EXPECT_EQ(manifest["totals"]["errors"].asUInt64(), 0U);
  EXPECT_EQ(manifest["task_id"].asString(), kTask);
  EXPECT_EQ(manifest["asked"]["app_list"], ParseJson(R"(["demo"])"));
  EXPECT_EQ(manifest["applications"][0]["description"].asString(), "An example");
  EXPECT_THAT(manifest["started"].asString(), testing::MatchesRegex("20..-..-..T..:..:..Z"));
  EXPECT_THAT(manifest["ended"].asString(), testing::MatchesRegex("20..-..-..T..:..:..Z"));
  EXPECT_NE(manifest["host"]["name"].asString(), "");
}

/// What tar unpacks, checked against the manifest: path below `folder`, size and SHA-256 of every entry.
void ExpectManifestMatchesUnpacked(const ArchiveContent& archive, const fs::path& archive_path,
                                   const fs::path& folder) {
  fs::create_directories(folder);
  const auto run = [&](const std::string& command) {
    return system(
        ("cd " + folder.string() + " && " + command + " >" + folder.string() + ".out 2>&1").c_str());
  };
  ASSERT_EQ(run("tar --zstd -xf " + archive_path.string()), 0) << ReadText(folder.string() + ".out");
  const Json::Value manifest = archive.ManifestJson();
  std::string sums;
  std::set<std::string> recorded = {"manifest.json"};
  for (const Json::Value& entry : manifest["entries"]) {
    const std::string name = entry["name"].asString();
    EXPECT_TRUE(recorded.insert(name).second) << name << " is there twice";
    std::error_code error;
    EXPECT_EQ(fs::file_size(folder / name, error), entry["size"].asUInt64()) << name << error.message();
    sums += entry["sha256"].asString() + "  " + name + "\n";
  }
  WriteText(folder.string() + ".sums", sums);
  EXPECT_EQ(run("sha256sum --check --quiet --strict " + folder.string() + ".sums"), 0)
      << ReadText(folder.string() + ".out");
  std::set<std::string> unpacked;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (!item.is_directory()) unpacked.insert(item.path().lexically_relative(folder));
  }
  EXPECT_EQ(unpacked, recorded);
}

bool HasTarAndZstd() {
  return system("tar --version >/dev/null 2>&1 && zstd --version >/dev/null 2>&1") == 0;
}

TEST_F(CollectionTest, ArchiveOpensWithTarAndMatchesItsManifestEntryByEntry) {
  if (!HasTarAndZstd()) GTEST_SKIP() << "no tar or zstd";
  const std::string long_name(180, 'n');
  WriteText(data_ / long_name, "x");
  WriteText(data_ / "gr\xc3\xbc\xc3\x9f", "password = s3cret\n");
  WriteText(data_ / "\xff%41", "");
  WriteText(data_ / "deep" / "er" / "big.log", std::string(3'000'000, 'x'));
  WriteText(data_ / "binary", std::string("\0\1\2", 3));
  limits_.file_bytes = 2'000'000;
  Describe("demo", R"({"paths": [{"path": ")" + data_.string() +
                       R"(", "binary": true}], "commands": [{"argv": ["echo"]}], "units": ["a", "b"]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.entries.size(), 9 + 5 + 1 + 2 + 1U);
  ExpectManifestMatchesUnpacked(archive, Task() / kArchiveFile, folder_ / "unpacked");

  const std::string list = folder_ / "list";
  ASSERT_EQ(system(("tar --zstd -tf " + (Task() / kArchiveFile).string() + " --quoting-style=literal > " +
                    list + " 2>&1")
                       .c_str()),
            0);
  std::string expected;
  for (const std::string& name : archive.Names()) expected += name + "\n";
  EXPECT_EQ(ReadText(list), expected);
  EXPECT_THAT(expected, HasSubstr("gr\xc3\xbc\xc3\x9f"));
  EXPECT_THAT(expected, HasSubstr(long_name));
}

/// The regular files below a folder, as the walk is to see them.
std::vector<std::string> FilesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it =
           fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->symlink_status().type() == fs::file_type::regular) files.push_back(it->path());
  }
  return files;
}

TEST_F(CollectionTest, ThisMachinesOwnLogsAndSettingsAreTakenWholeOrNoted) {
  if (!HasTarAndZstd()) GTEST_SKIP() << "no tar or zstd";
  limits_.file_bytes = 64U << 10U;  // A machine may have logs of any size.
  limits_.manifest_errors = 1'000'000;
  WriteText(data_ / "planted.log", LogWithPlantedSecrets());
  Describe("demo", R"({"paths": ["/var/log", "/etc", ")" + data_.string() + R"("]})");
  const std::vector<std::string> logs = FilesBelow("/var/log");
  const std::vector<std::string> settings = FilesBelow("/etc");
  const ArchiveContent archive = Collect(R"(["demo"])");
  ExpectManifestMatchesUnpacked(archive, Task() / kArchiveFile, folder_ / "unpacked");

  const std::vector<std::string> names = archive.Names();
  const std::set<std::string> taken(names.begin(), names.end());
  std::string errors;
  for (const std::string& error : archive.Errors()) errors += error + "\n";
  for (const auto* files : {&logs, &settings}) {
    for (const std::string& path : *files) {
      const std::string printable = PrintablePath(path);
      const bool accounted = taken.count("apps/demo/files" + printable) != 0 ||
                             errors.find(printable + ": ") != std::string::npos || !fs::exists(path);
      EXPECT_TRUE(accounted) << path;
    }
  }
  EXPECT_GE(archive.Record(InFiles("demo", "planted.log"))["redacted"].asUInt64(), kPlantedForms);
  for (const auto& [name, content] : archive.entries) {
    EXPECT_EQ(content.find(kPlantedSecret), std::string::npos) << name;
    EXPECT_FALSE(std::regex_search(content.substr(0, 64U << 10U),
                                   std::regex("PRIVATE KEY-----\r?\n[A-Za-z0-9+/]{16}")))
        << name;
  }
  if (taken.count("apps/demo/files/etc/shadow") != 0) {
    EXPECT_THAT(archive.Of("apps/demo/files/etc/shadow"), Not(HasSubstr("$6$")));
    EXPECT_THAT(archive.Of("apps/demo/files/etc/shadow"), Not(HasSubstr("$y$")));
  }
}

TEST_F(CollectionTest, PartsThatAreMaskedAsAWholeAreToldInTheManifest) {
  std::string dense;
  while (dense.size() < 1'000'000) dense += "_pw=_pw: auth=(_pw=\"\n";
  WriteText(data_ / "dense.log", dense);
  Program("many", "cat '" + (data_ / "dense.log").string() + "'");
  Describe("demo", R"({"paths": [")" + (data_ / "*").string() + R"("], "commands": [{"argv": ["many"]}]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_GT(archive.Record(InFiles("demo", "dense.log"))["masked_parts"].asUInt64(), 0U);
  EXPECT_GT(archive.Record("apps/demo/commands/01-many.txt")["masked_parts"].asUInt64(), 0U);
}

TEST_F(CollectionTest, SecretsAreMaskedEverywhereAndCounted) {
  Program("journalctl", "echo 'login password=s3cretA ok'");
  WriteText(data_ / "a.log", "password=s3cretB\nurl https://user:s3cretC@host/\n");
  Describe("demo", R"({"description": "password=s3cretD", "paths": [")" + (data_ / "*").string() +
                       R"("], "commands": [{"argv": ["echo", "--password=s3cretE"]}], "units": ["web"]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  for (const auto& [name, content] : archive.entries) {
    EXPECT_THAT(content, Not(HasSubstr("s3cret"))) << name;
  }
  EXPECT_EQ(archive.Of("system/journal"), "login password=******* ok\n");
  EXPECT_EQ(archive.Record("system/journal")["redacted"].asUInt64(), 1U);
  EXPECT_EQ(archive.Record(InFiles("demo", "a.log"))["redacted"].asUInt64(), 2U);
  EXPECT_EQ(archive.Record("apps/demo/commands/01-echo.txt")["redacted"].asUInt64(), 1U);
  EXPECT_EQ(archive.Record("apps/demo/commands/01-echo.txt")["argv"][1].asString(), "--password=*******");
  EXPECT_EQ(archive.Record("apps/demo/journal/01-web.txt")["redacted"].asUInt64(), 1U);
  EXPECT_FALSE(archive.Record("system/uname").isMember("redacted"));
  EXPECT_FALSE(archive.Record(InFiles("demo", "a.log")).isMember("masked_parts"));
  const Json::Value manifest = archive.ManifestJson();
  EXPECT_GE(manifest["totals"]["redacted"].asUInt64(), 5U);
  EXPECT_EQ(manifest["redaction"], Json::Value(true));
}

TEST_F(CollectionTest, WithoutRedactionOnlyTokensAreMaskedAndTheManifestSaysSo) {
  WriteText(data_ / "a.log", "password=s3cret \"token\":\"s3cret\"\n");
  DescribePaths("demo", "*");
  redact_ = false;
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.Of(InFiles("demo", "a.log")), "password=s3cret \"token\":\"******\"\n");
  EXPECT_EQ(archive.ManifestJson()["redaction"], Json::Value(false));
}

TEST_F(CollectionTest, PatternsOfTheFileAreMaskedAsWell) {
  WriteText(paths_.redaction, "XY[0-9]+\n");
  WriteText(data_ / "a.log", "code XY123 end\n");
  DescribePaths("demo", "*");
  EXPECT_EQ(Collect(R"(["demo"])").Of(InFiles("demo", "a.log")), "code ***** end\n");
}

TEST_F(CollectionTest, BrokenPatternFileLeavesEverythingOutButTheManifestThatSaysWhy) {
  WriteText(paths_.redaction, "fine\nbroken(\n");
  WriteText(data_ / "a.log", "a line\n");
  DescribePaths("demo", "*");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_THAT(archive.Names(), ElementsAre("manifest.json"));
  EXPECT_THAT(archive.Errors(),
              ElementsAre(AllOf(StartsWith("redaction: nothing is taken"), HasSubstr(paths_.redaction))));
  EXPECT_EQ(summary_.errors, 1U);
}

TEST_F(CollectionTest, FilesThatAreNoTextAreLeftOutUnlessTheDescriptionVouchesForThem) {
  WriteText(data_ / "a" / "core", std::string("\0\1\2", 3));
  WriteText(data_ / "b" / "core", std::string("\0\1\2", 3));
  Describe("demo", R"({"paths": [")" + (data_ / "a").string() + R"(", {"path": ")" + (data_ / "b").string() +
                       R"(", "binary": true}, ")" + "/proc/self/cmdline" + R"("],
                       "commands": [{"argv": ["printf", "\\000\\001"]}]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_FALSE(archive.Has(InFiles("demo", "a/core")));
  EXPECT_EQ(archive.Of(InFiles("demo", "b/core")), std::string("\0\1\2", 3));
  EXPECT_THAT(archive.Record(InFiles("demo", "b/core"))["notes"][0].asString(), HasSubstr("unchecked"));
  EXPECT_THAT(archive.Errors(), ElementsAre(AllOf(HasSubstr("a/core: left out: not text")),
                                            AllOf(HasSubstr("/proc/self/cmdline: left out: not text")),
                                            AllOf(HasSubstr("01-printf.txt: left out: not text"))));
}

TEST_F(CollectionTest, CompressedLogsAreUnpackedCheckedAndStoredAsTextUnderTheirNames) {
  const std::string log = "a line\npassword=s3cretB\n" + RandomLetters(300'000);
  std::string masked = log;
  masked.replace(masked.find("s3cretB"), 7, "*******");
  const std::vector<std::pair<std::string, Packing>> rows = {
      {"a.log.1.gz", Packing::kGzip}, {"a.log.2.xz", Packing::kXz}, {"a.log.3", Packing::kZstd}};
  for (const auto& [name, packing] : rows) WriteText(data_ / name, Packed(packing, log));
  DescribePaths("demo", "*");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_THAT(archive.Errors(), IsEmpty());
  for (const auto& [name, packing] : rows) {
    EXPECT_TRUE(archive.Of(InFiles("demo", name)) == masked) << name;
    const Json::Value record = archive.Record(InFiles("demo", name));
    EXPECT_EQ(record["size"].asUInt64(), log.size());
    EXPECT_EQ(record["redacted"].asUInt64(), 1U);
    EXPECT_EQ(record["sha256"].asString(), Sha256Of(masked));
    EXPECT_EQ(record["notes"][0].asString(), "unpacked: " + std::to_string(fs::file_size(data_ / name)) +
                                                 " bytes of " + NameOf(packing) + " data on the device");
  }
}

TEST_F(CollectionTest, CompressedFilesThatDoNotUnpackToTextAreLeftOutWithTheReason) {
  const std::string gzip = Packed(Packing::kGzip, RandomLetters(100'000));
  std::string tar(2048, '\0');
  tar.replace(257, 5, "ustar");
  WriteText(data_ / "1-cut.gz", gzip.substr(0, gzip.size() - 4));
  WriteText(data_ / "2-core.gz", Packed(Packing::kGzip, RandomBytes(100'000)));
  WriteText(data_ / "3-tar.gz", Packed(Packing::kGzip, tar));
  WriteText(data_ / "4-twice.gz", Packed(Packing::kGzip, gzip));
  WriteText(data_ / "5-bomb.gz", Packed(Packing::kGzip, std::string(3'000'000, 'x')));
  WriteText(data_ / "6-long.gz", Packed(Packing::kGzip, RandomLetters(900'000)));
  WriteText(data_ / "7-mark.gz", "\x1f\x8b\x08 and text");
  WriteText(data_ / "8-tail.gz", gzip + "behind it: password=s3cret");
  limits_.unpacked_file_bytes = 2'000'000;
  limits_.file_bytes = 500'000;
  DescribePaths("demo", "*");
  const ArchiveContent archive = Collect(R"(["demo"])");
  const auto error = [&](const char* name, const char* data) {
    return InFiles("demo", name) +
           ": left out: not text, so it can't be checked for secrets (gzip data: " + data + ")";
  };
  EXPECT_THAT(archive.Errors(),
              ElementsAre(error("1-cut.gz", "it ends too early: damaged, or still being written"),
                          error("2-core.gz", "no text inside"), error("3-tar.gz", "a tar archive inside"),
                          error("4-twice.gz", "compressed twice"),
                          error("5-bomb.gz", "it unpacks to more than 2000000 bytes"),
                          error("6-long.gz", "longer than 500000 bytes"), error("7-mark.gz", "damaged")));
  EXPECT_TRUE(archive.Of(InFiles("demo", "8-tail.gz")) == RandomLetters(100'000));
  EXPECT_EQ(archive.Record(InFiles("demo", "8-tail.gz"))["notes"][1].asString(),
            "what follows the compressed data is left out");
}

TEST_F(CollectionTest, CompressedFilesOfAnArchiveUnpackToSoMuchTogether) {
  for (const char* name : {"1", "2", "3"}) {
    WriteText(data_ / name, Packed(Packing::kZstd, std::string(400'000, 'x')));
  }
  limits_.unpacked_archive_bytes = 1'000'000;
  DescribePaths("demo", "*");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_THAT(archive.Errors(),
              ElementsAre(AllOf(HasSubstr("/3: left out: "), HasSubstr("unpacks to more than"))));
  EXPECT_EQ(archive.ManifestJson()["totals"]["bytes"].asUInt64() > 800'000, true);
}

TEST_F(CollectionTest, OfALongCompressedLogTheEndIsTakenAndNoSecretThatBeginsBeforeIt) {
  const std::string log = RandomLetters(1'000'000) + "\npassword=hunter2-and-more\nnew";
  WriteText(data_ / "a.log.gz", Packed(Packing::kGzip, log));
  DescribePaths("demo", "*");
  limits_.file_bytes = 800'000;
  const ArchiveContent archive = Collect(R"(["demo"])");
  const std::string text = archive.Of(InFiles("demo", "a.log.gz"));
  EXPECT_EQ(text.size(), 800'000U);
  EXPECT_THAT(text.substr(text.size() - 30), HasSubstr("=****************\nnew"));
  EXPECT_THAT(archive.Record(InFiles("demo", "a.log.gz"))["notes"][1].asString(),
              HasSubstr("the last 800000 of its 1000030 bytes"));
}

TEST_F(CollectionTest, CompressedFilesStayAsTheyAreWhereTheDescriptionVouchesForThemOrNothingIsChecked) {
  const std::string packed = Packed(Packing::kGzip, "a line\n");
  WriteText(data_ / "a.gz", packed);
  Describe("demo", R"({"paths": [{"path": ")" + (data_ / "*").string() + R"(", "binary": true}]})");
  EXPECT_EQ(Collect(R"(["demo"])").Of(InFiles("demo", "a.gz")), packed);
  DescribePaths("demo", "*");
  redact_ = false;
  EXPECT_EQ(Collect(R"(["demo"])").Of(InFiles("demo", "a.gz")), packed);
}

TEST_F(CollectionTest, UnitsAreAskedOfTheJournalWithTheirLimits) {
  Program("journalctl", "echo \"$*\"");
  Describe("demo", R"({"units": ["web.service", {"unit": "db@*.service", "lines": 7, "since_hours": 2}]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.Of("apps/demo/journal/01-web.service.txt"),
            "--quiet --no-pager --output=short-iso --lines=5000 --unit=web.service\n");
  EXPECT_EQ(archive.Of("apps/demo/journal/02-db@_.service.txt"),
            "--quiet --no-pager --output=short-iso --lines=7 --unit=db@*.service --since=-2h\n");
}

TEST_F(CollectionTest, OfALongJournalTheEndIsTakenWithANote) {
  Program("journalctl", "seq 1 20000");
  Describe("demo", R"({"units": [{"unit": "web.service", "output_limit_bytes": 1000}]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  const std::string text = archive.Of("apps/demo/journal/01-web.service.txt");
  EXPECT_EQ(text.size(), 1000U);
  EXPECT_EQ(text.substr(text.size() - 12), "19999\n20000\n");
  EXPECT_EQ(archive.Record("apps/demo/journal/01-web.service.txt")["notes"][0].asString(),
            "longer than the limit: its last 1000 bytes");
}

TEST_F(CollectionTest, DeviceWithoutAJournalGetsANotePerUnit) {
  paths_.programs = (folder_ / "nothing").string();
  Describe("demo", R"({"units": ["web.service"]})");
  EXPECT_THAT(Collect(R"(["demo"])").Errors(),
              Contains("apps/demo/journal/01-web.service.txt: journalctl gave no output: not started: "
                       "No such file or directory"));
}

TEST_F(CollectionTest, OutputLimitOfACommandIsItsOwn) {
  Describe("demo", R"({"commands": [{"argv": ["yes", "line"], "output_limit_bytes": 1234}]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.Of("apps/demo/commands/01-yes.txt").size(), 1234U);
}

TEST_F(CollectionTest, SearchEndsAfterSoManyNames) {
  for (int i = 0; i < 9; ++i) WriteText(data_ / std::to_string(i), "x");
  DescribePaths("demo", "*");
  limits_.app_names = 4;
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.entries.size(), 9 + 4 + 1U);
  EXPECT_THAT(archive.Errors(), ElementsAre("apps/demo: the search ends after 4 names"));
}

TEST_F(CollectionTest, SearchEndsAfterSoManyBytesOfNames) {
  for (int i = 0; i < 9; ++i) WriteText(data_ / std::to_string(i), "x");
  DescribePaths("demo", "*");
  limits_.app_name_bytes = 3 * (data_ / "0").string().size();
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.entries.size(), 9 + 3 + 1U);
  EXPECT_THAT(archive.Errors(), ElementsAre("apps/demo: the search ends after 3 names"));
}

TEST_F(CollectionTest, SecretArgumentOfACommandIsMaskedInTheManifest) {
  Describe("demo",
           R"({"commands": [{"argv": ["echo", "--password", "s3cret E", "--name", "--token=abc1"]}]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_THAT(archive.Of("manifest.json"),
              HasSubstr(R"("argv": ["echo", "--password", "********", "--name", "--token=****"])"));
}

TEST_F(CollectionTest, DeviceThatIsAlmostFullGetsAManifestThatSaysSo) {
  WriteText(data_ / "a.log", "a line\n");
  DescribePaths("demo", "*");
  limits_.free_bytes = std::uint64_t{1} << 60U;
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_THAT(archive.Names(), ElementsAre("manifest.json"));
  EXPECT_THAT(archive.Errors(),
              Contains(AllOf(HasSubstr("a.log: left out for want of space: "), HasSubstr(" must remain"))));
}

TEST_F(CollectionTest, WhatMustRemainFreeOnTheDeviceRemainsFree) {
  constexpr std::uint64_t kDeviceBytes = 44U << 20U;
  constexpr std::uint64_t kFreeBytes = 6U << 20U;
  WriteText(data_ / "a.log", RandomBytes(40'000'000));
  WriteText(data_ / "b.log", RandomLetters(3'000'000));
  WriteText(data_ / "small.log", "a line\n");
  Describe("demo",
           R"({"commands": [{"argv": ["yes"], "output_limit_bytes": 20000000}], "paths": [{"path": ")" +
               (data_ / "*").string() + R"(", "binary": true}]})");
  limits_.free_bytes = kFreeBytes;
  const CallerProcess caller([&]() -> std::string {
    if (!MountOwnTmpfs(paths_.state, "mode=0700,size=" + std::to_string(kDeviceBytes))) return "no namespace";
    const ArchiveContent archive = Collect(R"(["demo"])");
    const std::uint64_t left = fs::space(paths_.state).available;
    const std::string a_log = archive.Of(InFiles("demo", "a.log"));
    const std::string whole = ReadText(data_ / "a.log");
    if (left < kFreeBytes) return "only " + std::to_string(left) + " bytes are left";
    if (left > kFreeBytes + (30U << 20U)) return "as many as " + std::to_string(left) + " bytes are left";
    if (a_log.size() < 1'000'000 || whole.substr(whole.size() - a_log.size()) != a_log) {
      return "not the log's end";
    }
    if (archive.ManifestJson()["entries"].size() != archive.entries.size() - 1) {
      return "the manifest doesn't match";
    }
    return "fine";
  });
  if (caller.Answer() == "no namespace") GTEST_SKIP() << "no private mounts here";
  EXPECT_EQ(caller.Answer(), "fine");
}

TEST_F(CollectionTest, OfALongOutputAThirdOfTheRoomIsTakenAsItLiesTwiceBesideTheArchive) {
  Program("journalctl", "yes 'a line' | head -c 25000000");
  Describe("demo", R"({"units": [{"unit": "web.service", "output_limit_bytes": 200000000}]})");
  limits_.free_bytes = 4U << 20U;
  const CallerProcess caller([&]() -> std::string {
    if (!MountOwnTmpfs(paths_.state, "mode=0700,size=40m")) return "no namespace";
    const ArchiveContent archive = Collect(R"(["demo"])");
    return std::to_string(archive.Of("apps/demo/journal/01-web.service.txt").size());
  });
  if (caller.Answer() == "no namespace") GTEST_SKIP() << "no private mounts here";
  EXPECT_LE(std::stoul(caller.Answer()), (36U << 20U) / 3);
  EXPECT_GE(std::stoul(caller.Answer()), (36U << 20U) / 4);
}

TEST_F(CollectionTest, SummaryTellsWhatTheManifestAndTheFileTell) {
  WriteText(data_ / "a.log", "password=s3cret\n");
  DescribePaths("demo", "*");
  const ArchiveContent archive = Collect(R"(["demo", "unknown"])");
  const Json::Value totals = archive.ManifestJson()["totals"];
  EXPECT_EQ(summary_.archive.size, fs::file_size(Task() / kArchiveFile));
  EXPECT_EQ(summary_.archive.sha256, Sha256Of(ReadText(Task() / kArchiveFile)));
  EXPECT_EQ(summary_.archive.entries, archive.entries.size());
  EXPECT_EQ(summary_.archive.bytes, totals["bytes"].asUInt64() + archive.Of("manifest.json").size());
  EXPECT_EQ(summary_.archive.redacted, totals["redacted"].asUInt64());
  EXPECT_EQ(summary_.errors, 1U);
}

TEST_F(CollectionTest, ArchiveIsForItsOwnerOnlyAndNothingElseIsLeft) {
  umask(0);
  Collect("[]");
  umask(022);
  struct stat status = {};
  ASSERT_EQ(stat((Task() / kArchiveFile).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777U, 0600U);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Task())) names.push_back(entry.path().filename());
  EXPECT_THAT(names, testing::UnorderedElementsAre("debug.dat", "progress"));
}

TEST_F(CollectionTest, EmptyApplicationListGivesTheSystemsPart) {
  const ArchiveContent archive = Collect("[]");
  EXPECT_TRUE(archive.Has("system/uname"));
  EXPECT_THAT(archive.Errors(), IsEmpty());
}

TEST_F(CollectionTest, DescriptionThatOthersCanChangeIsALineInTheManifestAndNothingOfItIsRun) {
  Describe("mine", R"({"commands": [{"argv": ["pwd"]}]})");
  Describe("theirs", R"({"commands": [{"argv": ["touch", ")" + (data_ / "touched").string() + R"("]}]})");
  fs::permissions(fs::path(paths_.descriptions) / "theirs.json", static_cast<fs::perms>(0666));
  const ArchiveContent archive = Collect(R"(["mine", "theirs"])");
  EXPECT_TRUE(archive.Has("apps/mine/commands/01-pwd.txt"));
  EXPECT_FALSE(fs::exists(data_ / "touched"));
  EXPECT_THAT(archive.Errors(), testing::Contains(AllOf(StartsWith("apps/theirs: "), HasSubstr("mode 0666"),
                                                        HasSubstr("chmod go-w"))));
}

TEST_F(CollectionTest, NamesThatAreInvalidUnknownOrRepeatedAreLinesInTheManifest) {
  WriteText(data_ / "a", "x");
  DescribePaths("demo", "a");
  const ArchiveContent archive =
      Collect(R"([12, null, ["demo"], {"token": {"x": "deep"}}, "", "../demo", "unknown", "demo", "demo"])");
  EXPECT_THAT(archive.Errors(),
              ElementsAre("apps: not an application name: 12", "apps: not an application name: null",
                          "apps: not an application name: [\"demo\"]",
                          AllOf(StartsWith("apps: not an application name: {"), Not(HasSubstr("deep"))),
                          "apps: not an application name: \"\"", "apps: not an application name: \"../demo\"",
                          HasSubstr("apps/unknown: unknown application"),
                          HasSubstr("apps/demo: asked for more than once")));
  EXPECT_TRUE(archive.Has(InFiles("demo", "a")));
  EXPECT_THAT(archive.Of("manifest.json"), Not(HasSubstr("deep")));
}

TEST_F(CollectionTest, FaultyDescriptionCostsThatApplicationOnly) {
  WriteText(data_ / "a", "x");
  Describe("broken", R"({"path": ["/etc/passwd"]})");
  DescribePaths("demo", "a");
  const ArchiveContent archive = Collect(R"(["broken", "demo"])");
  EXPECT_THAT(archive.Errors(),
              ElementsAre(AllOf(StartsWith("apps/broken: "), HasSubstr("unknown member \"path\""))));
  EXPECT_TRUE(archive.Has(InFiles("demo", "a")));
}

TEST_F(CollectionTest, TokensAreMaskedEverywhere) {
  const std::string ticket = R"({"token":"s3cret","apps":["demo"]})";
  const std::string quoted = R"({\"token\":\"s3cret\"})";
  Program("journalctl", "echo 'Receive a request(" + ticket + ") from'");
  WriteText(data_ / "a.log", "line " + ticket + "\n{\"msg\":\"" + quoted + "\"}\n");
  Describe("demo", R"({"description": "has )" + quoted + R"(", "paths": [")" + (data_ / "*.log").string() +
                       R"("], "commands": [{"argv": ["echo", ")" + quoted + R"("]}]})");
  const ArchiveContent archive = Collect(R"(["demo", "{\"token\":\"s3cret\"}", {"token":"s3cret"}])");
  for (const auto& [name, content] : archive.entries) {
    EXPECT_THAT(content, Not(HasSubstr("s3cret"))) << name;
  }
  EXPECT_EQ(archive.Of("system/journal"),
            "Receive a request({\"token\":\"******\",\"apps\":[\"demo\"]}) from\n");
  EXPECT_EQ(archive.Of("apps/demo/commands/01-echo.txt"), "{\"token\":\"******\"}\n");
  EXPECT_THAT(archive.Errors(), Contains(HasSubstr(R"("{\"token\":\"******\"}")")));
  EXPECT_EQ(archive.ManifestJson()["asked"]["app_list"][2]["token"].asString(), "******");
}

TEST_F(CollectionTest, OverlappingPatternsTakeAFileOnce) {
  WriteText(data_ / "d" / "a.log", "x");
  Describe("demo", R"({"paths": [")" + (data_ / "d").string() + R"(", ")" + (data_ / "d" / "*.log").string() +
                       R"("]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.ManifestJson()["entries"].size(), 10U);
  EXPECT_THAT(archive.Errors(), IsEmpty());
}

TEST_F(CollectionTest, LinksAndSpecialFilesAndPatternsWithoutAMatchAreLinesInTheManifest) {
  fs::create_symlink("/etc/passwd", data_ / "link");
  ASSERT_EQ(mkfifo((data_ / "pipe").c_str(), 0600), 0);
  Describe("demo", R"({"paths": [")" + (data_ / "*").string() + R"(", "/no/such/file"]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_THAT(archive.Errors(),
              ElementsAre("apps/demo: " + (data_ / "link").string() + ": a symbolic link, not followed",
                          "apps/demo: " + (data_ / "pipe").string() + ": not a regular file",
                          "apps/demo: /no/such/file: matches nothing"));
  EXPECT_EQ(archive.ManifestJson()["entries"].size(), 9U);
}

TEST_F(CollectionTest, FilesOfTheKernelAreTakenThoughTheirSizeIsNotKnown) {
  Describe("demo", R"({"paths": ["/proc/version", "/proc/self/limits"]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.Of("apps/demo/files/proc/version"), ReadText("/proc/version"));
  EXPECT_TRUE(archive.Record("apps/demo/files/proc/version")["notes"].isNull());
}

TEST_F(CollectionTest, ListsOfTheSystemAreBoundedWithANote) {
  limits_.kernel_file_bytes = 1'000;
  const ArchiveContent archive = Collect("[]");
  EXPECT_LE(archive.Of("system/ps").size(), 1'000U);
  EXPECT_THAT(archive.Record("system/ps")["notes"][0].asString(), HasSubstr("lines are left out"));
  EXPECT_LE(archive.Of("system/df").size(), 1'000U);
}

TEST_F(CollectionTest, LongFileIsCutToItsTailWithANote) {
  WriteText(data_ / "a.log", "old old old new");
  DescribePaths("demo", "a.log");
  limits_.file_bytes = 3;
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.Of(InFiles("demo", "a.log")), "new");
  EXPECT_THAT(archive.Record(InFiles("demo", "a.log"))["notes"][0].asString(),
              HasSubstr("last 3 of its 15 bytes"));
}

TEST_F(CollectionTest, OfAFileThatWouldPassTheArchivesBytesTheEndIsTakenAndFurtherOnesAreLeftOut) {
  WriteText(data_ / "1", std::string(2'000'000, 'a'));
  WriteText(data_ / "2", std::string(2'000'000, 'b'));
  WriteText(data_ / "3", std::string(100'000, 'c'));
  DescribePaths("demo", "*");
  limits_.archive_bytes = 3'500'000;
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.Of(InFiles("demo", "1")).size(), 2'000'000U);
  EXPECT_LT(archive.Of(InFiles("demo", "2")).size(), 1'500'000U);
  EXPECT_GT(archive.Of(InFiles("demo", "2")).size(), 1'000'000U);
  EXPECT_THAT(archive.Record(InFiles("demo", "2"))["notes"][0].asString(), HasSubstr("of its 2000000 bytes"));
  EXPECT_THAT(archive.Errors(), ElementsAre(AllOf(HasSubstr("demo/files"), HasSubstr("would pass 3500000"))));
  EXPECT_EQ(archive.ManifestJson()["totals"]["bytes"].asUInt64(), 3'500'000U);
}

TEST_F(CollectionTest, WhatWouldPassTheArchivesEntriesIsLeftOutAndErrorsAreBounded) {
  for (int i = 0; i < 30; ++i) WriteText(data_ / std::to_string(i), "x");
  DescribePaths("demo", "*");
  limits_.archive_entries = 12;
  limits_.manifest_errors = 5;
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.entries.size(), 13U);
  EXPECT_EQ(archive.Errors().size(), 5U);
  EXPECT_EQ(archive.ManifestJson()["totals"]["errors"].asUInt64(), 27U);
}

TEST_F(CollectionTest, TaskWhoseTimeIsUpStillGivesAnArchive) {
  WriteText(data_ / "a", "x");
  Describe("demo", R"({"paths": [")" + (data_ / "a").string() + R"("], "commands": [{"argv": ["echo"]}]})");
  limits_.task_seconds = 0;
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_TRUE(archive.Has("system/uname"));
  EXPECT_FALSE(archive.Has(InFiles("demo", "a")));
  EXPECT_FALSE(archive.Has("apps/demo/commands/01-echo.txt"));
  EXPECT_THAT(archive.Errors(), Contains(HasSubstr("seconds are over")));
}

TEST_F(CollectionTest, CommandsAreTakenWithTheirResults) {
  Describe("demo", R"({"commands": [{"argv": ["sh", "-c", "echo out; echo err >&2; exit 4"]},
                                    {"argv": ["/bin/echo", "second"]},
                                    {"argv": ["no_such_program_anywhere"]},
                                    {"argv": ["sh", "-c", "echo begun; sleep 300"], "time_limit_seconds": 1}]})");
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.Of("apps/demo/commands/01-sh.txt"), "out\nerr\n");
  EXPECT_EQ(archive.Record("apps/demo/commands/01-sh.txt")["exit_status"].asInt(), 4);
  EXPECT_EQ(archive.Record("apps/demo/commands/01-sh.txt")["argv"][0].asString(), "sh");
  EXPECT_EQ(archive.Of("apps/demo/commands/02-echo.txt"), "second\n");
  EXPECT_EQ(archive.Of("apps/demo/commands/04-sh.txt"), "begun\n");
  EXPECT_EQ(archive.Record("apps/demo/commands/04-sh.txt")["result"].asString(), "killed at its time limit");
  EXPECT_FALSE(archive.Record("apps/demo/commands/04-sh.txt").isMember("exit_status"));
  EXPECT_THAT(archive.Errors(),
              ElementsAre(HasSubstr("no_such_program_anywhere gave no output: not started: No such file")));
}

TEST_F(CollectionTest, CommandOutputIsCutAtItsLimit) {
  Describe("demo", R"({"commands": [{"argv": ["yes", "line"]}]})");
  limits_.output_bytes = 5'000;
  const ArchiveContent archive = Collect(R"(["demo"])");
  EXPECT_EQ(archive.Of("apps/demo/commands/01-yes.txt").size(), 5'000U);
  EXPECT_THAT(archive.Record("apps/demo/commands/01-yes.txt")["result"].asString(), HasSubstr("cut"));
}

TEST_F(CollectionTest, KernelLogStandsInForASilentJournal) {
  Program("journalctl", "echo 'No journal files were found.' >&2; exit 1");
  Program("dmesg", "echo 'a kernel line'");
  const ArchiveContent archive = Collect("[]");
  EXPECT_FALSE(archive.Has("system/journal"));
  EXPECT_EQ(archive.Of("system/kernel-log"), "a kernel line\n");
  EXPECT_THAT(archive.Errors(), ElementsAre(HasSubstr("journalctl gave no output: exit status 1")));
}

TEST_F(CollectionTest, WithoutAnyLogTheManifestSaysSo) {
  paths_.programs = (folder_ / "nothing").string();
  const ArchiveContent archive = Collect("[]");
  EXPECT_THAT(archive.Errors(),
              ElementsAre(HasSubstr("system/journal: journalctl gave no output: not started"),
                          HasSubstr("system/kernel-log: dmesg gave no output: not started")));
}

TEST_F(CollectionTest, MissingFileOfTheSystemIsALineInTheManifest) {
  paths_.os_release = folder_ / "missing";
  EXPECT_THAT(Collect("[]").Errors(), ElementsAre(HasSubstr("system/os-release: ")));
}

TEST_F(CollectionTest, NamesInAnyEncodingGiveAValidArchiveAndManifest) {
  for (const char* name :
       {"\xff\xfe", "line\nend", "100%", "quote\"token\":\"x\"", "gr\xc3\xbcn", "\x1b]0;title\x07"}) {
    WriteText(data_ / name, "x");
  }
  fs::create_symlink("line\nend", data_ / "\x1b[2J\r\n\xc2\x9b");
  DescribePaths("demo", "*");
  const ArchiveContent archive = Collect(R"(["demo"])");
  for (const char* name :
       {"%FF%FE", "line%0Aend", "100%", "quote%22token%22:%22x%22", "gr\xc3\xbcn", "%1B]0;title%07"}) {
    EXPECT_TRUE(archive.Has(InFiles("demo", name))) << name;
    EXPECT_FALSE(archive.Record(InFiles("demo", name)).isNull()) << name;
  }
  EXPECT_THAT(archive.Errors(), ElementsAre(HasSubstr("/%1B[2J%0D%0A%C2%9B: a symbolic link, not followed")));
}

/// Folders in each other, so many, each with a file.
void MakeLevels(const fs::path& top, unsigned levels) {
  fs::create_directory(top);
  UniqueFd folder(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (unsigned level = 1; level < levels; ++level) {
    const UniqueFd file(openat(folder.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(WriteAll(file.get(), "x"));
    ASSERT_EQ(mkdirat(folder.get(), "d", 0700), 0);
    folder = UniqueFd(openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
}

TEST_F(CollectionTest, FoldersOfThousandsOfLevelsAreWalkedToTheLimitAndTheRestIsOneNote) {
  DescribePaths("demo", "a");
  const CallerProcess caller([&]() -> std::string {
    // Of its own, because it goes whole: a path to its end would be too long.
    if (!MountOwnTmpfs(data_, "mode=0755")) return "no namespace";
    MakeLevels(data_ / "a", 5'000);
    const ArchiveContent archive = Collect(R"(["demo"])");
    std::string lines;
    for (const auto& [name, content] : archive.entries) {
      if (name.rfind("apps/", 0) == 0) lines += name + "\n";
    }
    for (const std::string& error : archive.Errors()) lines += error + "\n";
    return lines;
  });
  if (caller.Answer() == "no namespace") GTEST_SKIP() << "no private mounts here";
  std::string expected;
  std::string path = "a";
  for (unsigned level = 0; level < limits_.folder_depth; ++level, path += "/d") {
    expected.insert(0, InFiles("demo", path + "/f") + "\n");
  }
  expected +=
      "apps/demo: " + (data_ / path).string() + ": a folder too many levels below the pattern's match\n";
  EXPECT_EQ(caller.Answer(), expected);
}

/// A file with nothing but `end` at the end of the largest size that its file system gives one.
void WriteLargest(const fs::path& path, const std::string& end) {
  const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  off_t size = std::numeric_limits<off_t>::max();
  while (ftruncate(fd.get(), size) != 0) size /= 2;
  ASSERT_GE(size, off_t{1} << 40);
  ASSERT_EQ(pwrite(fd.get(), end.data(), end.size(), size - static_cast<off_t>(end.size())),
            static_cast<ssize_t>(end.size()));
}

TEST_F(CollectionTest, OfFilesOfTheLargestSizeTheirEndIsTakenAndNothingElseRead) {
  Describe("demo", R"({"paths": [")" + (data_ / "*.log").string() + R"(", {"path": ")" +
                       (data_ / "vouched").string() + R"(", "binary": true}]})");
  limits_.file_bytes = 100'000;
  const std::string log = RandomLetters(200'000);
  const CallerProcess caller([&]() -> std::string {
    if (!MountOwnTmpfs(data_, "mode=0755")) return "no namespace";
    WriteLargest(data_ / "a.log", log);
    WriteLargest(data_ / "hole.log", "");
    WriteLargest(data_ / "vouched", "");
    WriteLargest(data_ / "packed.log", log);
    const UniqueFd packed(open((data_ / "packed.log").c_str(), O_WRONLY | O_CLOEXEC));
    if (!WriteAll(packed.get(), Packed(Packing::kGzip, "some text"))) return "no room";
    const ArchiveContent archive = Collect(R"(["demo"])");
    if (archive.Of(InFiles("demo", "a.log")) != log.substr(100'000)) return "not its end";
    if (archive.Of(InFiles("demo", "vouched")) != std::string(100'000, '\0')) return "not the hole's end";
    std::string lines = archive.Record(InFiles("demo", "a.log"))["notes"][0].asString() + "\n";
    for (const std::string& error : archive.Errors()) lines += error + "\n";
    return lines;
  });
  if (caller.Answer() == "no namespace") GTEST_SKIP() << "no private mounts here";
  EXPECT_THAT(
      caller.Answer(),
      AllOf(StartsWith("longer than the limit: the last 100000 of its 9223372036854775807 bytes\n"),
            HasSubstr("hole.log: left out: not text"),
            HasSubstr("packed.log: left out: not text, so it can't be checked for secrets (gzip data: "
                      "longer than 100000 bytes)")));
}

TEST_F(CollectionTest, ArchiveThatIsBeingWrittenIsNotTakenIntoItself) {
  Describe("demo", R"({"paths": [")" + paths_.state + R"("]})");
  for (const std::string& name : Collect(R"(["demo"])").Names()) {
    EXPECT_THAT(name, Not(HasSubstr("debug.dat")));
  }
}

TEST_F(CollectionTest, DeviceThatSomebodyFillsMeanwhileCostsWhatFollowsAndNothingThatWasTaken) {
  const std::string log = RandomLetters(4'000'000);
  WriteText(data_ / "1" / "a.log", log);
  // Of the second one the end that fits into the room which is reserved by then is taken.
  for (const char* name : {"b.log", "c.log"}) WriteText(data_ / "2" / name, RandomLetters(10'000'000));
  Describe("first", R"({"paths": [")" + (data_ / "1").string() + R"("], "commands": [{"argv": ["sh", "-c",
      "cat /dev/zero >)" +
                        paths_.state + R"(/filler 2>/dev/null"], "time_limit_seconds": 60}]})");
  DescribePaths("second", "2");
  limits_.free_bytes = 1U << 20U;
  const CallerProcess caller([&]() -> std::string {
    if (!MountOwnTmpfs(paths_.state, "mode=0700,size=60m")) return "no namespace";
    const ArchiveContent archive = Collect(R"(["first", "second"])");
    if (archive.Of(InFiles("first", "1/a.log")) != log) return "the log is not whole";
    if (archive.Record(InFiles("first", "1/a.log"))["sha256"].asString() != Sha256Of(log)) {
      return "not its digest";
    }
    if (archive.Has(InFiles("second", "2/c.log"))) return "the device was not full";
    fs::remove(fs::path(paths_.state) / "filler");
    const std::uint64_t used = fs::space(paths_.state).capacity - fs::space(paths_.state).free;
    if (used > fs::file_size(Task() / kArchiveFile) + (64U << 10U)) return "room is left reserved";
    std::string errors;
    for (const std::string& error : archive.Errors()) errors += error + "\n";
    return errors;
  });
  if (caller.Answer() == "no namespace") GTEST_SKIP() << "no private mounts here";
  EXPECT_THAT(caller.Answer(), HasSubstr(InFiles("second", "2/c.log") + ": left out for want of space"));
}

TEST_F(CollectionTest, UnderAFileSizeLimitTheEndThatFitsIsTaken) {
  const std::string log = RandomLetters(7'000'000);
  WriteText(data_ / "a.log", log);
  WriteText(data_ / "b.log", std::string(7'000'000, 'b'));
  Describe("demo", R"({"commands": [{"argv": ["yes"]}], "paths": [")" + (data_ / "*").string() + R"("]})");
  const CallerProcess caller([&]() -> std::string {
    LimitFileSize(6'000'000);
    const ArchiveContent archive = Collect(R"(["demo"])");
    const std::string taken = archive.Of(InFiles("demo", "a.log"));
    if (taken.size() < 1'000'000 || log.substr(log.size() - taken.size()) != taken) {
      return "not the log's end";
    }
    std::string errors = std::to_string(fs::file_size(Task() / kArchiveFile) <= 6'000'000) + "\n";
    for (const std::string& error : archive.Errors()) errors += error + "\n";
    return errors;
  });
  EXPECT_THAT(caller.Answer(), StartsWith("1\n"));
  EXPECT_THAT(caller.Answer(),
              HasSubstr("01-yes.txt: left out for want of space: the collection may write no file of "
                        "more than 6000000 bytes"));
}

TEST_F(CollectionTest, FileSizeLimitThatComesMeanwhileBoundsTheNextOutput) {
  Program("journalctl", "yes 'a line' | head -c 9000000");
  Describe("first", R"({"commands": [{"argv": ["sh", "-c", "prlimit --fsize=3000000 --pid $PPID"]}]})");
  Describe("second", R"({"units": ["web.service"]})");
  const CallerProcess caller([&]() -> std::string {
    LimitFileSize(1U << 30U);
    return std::to_string(
        Collect(R"(["first", "second"])").Of("apps/second/journal/01-web.service.txt").size());
  });
  EXPECT_EQ(caller.Answer(), "1000000");
}

TEST_F(CollectionTest, WriteErrorThatNothingForetoldLeavesAnArchiveThatSaysSo) {
  // A limit that comes while the archive is written, for one that no file system tells before.
  WriteText(data_ / "1", RandomLetters(1'000'000));
  Describe("demo", R"({"paths": [")" + (data_ / "*").string() +
                       R"("], "commands": [{"argv": ["sh", "-c", "prlimit --fsize=20000 --pid $PPID"]}]})");
  const CallerProcess caller([&]() -> std::string {
    LimitFileSize(1U << 30U);
    const ArchiveContent archive = Collect(R"(["demo"])");
    return std::to_string(archive.entries.size()) + " " + archive.Errors().at(0);
  });
  EXPECT_THAT(caller.Answer(), testing::MatchesRegex("1 archive: nothing could be kept .*File too large"));
}

TEST_F(CollectionTest, FailureLeavesNoArchiveAndNoUnfinishedOne) {
  WriteText(data_ / "a.log", RandomLetters(100'000));
  DescribePaths("demo", "*");
  const CallerProcess caller([&]() -> std::string {
    LimitFileSize();
    try {
      Collect(R"(["demo"])");
      return "no failure";
    } catch (const std::exception& error) {
      return error.what();
    }
  });
  EXPECT_THAT(caller.Answer(), HasSubstr("File too large"));
  EXPECT_TRUE(fs::exists(Task() / kProgressFile));
  EXPECT_FALSE(fs::exists(Task() / kArchiveFile));
  EXPECT_FALSE(fs::exists(Task() / kUnfinishedFile));
}

}  // namespace
}  // namespace TARVO::SupportForm
