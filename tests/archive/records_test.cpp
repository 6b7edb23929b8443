/*
 * Covers the host file format from text to records and back, and the same reading rules applied to
 * JSON values that are already parsed. Text goes through parse_archive into an Archive and returns
 * through to_value, whose layout is compared byte for byte with golden files. Values go through
 * archive_from_json or connection_from_json, which give the same kind of errors without a
 * position. Keys the records do not know travel in extra and must survive the trip. The last tests
 * pin the two writers: the indented layout with sorted keys, and the compact form in declared
 * order, which can also be written in pieces on several threads.
 */
#include <fstream>
#include <regex>
#include <sstream>

#include <thread>

#include <gtest/gtest.h>

#include "core/archive/layout.hpp"
#include "core/archive/records.hpp"

namespace {

// Read in binary from the source tree, so the comparison sees the bytes as stored. A missing file
// gives an empty text.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ORTIVANE_SOURCE_DIR) + "/tests/archive/golden/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failed parse is reported with its message and the test goes on with a default archive.
archive::Archive read(std::string_view text) {
  auto a = archive::parse_archive(text);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error());
  return a ? *a : archive::Archive{};
}

// The reverse of read: success is the failure here, and the message is returned for comparison.
std::string read_error(std::string_view text) {
  auto a = archive::parse_archive(text);
  EXPECT_FALSE(a.has_value()) << text;
  return a ? "" : a.error();
}

TEST(HostFile, FullDocumentReadsAndWritesBackByteForByte) {
  const std::string text = golden("host.ortivane");
  auto a = read(text);
  // This holds because the golden file is already in the writer's own layout, with its key order
  // and escapes.
  EXPECT_EQ(archive::to_value(a), text);
  ASSERT_EQ(a.connections.size(), 1u);
  const auto& c = a.connections[0];
  EXPECT_EQ(c.id.text(), "7C3E2B9A-0D4F-4E1B-9A6C-2F8D1E5B3A70");
  EXPECT_EQ(c.name, "Café Ω \"prod\" 2");
  EXPECT_EQ(c.folder, "Clienti/Roma");
  EXPECT_EQ(c.port, 2222);
  EXPECT_EQ(c.auth, archive::AuthKind::privateKey);
  EXPECT_TRUE(c.requireBiometrics);
  // Times are held as seconds since 1970; this one is 2023-11-14T22:13:20Z.
  EXPECT_EQ(c.modified, 1700000000);
  EXPECT_EQ(c.notes, "tab\there\x1fslash / back \\ cr\r nl\n bell\x07 del\x7f");
  // An unknown key whose value is null is kept, not treated as absent. The contains check comes
  // first because c is const, and the const operator[] of nlohmann::json requires the key to
  // exist.
  EXPECT_TRUE(c.extra.contains("jumpHostID") && c.extra["jumpHostID"].is_null());
  EXPECT_EQ(c.extra["tags"], nlohmann::json({"web", "db"}));
  EXPECT_EQ(a.archiveID, "A-1");
  EXPECT_EQ(a.folderDates.at("Clienti"), 0);
  EXPECT_EQ(a.extra["future"]["a"], nlohmann::json({1, 2}));
  // With a byte-order mark the document reads the same and is written without it.
  EXPECT_EQ(archive::to_value(read("\xEF\xBB\xBF" + text)), text);
}

