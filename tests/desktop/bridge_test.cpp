#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/application.hpp"
#include "src/desktop/bridge.hpp"
#include "tests/support/child.hpp"

namespace {

using nlohmann::json;

class RecordingApp final : public lib::AppHandle {
 public:
  void emit(std::string_view event, lib::JsonText payload) override { events.emplace_back(event, payload.text); }
  void emit_to(std::string_view, std::string_view, lib::JsonText) override {}
  std::vector<std::string> window_labels() override { return {"main"}; }
  std::vector<std::pair<std::string, std::string>> events;
};

std::vector<desktop::PageEvent> one(std::string script) { return {{{}, std::move(script)}}; }

TEST(BridgeMessage, ReadsTheThreeKinds) {
  auto invoke = desktop::parse_message(json{{"kind", "invoke"}, {"cmd", "settings_get"}, {"args", {{"a", 1}}}});
  ASSERT_TRUE(invoke.has_value());
  auto& inv = std::get<desktop::InvokeMessage>(*invoke);
  EXPECT_EQ(inv.cmd, "settings_get");
  EXPECT_EQ(inv.args, (json{{"a", 1}}));

  auto no_args = desktop::parse_message(json{{"kind", "invoke"}, {"cmd", "x"}});
  ASSERT_TRUE(no_args.has_value());
  EXPECT_EQ(std::get<desktop::InvokeMessage>(*no_args).args, json::object());

  auto array_args = desktop::parse_message(json{{"kind", "invoke"}, {"cmd", "x"}, {"args", json::array()}});
  ASSERT_TRUE(array_args.has_value());  // kept: the dispatcher treats every key as missing
  EXPECT_TRUE(std::get<desktop::InvokeMessage>(*array_args).args.is_array());

  auto plugin = desktop::parse_message(json{{"kind", "plugin"}, {"plugin", "window"}, {"op", "destroy"}});
  ASSERT_TRUE(plugin.has_value());
  EXPECT_EQ(std::get<desktop::PluginMessage>(*plugin).plugin, "window");
  EXPECT_EQ(std::get<desktop::PluginMessage>(*plugin).op, "destroy");

  auto ready = desktop::parse_message(json{{"kind", "ready"}});
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(std::holds_alternative<desktop::ReadyMessage>(*ready));
}

TEST(BridgeMessage, RefusesBrokenEnvelopes) {
  const json cases[] = {
      json(),                                              // undefined posted
      json("invoke"),                                      // not an object
      json{{"cmd", "x"}},                                  // no kind
      json{{"kind", 3}},                                   // kind not a text
      json{{"kind", "Invoke"}, {"cmd", "x"}},              // kinds match exactly
      json{{"kind", "invoke"}},                            // no command
      json{{"kind", "invoke"}, {"cmd", 7}},                // command not a text
      json{{"kind", "plugin"}, {"plugin", "window"}},      // no operation
      json{{"kind", "plugin"}, {"op", "close"}},           // no facility
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump());
    auto parsed = desktop::parse_message(c);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_FALSE(parsed.error().empty());
  }
}

TEST(BridgeMessage, ReplyAndEventTexts) {
  EXPECT_EQ(desktop::reply_text(lib::ok(json{{"b", 1}, {"a", nullptr}})), R"({"ok":{"a":null,"b":1}})");
  EXPECT_EQ(desktop::reply_text(lib::reject_text("no \"way\"")), R"({"err":"no \"way\""})");
  EXPECT_EQ(desktop::reply_text(lib::ok_null()), R"({"ok":null})");
  EXPECT_EQ(json::parse(desktop::reply_text(lib::reject(lib::CommandError{"k %@", "a", std::nullopt})))["err"],
            (json{{"key", "k %@"}, {"arg", "a"}, {"arg2", nullptr}}));

  std::string script = desktop::event_script("terminal-data", lib::JsonText{R"({"d":"</script>\u2028"})"});
  EXPECT_EQ(script, "window.__ortivane&&window.__ortivane.dispatch(\"terminal-data\",JSON.parse(\"{\\\"d\\\":"
                    "\\\"</script>\\\\u2028\\\"}\"));");
  // Neither the event name nor the payload can break out of its string literal.
  EXPECT_EQ(desktop::event_script("a\");alert(1);(\"", lib::null_text()),
            "window.__ortivane&&window.__ortivane.dispatch(\"a\\\");alert(1);(\\\"\",JSON.parse(\"null\"));");
  EXPECT_EQ(desktop::event_script("e", lib::JsonText{R"x("\"));alert(1);//")x"}),
            R"x(window.__ortivane&&window.__ortivane.dispatch("e",JSON.parse("\"\\\"));alert(1);//\""));)x");
  EXPECT_EQ(desktop::event_script("p", lib::JsonText{"{}"}, 0, 5368709120ull),
            R"(window.__ortivane&&window.__ortivane.dispatch("p",JSON.parse("{}"),5368709120);)");
}

