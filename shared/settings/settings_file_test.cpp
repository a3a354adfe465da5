/*
 * Pins down what the settings reader accepts, what it rejects as a whole, and how the file and
 * folder functions fall back. The parse cases work on text alone; the read_file cases use a
 * temporary folder with good, bad and special entries.
 */
#include "shared/settings/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/files.hpp"

namespace virelant::settings {
namespace {

TEST(SettingsParse, KeyRules) {
  const Settings none{};
  // An expected nullopt means the text is rejected, while `none` means it is accepted with nothing
  // set. The difference matters, because read_file turns both into the same defaults and would
  // hide a mix-up.
  const struct {
    std::string_view json;
    std::optional<Settings> expected;
  } cases[] = {
      {R"({})", none},
      {R"({"access_mode":"tailscale","audio_backend":"pulse","background_persistence_enabled":true})",
       Settings{"tailscale", "pulse", true}},
      {R"({"auto_start":true})", Settings{std::nullopt, std::nullopt, true}},
      {R"({"access_mode":null,"audio_backend":null})", none},
      {R"({"access_mode":"tailscale","extra":[1,{"a":2}]})", Settings{"tailscale", std::nullopt, false}},
      {R"({"access_mode":"Something else"})", Settings{"Something else", std::nullopt, false}},
      {" \r\n\t{\"audio_backend\":\"x\"} \n", Settings{std::nullopt, "x", false}},
      // Invalid as a whole: every field falls back, not only the bad one.
      {R"({"auto_start":true,"background_persistence_enabled":true})", std::nullopt},
      {R"({"access_mode":"tailscale","background_persistence_enabled":null})", std::nullopt},
      {R"({"access_mode":"tailscale","background_persistence_enabled":"true"})", std::nullopt},
      {R"({"access_mode":1})", std::nullopt},
      {R"({"audio_backend":false})", std::nullopt},
      {R"({"access_mode":"a","access_mode":"b"})", std::nullopt},
      {R"({"access_mode":"tailscale",})", std::nullopt},
      {R"({"access_mode":"tailscale"} {})", std::nullopt},
      {R"({"access_mode":"tailscale"}x)", std::nullopt},
      {R"(["tailscale"])", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{\"access_mode\":\"t\xC3\"}", std::nullopt},
      // Keys this record does not read may come twice.
      {R"({"extra":1,"access_mode":"a","extra":{"b":1,"b":2}})", Settings{"a", std::nullopt, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.json), c.expected) << c.json;
  // Nesting past the reader's limit, even where nothing is read, is not a record.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  // The 200,000 open arrays sit under a key that is not read, so skipping a value must respect the
  // nesting limit as well. The brackets are balanced, which leaves the depth as the only reason to
  // refuse.
  EXPECT_EQ(parse(R"({"access_mode":"local","extra":)" + deep + "}"), std::nullopt);
}

// Each bad path fails at a different step: the missing one in stat, the folder and the FIFO at the
// regular file check, and bad.json in parse, as its flag is a number.
TEST(SettingsReadFile, DefaultsForAnythingUnreadable) {
  testkit::TempDir dir("virelant-settings");
  ASSERT_TRUE(testkit::write_file(dir / "good.json", R"({"auto_start":true})"));
  ASSERT_TRUE(testkit::write_file(dir / "bad.json", R"({"auto_start":1})"));
  // Nothing ever writes to this FIFO, so a reader that opened it in blocking mode would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // This shows that a good file gets through, without which a reader that returned defaults for
  // everything would pass.
  EXPECT_TRUE(read_file(dir / "good.json").background_persistence_enabled);
  for (const auto& p : {dir / "missing.json", dir / "bad.json", dir.path(), dir / "fifo.json"}) {
    EXPECT_EQ(read_file(p), Settings{}) << p;
  }
}

// The byte 0xFF cannot occur in UTF-8, so the last home is replaced by "." just like an absent
// one.
TEST(SettingsFolder, FromHome) {
  EXPECT_EQ(settings_folder(std::string("/home/u")), "/home/u/Library/Application Support/Virelant");
  EXPECT_EQ(settings_folder(std::nullopt), "./Library/Application Support/Virelant");
  EXPECT_EQ(settings_folder(std::string("/home/\xFF")), "./Library/Application Support/Virelant");
}

}  // namespace
}  // namespace virelant::settings
