#include "support_log_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <json/reader.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include "file_util.h"

namespace TARVO::SupportForm {

std::string ReadText(const fs::path& path) {
  std::string text;
  bool more = false;
  return ReadFileUpTo(path, std::size_t{1} << 30, text, more) ? text : std::string();
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  file << text;
  ASSERT_TRUE(file.good()) << path;
}

std::string Packed(Packing packing, const std::string& text) {
  const std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), &archive_write_free);
  const std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       &archive_entry_free);
  std::string packed(text.size() + 100'000, '\0');
  std::size_t size = 0;
  EXPECT_EQ(archive_write_add_filter_by_name(writer.get(), NameOf(packing).c_str()), ARCHIVE_OK);
  archive_write_set_format_raw(writer.get());
  archive_write_set_bytes_per_block(writer.get(), 0);
  archive_write_open_memory(writer.get(), packed.data(), packed.size(), &size);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  EXPECT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK);
  EXPECT_EQ(archive_write_data(writer.get(), text.data(), text.size()), static_cast<la_ssize_t>(text.size()));
  EXPECT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
  return packed.substr(0, size);
}

std::string RandomLetters(std::size_t count) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+\n";
  std::minstd_rand random(4711);
  std::string text(count, ' ');
  for (char& c : text) c = kLetters[(random() >> 8U) % 64];
  return text;
}

std::string RandomBytes(std::size_t count) {
  std::mt19937 random(1);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string LogWithPlantedSecrets() {
  // '@' stands for the secret.
  static constexpr std::array<const char*, kPlantedForms> kForms = {
      "password=@",
      "  db_password: \"@\"",
      "10:00:01 login password=@ ok",
      "x-api-key: @\r",
      R"({"password": "@", "user": "bob"})",
      R"({"log": "{\"clientSecret\": \"@\"}"})",
      R"({"token":"@"})",
      R"({"secrets": ["@", "@"]})",
      "mysql --password @ --host db",
      "mysql --password=@ --host db",
      "Authorization: Bearer @",
      "authorization: Basic @==",
      "curl -H 'Authorization: Token @' -v",
      "got a Bearer @ from somewhere",
      "AUTH-TOKEN: @",
      "Cookie: session=@; other=@",
      "url https%3A//x ftp://bob:@@host/x",
      "postgres://bob:@@[::1]:5432/db",
      "GET /?token=@&x=1 HTTP/1.1",
      "AWS_SECRET_ACCESS_KEY=@",
      "AccountKey=@==;EndpointSuffix=x",
      "ghp_@@",
      "glpat-@@",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.@",
      "<password>@</password>",
      "CREATE USER bob IDENTIFIED BY '@';",
      "wpa_passphrase=@",
      "bob:$6$salt$@@:18000:0:99999:7:::",
      R"({"key": "-----BEGIN PRIVATE KEY-----\nMIIE@\n@\n-----END PRIVATE KEY-----\n"})",
      "-----BEGIN OPENSSH PRIVATE KEY-----\n@@@\n@\n-----END OPENSSH PRIVATE KEY-----",
  };
  std::string text;
  for (const char* form : kForms) text += std::string(form) + "\n";
  return std::regex_replace(text, std::regex("@(?!host|\\[)"), kPlantedSecret);
}

std::string Sha256Of(const std::string& text) {
  std::string name = (fs::temp_directory_path() / "sha256.XXXXXX").string();
  const int fd = mkstemp(name.data());
  EXPECT_TRUE(fd >= 0 && WriteAll(fd, text));
  close(fd);
  const std::unique_ptr<FILE, int (*)(FILE*)> sum(popen(("sha256sum < " + name).c_str(), "re"), &pclose);
  std::array<char, 65> line = {};
  EXPECT_NE(fgets(line.data(), static_cast<int>(line.size()), sum.get()), nullptr);
  unlink(name.c_str());
  return line.data();
}

Json::Value ParseJson(const std::string& text) {
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n"
                                                                                      << text;
  return value;
}

bool ArchiveContent::Has(const std::string& name) const {
  return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == name; });
}

std::string ArchiveContent::Of(const std::string& name) const {
  for (const auto& [entry, content] : entries) {
    if (entry == name) return content;
  }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

std::vector<std::string> ArchiveContent::Names() const {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& [entry, content] : entries) names.push_back(entry);
  return names;
}

Json::Value ArchiveContent::ManifestJson() const { return ParseJson(Of("manifest.json")); }

std::vector<std::string> ArchiveContent::Errors() const {
  std::vector<std::string> lines;
  const Json::Value manifest = ManifestJson();
  for (const Json::Value& error : manifest["errors"]) {
    lines.push_back(error["where"].asString() + ": " + error["message"].asString());
  }
  return lines;
}

Json::Value ArchiveContent::Record(const std::string& name) const {
  const Json::Value manifest = ManifestJson();
  for (const Json::Value& entry : manifest["entries"]) {
    if (entry["name"].asString() == name) return entry;
  }
  return {};
}

ArchiveContent ReadArchive(const fs::path& path) {
  ArchiveContent content;
  const std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), &archive_read_free);
  archive_read_support_filter_zstd(reader.get());
  archive_read_support_format_tar(reader.get());
  EXPECT_EQ(archive_read_open_filename(reader.get(), path.c_str(), 65536), ARCHIVE_OK) << path;
  archive_entry* entry = nullptr;
  int result = ARCHIVE_OK;
  while ((result = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || result == ARCHIVE_WARN) {
    EXPECT_EQ(archive_entry_filetype(entry), static_cast<unsigned>(AE_IFREG));
    std::string text(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    const std::string name = archive_entry_pathname(entry);
    EXPECT_EQ(archive_read_data(reader.get(), text.data(), text.size()),
              static_cast<la_ssize_t>(text.size()));
    content.entries.emplace_back(name, text);
  }
  EXPECT_EQ(result, ARCHIVE_EOF) << archive_error_string(reader.get());
  return content;
}

SupportLogTest::SupportLogTest() {
  paths_.state = folder_ / "state" / "log";
  paths_.socket = folder_ / "socket";
  paths_.descriptions = folder_ / "descriptions";
  paths_.redaction = folder_ / "redact";
  paths_.audit_log = folder_ / "audit.log";
  paths_.programs = (folder_ / "bin").string() + ":" + paths_.programs;
  fs::create_directories(data_);
  fs::create_directories(paths_.descriptions);
  // Not this machine's journal: the tests know what is in the archive.
  Program("journalctl", "echo 'a journal line'");
}

SupportLogTest::~SupportLogTest() {
  std::error_code ignored;
  fs::remove_all(data_, ignored);  // Opens the gates of commands that may still run.
  // A task that a failed test left may write meanwhile.
  static_cast<void>(Eventually([&] {
    fs::remove_all(folder_, ignored);
    return !fs::exists(folder_);
  }));
}

void SupportLogTest::Describe(const std::string& app, const std::string& json) const {
  WriteText(fs::path(paths_.descriptions) / (app + ".json"), json);
}

void SupportLogTest::Program(const std::string& name, const std::string& script) const {
  const fs::path path = folder_ / "bin" / name;
  WriteText(path, "#!/bin/sh\n" + script + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

std::string SupportLogTest::GateCommand(const fs::path& gate) const {
  return R"({"argv": ["sh", "-c", "while test -e )" + gate.string() +
         R"(; do sleep 0.02; done"], "time_limit_seconds": 60})";
}

}  // namespace TARVO::SupportForm