// Test-side reading of UTF-8 as the page's strings hold it (UTF-16), written apart from the program's own.
std::u16string utf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::size_t units(std::string_view text) { return utf16(text).size(); }

std::shared_ptr<const std::string> text_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// A state of many hosts as the program writes it, with names beyond ASCII (two, three and four bytes).
std::string big_state(int hosts, const std::string& changed = "", int at = -1) {
  std::string out = R"({"root":"/home/ü/Hosts","archive":{"connections":[)";
  for (int i = 0; i < hosts; ++i) {
    if (i) out += ',';
    out += R"({"id":")" + std::to_string(i) + R"(","name":"host )" + std::to_string(i) + " é € 😀" + R"(","notes":")" +
           (i == at ? changed : "") + R"("})";
  }
  return out + "]}}";
}

// A command whose result is the payload the caller's page holds last is answered with its number, only when the
// caller accepts it and only for exactly that text; a large result is numbered and kept; the rest goes in full.
TEST(BridgeMessage, AnswersNameThePayloadTheyRepeatAndNumberLargeOnes) {
  const std::string state = R"({"root":"/h","archive":{"connections":[]}})";
  EXPECT_EQ(desktop::event_script("store-changed", lib::JsonText{"[1]"}, 7),
            R"(window.__ortivane&&window.__ortivane.dispatchText("store-changed","[1]",7);)");
  std::atomic<std::uint64_t> numbers{7};
  desktop::HeldPayloads held;
  held.keep({7, text_of(state)});
  EXPECT_EQ(desktop::answer_text(lib::Reply(lib::JsonText{state}), &held, numbers), R"({"okEvent":7})");
  EXPECT_EQ(desktop::answer_text(lib::Reply(lib::JsonText{state}), nullptr, numbers), "{\"ok\":" + state + "}");
  const lib::Reply others[] = {
      lib::Reply(lib::JsonText{state + " "}),
      lib::Reply(lib::JsonText{R"({"root":"/g","archive":{"connections":[]}})"}),
      lib::ok_null(),
      std::unexpected(lib::JsonText{state}),  // a rejection is never a kept payload
      std::unexpected(lib::JsonText{big_state(2000)}),
      lib::Reply(lib::JsonText{"\"" + std::string(100000, 'a') + "\xC3\""}),  // not UTF-8: the page could not hold it
  };
  for (const auto& reply : others) EXPECT_EQ(desktop::answer_text(reply, &held, numbers), desktop::reply_text(reply));
  EXPECT_EQ(held.last()->number, 7u);
  desktop::HeldPayloads none;
  EXPECT_EQ(desktop::answer_text(lib::ok_null(), &none, numbers), R"({"ok":null})");

  // A large result is numbered and becomes what the page holds; asked again, it is named.
  const std::string big = big_state(2000);
  EXPECT_EQ(desktop::answer_text(lib::Reply(lib::JsonText{big}), &held, numbers), R"({"number":8,"ok":)" + big + "}");
  EXPECT_EQ(held.last()->number, 8u);
  EXPECT_EQ(*held.last()->text, big);
  EXPECT_EQ(desktop::answer_text(lib::Reply(lib::JsonText{big}), &held, numbers), R"({"okEvent":8})");
  // Without a page that takes numbers, nothing is numbered.
  EXPECT_EQ(desktop::answer_text(lib::Reply(lib::JsonText{big}), nullptr, numbers), "{\"ok\":" + big + "}");
  EXPECT_EQ(numbers.load(), 8u);
}

TEST(BridgeMessage, TextPositionsCountAsThePageDoes) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z: bytes 0 1 3 6 10 11, units 0 1 2 3 5 6
  EXPECT_EQ(desktop::text_positions(text, {0, 1, 2, 3, 5, 6}, true), (std::vector<std::size_t>{0, 1, 3, 6, 10, 11}));
  EXPECT_EQ(desktop::text_positions(text, {0, 1, 3, 6, 10, 11}, false), (std::vector<std::size_t>{0, 1, 2, 3, 5, 6}));
  EXPECT_EQ(desktop::text_positions(text, {3, 3}, true), (std::vector<std::size_t>{6, 6}));
  EXPECT_FALSE(desktop::text_positions(text, {4}, true));   // between the halves of a surrogate pair
  EXPECT_FALSE(desktop::text_positions(text, {2}, false));  // inside a character
  EXPECT_FALSE(desktop::text_positions(text, {7}, true));   // past the end
  EXPECT_FALSE(desktop::text_positions(text, {12}, false));
  const std::string long_ascii = std::string(1000, 'x') + "\xC3\xA9" + std::string(1000, 'y');
  EXPECT_EQ(desktop::text_positions(long_ascii, {999, 1001, 2001}, true), (std::vector<std::size_t>{999, 1002, 2002}));
  // Not UTF-8: refused once the walk reaches it (before it, positions still count).
  const char* broken[] = {"\xC0\x80", "\xED\xA0\x80", "\xF5\x80\x80\x80", "\xF4\x90\x80\x80", "\xE0\x80\x80",
                          "\xC3",     "\x80",         "\xE2\x82",         "\xF0\x9F\x98"};
  for (const char* b : broken) {
    std::string t = std::string(20, 'a') + b + "zz";
    SCOPED_TRACE(testing::PrintToString(t));
    EXPECT_FALSE(desktop::text_positions(t, {t.size()}, false));
    EXPECT_EQ(desktop::text_positions(t, {20}, true), (std::vector<std::size_t>{20}));
  }
}

