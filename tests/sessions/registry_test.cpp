/*
 * Exercises the terminal registry, its input queue, the screen ring and two text helpers with no
 * server behind them. A tab here is a slot written straight into the registry's map, and the test
 * plays the session task by holding the receiving end of the slot's queue. Calls go in through the
 * registry's functions; what they did is read back as events in the recording sink, as snapshots
 * or as queued messages. Asking a prompt blocks, so those tests ask on a second thread, wait for
 * the prompt event, answer or cancel, and join before they read the result.
 */
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "src/sessions/registry.hpp"
#include "tests/sessions/recording_sink.hpp"

namespace {

using namespace testing_sessions;
using sessions::TerminalConnState;
using sessions::TerminalInput;

// Members are initialised in the order they are declared: the sink must exist before the registry
// takes it, and the registry before `r` refers to its handle.
class Registry : public testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  sessions::TerminalRegistry registry{sink};
  const sessions::RegistryHandle& r = registry.handle();

  // A tab whose session task is `task`, with the receiving end of its input queue.
  sessions::InputReceiver open_tab(const std::string& id, std::uint64_t task = 7,
                                   TerminalConnState state = TerminalConnState::connecting()) {
    auto [sender, receiver] = sessions::make_input_queue();
    std::lock_guard lock(r->slots_mutex);
    // The index operator makes the slot when the id is new and reuses it otherwise, so opening the
    // same id again would replace its task, queue and state.
    auto& slot = r->slots[id];
    slot.task = task;
    // The slot gets the sender itself and no copy stays here, so removing the slot is enough to
    // close the queue.
    slot.input = std::move(sender);
    slot.state = std::move(state);
    // A structured binding is not moved implicitly by a return; without the move a copy of the
    // receiver would be asked for.
    return std::move(receiver);
  }
  bool has_slot(const std::string& id) {
    std::lock_guard lock(r->slots_mutex);
    // Looks with contains, since the index operator would create the very slot whose absence the
    // tests check.
    return r->slots.contains(id);
  }
  // Drains without waiting. It stops at an empty queue and at a closed one alike, so a test that
  // cares which it was has to call try_next once more.
  std::vector<TerminalInput> take_all(sessions::InputReceiver& receiver) {
    std::vector<TerminalInput> out;
    for (;;) {
      auto next = receiver.try_next();
      if (next.status != sessions::InputReceiver::Status::message) return out;
      out.push_back(std::move(next.input));
    }
  }
};

TEST(ScriptKeystrokes, LineEndsBecomeCarriageReturns) {
  // Each line end, whether \r\n, \n or \r, turns into one \r, and one more \r is added at the end
  // even if the script already had one. "ls\n" thus gives ls, \r for its newline and \r for the
  // end, while the pair in "a\r\nb" counts once.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\r"},
      {"ls", "ls\r"},
      {"ls\n", "ls\r\r"},
      {"a\r\nb", "a\rb\r"},
      {"first\r\nsecond\n", "first\rsecond\r\r"},
      {"a\rb", "a\rb\r"},
      {"\n\n", "\r\r\r"},
      {"a\r\n\r\nb", "a\r\rb\r"},
  };
  for (const auto& [script, keys] : cases) EXPECT_EQ(sessions::script_keystrokes(script), keys) << script;
}