TEST(HostFile, DefaultsOfAnEmptyArchiveAndAnEmptyConnection) {
  auto empty = read("{}");
  EXPECT_EQ(empty.version, 1);
  EXPECT_FALSE(empty.archiveID);
  EXPECT_TRUE(empty.connections.empty() && empty.folders.empty() && empty.folderDates.empty() &&
              empty.deleted.empty() && empty.extra.empty());
  EXPECT_EQ(archive::to_value(empty), golden("empty-archive.ortivane"));

  const std::string doc = "{\"connections\":[{}]}";
  // The same text is read twice because a connection without an id is given a random one during
  // reading.
  auto a = read(doc);
  auto b = read(doc);
  ASSERT_EQ(a.connections.size(), 1u);
  EXPECT_NE(a.connections[0].id, b.connections[0].id);  // a new id at every read
  const auto id = a.connections[0].id.text();
  // The 4 opening the third group and the 8, 9, A or B opening the fourth mark a random (version
  // 4) UUID; letters must be upper case.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << id;
  std::string expected = golden("default-connection.ortivane");
  // The golden text has "ID" where the random id goes; the length 4 covers the two letters and
  // their quotes.
  expected.replace(expected.find("\"ID\""), 4, "\"" + id + "\"");
  EXPECT_EQ(archive::to_value(a), expected);
}

TEST(HostFile, ConnectionKeysAreWrittenInByteOrderWithExtrasAmongThem) {
  auto a = read(R"({"connections":[{"tags":[],"keyID":"k","name":"n"}]})");
  auto text = archive::to_value(a);
  std::vector<std::string> keys;
  // Six spaces of indent select a connection's own members: two for the archive, two for the list,
  // two for the connection.
  std::regex key_line("\n      \"([A-Za-z]+)\" : ");
  for (std::sregex_iterator it(text.begin(), text.end(), key_line), end; it != end; ++it) keys.push_back((*it)[1]);
  // The extra key "tags" falls between two declared keys instead of being added at the end. There
  // is no "modified", since an unset time is not written.
  EXPECT_EQ(keys, (std::vector<std::string>{"auth", "folder", "host", "id", "keyID", "keyPath", "name", "notes", "port",
                                            "requireBiometrics", "tags", "username"}));
  EXPECT_NE(text.back(), '\n');
}

TEST(HostFile, AcceptedIdForms) {
  const std::string want = "0123ABCD-4567-89EF-0123-456789ABCDEF";
  // The text reader unescapes \n first, so the id arrives with a space before the braces and a
  // line break after them; both are trimmed.
  EXPECT_EQ(read("{\"connections\":[{\"id\":\" {0123abcd-4567-89ef-0123-456789ABCDEF}\\n\"}]}").connections[0].id.text(),
            want);
  // Braces, missing hyphens and a URN prefix in any letter case are accepted. The last form ends
  // in U+2003, so trimming covers Unicode spaces as well as ASCII ones.
  for (const char* id : {"0123abcd-4567-89ef-0123-456789abcdef", "{0123ABCD-4567-89EF-0123-456789ABCDEF}",
                         "0123abcd456789ef0123456789abcdef", "URN:uuid:0123abcd-4567-89ef-0123-456789abcdef",
                         " \t0123ABCD-4567-89EF-0123-456789ABCDEF\u2003"}) {
    // The inner braces build an object from the key and value, the next pair wraps it in a list of
    // one connection.
    nlohmann::json doc = {{"connections", {{{"id", id}}}}};
    auto a = archive::archive_from_json(doc);
    ASSERT_TRUE(a) << id << ": " << a.error();
    EXPECT_EQ(a->connections[0].id.text(), want) << id;
  }
}

// One rejected document with the error it must give.
struct ErrorCase {
  const char* input;
  const char* message;  // the whole message including the position
};