// The pieces of an argument rebuild exactly the text the page would have sent whole; whenever that cannot be
// done (a payload not held, or pieces that do not fit it) the page is asked for the whole text instead.
TEST(BridgeMessage, ArgumentsFromPiecesAreTheWholeTextOrAskedAgain) {
  const std::string base = big_state(2000);
  const std::string archive_text = base.substr(base.find(R"({"connections")"), base.size() - 1 - base.find(R"({"connections")"));
  const std::string edited = big_state(2000, "cambiato 😀", 1000);
  const std::string edited_archive = edited.substr(edited.find(R"({"connections")"), edited.size() - 1 - edited.find(R"({"connections")"));
  const std::size_t a0 = units(base.substr(0, base.find(R"({"connections")")));
  const std::size_t cut = units(base.substr(0, base.find(R"(","notes":"")", base.find(R"("id":"1000")")) + 11));
  const std::size_t end = units(base) - 1;
  const std::size_t after = cut;  // the old notes were empty: the rest of the base follows at once

  desktop::HeldPayloads held;
  held.keep({5, text_of(big_state(3))});
  held.keep({6, text_of(base)});
  struct Case {
    const char* name;
    json deltas;
    std::optional<std::string> archive;  // the text the command gets; none: asked for the whole text
  };
  const std::vector<Case> cases = {
      {"the archive inside the state", json{{"archive", {{"base", 6}, {"pieces", json::array({json::array({a0, end})})}}}},
       archive_text},
      {"one host changed", json{{"archive", {{"base", 6}, {"pieces", json::array({json::array({a0, cut}), "cambiato 😀",
                                                                                       json::array({after, end})})}}}},
       edited_archive},
      {"only text", json{{"archive", {{"base", 6}, {"pieces", json::array({std::string(70000, 'x')})}}}},
       std::string(70000, 'x')},
      {"an older payload still held", json{{"archive", {{"base", 5}, {"pieces", json::array({json::array({0, units(big_state(3))}), std::string(70000, ' ')})}}}},
       big_state(3) + std::string(70000, ' ')},
      {"a payload never held", json{{"archive", {{"base", 4}, {"pieces", json::array({json::array({0, 1})})}}}}, std::nullopt},
      {"a slice past the end", json{{"archive", {{"base", 6}, {"pieces", json::array({json::array({0, end + 2})})}}}},
       std::nullopt},
      {"a slice ending inside a surrogate pair",
       json{{"archive", {{"base", 6}, {"pieces", json::array({json::array({0, units(base.substr(0, base.find("😀"))) + 1})})}}}},
       std::nullopt},
      {"a slice backwards", json{{"archive", {{"base", 6}, {"pieces", json::array({json::array({5, 4})})}}}}, std::nullopt},
      {"a slice with negative ends", json{{"archive", {{"base", 6}, {"pieces", json::array({json::array({-1, 4})})}}}},
       std::nullopt},
      {"a piece of another kind", json{{"archive", {{"base", 6}, {"pieces", json::array({7})}}}}, std::nullopt},
      {"no pieces", json{{"archive", {{"base", 6}}}}, std::nullopt},
      {"no base", json{{"archive", {{"pieces", json::array()}}}}, std::nullopt},
      {"deltas not an object", json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json message{{"kind", "invoke"}, {"cmd", "store_save"}, {"args", {{"small", 1}}}, {"deltas", c.deltas}};
    lib::ArgTexts texts;
    bool rebuilt = desktop::apply_deltas(message, texts, held, desktop::text_argument_size);
    ASSERT_EQ(rebuilt, c.archive.has_value());
    if (!rebuilt) continue;
    EXPECT_EQ(texts.at("archive"), *c.archive);
    EXPECT_EQ(message, (json{{"kind", "invoke"}, {"cmd", "store_save"}, {"args", {{"small", 1}}}}));
  }

  // A small argument is read into the arguments, as a whole envelope's would be; one that is not JSON asks again.
  json small{{"kind", "invoke"}, {"cmd", "x"}, {"deltas", {{"a", {{"base", 6}, {"pieces", json::array({"[1,", "2]"})}}}}}};
  lib::ArgTexts texts;
  ASSERT_TRUE(desktop::apply_deltas(small, texts, held, desktop::text_argument_size));
  EXPECT_EQ(small, (json{{"kind", "invoke"}, {"cmd", "x"}, {"args", {{"a", json::array({1, 2})}}}}));
  EXPECT_TRUE(texts.empty());
  json broken{{"kind", "invoke"}, {"cmd", "x"}, {"deltas", {{"a", {{"base", 6}, {"pieces", json::array({"[1,"})}}}}}};
  EXPECT_FALSE(desktop::apply_deltas(broken, texts, held, desktop::text_argument_size));
  // An argument given both ways, or pieces outside a command, ask again; a message without pieces is left alone.
  json twice{{"kind", "invoke"}, {"cmd", "x"}, {"args", {{"a", 1}}}, {"deltas", {{"a", {{"base", 6}, {"pieces", json::array({"1"})}}}}}};
  EXPECT_FALSE(desktop::apply_deltas(twice, texts, held, desktop::text_argument_size));
  json plugin{{"kind", "plugin"}, {"plugin", "event"}, {"op", "emit"}, {"deltas", {{"a", {{"base", 6}, {"pieces", json::array({"1"})}}}}}};
  EXPECT_FALSE(desktop::apply_deltas(plugin, texts, held, desktop::text_argument_size));
  json plain{{"kind", "invoke"}, {"cmd", "x"}, {"args", {{"a", 1}}}};
  EXPECT_TRUE(desktop::apply_deltas(plain, texts, held, desktop::text_argument_size));
  EXPECT_EQ(plain, (json{{"kind", "invoke"}, {"cmd", "x"}, {"args", {{"a", 1}}}}));
  // Not an envelope at all: left to the envelope reader's own refusal, not asked again.
  for (json odd : {json(), json::array({1}), json("text")}) {
    EXPECT_TRUE(desktop::apply_deltas(odd, texts, held, desktop::text_argument_size));
    EXPECT_FALSE(desktop::parse_message(odd).has_value());
  }

  // Held payloads are the last few: an old one is dropped; a reload (cleared) or another window holds none.
  held.keep({7, text_of("7")});
  held.keep({8, text_of("8")});
  EXPECT_FALSE(held.find(5));
  EXPECT_TRUE(held.find(6));
  held.keep({9, text_of("9")});
  EXPECT_FALSE(held.find(6));
  desktop::HeldPayloads other;
  held.clear();
  for (auto* h : {&held, &other}) {
    json m{{"kind", "invoke"}, {"cmd", "x"}, {"deltas", {{"a", {{"base", 9}, {"pieces", json::array({"1"})}}}}}};
    EXPECT_FALSE(desktop::apply_deltas(m, texts, *h, desktop::text_argument_size));
  }
}

// Joins the pieces of a delta script as the page does (slices of its UTF-16 string), back to UTF-8.
std::optional<std::string> page_join(const std::string& script, const std::string& base) {
  auto open = script.find(",[");
  auto close = script.rfind("],");
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  auto pieces = json::parse(script.substr(open + 1, close - open), nullptr, false);
  if (!pieces.is_array()) return std::nullopt;
  std::u16string from = utf16(base), out;
  for (const auto& p : pieces) {
    if (p.is_string()) {
      out += utf16(p.get<std::string>());
    } else {
      auto a = p[0].get<std::size_t>(), b = p[1].get<std::size_t>();
      if (a > b || b > from.size()) return std::nullopt;
      out += from.substr(a, b - a);
    }
  }
  // Back to UTF-8 through the library, which writes a string's UTF-16 escapes as UTF-8.
  std::string escaped = "\"";
  for (char16_t u : out) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
    escaped += buf;
  }
  return json::parse(escaped + "\"").get<std::string>();
}

TEST(BridgeMessage, EventsGoAsPiecesOfThePayloadThePageHolds) {
  const std::string base = big_state(2000);
  struct Case {
    const char* name;
    std::string next;
    bool pieces;
  };
  std::string swapped_accent = base;
  swapped_accent.replace(swapped_accent.find("é", 50000), 2, "è");  // the two differ in their last byte only
  std::string swapped_emoji = base;
  swapped_emoji.replace(swapped_emoji.find("😀", 50000), 4, "😁");
  const std::vector<Case> cases = {
      {"one host changed", big_state(2000, "cambiato", 1000), true},
      {"a host added", big_state(2001), true},
      {"hosts removed", big_state(1500), true},
      {"an accent changed in its last byte", swapped_accent, true},
      {"a four-byte character changed", swapped_emoji, true},
      {"the same text", base, true},
      {"another text", std::string(base.size(), ' '), false},
      {"a much longer text", base + std::string(base.size() * 2, ' '), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = desktop::event_delta_script("store-changed", {3, text_of(base)}, {4, text_of(c.next)});
    ASSERT_EQ(script.has_value(), c.pieces);
    if (!script) continue;
    EXPECT_TRUE(script->starts_with(R"(window.__ortivane&&window.__ortivane.dispatchDelta("store-changed",3,[)"));
    EXPECT_TRUE(script->ends_with("],4);"));
    EXPECT_LT(script->size(), 2000u);
    EXPECT_EQ(page_join(*script, base), c.next);
  }
}

TEST(BridgeMessage, OnlyTheApplicationsPagesMayCall) {
  const std::pair<const char*, bool> cases[] = {
      {"app://main/index.html", true},   {"app://main/", true},          {"app://main/x?y#z", true},
      {"app://main", false},             {"app://main.evil/", false},     {"app://other/index.html", false},
      {"app://user@main/", false},       {"http://main/", false},         {"https://example.com/", false},
      {"about:blank", false},            {"file:///app://main/", false},  {"", false},
  };
  for (const auto& [uri, ours] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(desktop::is_app_page(uri), ours);
  }
}

TEST(EventQueue, HoldsEventsUntilThePageIsReady) {
  desktop::EventQueue queue;
  EXPECT_FALSE(queue.push("a;"));
  EXPECT_FALSE(queue.push("b;"));
  auto runs = queue.set_ready();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], "a;\nb;\n");
  EXPECT_TRUE(queue.push("c;"));  // ready: sent at once, not kept
  EXPECT_EQ(queue.queued(), 0u);

  queue.reset();  // the page reloads: its new bridge does not exist yet
  EXPECT_FALSE(queue.push("d;"));
  runs = queue.set_ready();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], "d;\n");
  EXPECT_TRUE(queue.set_ready().empty());
}

