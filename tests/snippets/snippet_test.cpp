/*
 * Checks how snippets are parsed, written, sorted, loaded from a folder and saved back to it. The
 * pure text and ordering functions are tested on values in memory, the folder functions on real
 * files in a temporary directory. A snippet's id ties the two together: it names the file a save
 * writes, and it decides which of several files with the same id is loaded. Keys the program does
 * not know travel along in extra, so that a load followed by a save keeps them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "core/hoststore/store.hpp"
#include "core/snippets/snippet.hpp"
#include "tests/support/child.hpp"

namespace {

namespace fs = std::filesystem;
using snippets::Snippet;

// Upper case is the form that Uuid::text() returns and that file names use, so the parsing cases
// below compare their other spellings with this one.
constexpr const char* id_a = "0F1E2D3C-4B5A-4978-8897-A6B5C4D3E2F1";
constexpr const char* id_b = "11111111-2222-4333-8444-555555555555";

// Gives each test an empty directory of its own and removes it with its contents afterwards.
class Folder : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("snippets-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void write(const std::string& name, std::string_view bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the caller goes on to load the folder.
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir;
};

// Each snippet gets a random id, so two made with the same texts still count as different ones.
Snippet make(std::string label, std::string package = "", std::string script = "echo") {
  Snippet s;
  s.id = archive::Uuid::random();
  s.label = std::move(label);
  s.package = std::move(package);
  s.script = std::move(script);
  return s;
}

std::vector<std::string> labels(const std::vector<Snippet>& list) {
  std::vector<std::string> out;
  // Collects the display name, not the label: a snippet without a label shows up here as the first
  // line of its script.
  for (auto& s : list) out.emplace_back(snippets::display_name(s));
  return out;
}

TEST(SnippetFile, ReadsTheRecordAndItsDefaults) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::int64_t version;
    std::string label;
  };
  // Left without braces so that each case can put further keys after it.
  const std::string id = std::string("\"id\": \"") + id_a + "\"";
  // A missing key takes its default, but a key that is present with the wrong type, null included,
  // makes the whole file unreadable. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // version can hold.
  const Case cases[] = {
      {"full", "{" + id + ", \"version\": 3, \"label\": \"L\", \"package\": \"P\", \"script\": \"ls\"}", true, 3, "L"},
      {"defaults", "{" + id + "}", true, 1, ""},
      {"bom", "\xEF\xBB\xBF{" + id + "}", true, 1, ""},
      {"white space around", " \n{" + id + "}\n\t ", true, 1, ""},
      {"lower-case id with blanks", R"({"id": "  0f1e2d3c-4b5a-4978-8897-a6b5c4d3e2f1 "})", true, 1, ""},
      {"braced id", R"({"id": "{0F1E2D3C-4B5A-4978-8897-A6B5C4D3E2F1}"})", true, 1, ""},
      {"urn id", R"({"id": "urn:uuid:0f1e2d3c-4b5a-4978-8897-a6b5c4d3e2f1"})", true, 1, ""},
      {"bare hex id", R"({"id": "0F1E2D3C4B5A49788897A6B5C4D3E2F1"})", true, 1, ""},
      {"negative version", "{" + id + ", \"version\": -2}", true, -2, ""},
      {"no id", R"({"label": "x"})", false, 0, ""},
      {"bad id", R"({"id": "not-a-uuid"})", false, 0, ""},
      {"id not a string", R"({"id": 5})", false, 0, ""},
      {"label null", "{" + id + ", \"label\": null}", false, 0, ""},
      {"script a number", "{" + id + ", \"script\": 1}", false, 0, ""},
      {"version fractional", "{" + id + ", \"version\": 1.5}", false, 0, ""},
      {"version above 64 bits", "{" + id + ", \"version\": 9223372036854775808}", false, 0, ""},
      {"own key twice", "{" + id + ", \"label\": \"a\", \"label\": \"b\"}", false, 0, ""},
      {"id twice", "{" + id + ", " + id + "}", false, 0, ""},
      {"trailing text", "{" + id + "} x", false, 0, ""},
      {"array", "[]", false, 0, ""},
      {"not json", "hello", false, 0, ""},
      {"empty", "", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto read = snippets::parse_snippet_file(c.bytes);
    // Must stop the test on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(read.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(read->id.text(), id_a) << c.name;
    EXPECT_EQ(read->version, c.version) << c.name;
    EXPECT_EQ(read->label, c.label) << c.name;
  }
}

TEST(SnippetFile, KeepsOtherKeysAndTheirLastValue) {
  // A repeated foreign key is accepted and its last value kept (alpha becomes 2), whereas a repeat
  // of one of the snippet's own keys is refused.
  auto read = snippets::parse_snippet_file(std::string("{\"id\": \"") + id_a +
                                           R"(", "zeta": {"b": [1, {}], "a": null}, "alpha": 1, "alpha": 2})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->extra, nlohmann::json::parse(R"({"alpha": 2, "zeta": {"a": null, "b": [1, {}]}})"));
  // The compact text puts the record's own keys first in a fixed order and the kept ones after
  // them, sorted by name.
  EXPECT_EQ(snippets::snippet_compact_text(*read),
            std::string(R"({"version":1,"id":")") + id_a +
                R"(","label":"","package":"","script":"","alpha":2,"zeta":{"a":null,"b":[1,{}]}})");
}

TEST(SnippetFile, WritesTheSharedLayout) {
  Snippet s;
  s.id = *archive::Uuid::parse("0f1e2d3c-4b5a-4978-8897-a6b5c4d3e2f1");
  s.label = "dé/ploy";
  s.script = "cd /tmp\n\tls";
  s.extra = nlohmann::json::parse(R"({"color": "red", "list": [], "Upper": {}})");
  // In the file, own and kept keys are sorted together by bytes, so "Upper" comes before "color".
  // An empty object or array spans three lines, slashes are escaped, é stays as plain UTF-8 and
  // there is no final newline.
  EXPECT_EQ(snippets::snippet_file_text(s),
            "{\n"
            "  \"Upper\" : {\n\n  },\n"
            "  \"color\" : \"red\",\n"
            "  \"id\" : \"0F1E2D3C-4B5A-4978-8897-A6B5C4D3E2F1\",\n"
            "  \"label\" : \"d\xC3\xA9\\/ploy\",\n"
            "  \"list\" : [\n\n  ],\n"
            "  \"package\" : \"\",\n"
            "  \"script\" : \"cd \\/tmp\\n\\tls\",\n"
            "  \"version\" : 1\n"
            "}");
  // What is written reads back as the same record.
  EXPECT_EQ(snippets::parse_snippet_file(snippets::snippet_file_text(s)).value(), s);
}

TEST(SnippetOrder, PackageThenDisplayNameNaturally) {
  std::vector<Snippet> list = {
      make("deploy 10", "Backup"), make("deploy 2", "Backup"), make("zeta"),
      make("", "", "alpha line\r\nsecond"), make("deploy", "Backup"), make("Deploy", "Backup"),
  };
  snippets::sort_snippets(list);
  // Snippets without a package come first. Digits compare as numbers, so "deploy 2" precedes
  // "deploy 10", and names that differ only in case still have a fixed order, capital first.
  EXPECT_EQ(labels(list), (std::vector<std::string>{"alpha line", "zeta", "Deploy", "deploy", "deploy 2",
                                                    "deploy 10"}));
  // The name taken from the script is for display and sorting only; it is not stored as the label.
  EXPECT_EQ(list[0].label, "");
}

TEST(SnippetOrder, DisplayName) {
  EXPECT_EQ(snippets::display_name(make("", "", "")), "");
  EXPECT_EQ(snippets::display_name(make("", "", "one")), "one");
  EXPECT_EQ(snippets::display_name(make("", "", "a\r\nb")), "a");
  // A line ends at "\n", with a "\r" just before it dropped. A "\r" elsewhere stays in the name.
  EXPECT_EQ(snippets::display_name(make("", "", "a\rb\nc")), "a\rb");
  EXPECT_EQ(snippets::display_name(make("L", "", "a\nb")), "L");
}

TEST_F(Folder, MissingOrEmptyFolderGivesNothing) {
  EXPECT_TRUE(snippets::load_snippets(dir).empty());
  EXPECT_TRUE(snippets::load_snippets(dir / "absent").empty());
}

TEST_F(Folder, ReadsOnlySnippetFilesAndSkipsBadOnes) {
  auto body = [](const char* id, const char* label) {
    return std::string("{\"id\": \"") + id + "\", \"label\": \"" + label + "\"}";
  };
  // The only entry that should load: the extension is compared without regard to case. The others
  // fail for separate reasons (leading dot, extra suffix, bad JSON, other extension, being a
  // directory, lying in a subfolder), and their differing labels would show which one slipped
  // through.
  write(std::string(id_a) + ".ORTIVANESNIPPET", body(id_a, "capitals"));
  write(".hidden.ortivanesnippet", body(id_b, "hidden"));
  write(std::string(id_b) + ".ortivanesnippet.tmp", body(id_b, "temporary"));
  write("broken.ortivanesnippet", "{");
  write("host.ortivane", body(id_b, "host file"));
  fs::create_directories(dir / "folder.ortivanesnippet");
  fs::create_directories(dir / "sub");
  write("sub/" + std::string(id_b) + ".ortivanesnippet", body(id_b, "nested"));
  EXPECT_EQ(labels(snippets::load_snippets(dir)), std::vector<std::string>{"capitals"});
}

TEST_F(Folder, FilesThatAreNotPlainFilesAreLeftOut) {
  write(std::string(id_a) + ".ortivanesnippet", std::string("{\"id\": \"") + id_a + "\", \"label\": \"plain\"}");
  // A named pipe that nobody writes to: opening it to read would wait for ever.
  ASSERT_EQ(::mkfifo((dir / "pipe.ortivanesnippet").c_str(), 0600), 0);
  // Loading runs on a second thread so that the test can give up waiting if the pipe blocks it.
  auto loading = std::async(std::launch::async, [this] { return snippets::load_snippets(dir); });
  bool finished = loading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The future from std::async waits for its task when destroyed, so a blocked reader has to be
  // released before the assertion below leaves the function.
  if (!finished) {
    // Let a reader stuck on the pipe go, so that the test ends.
    int fd = ::open((dir / "pipe.ortivanesnippet").c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open fails at once if nobody is reading. Otherwise, closing this only
    // write end gives the reader its end of file.
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(finished) << "reading the folder did not end";
  EXPECT_EQ(labels(loading.get()), std::vector<std::string>{"plain"});
}

// A snippet file of another computer with a kept key nested far deeper than any file of ours (200 KB): left out
// like any unreadable file, without taking the program down.
TEST_F(Folder, AFileNestedTooDeeplyIsLeftOut) {
  write(std::string(id_a) + ".ortivanesnippet", std::string("{\"id\": \"") + id_a + "\", \"label\": \"plain\"}");
  write(std::string(id_b) + ".ortivanesnippet", std::string("{\"id\": \"") + id_b + "\", \"extra\": " +
                                                    std::string(100000, '[') + std::string(100000, ']') + "}");
  // The folder is loaded in a child process: running out of stack on the nested file would end
  // only the child and appear here as a code other than 0.
  auto code = support::run_forked(
      [this] { return labels(snippets::load_snippets(dir)) == std::vector<std::string>{"plain"} ? 0 : 1; },
      std::chrono::seconds(20));
  EXPECT_EQ(code, 0);
  // The host files' limit: 128 levels, the object itself included.
  auto nested = [](int depth) {
    // The object is one level and the arrays are the remaining depth - 1, so nested(128) holds 127
    // arrays and sits exactly on the limit.
    return std::string("{\"id\": \"") + id_a + "\", \"x\": " + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(snippets::parse_snippet_file(nested(128)));
  EXPECT_FALSE(snippets::parse_snippet_file(nested(129)));
}

TEST_F(Folder, OneSnippetPerIdAndItsOwnFileWins) {
  auto body = [](const char* id, const char* label) {
    return std::string("{\"id\": \"") + id + "\", \"label\": \"" + label + "\"}";
  };
  // Two foreign names with one id: the first by bytes is taken.
  write("b.ortivanesnippet", body(id_b, "second"));
  // Written after b.ortivanesnippet, so the expected result cannot come from the order of
  // creation.
  write("a.ortivanesnippet", body(id_b, "first"));
  // A synchronisation client's copy sorts before the file named after the id, but never hides it.
  write(std::string(id_a) + ".ortivanesnippet", body(id_a, "own"));
  // A space sorts before a dot, so by bytes alone this copy would win over the file named after
  // the id.
  write(std::string(id_a) + " (1).ortivanesnippet", body(id_a, "copy"));
  EXPECT_EQ(labels(snippets::load_snippets(dir)), (std::vector<std::string>{"first", "own"}));

  auto files = snippets::snippet_files_of(dir, *archive::Uuid::parse(id_a));
  // Both files that carry the id are returned, the copy included, in byte order of their names.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), std::string(id_a) + " (1).ortivanesnippet");
}

TEST_F(Folder, SaveTrimsAndWritesUnderTheId) {
  // Label and package lose surrounding blanks, the no-break space U+00A0 among them. The script is
  // kept as typed, since its blanks can matter.
  auto s = make("  deploy\u00A0", " Backup ", "  ls -l  ");
  s.id = *archive::Uuid::parse("{0f1e2d3c-4b5a-4978-8897-a6b5c4d3e2f1}");
  // The temporary returned by open_root lasts until the end of the full expression, so its
  // descriptor can be used throughout the save.
  auto saved = snippets::save_snippet(hoststore::open_root(dir)->fd(), s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->label, "deploy");
  EXPECT_EQ(saved->package, "Backup");
  EXPECT_EQ(saved->script, "  ls -l  ");
  auto list = snippets::load_snippets(dir);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], *saved);
  EXPECT_TRUE(fs::exists(dir / (std::string(id_a) + ".ortivanesnippet")));
}

TEST_F(Folder, SaveReplacesOnlyItsOwnFile) {
  auto s = make("one");
  // The snippet starts out in a file with a foreign name and carries an unknown key, which has to
  // survive the edit.
  write("copy.ortivanesnippet", "{\"id\": \"" + s.id.text() + "\", \"label\": \"copy\", \"kept\": [1]}");
  auto from_copy = snippets::load_snippets(dir).at(0);
  from_copy.label = "edited";
  ASSERT_TRUE(snippets::save_snippet(hoststore::open_root(dir)->fd(), from_copy));
  // The save went to the file named after the id and left the copy as it was. Both now hold the
  // same id, and the next load prefers the id's own file.
  EXPECT_NE(read("copy.ortivanesnippet").find("\"copy\""), std::string::npos);
  auto list = snippets::load_snippets(dir);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "edited");
  EXPECT_EQ(list[0].extra, nlohmann::json::parse(R"({"kept": [1]})"));
}

TEST_F(Folder, SaveFailureGivesTheWritersText) {
  auto snippet = make("x");
  // A file cannot take the place of a directory, even for a privileged user, whom permission bits
  // would not stop.
  fs::create_directory(snippets::snippet_path(dir, snippet.id));  // a folder in the way
  auto saved = snippets::save_snippet(hoststore::open_root(dir)->fd(), snippet);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
}

}  // namespace
