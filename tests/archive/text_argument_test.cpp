// Archive arguments read straight from their JSON text give what the JSON library's tree and the record rules
// give: the same archive, or the same refusal with the same message.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/archive/json_text.hpp"
#include "core/archive/records.hpp"
#include "tests/support/spread.hpp"

namespace {

using nlohmann::json;

// The outcome of the library's reading, for comparison.
std::expected<archive::Archive, std::string> by_library(std::string_view text) {
  auto value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("the argument is not JSON"));
  return archive::archive_from_json(value);
}

std::string deep(int levels) {
  std::string s = R"({"connections":[],"x":)";
  for (int i = 0; i < levels; ++i) s += '[';
  for (int i = 0; i < levels; ++i) s += ']';
  return s + '}';
}

TEST(ArchiveFromText, SameOutcomeAsTheLibrarysTree) {
  const std::string host = R"({"id":"0000000A-0000-4000-8000-00000000000A","name":"web","host":"10.0.0.1","port":22,)"
                           R"("username":"ops","auth":"password","keyPath":"","folder":"Lavoro/Roma","notes":"",)"
                           R"("requireBiometrics":false,"tags":["prod","zona-1"]})";
  const std::string cases[] = {
      // The usual shapes.
      R"({"version":2,"connections":[)" + host + R"(],"folders":["Lavoro","Lavoro/Roma"],"folderDates":{},"deleted":[]})",
      R"({"version":1,"connections":[],"folders":[],"folderDates":{},"deleted":[]})",
      " { \"connections\" : [ " + host + " , " + host + " ] } \n",
      R"({"archiveID":"abc","connections":[{"name":"città \u00e8 \ud83d\ude00 \"q\" \\ \/ \n\t","modified":"2024-05-01T10:00:00Z",)"
      R"("id":"{0000000b-0000-4000-8000-00000000000b}","auth":"privateKey","port":2222,"requireBiometrics":true,)"
      R"("environment":[{"name":"LANG","value":"it"}],"utf8":true,"proxy":null,"n":-5,"f":1.5e3,"big":18446744073709551616}],)"
      R"("folderDates":{"a":"2024-01-01T00:00:00Z","a":"2025-01-01T00:00:00Z"},"zeta":{"b":1,"b":2},"archiveID2":[1,2]})",
      R"({"connections":[{"modified":null,"port":0,"jumpHostID":"x","jumpHostID":"y"}]})",
      // Forms the record rules take that this reader leaves to them.
      R"({"connections":[{"auth":{"agent":null}}],"deleted":[["k","2024-01-01T00:00:00Z"],{"key":"j","at":"2024-01-01T00:00:00Z"}]})",
      "\xEF\xBB\xBF{\"connections\":[]}",
      // Refusals, each with the rules' own message.
      R"({"connections":[{"name":5}]})",
      R"({"connections":[{"port":"22"}]})",
      R"({"connections":[{"port":9223372036854775808}]})",
      R"({"connections":[{"port":22.0}]})",
      R"({"connections":[{"id":"nope"}]})",
      R"({"connections":[{"auth":"telnet"}]})",
      R"({"connections":[{"modified":"ieri"}]})",
      R"({"connections":[{"requireBiometrics":"yes"}]})",
      R"({"connections":[{"name":"a","name":"b"}]})",
      R"({"connections":{}})",
      R"({"connections":[],"connections":[]})",
      R"({"version":"2"})",
      R"({"folders":[1]})",
      R"({"folderDates":{"a":5}})",
      R"({"deleted":[["k"]]})",
      R"([])",
      deep(60),
      deep(140),
      // Not JSON (or not as the library reads it).
      R"({"connections":[{"name":"a\u00"}]})",
      R"({"connections":[{"name":"\ud800"}]})",
      "{\"connections\":[{\"name\":\"\xC3\x28\"}]}",
      "{\"connections\":[{\"name\":\"a\tb\"}]}",
      R"({"connections":[{"n":1e999}]})",
      R"({"connections":[{"n":01}]})",
      R"({"connections":[],})",
      R"({"connections":[]} x)",
      R"({"connections":[)",
      "",
      // Where the hosts are cut apart: commas and brackets inside strings and inside hosts, and lists that only
      // look like a list of hosts.
      R"({"connections":[{"name":"a,]}[{\"","notes":"\\"},{"name":"b\\\"],"}]})",
      R"({"connections":[{"tags":[1,[2,{"x":"]"}]],"port":22},{"name":"b"},{"o":{"p":[{}]}}], "folders":["x"]})",
      R"({"connections":[ ]})",
      R"({"connections":[ , ]})",
      R"({"connections":[{"name":"a"},]})",
      R"({"connections":[,{"name":"a"}]})",
      R"({"connections":[{"name":"a"} {"name":"b"}]})",
      R"({"connections":[{"name":"a"}}})",
      R"({"connections":[{"name":"a"]]})",
      R"({"connections":[{"name":"a"},{"name":"b")",
      R"({"connections":[{"name":"a\"}]})",
      R"({"connections":[1,"a,b",null]})",
      R"({"connections":[{"name":"a"}],"connections":[{"name":"b"}]})",
  };
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  // A large archive, its hosts read at once.
  std::string many = R"({"connections":[)";
  for (int i = 0; i < 300; ++i) many += (i ? "," : "") + host;
  texts.push_back(many + "]}");
  texts.push_back(many + R"(,{"port":"22"}]})");
  for (const auto& text : texts)
    for (bool spread : {false, true}) {
      SCOPED_TRACE(text.substr(0, 200) + (spread ? " (on several threads)" : ""));
      auto fast = spread ? archive::archive_from_text(text, support::backwards_on_threads)
                         : archive::archive_from_text(text);
      auto slow = by_library(text);
      ASSERT_EQ(fast.has_value(), slow.has_value()) << (fast ? slow.error() : fast.error());
      if (!fast) {
        EXPECT_EQ(fast.error(), slow.error());
        continue;
      }
      // Hosts without an id get a fresh random one each time they are read: compare the rest.
      ASSERT_EQ(fast->connections.size(), slow->connections.size());
      for (std::size_t i = 0; i < fast->connections.size(); ++i)
        if (text.find("\"id\"") == std::string::npos) fast->connections[i].id = slow->connections[i].id;
      EXPECT_EQ(*fast, *slow);
      EXPECT_EQ(archive::archive_compact(*fast).dump(), archive::archive_compact(*slow).dump());
    }
}