TEST(EventQueue, KeepsOrderAcrossRunsAndBoundsItsSize) {
  desktop::EventQueue queue;
  std::string chunk(300000, 'x');
  for (int i = 0; i < 10; ++i) queue.push(std::to_string(i) + chunk);
  auto runs = queue.set_ready();
  ASSERT_GT(runs.size(), 1u);
  std::string joined;
  for (const auto& run : runs) joined += run;
  for (int i = 0; i < 9; ++i) EXPECT_LT(joined.find(std::to_string(i) + "x"), joined.find(std::to_string(i + 1) + "x"));

  desktop::EventQueue small(10);
  small.push("1234");
  small.push("5678");
  small.push("abcd");  // over 10 bytes: the oldest goes
  runs = small.set_ready();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], "5678\nabcd\n");
}

TEST(EventPacer, EchoesGoAtOnceAFloodGoesTogether) {
  using namespace std::chrono_literals;
  desktop::EventPacer pacer(16ms, 2);
  auto t = desktop::EventPacer::Clock::time_point{} + 1h;
  // Events a few per interval (typing and its echo) all go at once.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pacer.offer(one("k;"), t + i * 10ms), "k;") << i;
  // A flood: the first runs of an interval go at once, the rest wait for its end and go as one run, in order.
  t += 1s;
  EXPECT_EQ(pacer.offer(one("a;"), t), "a;");
  EXPECT_EQ(pacer.offer(one("b;"), t + 1ms), "b;");
  EXPECT_FALSE(pacer.offer(one("c;"), t + 2ms));
  EXPECT_FALSE(pacer.offer(one("d;"), t + 5ms));
  EXPECT_EQ(pacer.due(), t + 16ms);
  EXPECT_EQ(pacer.take(t + 16ms), "c;\nd;");
  EXPECT_FALSE(pacer.due());
  // That run was the first of a new interval; while something is held, later events join it (order kept).
  EXPECT_EQ(pacer.offer(one("e;"), t + 17ms), "e;");
  EXPECT_FALSE(pacer.offer(one("f;"), t + 18ms));
  EXPECT_FALSE(pacer.offer(one("g;"), t + 40ms));
  EXPECT_EQ(pacer.take(t + 40ms), "f;\ng;");
  EXPECT_EQ(pacer.take(t + 41ms), "");
  EXPECT_EQ(pacer.offer(one("h;"), t + 60ms), "h;");  // a new interval: at once

  EXPECT_EQ(pacer.offer(one("i;"), t + 61ms), "i;");
  EXPECT_FALSE(pacer.offer(one("j;"), t + 62ms));
  pacer.reset();  // the page reloads: nothing held is for the new page, and its first events go at once
  EXPECT_FALSE(pacer.due());
  EXPECT_EQ(pacer.offer(one("k;"), t + 63ms), "k;");
}

