// The terminal commands through the dispatcher, with the program's own connect pipeline against a real sshd.
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "src/lib/invoke.hpp"
#include "src/sessions/commands.hpp"
#include "src/sessions/registry.hpp"
#include "src/settings/settings.hpp"
#include "src/ssh/users.hpp"
#include "tests/sessions/recording_sink.hpp"
#include "tests/support/sshd.hpp"

namespace {

using namespace std::chrono_literals;
using testing_sessions::RecordingSink;

// The application handle of these tests: every event, as the windows would get it (name, JSON text).
class EventLog final : public lib::AppHandle {
 public:
  // May be called from a thread other than the test's, so the list changes only under the lock.
  // Parsing here also means that a payload that is not valid JSON throws at once.
  void emit(std::string_view event, lib::JsonText payload) override {
    {
      std::lock_guard lock(m_mutex);
      m_events.push_back({std::string(event), nlohmann::json::parse(payload.text)});
    }
    // The lock is already released, so a woken waiter does not run straight into it. Everyone is
    // woken because waits for an event and waits for output share this one condition.
    m_cv.notify_all();
  }
  // Events addressed to a single window are dropped, so the count and the waits cover broadcasts
  // only.
  void emit_to(std::string_view, std::string_view, lib::JsonText) override {}
  std::vector<std::string> window_labels() override { return {"main"}; }

  // The first event from index `from` that matches, waiting up to 20 s.
  std::optional<testing_sessions::Event> wait(const std::function<bool(const testing_sessions::Event&)>& match,
                                              std::size_t from = 0) {
    std::unique_lock lock(m_mutex);
    std::optional<testing_sessions::Event> found;
    // Each wake scans again from `from`, so an event that arrived before the call is found too.
    // The match is copied out, because the list may move its elements when it grows after the lock
    // is gone; a timeout gives an empty result.
    m_cv.wait_for(lock, 20s, [&] {
      for (std::size_t i = from; i < m_events.size(); ++i)
        if (match(m_events[i])) return found.emplace(m_events[i]), true;
      return false;
    });
    return found;
  }
  // Taken before an action and passed to `wait` as `from`, this limits the search to events that
  // come later.
  std::size_t count() {
    std::lock_guard lock(m_mutex);
    return m_events.size();
  }
  std::string output(const std::string& id) {
    std::lock_guard lock(m_mutex);
    return output_locked(id);
  }
  // Waits up to 20 s until the output of tab `id` satisfies `done`.
  bool wait_output(const std::string& id, const std::function<bool(const std::string&)>& done) {
    std::unique_lock lock(m_mutex);
    // The condition runs with the lock held, so it must use `output_locked`; calling `output`
    // would lock the same non-recursive mutex twice.
    return m_cv.wait_for(lock, 20s, [&] { return done(output_locked(id)); });
  }

 private:
  // The caller must hold `m_mutex`. The pieces are joined in order of arrival, so a text split
  // over several events is still found whole.
  std::string output_locked(const std::string& id) {
    std::string out;
    for (const auto& e : m_events)
      if (e.name == "terminal-data" && e.payload["id"] == id) out += RecordingSink::decode(e.payload["data"]);
    return out;
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<testing_sessions::Event> m_events;
};

class TerminalCommands : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // known_hosts.json and the settings of this run live in a folder of the test's own.
    static support::TempDir data("terminal-commands-data");
    // Set once, before any test of the suite stores its settings. The folder is a static local, so
    // it stays until the process ends.
    setenv("ORTIVANE_DATA_DIR", data.path().c_str(), 1);
  }
  void SetUp() override {
    settings::store_settings(settings::TermSettings{});
    ssh::forget_password(host_id);  // a password typed in an earlier run of the test is remembered
    // The context is new for every test, and so is the registry: no tab survives from one test to
    // the next. Its events go through the sink to `app`, where the waits look for them.
    context->states().put(std::make_shared<sessions::TerminalRegistry>(std::make_shared<lib::AppEventSink>(app)));
    sessions::register_commands(context->table());
  }
  void TearDown() override { context.reset(); }

  // Turns the reply callback into a plain return value by blocking until the reply comes, on
  // whichever thread. The callback refers to the local promise, so it must be called exactly once;
  // a command that never replied would hang here.
  lib::Reply call(std::string name, nlohmann::json args) {
    std::promise<lib::Reply> promise;
    auto future = promise.get_future();
    lib::dispatch(*context, {std::move(name), std::move(args), "main",
                             [&promise](lib::Reply r) { promise.set_value(std::move(r)); }});
    return future.get();
  }
  nlohmann::json host(std::uint16_t port) {
    return {{"id", host_id}, {"name", "pipeline"}, {"host", "127.0.0.1"},
            {"port", port}, {"username", support::Sshd::user()}, {"auth", "password"}};
  }
  // The name is tested first because other events need not have a "state", and reading a missing
  // key of a const JSON object is undefined.
  static bool state_is(const testing_sessions::Event& e, const char* kind) {
    return e.name == "terminal-state" && e.payload["id"] == "TAB" && e.payload["state"]["kind"] == kind;
  }

  static constexpr const char* host_id = "5C1B7A2E-0D3F-4E69-9A8B-7C6D5E4F3A21";
  // Must stay above `context`: members are initialised in order of declaration, and the context is
  // built from this pointer.
  std::shared_ptr<EventLog> app = std::make_shared<EventLog>();
  std::unique_ptr<lib::Context> context = std::make_unique<lib::Context>(app);
};