TEST(ArchiveFromText, HostsWithoutAnIdGetDifferentIds) {
  auto a = archive::archive_from_text(R"({"connections":[{"name":"a"},{"name":"b"}]})");
  ASSERT_TRUE(a);
  EXPECT_NE(a->connections[0].id, a->connections[1].id);
}

TEST(JsonObjectMembers, SplitsAnObjectAsTheLibraryReadsIt) {
  auto members = archive::json_object_members(R"( {"kind":"invoke", "args" : {"a":[1,{"b":"\"}"}]}, "kind":2 } )");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "kind");
  EXPECT_EQ((*members)[0].value, R"("invoke")");
  EXPECT_EQ((*members)[1].value, R"({"a":[1,{"b":"\"}"}]})");
  EXPECT_EQ((*members)[2].key, "kind");
  // Anything the library would refuse (or reads otherwise) is not split.
  const char* refused[] = {
      "[]", "{", R"({"a":})", R"({"a":1,})", R"({"a":1} 2)", R"({"a":tru})", R"({"a":"\x"})", R"({"a":1e400})",
      "{\"a\":\"\xFF\"}", "\xEF\xBB\xBF{}", R"({"a":-})", R"({a:1})",
  };
  for (const char* text : refused) EXPECT_FALSE(archive::json_object_members(text)) << text;
  EXPECT_TRUE(archive::json_object_members("{}"));
}

}  // namespace
