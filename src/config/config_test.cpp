// SPDX-License-Identifier: Apache-2.0
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "support/child.hpp"
#include "util/log.hpp"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// Points the configuration at a fresh folder for one test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/config.json";
    SetConfigPathForTesting(path_);
    log::SetSink([this](const std::string& line) { logs_.push_back(line); });
  }
  void TearDown() override {
    SetConfigPathForTesting("");
    log::SetSink(nullptr);
  }
  TempDir dir_;
  std::string path_;
  std::vector<std::string> logs_;
};

const std::regex kHostID("[0-9]{3}-[0-9]{3}-[0-9]{3}");
const std::regex kPassword("[2-9]{6}");

TEST_F(ConfigTest, FirstStartWritesEveryDefault) {
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_TRUE(std::regex_match(cfg->HostID, kHostID)) << cfg->HostID;
  EXPECT_TRUE(std::regex_match(cfg->Password, kPassword)) << cfg->Password;
  EXPECT_EQ(cfg->Gateway, DefaultGatewayAddr);
  EXPECT_EQ(modeOf(path_), 0600);
  std::string want = "{\n  \"gateway\": \"127.0.0.1:7070\",\n  \"name\": \"" + cfg->Name +
                     "\",\n  \"host_id\": \"" + cfg->HostID + "\",\n  \"password\": \"" + cfg->Password +
                     "\",\n  \"fps\": 30,\n  \"quality\": 70,\n  \"scale\": 1,\n  \"delta\": true,\n"
                     "  \"auto_connect\": true,\n  \"download_path\": \"\",\n  \"use_tls\": true,\n"
                     "  \"tls_fingerprint\": \"\",\n  \"tls_skip_verify\": false\n}";
  EXPECT_EQ(ReadFile(path_), want);
  // A second start reads the same record back and leaves the file as it was.
  auto again = LoadConfig();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *cfg);
  EXPECT_EQ(ReadFile(path_), want);
}

TEST(ConfigCodec, ExactTextAndRoundTrip) {
  Config c;
  c.Gateway = "gw.example:7070";
  c.Name = "Ayşe'nin <masa> & \"PC\"\n\t\\";
  c.HostID = "402-517-093";
  c.Password = "234567";
  c.FPS = -5;
  c.Quality = 9223372036854775807;
  c.Scale = 0.5;
  c.DeltaMode = false;
  c.AutoConnect = true;
  c.DownloadPath = "/home/x/İndirilenler";
  c.UseTLS = false;
  c.TLSFingerprint = std::string(64, 'a');
  c.TLSSkipVerify = true;
  auto text = EncodeConfig(c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"gateway\": \"gw.example:7070\",\n"
            "  \"name\": \"Ayşe'nin \\u003cmasa\\u003e \\u0026 \\\"PC\\\"\\n\\t\\\\\",\n"
            "  \"host_id\": \"402-517-093\",\n"
            "  \"password\": \"234567\",\n"
            "  \"fps\": -5,\n"
            "  \"quality\": 9223372036854775807,\n"
            "  \"scale\": 0.5,\n"
            "  \"delta\": false,\n"
            "  \"auto_connect\": true,\n"
            "  \"download_path\": \"/home/x/İndirilenler\",\n"
            "  \"use_tls\": false,\n"
            "  \"tls_fingerprint\": \"" + std::string(64, 'a') + "\",\n"
            "  \"tls_skip_verify\": true\n"
            "}");
  auto back = DecodeConfig(*text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, c);

  struct ScaleCase {
    double v;
    const char* text;
  } scales[] = {{1.0, "1"}, {0.25, "0.25"}, {0.1, "0.1"}, {1e-7, "1e-7"}, {1e21, "1e+21"},
                {123456.5, "123456.5"}, {0.000001, "0.000001"}, {2.0 / 3, "0.6666666666666666"}};
  for (const auto& s : scales) {
    c.Scale = s.v;
    auto t = EncodeConfig(c);
    ASSERT_TRUE(t.ok());
    EXPECT_NE(t->find(std::string("\"scale\": ") + s.text + ",\n"), std::string::npos) << s.text;
    EXPECT_EQ(DecodeConfig(*t)->Scale, s.v);
  }
  c.Scale = std::nan("");
  EXPECT_FALSE(EncodeConfig(c).ok());
  // Control bytes and broken UTF-8 still give valid JSON.
  c.Scale = 1;
  c.Name = std::string("a\x01\xff", 3) + "\u2028";
  auto t = EncodeConfig(c);
  ASSERT_TRUE(t.ok());
  EXPECT_NE(t->find(R"("name": "a\u0001\ufffd\u2028")"), std::string::npos) << *t;
  EXPECT_EQ(DecodeConfig(*t)->Name, "a\x01\xEF\xBF\xBD\u2028");
}