// Lines count from 1 and columns count the bytes read on the line, so empty input stops at column
// 0. In the duplicate field case the second "version" ends at byte 22, where the error is raised
// before its value is read. One leading byte-order mark is skipped and not counted; a second one
// is an unexpected value at column 1. 9223372036854775808 is one more than a signed 64-bit integer
// holds.
TEST(HostFile, ReaderRejectsWithMessageAndPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct Archive at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"version\":1,\"version\":2}", "duplicate field `version` at line 1 column 22"},
      {"{\"version\":22.0}", "invalid type: floating point `22.0`, expected i64 at line 1 column 15"},
      {"{\"version\":null}", "invalid type: null, expected i64 at line 1 column 15"},
      {"{\"version\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
      {"{\"connections\":[{\"port\":\"22\"}]}", "invalid type: string \"22\", expected i64 at line 1 column 28"},
      {"{\"connections\":[1]}", "invalid type: integer `1`, expected struct Connection at line 1 column 17"},
      {"{\"connections\":[{\"id\":null}]}", "invalid type: null, expected a UUID string at line 1 column 26"},
      {"{\"connections\":[{\"id\":\"\"}]}", "id non valido:  at line 1 column 24"},
      {"{\"connections\":[{\"id\":\" x \"}]}", "id non valido:  x  at line 1 column 27"},
      {"{\"connections\":[{\"auth\":\"Agent\"}]}",
       "unknown variant `Agent`, expected one of `password`, `keyboardInteractive`, `privateKey`, `agent` at line 1 "
       "column 31"},
      {"{\"connections\":[{\"name\":\"a\",\"name\":\"b\"}]}", "duplicate field `name` at line 1 column 34"},
      {"{\"connections\":[{\"modified\":\"2024-03-01T12:00:00\"}]}",
       "data non valida: 2024-03-01T12:00:00 at line 1 column 49"},
      {"{\"deleted\":[[]]}", "invalid length 0, expected struct Tombstone with 2 elements at line 1 column 14"},
      {"{\"deleted\":[[\"k\"]]}", "invalid length 1, expected struct Tombstone with 2 elements at line 1 column 17"},
      {"{\"deleted\":[[\"k\",\"1970-01-01T00:00:00Z\",3]]}", "trailing characters at line 1 column 41"},
      {"{\"deleted\":[{}]}", "missing field `key` at line 1 column 14"},
      {"{\"deleted\":[{\"key\":\"k\"}]}", "missing field `at` at line 1 column 23"},
      {"{\"folders\":[\"a\",]}", "trailing comma at line 1 column 17"},
      {"{\"folders\":\"a\"}", "invalid type: string \"a\", expected a sequence at line 1 column 14"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"a\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"a\":tru}", "expected ident at line 1 column 9"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.input;
}

TEST(HostFile, NestingBeyondTheReaderLimitIsAnError) {
  // The enclosing object counts as a level too: 126 lists inside it make 127, which is still
  // accepted, while 201 are not.
  std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(archive::parse_archive(ok));
  std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_NE(read_error(deep).find("recursion limit exceeded"), std::string::npos);
}

TEST(HostFile, ValueRules) {
  // Gathers the lenient cases: null for an optional field, auth as an object with one null member,
  // a tombstone as a pair or as an object, and repeated unknown keys. Repeating a declared key is
  // an error instead.
  auto a = read(R"({"archiveID":null,"connections":[{"modified":null,"port":-1,"auth":{"agent":null}},
      {"port":70000,"auth":"keyboardInteractive"}],"deleted":[["k","2024-03-01T12:00:00Z"],
      {"at":"2024-03-01T12:00:00Z","key":"k","extra":1}],"u":1,"u":2,"folderDates":{"a":"1970-01-01T00:00:00Z"}})");
  EXPECT_FALSE(a.archiveID);
  EXPECT_FALSE(a.connections[0].modified);
  // Ports are kept as given, with no range check in the reader: -1 and 70000 both survive the
  // trip.
  EXPECT_EQ(a.connections[0].port, -1);
  EXPECT_EQ(a.connections[0].auth, archive::AuthKind::agent);
  EXPECT_EQ(a.connections[1].port, 70000);
  ASSERT_EQ(a.deleted.size(), 2u);
  // The pair and the object form give equal records, even with an unknown key in the object.
  EXPECT_EQ(a.deleted[0], a.deleted[1]);
  EXPECT_EQ(a.extra["u"], 2);  // an unknown key given twice: the later wins
  auto text = archive::to_value(a);
  // Unset optional fields are left out of the text, not written as null.
  EXPECT_EQ(text.find("archiveID"), std::string::npos);
  EXPECT_EQ(text.find("modified"), std::string::npos);
  EXPECT_EQ(text.find("\"extra\""), std::string::npos);  // a tombstone's unknown key is not kept
  EXPECT_NE(text.find("\"port\" : -1"), std::string::npos);
  EXPECT_NE(text.find("\"port\" : 70000"), std::string::npos);
  // Objects nested in kept keys are written with sorted keys too.
  auto nested = read(R"({"z":{"b":1,"a":{"d":1,"c":2}}})");
  EXPECT_NE(archive::to_value(nested).find("\"a\" : {\n      \"c\" : 2,\n      \"d\" : 1\n    },\n    \"b\" : 1"),
            std::string::npos);
}

