// Reading arguments and taking supplied values, and which thread answers.
#include <sstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "src/lib/invoke.hpp"

namespace {

class NoApp final : public lib::AppHandle {
 public:
  void emit(std::string_view, lib::JsonText) override {}
  void emit_to(std::string_view, std::string_view, lib::JsonText) override {}
  std::vector<std::string> window_labels() override { return {}; }
};

struct Outcome {
  bool ok;
  std::string text;
};

class Arguments : public testing::Test {
 protected:
  Arguments() : context(std::make_shared<NoApp>()) {}

  // Calls `name` with a body and waits for its answer.
  Outcome call(const std::string& name, std::optional<nlohmann::json> body,
               std::optional<std::string> window = "main") {
    std::promise<lib::Reply> promise;
    auto future = promise.get_future();
    EXPECT_TRUE(context.invoke_handler({name, std::move(body), std::move(window),
                                        [&](lib::Reply r) { promise.set_value(std::move(r)); }}));
    auto reply = future.get();
    return {reply.has_value(), reply ? reply->text : reply.error().text};
  }

  lib::Context context;
};

// terminal_resize reads id, cols, rows: a whole number is 0 to 4294967295.
TEST_F(Arguments, WholeNumbers) {
  context.table().set("terminal_resize", [](lib::Call& call) -> lib::Reply {
    auto id = call.arg<std::string>("id");
    auto cols = call.arg<std::uint32_t>("cols");
    auto rows = call.arg<std::uint32_t>("rows");
    return lib::ok(nlohmann::json::array({id, cols, rows}));
  });
  struct Case {
    nlohmann::json cols;
    bool accepted;
  };
  const Case cases[] = {{0, true}, {80, true}, {4294967295u, true}, {80.5, false},
                        {-1, false}, {4294967296ull, false}, {"80", false}, {nullptr, false}};
  for (const auto& c : cases) {
    auto got = call("terminal_resize", nlohmann::json{{"id", "A"}, {"cols", c.cols}, {"rows", 24}});
    EXPECT_EQ(got.ok, c.accepted) << c.cols.dump() << " " << got.text;
    if (!c.accepted) {
      auto text = nlohmann::json::parse(got.text).get<std::string>();
      EXPECT_NE(text.find("cols"), std::string::npos) << text;
      EXPECT_NE(text.find("terminal_resize"), std::string::npos) << text;
    }
  }
}

TEST_F(Arguments, MissingOptionalAndIgnoredKeys) {
  context.table().set("terminal_connect", [](lib::Call& call) -> lib::Reply {
    auto id = call.arg<std::string>("id");
    auto cols = call.arg<std::uint32_t>("cols");
    auto startup = call.arg<std::optional<std::string>>("startup");
    return lib::ok(nlohmann::json::array({id, cols, startup ? nlohmann::json(*startup) : nlohmann::json()}));
  });
  EXPECT_EQ(call("terminal_connect", nlohmann::json{{"id", "A"}, {"cols", 1}, {"startup", nullptr}}).text,
            R"(["A",1,null])");
  EXPECT_EQ(call("terminal_connect", nlohmann::json{{"id", "A"}, {"cols", 1}, {"x", 9}}).text, R"(["A",1,null])");
  EXPECT_EQ(call("terminal_connect", nlohmann::json{{"id", "A"}, {"cols", 1}, {"startup", "ls"}}).text,
            R"(["A",1,"ls"])");

  // The first value that cannot be read names itself; later ones are not read.
  auto bad = call("terminal_connect", nlohmann::json{{"id", "A"}, {"cols", -3}, {"startup", 5}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("`cols`"), std::string::npos) << bad.text;

  auto missing = call("terminal_connect", nlohmann::json{{"cols", 1}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "\"invalid args `id` for command `terminal_connect`: command terminal_connect missing required key id\"");

  // An array body: every required key is missing.
  EXPECT_EQ(call("terminal_connect", nlohmann::json::array({1, 2})).text,
            "\"invalid args `id` for command `terminal_connect`: command terminal_connect missing required key id\"");
  // A raw bytes body cannot be read at all.
  EXPECT_FALSE(call("terminal_connect", std::nullopt).ok);
}

TEST_F(Arguments, ListsAndPairs) {
  context.table().set("sftp_delete", [](lib::Call& call) -> lib::Reply {
    auto items = call.arg<std::vector<std::pair<std::string, bool>>>("items");
    return lib::ok(nlohmann::json(items.size()));
  });
  context.table().set("prompt_answer", [](lib::Call& call) -> lib::Reply {
    auto answers = call.arg<std::optional<std::vector<std::string>>>("answers");
    return lib::ok(answers ? nlohmann::json(*answers) : nlohmann::json());
  });
  EXPECT_EQ(call("sftp_delete", nlohmann::json{{"items", nlohmann::json::array({nlohmann::json::array({"/a", true}), nlohmann::json::array({"/b", false})})}}).text, "2");
  EXPECT_FALSE(call("sftp_delete", nlohmann::json{{"items", nlohmann::json::array({nlohmann::json::array({"/a"})})}}).ok);
  EXPECT_FALSE(call("sftp_delete", nlohmann::json{{"items", nlohmann::json::array({nlohmann::json::array({"/a", 1})})}}).ok);
  EXPECT_EQ(call("prompt_answer", nlohmann::json{{"promptId", "p"}}).text, "null");
  EXPECT_EQ(call("prompt_answer", nlohmann::json{{"answers", nullptr}}).text, "null");
  EXPECT_EQ(call("prompt_answer", nlohmann::json{{"answers", {"x"}}}).text, R"(["x"])");
  EXPECT_FALSE(call("prompt_answer", nlohmann::json{{"answers", {"x", 2}}}).ok);
}

struct Unregistered {};

TEST_F(Arguments, SuppliedValues) {
  context.table().set("take_launch", [](lib::Call& call) -> lib::Reply { return lib::ok(call.window()); });
  context.table().set("window_count", [](lib::Call& call) -> lib::Reply {
    call.state<Unregistered>("launches");
    return lib::ok_null();
  });
  EXPECT_EQ(call("take_launch", nlohmann::json::object()).text, R"("main")");
  EXPECT_FALSE(call("take_launch", nlohmann::json::object(), std::nullopt).ok);
  auto missing = call("window_count", nlohmann::json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("launches"), std::string::npos);
}

// Main-thread commands answer before the handler returns, on the caller's thread; task commands answer later
// from a thread of the runtime, and their blocking work runs in place there, so that no worker waits for
// another thread. A job that throws answers with an error.
TEST_F(Arguments, ThreadsAndFailures) {
  auto caller = std::this_thread::get_id();
  context.table().set("settings_get", [](lib::Call&) -> lib::Reply {
    std::ostringstream id;
    id << std::this_thread::get_id();
    return lib::ok(id.str());
  });
  context.table().set("store_start", [caller](lib::Call& call) -> lib::Reply {
    auto task = std::this_thread::get_id();
    auto blocking = call.blocking([] { return std::this_thread::get_id(); });
    return lib::ok(task != caller && blocking == task);
  });
  context.table().set("store_save", [](lib::Call& call) -> lib::Reply {
    call.blocking([]() -> int { throw std::runtime_error("disco pieno"); });
    return lib::ok_null();
  });

  bool answered_inline = false;
  EXPECT_TRUE(context.invoke_handler({"settings_get", nlohmann::json::object(), "main", [&](lib::Reply r) {
                                        std::ostringstream id;
                                        id << caller;
                                        answered_inline = r && r->text == nlohmann::json(id.str()).dump();
                                      }}));
  EXPECT_TRUE(answered_inline);

  EXPECT_EQ(call("store_start", nlohmann::json{{"untitled", "x"}}).text, "true");
  auto failed = call("store_save", nlohmann::json::object());
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.text.find("disco pieno"), std::string::npos);
  // The runtime still serves calls afterwards.
  EXPECT_EQ(call("store_start", nlohmann::json{{"untitled", "x"}}).text, "true");
}

TEST_F(Arguments, UnbuiltCommandsRejectClearly) {
  auto got = call("sftp_list", nlohmann::json{{"id", "x"}, {"path", "/"}});
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.text.find("sftp_list"), std::string::npos);
}

}  // namespace

// An argument kept as text (a large one from the page) reaches a command that reads values as a value.
TEST_F(Arguments, ArgumentsKeptAsTextReadAsValues) {
  context.table().set("terminal_write", [](lib::Call& call) -> lib::Reply {
    bool had_text = call.text("data") != nullptr;
    auto data = call.arg<nlohmann::json>("data");
    return lib::ok(nlohmann::json::array({had_text, data, call.arg<std::string>("id"), call.text("data") == nullptr}));
  });
  std::promise<lib::Reply> promise;
  auto future = promise.get_future();
  EXPECT_TRUE(context.invoke_handler({"terminal_write", nlohmann::json{{"id", "A"}}, "main",
                                      [&](lib::Reply r) { promise.set_value(std::move(r)); },
                                      lib::ArgTexts{{"data", R"({"b":[1,2],"a":"x"})"}}}));
  auto reply = future.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, R"([true,{"a":"x","b":[1,2]},"A",true])");
}