TEST(ConfigCodec, ReadsKeysInAnyCaseAndOrder) {
  auto c = DecodeConfig(R"({"SCALE": 0.75, "Host_ID": "111-222-333", "fPs": 12, "unknown": [1, {"x": 2}],
                             "ſcale": 0.5, "tls_s\u212Aip_verify": true, "Delta": true, "name": null, "use_tls": true})");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->HostID, "111-222-333");
  EXPECT_EQ(c->FPS, 12);
  EXPECT_EQ(c->Scale, 0.5);  // the later member wins
  EXPECT_TRUE(c->DeltaMode);
  EXPECT_TRUE(c->UseTLS);
  EXPECT_TRUE(c->TLSSkipVerify);  // the Kelvin sign folds to k
  EXPECT_EQ(c->Name, "");
  EXPECT_EQ(c->Quality, 0);
  EXPECT_TRUE(DecodeConfig("null").ok());
}

TEST(ConfigCodec, RejectsWrongTypesAndBrokenJSON) {
  const char* bad[] = {
      R"({"fps": "30"})",        R"({"fps": 30.5})",      R"({"fps": 1e2})",
      R"({"fps": 9223372036854775808})", R"({"delta": "true"})", R"({"delta": 1})",
      R"({"name": 5})",          R"({"scale": "1"})",      R"({"gateway": ["a"]})",
      R"([1, 2])",               "\"text\"",               R"({"fps": 30)",
      R"({"fps": 30} x)",        "",                       R"({"scale": 1e999})",
      "{\"name\": \"\xff\"}",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeConfig(text).ok()) << text;
  EXPECT_EQ(DecodeConfig(R"({"fps": "30"})").error().text(),
            "json: cannot unmarshal string into config field fps of type int64");
}

TEST_F(ConfigTest, RepairsAndWhenTheyAreSaved) {
  struct Case {
    std::string file;
    bool rewritten;
    int64_t fps, quality;
    double scale;
  } cases[] = {
      {"{}", true, 30, 70, 1.0},
      {R"({"host_id": "111-222-333", "password": "234567", "fps": 0})", false, 30, 70, 1.0},
      {R"({"host_id": "111-222-333", "password": "234567", "scale": -2, "quality": -1})", false, 30, 70, 1.0},
      {R"({"host_id": "111-222-333", "fps": 5, "quality": 90, "scale": 0.5})", true, 5, 90, 0.5},
  };
  for (const auto& c : cases) {
    writeFile(path_, c.file);
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg.ok()) << c.file << ": " << cfg.error().text();
    EXPECT_EQ(cfg->FPS, c.fps) << c.file;
    EXPECT_EQ(cfg->Quality, c.quality) << c.file;
    EXPECT_EQ(cfg->Scale, c.scale) << c.file;
    EXPECT_FALSE(cfg->Name.empty());
    EXPECT_TRUE(std::regex_match(cfg->HostID, kHostID));
    EXPECT_TRUE(std::regex_match(cfg->Password, kPassword));
    EXPECT_FALSE(cfg->DeltaMode || cfg->AutoConnect || cfg->UseTLS);  // loaded booleans keep false
    EXPECT_EQ(cfg->Gateway, "");                                       // not repaired
    if (c.rewritten) {
      auto saved = DecodeConfig(ReadFile(path_));
      ASSERT_TRUE(saved.ok());
      EXPECT_EQ(*saved, *cfg) << c.file;
      EXPECT_EQ(modeOf(path_), 0600);
    } else {
      EXPECT_EQ(ReadFile(path_), c.file);
    }
  }
}

TEST_F(ConfigTest, BrokenFileFailsAndIsKeptWhenSavedOver) {
  const std::string broken = R"({"host_id": "111-222-333", "password": "234567", "fps": "thirty"})";
  writeFile(path_, broken);
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(ReadFile(path_), broken);  // untouched by loading

  // The console then works with defaults; its first save must not destroy the old file.
  Config fresh = DefaultConfig();
  ASSERT_TRUE(fresh.Save().ok());
  EXPECT_EQ(ReadFile(path_ + ".bak"), broken);
  EXPECT_EQ(*DecodeConfig(ReadFile(path_)), fresh);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], ::testing::HasSubstr("config.json yedeklendi: " + path_ + ".bak"));

  // A valid file is simply replaced; a second broken one gets the next free backup name.
  ASSERT_TRUE(fresh.Save().ok());
  EXPECT_FALSE(fs::exists(path_ + ".bak.1"));
  writeFile(path_, "{garbage");
  ASSERT_TRUE(fresh.Save().ok());
  EXPECT_EQ(ReadFile(path_ + ".bak.1"), "{garbage");
  EXPECT_EQ(ReadFile(path_ + ".bak"), broken);
  size_t files = std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator());
  EXPECT_EQ(files, 3u);  // no temporary files left behind
}

