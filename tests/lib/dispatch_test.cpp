#include <algorithm>
#include <set>
#include <future>

#include <gtest/gtest.h>

#include "src/app/application.hpp"

namespace {

class NullApp final : public lib::AppHandle {
 public:
  void emit(std::string_view event, lib::JsonText payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, payload.text);
  }
  void emit_to(std::string_view, std::string_view, lib::JsonText) override {}
  std::vector<std::string> window_labels() override { return {"main"}; }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

struct Answer {
  bool handled;
  bool ok;
  std::string text;
};

Answer call(lib::Context& context, std::string name, std::optional<nlohmann::json> body) {
  std::promise<lib::Reply> promise;
  auto future = promise.get_future();
  lib::Invocation inv{std::move(name), std::move(body), "main",
                      [&promise](lib::Reply r) { promise.set_value(std::move(r)); }};
  bool handled = context.invoke_handler(std::move(inv));
  if (!handled) return {false, false, ""};
  auto reply = future.get();
  return {true, reply.has_value(), reply ? reply->text : reply.error().text};
}

class Dispatch : public testing::Test {
 protected:
  std::shared_ptr<NullApp> host = std::make_shared<NullApp>();
  std::unique_ptr<lib::Context> context = app::build(host);
};

TEST_F(Dispatch, UnknownNamesAreNotHandled) {
  for (const char* name : {"terminal_Write", "terminal_write ", "terminal", "", "x_very_long_name_that_is_not_known"})
    EXPECT_FALSE(call(*context, name, nlohmann::json::object()).handled) << name;
}

TEST_F(Dispatch, TableHoldsEveryCommandOnce) {
  std::set<std::string_view> names;
  for (const auto& spec : lib::command_specs) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_NE(context->table().find(spec.name), nullptr);
  }
  auto count = [](lib::RunKind kind) {
    return std::count_if(lib::command_specs.begin(), lib::command_specs.end(),
                         [&](const lib::CommandSpec& s) { return s.kind == kind; });
  };
  EXPECT_EQ(count(lib::RunKind::main_thread), 44);
  EXPECT_EQ(count(lib::RunKind::task), 8);
  EXPECT_EQ(count(lib::RunKind::task_blocking), 27);
}

TEST_F(Dispatch, TakePendingImportsEmptiesTheList) {
  app::setup(*context, {"/usr/bin/ortivane", "a.ORTIVANE", "--flag", "/x/b.ortivane"});
  auto first = call(*context, "take_pending_imports", nlohmann::json::object());
  ASSERT_TRUE(first.ok);
  auto paths = nlohmann::json::parse(first.text);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(paths[0].get<std::string>().ends_with("/a.ORTIVANE"));
  EXPECT_EQ(paths[1], "/x/b.ortivane");
  EXPECT_EQ(call(*context, "take_pending_imports", nlohmann::json::object()).text, "[]");
}

}  // namespace