// Compares the ring with a plain string that keeps everything. The fixed seed makes the same
// chunks come on each run, so a failing chunk number can be reproduced.
TEST(ScreenRing, KeepsTheNewestBytesInOrder) {
  std::mt19937 random(42);
  sessions::ScreenRing ring;
  std::string all;
  for (int i = 0; i < 150; ++i) {
    std::size_t n = random() % 9000;
    // Happens in rounds 0, 47, 94 and 141. The first fills the empty ring in one go, and the small
    // chunks after it have to push old bytes out across the ring's end.
    if (i % 47 == 0) n = sessions::ScreenRing::limit + random() % 5;  // a chunk larger than the ring
    std::string chunk(n, '\0');
    for (auto& c : chunk) c = static_cast<char>('a' + random() % 26);
    ring.append(chunk);
    all += chunk;
    // The min keeps the unsigned subtraction from wrapping while fewer bytes than the limit have
    // been written.
    auto expected = all.substr(all.size() - std::min(all.size(), sessions::ScreenRing::limit));
    ASSERT_EQ(ring.contents(), expected) << "after chunk " << i;
  }
  ring.clear();
  EXPECT_EQ(ring.contents(), "");
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(sessions::base64(""), "");
  EXPECT_EQ(sessions::base64("f"), "Zg==");
  EXPECT_EQ(sessions::base64("fo"), "Zm8=");
  EXPECT_EQ(sessions::base64("foo"), "Zm9v");
  // The bytes 11111011 11111111 split into 62, 63 and 60, which are +, / and 8. This reaches the
  // two signs in which the URL alphabet differs.
  EXPECT_EQ(sessions::base64("\xfb\xff"), "+/8=");
}

TEST_F(Registry, OutputCountsFromOneAndTheRingKeepsItsLimit) {
  auto input = open_tab("T");
  sessions::push_output(r, "T", 7, "hi");
  // With "hi" before it 600002 bytes are sent and 524288 are kept, so "hi" and the first 75712
  // bytes of this chunk drop out. The z at the end shows a tail that is cut one byte off.
  std::string big(600000, 'x');
  big.back() = 'z';
  sessions::push_output(r, "T", 7, big);
  auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"id", "T"}, {"seq", 1}, {"data", "aGk="}}));
  EXPECT_EQ(events[1].payload["seq"], 2);
  EXPECT_EQ(RecordingSink::decode(events[1].payload["data"]), big);  // the event carries the whole chunk
  auto snap = sessions::snapshot(r, "T");
  EXPECT_EQ(snap["seq"], 2);
  auto screen = RecordingSink::decode(snap["screen"]);
  EXPECT_EQ(screen, big.substr(big.size() - 524288));
}

// Output needs both an existing slot and that slot's current task number: the first push has a
// stale number, the second a fitting number but no slot.
TEST_F(Registry, OutputOfAnOlderTaskOrAClosedTabIsDropped) {
  auto input = open_tab("T", 8);
  sessions::push_output(r, "T", 7, "old");
  sessions::push_output(r, "gone", 8, "x");
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_FALSE(has_slot("gone"));
}

TEST_F(Registry, SnapshotOfAnUnknownTabIsIdleAndKeepsNothing) {
  // Comparing the dumped text also fixes the order of the keys, which a comparison of json objects
  // would let pass.
  EXPECT_EQ(sessions::snapshot(r, "new").dump(), R"({"state":{"kind":"idle"},"screen":"","seq":0,"prompt":null})");
  EXPECT_FALSE(has_slot("new"));
}

TEST_F(Registry, SnapshotWritesStatesInRecordOrder) {
  auto input = open_tab("T", 7, TerminalConnState::failed({"%@: %@", "Richiesta PTY fallita", "no"}));
  EXPECT_EQ(sessions::snapshot(r, "T")["state"].dump(),
            R"({"kind":"failed","message":{"key":"%@: %@","arg":"Richiesta PTY fallita","arg2":"no"}})");
  sessions::set_state(r, "T", 7, TerminalConnState::reconnecting(2));
  EXPECT_EQ(sessions::snapshot(r, "T")["state"].dump(), R"({"kind":"reconnecting","attempt":2})");
  EXPECT_EQ(sink->events().back().payload,
            (nlohmann::json{{"id", "T"}, {"state", {{"kind", "reconnecting"}, {"attempt", 2}}}}));
}

// Natural order reads digits as a number, so host9 precedes host10, where plain text order would
// put host10 first. C is left out because it is still connecting, though its name would sort
// before both.
TEST_F(Registry, ListHoldsConnectedTabsInNaturalOrder) {
  EXPECT_EQ(sessions::list_connected(r).dump(), "[]");
  auto a = open_tab("A", 1, TerminalConnState::connected("me@h10"));
  auto b = open_tab("B", 2, TerminalConnState::connected("h9"));
  auto c = open_tab("C", 3, TerminalConnState::connecting());
  {
    std::lock_guard lock(r->slots_mutex);
    r->slots["A"].name = "host10";
    r->slots["B"].name = "host9";
    r->slots["C"].name = "host1";
  }
  EXPECT_EQ(sessions::list_connected(r).dump(),
            R"([{"id":"B","name":"host9","subtitle":"h9"},{"id":"A","name":"host10","subtitle":"me@h10"}])");
}