TEST_F(ConfigTest, SaveTightensPermissionsOfAnOlderFile) {
  Config c = DefaultConfig();
  writeFile(path_, *EncodeConfig(c));
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(c.Save().ok());
  EXPECT_EQ(modeOf(path_), 0600);
  // Also through a link, which is written in place.
  std::string target = dir_.path() + "/real.json";
  writeFile(target, *EncodeConfig(c));
  ::chmod(target.c_str(), 0666);
  fs::remove(path_);
  fs::create_symlink(target, path_);
  c.Name = "via-link";
  ASSERT_TRUE(c.Save().ok());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(DecodeConfig(ReadFile(target))->Name, "via-link");
  EXPECT_EQ(modeOf(target), 0600);
}

TEST_F(ConfigTest, MissingFileThatCannotBeCreatedIsAnError) {
  SetConfigPathForTesting(dir_.path() + "/no/such/folder/config.json");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_THAT(cfg.error().text(), ::testing::HasSubstr("No such file or directory"));
  // A folder where the file should be: a read error, and nothing moved away.
  SetConfigPathForTesting(dir_.path());
  EXPECT_FALSE(LoadConfig().ok());
}

TEST_F(ConfigTest, PortalRestoreTokenIsKeptBesideTheRestAndReplaced) {
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(ConfiguredPortalRestoreToken(), "");
  EXPECT_EQ(ReadFile(path_).find("portal_restore_token"), std::string::npos);  // not written while unset
  ASSERT_TRUE(SavePortalRestoreToken("tok-1").ok());
  ASSERT_TRUE(SavePortalRestoreToken("tok-2").ok());  // single use: the new one replaces it
  EXPECT_EQ(ConfiguredPortalRestoreToken(), "tok-2");
  // A copy of the settings loaded before the token was spent (the host's, saving a new
  // password) keeps the new token in the file.
  cfg->PortalRestoreToken = "tok-spent";
  (void)cfg->RegeneratePassword();
  EXPECT_EQ(ConfiguredPortalRestoreToken(), "tok-2");
  auto again = LoadConfig();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Password, cfg->Password);
  EXPECT_EQ(again->HostID, cfg->HostID);
  // Last in the file, after the language when there is one, and read back exactly.
  again->Language = "en";
  auto text = EncodeConfig(*again);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"language\": \"en\",\n  \"portal_restore_token\": \"tok-2\"\n}"), std::string::npos) << *text;
  auto decoded = DecodeConfig(*text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, *again);
}

TEST_F(ConfigTest, RegeneratePasswordSaves) {
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok());
  std::string old = cfg->Password;
  std::string pw;
  for (int i = 0; i < 5 && (pw.empty() || pw == old); ++i) pw = cfg->RegeneratePassword();
  EXPECT_NE(pw, old);
  EXPECT_EQ(cfg->Password, pw);
  EXPECT_EQ(LoadConfig()->Password, pw);
}

