// Questions: their two JSON forms, fresh ids, and the answer hand-over between threads.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "src/ssh/prompt.hpp"

namespace {

TEST(Prompt, JsonForms) {
  ssh::PromptRequest request{"0a1b2c3d-0000-4000-8000-000000000000",
                             {"Autenticazione", "", {{"Password", false}, {"Code \"1\"", true}}}};
  // The dumped text has its keys in alphabetical order, so "prompt" comes before "promptId" and
  // "echo" before "text". The value form below keeps them in the order they were put in, and both
  // must escape the quotes in the label.
  EXPECT_EQ(ssh::prompt_request_json(request).dump(),
            R"({"prompt":{"fields":[{"echo":false,"text":"Password"},{"echo":true,"text":"Code \"1\""}],)"
            R"("instruction":"","title":"Autenticazione"},"promptId":"0a1b2c3d-0000-4000-8000-000000000000"})");
  EXPECT_EQ(ssh::prompt_request_value(request).dump(),
            R"({"promptId":"0a1b2c3d-0000-4000-8000-000000000000","prompt":{"title":"Autenticazione",)"
            R"("instruction":"","fields":[{"text":"Password","echo":false},{"text":"Code \"1\"","echo":true}]}})");
  ssh::PromptRequest empty{"id", {"t", "i", {}}};
  // A form without fields must still give an empty array, not null.
  EXPECT_EQ(ssh::prompt_request_value(empty)["prompt"]["fields"].dump(), "[]");
}

TEST(Prompt, IdsAreFreshLowerCaseVersion4) {
  // The third group starts with the version digit 4 and the fourth with 8, 9, a or b, the variant
  // bits of a random UUID.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = ssh::new_prompt_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    // insert reports false for an id already in the set, so a repeat among the hundred fails here.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Prompt, OnlyTheFirstAnswerCounts) {
  ssh::PendingAnswers pending;
  auto slot = pending.open("p1");
  ssh::PromptAnswer got;
  // The thread may reach wait before or after the answers arrive, so the slot has to hold the
  // first one either way. Reading got is fine only after the join.
  std::thread waiter([&] { got = slot->wait({}); });
  pending.answer("unknown", std::vector<std::string>{"x"});
  pending.answer("p1", std::vector<std::string>{"first", "more texts than fields"});
  pending.answer("p1", std::vector<std::string>{"second"});
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"first", "more texts than fields"}));
}

// A cancel is an empty optional, while an answer with no texts is a present but empty vector; the
// checks keep the two apart.
TEST(Prompt, CancelStaleIdAndStop) {
  ssh::PendingAnswers pending;
  auto cancelled = pending.open("c");
  pending.answer("c", std::nullopt);
  EXPECT_FALSE(cancelled->wait({}));

  auto stale = pending.open("same");
  auto fresh = pending.open("same");
  EXPECT_FALSE(stale->wait({}));  // replaced: its waiter sees a cancel
  pending.answer("same", std::vector<std::string>{});
  auto answer = fresh->wait({});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->empty());

  auto waiting = pending.open("w");
  std::stop_source stop;
  // Starting with a value shows that the stop really made wait return an empty answer, and that
  // got was not just left untouched.
  ssh::PromptAnswer got = std::vector<std::string>{"unset"};
  std::thread waiter([&] { got = waiting->wait(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got);
}

}  // namespace