// A held update gives way to a later one of its key, which goes at its own place in the order; events without
// a key and those of other keys stay as they were.
TEST(EventPacer, AHeldUpdateGivesWayToTheNextOfItsKey) {
  using namespace std::chrono_literals;
  desktop::EventPacer pacer(16ms, 1);
  auto t = desktop::EventPacer::Clock::time_point{} + 1h;
  EXPECT_EQ(pacer.offer({{"p", "p1;"}, {"", "a;"}}, t), "p1;\na;");  // not held: goes as it is
  EXPECT_FALSE(pacer.offer({{"p", "p2;"}, {"", "b;"}, {"q", "q1;"}}, t + 1ms));
  EXPECT_FALSE(pacer.offer({{"", "c;"}, {"p", "p3;"}}, t + 2ms));
  EXPECT_FALSE(pacer.offer({{"q", "q2;"}, {"p", "p4;"}}, t + 3ms));
  EXPECT_EQ(pacer.take(t + 16ms), "b;\nc;\nq2;\np4;");
  EXPECT_FALSE(pacer.offer({{"p", "p5;"}}, t + 17ms));
  pacer.reset();
  EXPECT_EQ(pacer.offer({{"p", "p6;"}}, t + 40ms), "p6;");
  EXPECT_EQ(pacer.take(t + 41ms), "");
}