TEST_F(Registry, InputReachesTheTaskOnlyWhileItRuns) {
  auto input = open_tab("T");
  sessions::send_input(registry, "T", "ls\r");
  sessions::send_resize(r, "T", 100, 40);
  sessions::send_input(registry, "nobody", "x");
  auto got = take_all(input);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, "ls\r");
  EXPECT_EQ(got[1].kind, TerminalInput::Kind::resize);
  EXPECT_EQ(got[1].cols, 100u);
  EXPECT_FALSE(has_slot("nobody"));
}

TEST_F(Registry, CloseEndsTheQueueAndRemovesTheSlotForGood) {
  auto input = open_tab("T");
  sessions::close_tab(r, "T");
  auto got = take_all(input);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, TerminalInput::Kind::close);
  // Closed and not merely empty: the only sender went away with the slot. The Close queued before
  // that was still delivered.
  EXPECT_EQ(input.try_next().status, sessions::InputReceiver::Status::closed);
  EXPECT_FALSE(has_slot("T"));
  // Late calls from a window for the closed tab leave nothing behind.
  sessions::send_input(registry, "T", "x");
  sessions::send_resize(r, "T", 1, 1);
  sessions::request_close(r, "T");
  sessions::snapshot(r, "T");
  sessions::close_tab(r, "unknown");
  EXPECT_FALSE(has_slot("T"));
  EXPECT_FALSE(has_slot("unknown"));
}

TEST_F(Registry, DisconnectCancelsAWaitingPrompt) {
  auto input = open_tab("T");
  // Starts with a value, so that an empty answer at the end can only come from what prompt_ask
  // returned.
  std::optional<std::vector<std::string>> answer{std::vector<std::string>{"unset"}};
  std::thread asker([&] {
    answer = sessions::prompt_ask(r, "T", {"Password", "", {{"Password:", false}}}, std::stop_token{});
  });
  // The name is tested first because the payload is const here, and indexing a const json object
  // with a key it lacks is undefined.
  ASSERT_GE(sink->wait_for([](const Event& e) { return e.name == "terminal-prompt" && !e.payload["prompt"].is_null(); }), 0);
  auto opened = sink->events().back().payload;
  EXPECT_EQ(opened["prompt"]["prompt"],
            nlohmann::json::parse(R"({"title":"Password","instruction":"","fields":[{"text":"Password:","echo":false}]})"));
  auto snap = sessions::snapshot(r, "T");
  EXPECT_EQ(snap["prompt"]["promptId"], opened["prompt"]["promptId"]);
  // The first 12 characters are the brace, the quoted key and the colon, so promptId has to be the
  // first key.
  EXPECT_EQ(snap["prompt"].dump().substr(0, 12), R"({"promptId":)");

  sessions::request_close(r, "T");
  EXPECT_TRUE(sessions::snapshot(r, "T")["prompt"].is_null());  // gone from the slot at once
  // The asker thread writes `answer` and may still be sending the null prompt, so both can be read
  // only after the join.
  asker.join();
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(sink->events().back().payload, (nlohmann::json{{"id", "T"}, {"prompt", nullptr}}));
  auto got = take_all(input);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, TerminalInput::Kind::close);
}