TEST(ArgumentReader, SameRulesWithoutPosition) {
  using J = nlohmann::json;
  // Reduces a result to one string, so success can be compared like an error.
  auto e = [](const J& v) {
    auto a = archive::archive_from_json(v);
    return a ? std::string("ok") : a.error();
  };
  EXPECT_EQ(e(J{{"connections", {{{"port", "22"}}}}}), "invalid type: string \"22\", expected i64");
  // The file reader words the same mistake differently: it meets the third element as trailing
  // characters, while here the whole length is known.
  EXPECT_EQ(e(J{{"deleted", {{"k", "1970-01-01T00:00:00Z", 1}}}}), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(e(J::array()), "invalid type: sequence, expected struct Archive");
  auto c = archive::connection_from_json(J("x"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "invalid type: string \"x\", expected struct Connection");
  c = archive::connection_from_json(J{{"id", "nope"}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "id non valido: nope");
}

// An archive the front end sends is written to host files: what the argument reader takes must read back from
// the file, so it refuses nesting the file reader would refuse.
TEST(ArgumentReader, NestingIsLimitedLikeTheFileReader) {
  // Three containers wrap the lists (archive, connection list, connection), so 120 to 130 lists
  // make 123 to 133 levels, on both sides of the limit. Each depth must either be refused with
  // this message or read back after writing; where exactly the limit falls is left to the two
  // readers to agree on.
  for (int n = 120; n <= 130; ++n) {
    std::string inner = std::string(n, '[') + std::string(n, ']');
    auto arg = nlohmann::json::parse("{\"connections\":[{\"x\":" + inner + "}]}");
    auto a = archive::archive_from_json(arg);
    if (!a) {
      EXPECT_EQ(a.error(), "recursion limit exceeded") << n;
      continue;
    }
    auto back = archive::parse_archive(archive::to_value(*a));
    EXPECT_TRUE(back) << n << ": " << back.error();
  }
  auto deep = nlohmann::json::parse("{\"x\":" + std::string(500, '[') + std::string(500, ']') + "}");
  // The limit also holds when a connection is read on its own, outside an archive.
  auto c = archive::connection_from_json(deep);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "recursion limit exceeded");
}

TEST(CompactForm, DeclaredOrderThenExtras) {
  auto a = read(R"({"zz":1,"aa":2,"archiveID":"x","connections":[{"id":"0123ABCD-4567-89EF-0123-456789ABCDEF",
      "tags":["a/b"],"b":true,"modified":"2023-11-14T22:13:20Z"}],"deleted":[["k","1970-01-01T00:00:00Z"]]})");
  // Declared fields come in the order of the records; extras follow in byte order, so "aa"
  // precedes "zz" although the input had them the other way round. A tombstone read as a pair is
  // written as an object, and "/" is not escaped, unlike in the indented layout.
  EXPECT_EQ(archive::archive_compact(a).dump(),
            R"({"version":1,"archiveID":"x","connections":[{"id":"0123ABCD-4567-89EF-0123-456789ABCDEF","name":"",)"
            R"("host":"","port":22,"username":"","auth":"password","keyPath":"","folder":"","notes":"",)"
            R"("requireBiometrics":false,"modified":"2023-11-14T22:13:20Z","b":true,"tags":["a/b"]}],"folders":[],)"
            R"("folderDates":{},"deleted":[{"key":"k","at":"1970-01-01T00:00:00Z"}],"aa":2,"zz":1})");
}

