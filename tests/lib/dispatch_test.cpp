#include <algorithm>
#include <set>
#include <future>

#include <gtest/gtest.h>

#include "src/app/application.hpp"
#include "tests/support/commands.hpp"

namespace {

bool handled(lib::Context& context, std::string name) {
  return context.invoke_handler({std::move(name), nlohmann::json::object(), "main", [](lib::Reply) {}});
}

class Dispatch : public testing::Test {
 protected:
  std::shared_ptr<support::TestApp> host = std::make_shared<support::TestApp>();
  std::unique_ptr<lib::Context> context = app::build(host);
};

TEST_F(Dispatch, UnknownNamesAreNotHandled) {
  for (const char* name : {"terminal_Write", "terminal_write ", "terminal", "", "x_very_long_name_that_is_not_known"})
    EXPECT_FALSE(handled(*context, name)) << name;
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
  auto first = support::call(*context, "take_pending_imports");
  ASSERT_TRUE(first.ok);
  auto paths = nlohmann::json::parse(first.text);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(paths[0].get<std::string>().ends_with("/a.ORTIVANE"));
  EXPECT_EQ(paths[1], "/x/b.ortivane");
  EXPECT_EQ(support::call(*context, "take_pending_imports").text, "[]");
}

}  // namespace