TEST(EventInbox, AsksTheMainThreadOnceForABurstAndKeepsEachWindowsOrder) {
  desktop::EventInbox inbox;
  using Ask = desktop::EventInbox::Ask;
  EXPECT_EQ(inbox.add(std::nullopt, "a;"), Ask::now);
  EXPECT_EQ(inbox.add("second", "b;"), Ask::none);
  EXPECT_EQ(inbox.add("main", "c;"), Ask::none);
  EXPECT_EQ(inbox.add(std::nullopt, "d;"), Ask::none);
  auto items = inbox.take();
  EXPECT_EQ(desktop::joined(desktop::events_for(items, "main")), "a;\nc;\nd;");
  EXPECT_EQ(desktop::joined(desktop::events_for(items, "second")), "a;\nb;\nd;");
  EXPECT_EQ(desktop::joined(desktop::events_for(items, "third")), "a;\nd;");
  std::vector<desktop::EventInbox::Item> other{{"second", "b;"}};
  EXPECT_EQ(desktop::joined(desktop::events_for(other, "main")), "");
  // Taken: the next event asks again.
  EXPECT_TRUE(inbox.take().empty());
  EXPECT_EQ(inbox.add(std::nullopt, "e;"), Ask::now);
}

// Updates with a key ask to be taken a little later, other events at once. Of the updates of one key taken
// together, a window gets only the last one meant for it, at its own place.
TEST(EventInbox, AWindowGetsTheLastUpdateOfEachKey) {
  using Ask = desktop::EventInbox::Ask;
  desktop::EventInbox inbox;
  EXPECT_EQ(inbox.add(std::nullopt, "p1;", {}, {}, "p"), Ask::soon);
  EXPECT_EQ(inbox.add(std::nullopt, "a;"), Ask::now);
  EXPECT_EQ(inbox.add(std::nullopt, "q1;", {}, {}, "q"), Ask::none);
  EXPECT_EQ(inbox.add(std::nullopt, "p2;", {}, {}, "p"), Ask::none);
  EXPECT_EQ(inbox.add("second", "p3;", {}, {}, "p"), Ask::none);
  auto items = inbox.take();
  EXPECT_EQ(inbox.add(std::nullopt, "p4;", {}, {}, "p"), Ask::soon);
  EXPECT_EQ(inbox.add(std::nullopt, "p5;", {}, {}, "p"), Ask::none);
  EXPECT_EQ(inbox.take().size(), 2u);
  auto main = desktop::events_for(items, "main");
  EXPECT_EQ(desktop::joined(main), "a;\nq1;\np2;");
  EXPECT_EQ(main.back().key, "p");  // the pacer may still replace it
  EXPECT_EQ(desktop::joined(desktop::events_for(items, "second")), "a;\nq1;\np3;");
}

