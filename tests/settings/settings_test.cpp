/*
 * Checks the settings record from file bytes to stored file: strict parsing, then normalising, the
 * exact text written back, and the get and set commands on top. The parsing tests compare whole
 * records, so a field that changes unexpectedly fails a case as well. The command test is one
 * ordered sequence, because the cached record and the data folder variable belong to the process
 * and each step compares with the last accepted set.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "src/lib/invoke.hpp"
#include "src/settings/commands.hpp"
#include "src/settings/settings.hpp"
#include "tests/support/child.hpp"
#include "tests/support/commands.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using settings::TermSettings;

// The record a file yields: parsed strictly, then normalised; a failed read gives the defaults.
TermSettings from_file(std::string_view bytes) {
  auto parsed = settings::parse_settings_file(bytes);
  // A failed parse drops the whole record, not just the bad field. That is why many failing cases
  // also carry a good value such as "fontSize": 20: if it survived, the result would differ from
  // the defaults.
  return settings::normalize_settings(parsed ? *parsed : TermSettings{});
}

// Builds an expected record by editing the defaults, so a case names just the fields it changes.
// The plain function pointer accepts lambdas without captures only.
TermSettings with(void (*edit)(TermSettings&)) {
  TermSettings s;
  edit(s);
  return s;
}

// One row of the table: the name shown in a failure trace, the raw bytes of the file, and the
// record expected after parsing and normalising.
struct FileCase {
  const char* name;
  std::string bytes;
  TermSettings expected;
};

const TermSettings kDefaults{};

// Two kinds of bad input are told apart here. A wrong type, a fraction, a negative number or one
// beyond 32 bits fails the parse and loses everything. A readable but unacceptable value is
// repaired alone: port 0 becomes 22 while "bell": true beside it is kept. Font sizes are clamped
// to 8..36 (7 gives 8, 100 gives 36), whereas a port outside 1..65535 falls back to the default.
TEST(SettingsFile, ReadsAndNormalises) {
  const FileCase cases[] = {
        FileCase{"Empty", "{}", kDefaults},
        FileCase{"Whitespace", " \t\r\n{\"bell\": true}\n ", with([](TermSettings& s) { s.bell = true; })},
        FileCase{"ByteOrderMark", "\xEF\xBB\xBF{\"bell\": true}", kDefaults},
        FileCase{"TrailingText", "{\"bell\": true} x", kDefaults},
        FileCase{"NotJson", "bell = true", kDefaults},
        FileCase{"FractionFails", "{\"bell\": true, \"fontSize\": 13.0}", kDefaults},
        FileCase{"ExponentFails", "{\"bell\": true, \"fontSize\": 1e1}", kDefaults},
        FileCase{"NegativeFails", "{\"bell\": true, \"defaultPort\": -1}", kDefaults},
        FileCase{"TooLargeFails", "{\"bell\": true, \"defaultPort\": 4294967296}", kDefaults},
        FileCase{"LargestU32", "{\"defaultPort\": 4294967295, \"fontSize\": 4294967295}",
                 with([](TermSettings& s) { s.font_size = 36; })},
        FileCase{"StringForBoolFails", "{\"fontSize\": 20, \"bell\": \"true\"}", kDefaults},
        FileCase{"NullTextFails", "{\"fontSize\": 20, \"fontFamily\": null}", kDefaults},
        FileCase{"NullShortcutFails", "{\"fontSize\": 20, \"shortcuts\": {\"a\": null}}", kDefaults},
        FileCase{"DuplicateKeyFails", "{\"fontSize\": 20, \"fontSize\": 20}", kDefaults},
        FileCase{"BadUtf8Fails", "{\"fontSize\": 20, \"fontFamily\": \"\xC3\x28\"}", kDefaults},
        FileCase{"StringValueFails", "\"x\"", kDefaults},
        FileCase{"NullValueFails", "null", kDefaults},
        FileCase{"FontSizeHigh", "{\"fontSize\": 100}", with([](TermSettings& s) { s.font_size = 36; })},
        FileCase{"FontSizeZero", "{\"fontSize\": 0}", with([](TermSettings& s) { s.font_size = 8; })},
        FileCase{"FontSizeSeven", "{\"fontSize\": 7}", with([](TermSettings& s) { s.font_size = 8; })},
        FileCase{"FontSizeEight", "{\"fontSize\": 8}", with([](TermSettings& s) { s.font_size = 8; })},
        FileCase{"FontSizeMax", "{\"fontSize\": 36}", with([](TermSettings& s) { s.font_size = 36; })},
        FileCase{"PortZero", "{\"defaultPort\": 0, \"bell\": true}", with([](TermSettings& s) { s.bell = true; })},
        FileCase{"PortHigh", "{\"defaultPort\": 70000}", kDefaults},
        FileCase{"PortOne", "{\"defaultPort\": 1}", with([](TermSettings& s) { s.default_port = 1; })},
        FileCase{"PortMax", "{\"defaultPort\": 65535}", with([](TermSettings& s) { s.default_port = 65535; })},
        FileCase{"TermCapitals", "{\"term\": \"XTERM\"}", kDefaults},
        FileCase{"TermSpaced", "{\"term\": \" xterm\"}", kDefaults},
        FileCase{"TermKept", "{\"term\": \"vt100\"}", with([](TermSettings& s) { s.term = "vt100"; })},
        FileCase{"UserModeCapital", "{\"userMode\": \"Ask\"}", kDefaults},
        FileCase{"UserModeKept", "{\"userMode\": \"system\"}", with([](TermSettings& s) { s.user_mode = "system"; })},
        FileCase{"CursorCapital", "{\"cursor\": \"Bar\"}", kDefaults},
        FileCase{"CursorKept", "{\"cursor\": \"bar\"}", with([](TermSettings& s) { s.cursor = "bar"; })},
        FileCase{"DefaultUserTrimmed", "{\"defaultUser\": \"  root\\t\"}",
                 with([](TermSettings& s) { s.default_user = "root"; })},
        FileCase{"DefaultUserUnicodeSpace", "{\"defaultUser\": \"\xE3\x80\x80\xC2\xA0" "a b\\n\xE2\x80\xA8\"}",
                 with([](TermSettings& s) { s.default_user = "a b"; })},
        FileCase{"DefaultUserAllSpace", "{\"defaultUser\": \" \\t \"}", kDefaults},
        FileCase{"Shortcuts",
                 "{\"shortcuts\": {\"newWindow\": \"Ctrl+N\", \"new-tab\": \"x\", \"\": \"y\", "
                 "\"abcdefghijklmnopqrstuvwxyzabcdefg\": \"z\", \"other\": \"12345678901234567890123456789012345678901\"}}",
                 with([](TermSettings& s) { s.shortcuts = {{"newWindow", "Ctrl+N"}}; })},
        FileCase{"ShortcutLimits",
                 "{\"shortcuts\": {\"abcdefghijklmnopqrstuvwxyzabcdef\": \"1234567890123456789012345678901234567890\", "
                 "\"none\": \"\"}}",
                 with([](TermSettings& s) {
                   // Both strings sit exactly on the limit: a 32-character name and a 40-character
                   // value are kept. The previous case has 33 and 41 characters, and those entries
                   // are dropped. An empty value is allowed, an empty name is not.
                   s.shortcuts = {{"abcdefghijklmnopqrstuvwxyzabcdef", "1234567890123456789012345678901234567890"},
                                  {"none", ""}};
                 })},
        FileCase{"ShortcutDuplicateKeepsLast", "{\"shortcuts\": {\"a\": \"1\", \"a\": \"2\"}}",
                 with([](TermSettings& s) { s.shortcuts = {{"a", "2"}}; })},
        FileCase{"OtherOrderExtraKeys", "{\"zzz\": [1, {\"x\": null}], \"bell\": true, \"autoreconnect\": false}",
                 with([](TermSettings& s) {
                   // Unknown keys are skipped whatever they hold, even a nested null, and the
                   // order of the known ones does not matter.
                   s.bell = true;
                   s.autoreconnect = false;
                 })},
        FileCase{"KeysAreCaseSensitive", "{\"Bell\": true}", kDefaults},
        FileCase{"ArrayForm", "[false, false, true, false, false, \"vt220\"]", with([](TermSettings& s) {
                   // An array fills the fields by position, in the order the file text lists them:
                   // the third element is the bell, the sixth the terminal type. Fields past the
                   // end of a short array keep their defaults. The next case has 16 elements for
                   // 15 fields and is refused whole.
                   s.autoreconnect = s.copy_on_select = s.alt_meta = s.bright_bold = false;
                   s.bell = true;
                   s.term = "vt220";
                 })},
        FileCase{"ArrayTooLong",
                 "[true, true, false, true, true, \"xterm\", \"bar\", true, \"\", 13, \"\", \"\", 22, false, {}, 1]",
                 kDefaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides go through the JSON form, so a mismatch prints readable values instead of raw
    // structs.
    EXPECT_EQ(settings::settings_value(from_file(c.bytes)), settings::settings_value(c.expected)) << c.bytes;
  }
}

// A record may be normalised again, for example when a written file is read back, so a second pass
// must change nothing. Each field set here starts out needing repair or trimming.
TEST(SettingsNormalise, IsIdempotent) {
  TermSettings s;
  s.term = "nope";
  s.font_size = 2;
  s.default_user = "\t x \t";
  s.default_port = 0;
  s.shortcuts = {{"ok", "Ctrl+K"}, {"bad key", "x"}};
  auto once = settings::normalize_settings(s);
  EXPECT_EQ(settings::normalize_settings(once), once);
}

TEST(SettingsFileText, DefaultsAreSeventeenLines) {
  // Fifteen fields plus the two braces. The text has no newline after the closing brace, and an
  // empty shortcut map stays on one line.
  EXPECT_EQ(settings::settings_file_text(TermSettings{}),
            "{\n"
            "  \"autoreconnect\": true,\n"
            "  \"copyOnSelect\": true,\n"
            "  \"bell\": false,\n"
            "  \"altMeta\": true,\n"
            "  \"brightBold\": true,\n"
            "  \"term\": \"xterm-256color\",\n"
            "  \"cursor\": \"block\",\n"
            "  \"cursorBlink\": true,\n"
            "  \"fontFamily\": \"\",\n"
            "  \"fontSize\": 13,\n"
            "  \"userMode\": \"\",\n"
            "  \"defaultUser\": \"\",\n"
            "  \"defaultPort\": 22,\n"
            "  \"showStatusBar\": false,\n"
            "  \"shortcuts\": {}\n"
            "}");
}

TEST(SettingsFileText, EscapesAndShortcutMap) {
  TermSettings s;
  s.font_family = "a\"b\\c\x01\x7f\b\t\n\f\r\xC3\xA8/";
  s.shortcuts = {{"b", "Ctrl+B"}, {"B", ""}};
  auto text = settings::settings_file_text(s);
  EXPECT_NE(text.find("  \"fontFamily\": \"a\\\"b\\\\c\\u0001\x7f\\b\\t\\n\\f\\r\xC3\xA8/\",\n"), std::string::npos) << text;
  // "B" comes out before "b" although it was added second: entries are written in byte order of
  // their names, so the same map gives the same text.
  EXPECT_TRUE(text.ends_with("  \"shortcuts\": {\n    \"B\": \"\",\n    \"b\": \"Ctrl+B\"\n  }\n}")) << text;
  // The carriage return in the font name appears only as a backslash and an "r", and lines end
  // with a bare newline.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // What is written reads back unchanged.
  EXPECT_EQ(from_file(text), s);
}

// ---- the commands, in one run of the process: the cache lives as long as the process

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the next step reads it. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

// What another program or a sync client may leave as "terminale.json": the defaults, at once. A pipe would hold
// the cache's lock, and with it settings_get and every later command of the main thread.
TEST(SettingsFile, HostileFilesGiveTheDefaultsAtOnce) {
  support::TempDir dir("ortivane-settings-hostile");
  // The deep nesting sits under an unknown key, so even a value that would be skipped must make
  // the parse fail instead of using up the stack.
  EXPECT_FALSE(settings::parse_settings_file("{\"fontFamily\": \"x\", \"other\": " + std::string(100000, '[') +
                                             std::string(100000, ']') + "}"));
  // Opening a pipe for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((dir.path() / "terminale.json").c_str(), 0600), 0);
  // Runs in a child process, which keeps the changed variable and any cached record away from the
  // other tests and lets a stuck load end as a failure after ten seconds.
  auto code = support::run_forked(
      [&] {
        ::setenv("ORTIVANE_DATA_DIR", dir.path().c_str(), 1);
        return settings::load_settings() == TermSettings{} ? 0 : 1;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(code, 0) << "loading waited on the pipe";
}

TEST(SettingsCommands, OneRunOfTheProgram) {
  // The process id keeps parallel runs apart; the removal clears what an earlier run with the same
  // id may have left.
  auto root = fs::temp_directory_path() / ("ortivane-settings-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // Deliberately not created: the steps below check that reading and refused sets leave it absent,
  // and that the first accepted set makes it.
  auto dir = root / "data";
  ::setenv("ORTIVANE_DATA_DIR", dir.c_str(), 1);
  auto file = dir / "terminale.json";

  auto app = std::make_shared<support::TestApp>();
  lib::Context context(app);
  settings::register_commands(context.table());
  const std::string defaults = settings::settings_value(TermSettings{}).dump();

  // No file: the defaults, and nothing is created.
  auto got = support::call(context, "settings_get", nlohmann::json::object());
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.text, defaults);
  EXPECT_FALSE(fs::exists(dir));

  // An unreadable value is refused through the argument rejection, naming the record.
  auto bad = support::call(context, "settings_set", {{"value", "x"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("struct TermSettings"), std::string::npos) << bad.text;
  bad = support::call(context, "settings_set", {{"value", {{"bell", "true"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(fs::exists(dir));

  // A set is normalised everywhere: reply, event, cache and file; the event comes before the reply.
  auto set = support::call(context, "settings_set",
                  {{"value", {{"fontSize", 50}, {"shortcuts", {{"newWindow", "Ctrl+N"}}}, {"unknown", 1}}}});
  ASSERT_TRUE(set.ok) << set.text;
  auto expected = TermSettings{};
  expected.font_size = 36;
  expected.shortcuts = {{"newWindow", "Ctrl+N"}};
  EXPECT_EQ(set.text, settings::settings_value(expected).dump());
  // Exactly one event so far, so the two refused sets sent none.
  ASSERT_EQ(app->events.size(), 1u);
  EXPECT_EQ(app->events[0], (std::pair<std::string, std::string>{"settings-changed", set.text}));
  EXPECT_EQ(support::call(context, "settings_get", nlohmann::json::object()).text, set.text);
  EXPECT_EQ(read_file(file), settings::settings_file_text(expected));
  EXPECT_EQ(settings::load_settings(), expected);
  EXPECT_FALSE(fs::exists(dir / "terminale.json.tmp"));

  // Missing keys take their defaults, not the stored values.
  set = support::call(context, "settings_set", {{"value", {{"bell", true}}}});
  ASSERT_TRUE(set.ok);
  // The font size of 36 and the shortcut from the previous set are gone: a set replaces the whole
  // record.
  expected = TermSettings{};
  expected.bell = true;
  EXPECT_EQ(set.text, settings::settings_value(expected).dump());
  EXPECT_EQ(read_file(file), settings::settings_file_text(expected));

  // A hand edit during the run is not seen.
  write_file(file, "{\"bell\": false, \"fontSize\": 20}");
  EXPECT_EQ(support::call(context, "settings_get", nlohmann::json::object()).text, set.text);
  // Puts back the text of the last accepted set, which the failed write below must leave
  // untouched.
  write_file(file, settings::settings_file_text(expected));

  // A failed write: the writer's text, the old file, the old cache, no event.
  fs::create_directory(dir / "terminale.json.tmp");
  // The directory just made occupies the temporary file's name, so the write fails before the real
  // file is replaced.
  auto events_before = app->events.size();
  auto failed = support::call(context, "settings_set", {{"value", {{"fontSize", 20}}}});
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(nlohmann::json::parse(failed.text).is_string()) << failed.text;
  EXPECT_EQ(read_file(file), settings::settings_file_text(expected));
  // The cache must still hold the last accepted record: it may change only once the write has
  // succeeded.
  EXPECT_EQ(support::call(context, "settings_get", nlohmann::json::object()).text, set.text);
  EXPECT_EQ(app->events.size(), events_before);
  // Clears this obstacle so that the next failure can come only from the data folder.
  fs::remove(dir / "terminale.json.tmp");

  // A data folder that cannot be created: rejected with the writer's text, nothing changes.
  write_file(root / "plain-file", "x");
  ::setenv("ORTIVANE_DATA_DIR", (root / "plain-file" / "data").c_str(), 1);
  // No folder can be made below a regular file. The set fails only because the variable is looked
  // up again; a path remembered from earlier would still be writable.
  failed = support::call(context, "settings_set", {{"value", {{"fontSize", 20}}}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(support::call(context, "settings_get", nlohmann::json::object()).text, set.text);
  EXPECT_EQ(app->events.size(), events_before);

  ::unsetenv("ORTIVANE_DATA_DIR");
  fs::remove_all(root);
}

}  // namespace