TEST_F(TerminalCommands, ArgumentsAreCheckedBeforeAnythingHappens) {
  // `key` is the argument that the error text must name between backquotes.
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* key;
  };
  // The sizes must be whole, not negative and within 32 bits: 4294967296 is 2^32, one past the
  // largest unsigned value. The other cases have a missing argument, a connection lacking its
  // fields, or a value of the wrong type, also inside a list.
  const Case cases[] = {
      {"terminal_write", {{"data", "x"}}, "id"},
      {"terminal_resize", {{"id", "T"}, {"cols", 80.5}, {"rows", 24}}, "cols"},
      {"terminal_resize", {{"id", "T"}, {"cols", -1}, {"rows", 24}}, "cols"},
      {"terminal_resize", {{"id", "T"}, {"cols", 4294967296}, {"rows", 24}}, "cols"},
      {"terminal_connect", {{"id", "T"}, {"connection", {{"id", "nope"}}}, {"cols", 80}, {"rows", 24}}, "connection"},
      {"terminal_connect", {{"id", "T"}, {"connection", host(22)}, {"cols", 80}, {"rows", 24}, {"startup", 5}}, "startup"},
      {"terminal_run_script", {{"ids", "T"}, {"script", "ls"}}, "ids"},
      {"prompt_answer", {{"promptId", "p"}, {"answers", {1}}}, "answers"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply.has_value()) << c.command;
    EXPECT_NE(reply.error().text.find(std::string("`") + c.key + "`"), std::string::npos) << reply.error().text;
  }
  // No event at all went out, so even the refused connects changed nothing a window could see.
  EXPECT_EQ(app->count(), 0u);
  // Well-formed calls about an unknown tab or prompt are not errors, nor are zero sizes or an
  // empty list. The snapshot of an unknown tab is a complete idle one.
  EXPECT_EQ(call("terminal_resize", {{"id", "T"}, {"cols", 0}, {"rows", 0}})->text, "null");
  EXPECT_EQ(call("terminal_run_script", {{"ids", nlohmann::json::array()}, {"script", "ls"}})->text, "null");
  EXPECT_EQ(call("prompt_answer", {{"promptId", "unknown"}})->text, "null");
  EXPECT_EQ(call("terminal_list", nlohmann::json::object())->text, "[]");
  EXPECT_EQ(call("terminal_snapshot", {{"id", "T"}})->text,
            R"({"state":{"kind":"idle"},"screen":"","seq":0,"prompt":null})");
}

TEST_F(TerminalCommands, ConnectAnswerTypeListAndClose) {
  auto server = support::Sshd::start();
  if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
  // The reply comes while the connection is still being made; if the command waited for the
  // outcome, this call would block before the test could answer the password prompt.
  ASSERT_EQ(call("terminal_connect", {{"id", "TAB"}, {"connection", host(server->port())}, {"cols", 100},
                                      {"rows", 30}, {"startup", nullptr}})->text,
            "null");
  // No password is stored: the pipeline asks for it through the tab.
  auto asked = app->wait([](const auto& e) { return e.name == "terminal-prompt" && !e.payload["prompt"].is_null(); });
  ASSERT_TRUE(asked) << server->log();
  // The snapshot carries the open prompt with the same id as the event, so a window that missed
  // the event can still answer it.
  auto snap = nlohmann::json::parse(call("terminal_snapshot", {{"id", "TAB"}})->text);
  EXPECT_EQ(snap["state"]["kind"], "connecting");
  EXPECT_EQ(snap["prompt"]["promptId"], asked->payload["prompt"]["promptId"]);
  call("prompt_answer", {{"promptId", asked->payload["prompt"]["promptId"]}, {"answers", {support::Sshd::password()}}});
  auto connected = app->wait([](const auto& e) { return state_is(e, "connected"); });
  ASSERT_TRUE(connected) << server->log();
  EXPECT_EQ(connected->payload["state"]["subtitle"], support::Sshd::user() + "@127.0.0.1");

  // The shell echoes the typed line, but with "$(stty size)" unexpanded, so "<30 100>" can only
  // come from running it. `stty` prints rows first, and these are the 30 rows and 100 columns
  // given at connect.
  call("terminal_write", {{"id", "TAB"}, {"data", "echo \"<$(stty size)>\"\r"}});
  // The tab is named twice and the script must run twice. The sum serves the same purpose as
  // above: the echo shows "$((20+1))", and only the output has "R21R".
  call("terminal_run_script", {{"ids", {"TAB", "TAB"}}, {"script", "echo R$((20+1))R"}});
  ASSERT_TRUE(app->wait_output("TAB", [](const std::string& out) {
    auto first = out.find("R21R\r\n");
    return out.find("<30 100>") != std::string::npos && first != std::string::npos &&
           out.find("R21R\r\n", first + 1) != std::string::npos;
  })) << app->output("TAB");
  EXPECT_EQ(nlohmann::json::parse(call("terminal_list", nlohmann::json::object())->text),
            nlohmann::json::parse(R"([{"id":"TAB","name":"pipeline","subtitle":")" + support::Sshd::user() +
                                  R"(@127.0.0.1"}])"));

  // Counted before the close, so that only an idle state sent after it can end the wait.
  auto from = app->count();
  call("terminal_close", {{"id", "TAB"}});
  // The task still tells the windows how the closed tab ended.
  ASSERT_TRUE(app->wait([](const auto& e) { return state_is(e, "idle"); }, from));
  // A closed tab answers like one that never existed: its screen text and sequence number are
  // gone.
  EXPECT_EQ(call("terminal_snapshot", {{"id", "TAB"}})->text,
            R"({"state":{"kind":"idle"},"screen":"","seq":0,"prompt":null})");
  EXPECT_EQ(call("terminal_list", nlohmann::json::object())->text, "[]");
}

}  // namespace