// A numbered payload goes whole to a page that holds none (or is not ready to hold it), as pieces to a page that
// holds the one before, and each ready page then holds it; every window gets the whole state either way.
TEST(EventInbox, NumberedPayloadsGoAsPiecesWhereThePageHoldsTheOneBefore) {
  const std::string first = big_state(2000), second = big_state(2000, "x", 10);
  desktop::EventInbox inbox;
  inbox.add(std::nullopt, {}, {1, text_of(first)}, "store-changed");
  inbox.add("main", "small;");
  auto items = inbox.take();
  desktop::HeldPayloads main, other;
  const std::string whole = desktop::event_script("store-changed", {first}, 1);
  EXPECT_EQ(desktop::joined(desktop::events_for(items, "main", &main)), whole + "\nsmall;");
  EXPECT_EQ(main.last()->number, 1u);
  EXPECT_EQ(desktop::joined(desktop::events_for(items, "second", &other)), whole);
  EXPECT_EQ(desktop::joined(desktop::events_for(items, "loading")), whole);

  inbox.add(std::nullopt, {}, {2, text_of(second)}, "store-changed");
  items = inbox.take();
  EXPECT_EQ(desktop::joined(desktop::events_for(items, "main", &main)),
            *desktop::event_delta_script("store-changed", {1, text_of(first)}, {2, text_of(second)}));
  EXPECT_EQ(main.last()->number, 2u);
  desktop::HeldPayloads reloaded;  // a new page holds nothing
  EXPECT_EQ(desktop::joined(desktop::events_for(items, "reloaded", &reloaded)), desktop::event_script("store-changed", {second}, 2));
  EXPECT_EQ(reloaded.last()->number, 2u);
  EXPECT_EQ(desktop::joined(desktop::events_for(items, "loading")), desktop::event_script("store-changed", {second}, 2));
}

// Senders on several threads against a main thread that takes whenever it is asked: nothing is lost, each
// sender's events stay in its order, and an event never waits without the main thread being asked (half the
// senders send updates with a key, which ask for a later take).
TEST(EventInbox, SendersOnManyThreads) {
  desktop::EventInbox inbox;
  std::mutex mutex;
  std::condition_variable wake;
  int asks = 0;
  constexpr int threads = 4, each = 5000;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < each; ++i)
        if (inbox.add(std::nullopt, std::to_string(t) + ":" + std::to_string(i), {}, {},
                      t % 2 ? "t" + std::to_string(t) : "") != desktop::EventInbox::Ask::none) {
          std::lock_guard lock(mutex);
          ++asks;
          wake.notify_one();
        }
    });
  std::vector<int> next(threads, 0);
  int seen = 0;
  while (seen < threads * each) {
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(wake.wait_for(lock, std::chrono::seconds(10), [&] { return asks > 0; })) << "events wait unasked";
      --asks;
    }
    for (const auto& item : inbox.take()) {
      auto colon = item.script.find(':');
      int t = std::stoi(item.script.substr(0, colon)), i = std::stoi(item.script.substr(colon + 1));
      EXPECT_EQ(i, next[t]++) << "thread " << t;
      ++seen;
    }
  }
  for (auto& sender : senders) sender.join();
  EXPECT_TRUE(inbox.take().empty());
}

struct Answer {
  bool ok;
  std::string text;
};

class Route : public testing::Test {
 protected:
  Route() : app(std::make_shared<RecordingApp>()), context(app::build(app)) {
    app::setup(*context, {"ortivane", "/tmp/a.ortivane"});
    plugins.add_sync("window", "label", [](const desktop::PluginCall& c) { return lib::ok(json(c.window)); });
    plugins.add_sync("event", "boom", [](const desktop::PluginCall&) -> lib::Reply {
      throw std::runtime_error("it broke");
    });
  }

  Answer post(const json& message, const std::string& window = "main", lib::ArgTexts texts = {}) {
    std::promise<lib::Reply> promise;
    auto future = promise.get_future();
    desktop::route_message(*context, plugins, window, message,
                           [&promise](lib::Reply r) { promise.set_value(std::move(r)); }, [this] { ++readies; },
                           std::move(texts));
    auto reply = future.get();
    return {reply.has_value(), reply ? reply->text : reply.error().text};
  }

  std::shared_ptr<RecordingApp> app;
  std::unique_ptr<lib::Context> context;
  desktop::PluginTable plugins;
  int readies = 0;
};