TEST(Layout, EscapesAndEmptyContainers) {
  nlohmann::json v = {{"s", "a/b\"\\\b\f\n\r\t\x1b\x7f\xC3\xA9"}, {"e", nlohmann::json::object()},
                      {"l", nlohmann::json::array()}, {"n", nullptr}, {"t", true}, {"i", -3}};
  EXPECT_EQ(archive::pretty_json(v),
            "{\n  \"e\" : {\n\n  },\n  \"i\" : -3,\n  \"l\" : [\n\n  ],\n  \"n\" : null,\n  \"s\" : "
            "\"a\\/b\\\"\\\\\\b\\f\\n\\r\\t\\u001b\x7f\xC3\xA9\",\n  \"t\" : true\n}");
  EXPECT_EQ(archive::pretty_json(nlohmann::json::array()), "[\n\n]");
  // Byte order of keys: upper case before lower case, a prefix before its extensions.
  EXPECT_EQ(archive::pretty_json({{"b", 1}, {"B", 1}, {"ab", 1}, {"a", 1}}),
            "{\n  \"B\" : 1,\n  \"a\" : 1,\n  \"ab\" : 1,\n  \"b\" : 1\n}");
}

}  // namespace

namespace {

// append_compact writes text directly, while archive_compact builds a value to dump. The value is
// the reference, so a field or escape changed in one must be changed in the other.
TEST(CompactForm, TextWriterMatchesTheValueWriter) {
  auto a = read(golden("host.ortivane"));
  // The second host starts as a copy of the first and is then altered, so the archive holds one
  // with a modification time and one without.
  a.connections.push_back(a.connections[0]);
  a.connections[1].name = "ascii \"q\" \\ \x01 /";
  a.connections[1].modified.reset();
  // An extra key may bear the name of a declared field, here "name" and below "connections"; both
  // writers must settle the clash in the same way.
  a.connections[1].extra = {{"name", "shadowed"}, {"z", {{"b", 1}, {"a", nullptr}}}};
  a.extra["connections"] = "shadowed";
  // A key that needs escaping and a time one second before 1970.
  a.deleted.push_back({"k\n", -1});
  std::string text;
  archive::append_compact(text, a);
  EXPECT_EQ(text, archive::archive_compact(a).dump());
  std::string empty;
  archive::append_compact(empty, archive::Archive{});
  EXPECT_EQ(empty, archive::archive_compact(archive::Archive{}).dump());

  // Written in pieces on several threads (run here from the last piece to the first): the same text, for
  // archives of fewer hosts than one piece, of exactly one, and of a few with a part piece at the end.
  archive::Spread backwards = [](std::size_t count, const std::function<void(std::size_t)>& each) {
    std::vector<std::thread> threads;
    // For three pieces i runs 2, 1, 0. Each thread takes its own copy of i, because the loop
    // changes it while the threads run.
    for (std::size_t i = count; i-- > 0;) threads.emplace_back([&each, i] { each(i); });
    // Joining before the return means that every piece is finished when the writer continues, and
    // that the referenced function outlives the threads.
    for (auto& t : threads) t.join();
  };
  // A piece holds 256 hosts, so 1000 hosts make three full pieces and one of 232.
  for (std::size_t hosts : {2u, 256u, 1000u}) {
    archive::Archive many = a;
    many.connections.clear();
    for (std::size_t i = 0; i < hosts; ++i) {
      many.connections.push_back(a.connections[i % 2]);
      // The two hosts alternate, and the running number in the notes makes each one distinct, so a
      // swapped, lost or repeated piece changes the text.
      many.connections.back().notes = std::to_string(i);
    }
    std::string pieces;
    archive::append_compact(pieces, many, backwards);
    EXPECT_EQ(pieces, archive::archive_compact(many).dump()) << hosts;
  }
}

}  // namespace