TEST_F(Registry, OnlyTheFirstAnswerCounts) {
  auto input = open_tab("T");
  for (bool cancel : {false, true}) {
    std::optional<std::vector<std::string>> answer;
    // Taken before the asker starts, so the second round cannot match a prompt event left by the
    // first.
    std::size_t from = sink->count();
    std::thread asker([&] { answer = sessions::prompt_ask(r, "T", {"Q", "", {}}, std::stop_token{}); });
    auto at = sink->wait_for([](const Event& e) { return e.name == "terminal-prompt"; }, from);
    ASSERT_GE(at, 0);
    std::string id = sink->events()[at].payload["prompt"]["promptId"];
    EXPECT_EQ(id.size(), 36u);
    if (cancel) {
      sessions::deliver_answer(r, id, std::nullopt);
    } else {
      sessions::deliver_answer(r, id, std::vector<std::string>{});
    }
    // Sent before the join, so it may arrive while the asker has not yet woken. The first delivery
    // must hold even then.
    sessions::deliver_answer(r, id, std::vector<std::string>{"late"});
    asker.join();
    EXPECT_EQ(answer.has_value(), !cancel);
    if (answer) { EXPECT_TRUE(answer->empty()); }
  }
}

TEST_F(Registry, AnAbandonedPromptStaysForTheEndingTask) {
  auto input = open_tab("T");
  std::stop_source stop;
  std::optional<std::vector<std::string>> answer{std::vector<std::string>{}};
  std::thread asker([&] { answer = sessions::prompt_ask(r, "T", {"Q", "", {}}, stop.get_token()); });
  ASSERT_GE(sink->wait_for([](const Event& e) { return e.name == "terminal-prompt"; }), 0);
  // A stop ends the wait in another way than a cancel: the asker returns without an answer but
  // leaves the prompt in the slot and announces nothing.
  stop.request_stop();
  asker.join();
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(sink->count(), 1u);  // no null prompt from the asker
  EXPECT_FALSE(sessions::snapshot(r, "T")["prompt"].is_null());
}

TEST(InputQueue, ClosesWhenTheLastSenderGoes) {
  auto [sender, receiver] = sessions::make_input_queue();
  bool hooked = false;
  receiver.on_close([&] { hooked = true; });
  {
    auto copy = sender;
    // Dropping one of two senders must not close the queue. The hook runs when `copy` goes at the
    // end of this block.
    sender = sessions::InputSender{};
    copy.send(TerminalInput::data("a"));
    EXPECT_FALSE(hooked);
  }
  EXPECT_TRUE(hooked);
  auto first = receiver.try_next();
  EXPECT_EQ(first.status, sessions::InputReceiver::Status::message);
  EXPECT_EQ(first.input.bytes, "a");
  // Messages sent before the close come out first; closed is reported once the queue has run dry.
  EXPECT_EQ(receiver.next(std::chrono::milliseconds(0)).status, sessions::InputReceiver::Status::closed);
}

TEST(InputQueue, CloseRunsTheHookAndWaitsAreWoken) {
  auto [sender, receiver] = sessions::make_input_queue();
  std::thread later([&] { sender.send(TerminalInput::close()); });
  // Without a time limit this returns only when a message arrives, whichever of the two threads
  // gets there first.
  auto next = receiver.next(std::nullopt);
  later.join();
  EXPECT_EQ(next.input.kind, TerminalInput::Kind::close);
  bool hooked = false;
  sender.send(TerminalInput::close());
  receiver.on_close([&] { hooked = true; });  // a Close already queued runs the hook at once
  EXPECT_TRUE(hooked);
  // Running the hook does not consume the Close. After it the queue is empty, not closed, because
  // `sender` is still alive.
  EXPECT_EQ(receiver.next(std::chrono::milliseconds(5)).status, sessions::InputReceiver::Status::message);
  EXPECT_EQ(receiver.next(std::chrono::milliseconds(5)).status, sessions::InputReceiver::Status::empty);
}

TEST(InputQueue, RemovingAHookWaitsForItsRunToFinish) {
  // The task removes its hook and then frees what the hook reaches: a Close racing it must not run it later.
  auto [sender, receiver] = sessions::make_input_queue();
  std::atomic<bool> running{false}, finished{false};
  receiver.on_close([&] {
    running = true;
    // Keeps the hook running long enough for the removal below to come in the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  std::thread closer([&] { sender.send(TerminalInput::close()); });
  while (!running) std::this_thread::yield();
  receiver.on_close({});
  // Checked before the join, since joining the closer would let the hook finish anyway and the
  // check would prove nothing.
  EXPECT_TRUE(finished);
  closer.join();
}

}  // namespace