TEST_F(Route, CommandsReachTheDispatcherWithTheWindow) {
  auto first = post(json{{"kind", "invoke"}, {"cmd", "take_pending_imports"}, {"args", json::object()}});
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.text, R"(["/tmp/a.ortivane"])");
  EXPECT_EQ(post(json{{"kind", "invoke"}, {"cmd", "take_pending_imports"}}).text, "[]");

  auto unknown = post(json{{"kind", "invoke"}, {"cmd", "terminal_Write"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, lib::string_text(lib::unknown_command_text("terminal_Write")).text);
  EXPECT_EQ(readies, 0);
}

// A large envelope keeps its large arguments as text; a command reads them as it read the library's tree.
TEST_F(Route, LargeArgumentsArriveAsTextAndReadAsBefore) {
  support::TempDir dir("ortivane-bridge");
  json archive = {{"version", 2}, {"connections", json::array()}, {"folders", {"a"}}, {"folderDates", json::object()},
                  {"deleted", json::array()}};
  for (int i = 0; i < 2000; ++i)
    archive["connections"].push_back({{"name", "host " + std::to_string(i)}, {"host", "10.0.0.1"}, {"folder", "a"},
                                      {"id", "0000000A-0000-4000-8000-" + std::string(8, '0') + std::to_string(1000 + i)},
                                      {"tags", {"x", i}}});
  auto envelope = [&](const std::string& path) {
    return json{{"kind", "invoke"}, {"cmd", "write_archive_file"}, {"args", {{"path", path}, {"archive", archive}}}};
  };
  const std::string as_text = (dir.path() / "text.ortivane").string();
  auto split = desktop::split_message(envelope(as_text).dump(), desktop::text_argument_size);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->texts.size(), 1u);
  EXPECT_EQ(json::parse(split->texts.at("archive")), archive);
  EXPECT_EQ(split->message, (json{{"kind", "invoke"}, {"cmd", "write_archive_file"}, {"args", {{"path", as_text}}}}));
  EXPECT_TRUE(post(split->message, "main", std::move(split->texts)).ok);
  const std::string as_tree = (dir.path() / "tree.ortivane").string();
  EXPECT_TRUE(post(envelope(as_tree)).ok);
  EXPECT_EQ(support::read_file(as_text), support::read_file(as_tree));

  // A wrong argument is refused with the same text either way.
  archive["connections"][7]["port"] = "22";
  auto wrong = desktop::split_message(envelope(as_text).dump(), desktop::text_argument_size);
  ASSERT_TRUE(wrong);
  auto refused = post(wrong->message, "main", std::move(wrong->texts));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, post(envelope(as_tree)).text);

  // Envelopes the library reads otherwise, or that are not commands, are left to the library whole.
  const std::string big(desktop::text_argument_size, 'x');
  const std::string others[] = {
      R"({"kind":"invoke","cmd":"a","args":{"x":1},"args":{"y":")" + big + R"("}})",
      R"({"kind":"invoke","cmd":"a","args":{"x":")" + big + R"(","x":1}})",
      R"({"kind":"plugin","plugin":"p","op":"o","args":{"x":")" + big + R"("}})",
      R"({"kind":"invoke","cmd":"a","args":[")" + big + R"("]})",
      R"({"kind":"invoke","cmd":"a","args":{"x":")" + big + R"(})",
  };
  for (const auto& text : others) EXPECT_FALSE(desktop::split_message(text, desktop::text_argument_size));
  // An envelope without arguments stays one.
  auto bare = desktop::split_message(R"({"kind":"invoke","cmd":"a","pad":")" + big + R"("})", desktop::text_argument_size);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->message.contains("args"));
  // Small arguments stay values.
  auto small = desktop::split_message(R"({"kind":"invoke","cmd":"a","args":{"x":[1,"y"]},"eventAnswers":true})",
                                      desktop::text_argument_size);
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->texts.empty());
  EXPECT_EQ(small->message["args"], (json{{"x", {1, "y"}}}));
  EXPECT_EQ(small->message["eventAnswers"], true);
}

TEST_F(Route, FacilityOperationsAndReady) {
  auto label = post(json{{"kind", "plugin"}, {"plugin", "window"}, {"op", "label"}}, "finestra-0123");
  EXPECT_TRUE(label.ok);
  EXPECT_EQ(label.text, "\"finestra-0123\"");

  auto unknown = post(json{{"kind", "plugin"}, {"plugin", "window"}, {"op", "set_title"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.text.find("set_title"), std::string::npos);
  auto no_facility = post(json{{"kind", "plugin"}, {"plugin", "shell"}, {"op", "open"}});
  EXPECT_FALSE(no_facility.ok);
  EXPECT_NE(no_facility.text.find("shell"), std::string::npos);

  auto broke = post(json{{"kind", "plugin"}, {"plugin", "event"}, {"op", "boom"}});
  EXPECT_FALSE(broke.ok);
  EXPECT_EQ(broke.text, "\"it broke\"");

  auto ready = post(json{{"kind", "ready"}});
  EXPECT_TRUE(ready.ok);
  EXPECT_EQ(readies, 1);

  auto bad = post(json{{"kind", "hello"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(readies, 1);
}

TEST_F(Route, PermissionRefusesBeforeTheOperationRuns) {
  bool ran = false;
  plugins.add_sync("process", "exit", [&ran](const desktop::PluginCall&) {
    ran = true;
    return lib::ok_null();
  });
  plugins.set_permission(
      [](std::string_view window, std::string_view, std::string_view) -> std::optional<std::string> {
        if (window == "main" || window.starts_with("finestra-")) return std::nullopt;
        return "refused";
      });
  auto refused = post(json{{"kind", "plugin"}, {"plugin", "process"}, {"op", "exit"}}, "other");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "\"refused\"");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(post(json{{"kind", "plugin"}, {"plugin", "process"}, {"op", "exit"}}, "finestra-ab").ok);
  EXPECT_TRUE(ran);
}

}  // namespace
