// Reading a host's connection options from the keys its file keeps.
#include <gtest/gtest.h>

#include "src/settings/settings.hpp"
#include "src/ssh/profile.hpp"
#include "src/ssh/users.hpp"
#include "tests/ssh/ssh_env.hpp"

namespace {

using nlohmann::json;

// Each row turns a host's extra keys into the expected variables. Entries come as objects or as
// arrays of one or two strings, so ["C"] gives "C=", while three elements give nothing. A missing
// or empty name drops that entry and keeps its neighbours.
TEST(Profile, Environment) {
  struct Case {
    json extra;
    std::vector<std::string> expected;  // "name=value"
  };
  // The utf8 rows fix how the added LANG meets the host's own list: it is appended only when no
  // variable has exactly that name. "LANG" set to C therefore stands alone, while "lang" does not
  // count and both appear. The string "true" does not switch utf8 on.
  const std::vector<Case> cases{
      {json::object(), {}},
      {{{"environment", json::array({{{"name", "A"}, {"value", "1"}}, {{"name", ""}, {"value", "2"}}, {{"value", "3"}}})}},
       {"A=1"}},
      {{{"environment", json::array({{{"name", "A"}, {"value", 1}}})}}, {}},
      {{{"environment", json::array({json::array({"B", "2"}), json::array({"C"})})}}, {"B=2", "C="}},
      {{{"environment", json::array({json::array({"B", "2", "x"})})}}, {}},
      {{{"environment", "A=1"}}, {}},
      {{{"utf8", true}}, {"LANG=en_US.UTF-8"}},
      {{{"utf8", true}, {"environment", json::array({{{"name", "LANG"}, {"value", "C"}}})}}, {"LANG=C"}},
      {{{"utf8", true}, {"environment", json::array({{{"name", "lang"}, {"value", "C"}}})}}, {"lang=C", "LANG=en_US.UTF-8"}},
      {{{"utf8", "true"}}, {}},
      {{{"utf8", true}, {"environment", json::array({{{"name", "A"}, {"value", 1}}})}}, {"LANG=en_US.UTF-8"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.extra.dump());
    std::vector<std::string> got;
    for (const auto& e : ssh::read_host_profile(tc.extra).environment) got.push_back(e.name + "=" + e.value);
    // The vectors compare in order too, so the added LANG must come after the host's own entries.
    EXPECT_EQ(got, tc.expected);
  }
}

TEST(Profile, IdsProxyAndForwards) {
  auto empty = ssh::read_host_profile(json::object());
  EXPECT_FALSE(empty.keyID);
  EXPECT_FALSE(empty.jumpHostID);
  EXPECT_FALSE(empty.proxy);
  EXPECT_TRUE(empty.forwards.empty());

  // The key id comes back in upper case. An empty jumpHostID stays present as an empty string,
  // unlike a missing one, and an empty proxy object still gives a proxy filled with defaults.
  auto p = ssh::read_host_profile({{"keyID", "ab12-cd"}, {"jumpHostID", ""}, {"proxy", json::object()}});
  EXPECT_EQ(p.keyID, "AB12-CD");
  EXPECT_EQ(p.jumpHostID, "");
  ASSERT_TRUE(p.proxy);
  EXPECT_EQ(p.proxy->kind, "socks5");
  EXPECT_EQ(p.proxy->host, "");
  EXPECT_EQ(p.proxy->port, 1080);
  EXPECT_FALSE(ssh::read_host_profile({{"keyID", 5}}).keyID);
  // One bad field voids the whole proxy instead of falling back to a default: a port above 65535,
  // a port written as a float, a negative port, a null host, or an array with four elements.
  for (const json& bad : {json{{"kind", "http"}, {"port", 70000}}, json{{"port", 22.0}}, json{{"port", -1}},
                          json{{"host", nullptr}}, json("x"), json::array({"http", "h", 1, 2})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(ssh::read_host_profile({{"proxy", bad}}).proxy);
  }
  // The array form goes by position, kind then host, and a left-out port takes the same 1080 as
  // the object form.
  auto array_proxy = ssh::read_host_profile({{"proxy", json::array({"http", "proxy.lan"})}});
  ASSERT_TRUE(array_proxy.proxy);
  EXPECT_EQ(array_proxy.proxy->host, "proxy.lan");
  EXPECT_EQ(array_proxy.proxy->port, 1080);

  // Seven entries go in and three come out, in their order: the dynamic one, the bare local one
  // and the six-element array. A missing or "remote" kind, a two-element array and a port given as
  // a string each drop their entry.
  auto f = ssh::read_host_profile(
      {{"forwards", json::array({{{"name", "no kind"}}, {{"kind", "remote"}}, {{"kind", "dynamic"}, {"localPort", 1080}},
                                 {{"kind", "local"}}, json::array({"id", "n", "local", 1, "h", 2}),
                                 json::array({"id", "n"}), {{"kind", "local"}, {"localPort", "80"}}})}});
  ASSERT_EQ(f.forwards.size(), 3u);
  EXPECT_EQ(f.forwards[0].kind, "dynamic");
  EXPECT_EQ(f.forwards[0].localPort, 1080);
  EXPECT_EQ(f.forwards[1].localPort, 8080);
  EXPECT_EQ(f.forwards[1].remoteHost, "localhost");
  EXPECT_EQ(f.forwards[1].remotePort, 80);
  EXPECT_EQ(f.forwards[2].remoteHost, "h");
}

TEST(UserNames, ResolveByMode) {
  // The settings outlive this test, so they are kept here and stored again after the loop.
  auto saved = settings::load_settings();
  archive::Connection c;
  ASSERT_TRUE(ssh::remember_user(c.id.text(), "remembered"));
  struct Case {
    std::string mode;
    std::string default_user;
    std::string own;
    std::string expected;
  };
  const std::string system = ssh::system_user();
  // In these rows the record's own name wins over the mode. Without one, "system" takes the system
  // user, "ask" passes over the default for the remembered name, and "" or "predefined" take the
  // default first and the remembered name when it is empty.
  const std::vector<Case> cases{
      {"ask", "admin", "", "remembered"},        {"", "admin", "", "admin"},
      {"", "", "", "remembered"},                {"predefined", "admin", "", "admin"},
      {"predefined", "", "", "remembered"},      {"system", "admin", "", system},
      {"system", "", "own", "own"},              {"ask", "", "own", "own"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode + "/" + tc.default_user + "/" + tc.own);
    // Starting from the saved copy each time keeps one row's mode and default out of the next.
    auto s = saved;
    s.user_mode = tc.mode;
    s.default_user = tc.default_user;
    settings::store_settings(s);
    c.username = tc.own;
    EXPECT_EQ(ssh::resolve_user(c), tc.expected);
  }
  settings::store_settings(saved);
  ssh::forget_user(c.id.text());
  c.username.clear();
  // With the remembered name forgotten and the own name cleared, the restored settings leave
  // nothing to resolve to.
  EXPECT_EQ(ssh::resolve_user(c), "");
}

}  // namespace