TEST_F(ConfigTest, ConcurrentSavesNeverLeaveAPartialFile) {
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  ASSERT_TRUE(DefaultConfig().Save().ok());
  std::jthread reader([&] {
    while (!stop) {
      std::string text = ReadFile(path_);
      if (!DecodeConfig(text).ok()) ++badReads;
    }
  });
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([w] {
      Config c = DefaultConfig();
      c.Name = std::string(2000 + w * 1000, static_cast<char>('a' + w));
      for (int i = 0; i < 30; ++i) EXPECT_TRUE(c.Save().ok());
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_TRUE(LoadConfig().ok());
  EXPECT_FALSE(fs::exists(path_ + ".bak"));
}

TEST(Identity, HostIDPasswordAndHash) {
  int counts[10] = {};
  for (int i = 0; i < 3000; ++i) {
    std::string id = GenerateHostID();
    ASSERT_TRUE(std::regex_match(id, kHostID)) << id;
    for (char c : id) {
      if (c != '-') counts[c - '0']++;
    }
  }
  // Hex digits a-f fold onto 0-5, so those come up twice as often as 6-9.
  double low = 0, high = 0;
  for (int d = 0; d < 6; ++d) low += counts[d] / 6.0;
  for (int d = 6; d < 10; ++d) high += counts[d] / 4.0;
  EXPECT_GT(low / high, 1.7);
  EXPECT_LT(low / high, 2.3);

  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string pw = GeneratePassword();
    ASSERT_TRUE(std::regex_match(pw, kPassword)) << pw;
    seen.insert(pw.begin(), pw.end());
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(HashPassword("234567"), "2dc0269fa54d269a87536810ec453cb095b4b92f45e63826a21dff1c2e76f169");
}

class DownloadPathTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    saveEnv("HOME", &home_);
    saveEnv("TMPDIR", &tmpdir_);
  }
  void TearDown() override {
    restoreEnv("HOME", home_);
    restoreEnv("TMPDIR", tmpdir_);
    ConfigTest::TearDown();
  }
  static void saveEnv(const char* name, std::optional<std::string>* out) {
    const char* v = std::getenv(name);
    if (v) *out = v;
  }
  static void restoreEnv(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  std::optional<std::string> home_, tmpdir_;
};

TEST_F(DownloadPathTest, ChoosesAndCreatesTheFolder) {
  std::string root = dir_.path();
  Config c;
  c.DownloadPath = root + "/custom/deep/dir";
  EXPECT_EQ(c.GetDownloadPath(), c.DownloadPath);
  EXPECT_TRUE(fs::is_directory(c.DownloadPath));
  EXPECT_EQ(modeOf(c.DownloadPath), 0755 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  c.DownloadPath.clear();
  fs::create_directories(root + "/h1/Downloads");
  ::setenv("HOME", (root + "/h1").c_str(), 1);
  EXPECT_EQ(c.GetDownloadPath(), root + "/h1/Downloads/TolvexRemote");
  EXPECT_TRUE(fs::is_directory(root + "/h1/Downloads/TolvexRemote"));

  ::setenv("HOME", (root + "/h2").c_str(), 1);  // no Downloads, no Desktop
  EXPECT_EQ(c.GetDownloadPath(), root + "/h2/Desktop/TolvexRemote");
  EXPECT_TRUE(fs::is_directory(root + "/h2/Desktop/TolvexRemote"));

  ::setenv("HOME", "", 1);
  ::setenv("TMPDIR", (root + "/t").c_str(), 1);
  EXPECT_EQ(c.GetDownloadPath(), root + "/t/Desktop/TolvexRemote");
  fs::create_directories(root + "/t/Downloads");
  EXPECT_EQ(c.GetDownloadPath(), root + "/t/Downloads/TolvexRemote");
}

// Where config.json lives: beside the executable when it is there or could be written
// there, otherwise in the user's configuration folder.
TEST(ConfigLocation, BesideTheExecutableOrInTheUserFolder) {
  TempDir tmp;
  std::string oldXdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string exeDir = tmp.path() + "/bin";
  const std::string withFile = tmp.path() + "/opt";
  ::mkdir(exeDir.c_str(), 0755);
  ::mkdir(withFile.c_str(), 0755);
  std::ofstream(withFile + "/config.json") << "{}";
  // Stands for a folder the user cannot write to (the tests may run as root, for whom
  // every existing folder is writable).
  const std::string readOnly = tmp.path() + "/usr-lib-tolvex";
  setenv("XDG_CONFIG_HOME", (tmp.path() + "/xdg").c_str(), 1);
  setenv("HOME", (tmp.path() + "/home").c_str(), 1);
  EXPECT_EQ(resolveConfigPath(exeDir), exeDir + "/config.json");
  EXPECT_EQ(resolveConfigPath(withFile), withFile + "/config.json");
  EXPECT_EQ(resolveConfigPath(readOnly), tmp.path() + "/xdg/tolvex-remote/config.json");
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
  EXPECT_EQ(resolveConfigPath(readOnly), tmp.path() + "/home/.config/tolvex-remote/config.json");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(resolveConfigPath(readOnly), tmp.path() + "/home/.config/tolvex-remote/config.json");

  // The user folder is created on the first save, for the owner only, and kept afterwards.
  ::mkdir((tmp.path() + "/home").c_str(), 0755);
  SetConfigPathForTesting(resolveConfigPath(readOnly));
  auto first = LoadConfig();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(modeOf(tmp.path() + "/home/.config/tolvex-remote"), 0700);
  auto again = LoadConfig();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Password, first->Password);
  SetConfigPathForTesting("");
  if (oldXdg.empty()) unsetenv("XDG_CONFIG_HOME"); else setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
  setenv("HOME", oldHome.c_str(), 1);
}

TEST_F(ConfigTest, FailedSavesAreLoggedAsFailed) {
  // Loaded, but the folder is gone by the time it is saved.
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.ok());
  SetConfigPathForTesting(dir_.path() + "/gone/config.json");
  logs_.clear();
  loaded->RegeneratePassword();
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], ::testing::HasSubstr("config.json kaydedilemedi: open " + dir_.path() + "/gone/config.json"));
}

}  // namespace
}  // namespace tolvex
