/*
 * Runs whole terminal sessions against an sshd that the fixture starts for each test. A connect
 * starts the session task, input goes in through the registry, and the shell's output and the
 * tab's states come back as events in the sink, which the tests wait for by index. An index or
 * count taken before an action keeps older events from satisfying the wait after it. Where a
 * connection has to break or fall silent, a relay stands between client and server. Typed commands
 * compute their markers, so the terminal's echo of the command line cannot be taken for its
 * result.
 */
#include "tests/sessions/session_fixture.hpp"

namespace {

using namespace testing_sessions;
using namespace std::chrono_literals;

TEST_F(SessionTest, ShellEchoesTypedInputAndExitEndsIdle) {
  connect("T", host(server->port()));
  ASSERT_GE(wait_state("T", "connected"), 0) << server->log();
  // A copy, taken after the connected event was seen, so indexes found in the sink up to that
  // event are valid in it.
  auto events = sink->events();
  // The reset reaches the windows first, as chunk 1.
  ASSERT_EQ(events[0].name, "terminal-data");
  EXPECT_EQ(events[0].payload["seq"], 1);
  // The literal is in two parts because c is a hex digit: written together, the escape would
  // swallow it.
  EXPECT_EQ(RecordingSink::decode(events[0].payload["data"]), "\x1b" "c");
  EXPECT_EQ(states("T"), (std::vector<std::string>{"connecting", "connected"}));
  // The event is already recorded, so this returns at once and serves only to look up its index.
  auto connected = sink->wait_for([](const Event& e) { return is_state(e, "T", "connected"); });
  EXPECT_EQ(events[connected].payload["state"]["subtitle"], support::Sshd::user() + "@127.0.0.1");
  EXPECT_EQ(sessions::list_connected(r()).size(), 1u);

  // The echoed line holds A$((6*7))B; A42B appears only once the shell has run it.
  EXPECT_TRUE(run("T", "echo A$((6*7))B", "A42B")) << sink->output("T");

  auto from = sink->count();
  sessions::send_input(*registry, "T", "exit\r");
  auto idle = wait_state("T", "idle", from);
  ASSERT_GE(idle, 0);
  events = sink->events();
  EXPECT_EQ(events[idle - 1].name, "terminal-prompt");  // the null prompt comes just before the last state
  EXPECT_TRUE(events[idle - 1].payload["prompt"].is_null());
  std::this_thread::sleep_for(100ms);  // room for a wrongly scheduled reconnect to show up
  EXPECT_EQ(states("T").back(), "idle");
  EXPECT_EQ(sessions::list_connected(r()).size(), 0u);
  // The seq numbers count every chunk once, in order.
  std::uint64_t seq = 0;
  // The counter is raised before each comparison, so the first chunk must be 1 and a skipped or
  // repeated number fails at that chunk.
  for (const auto& e : sink->events())
    if (e.name == "terminal-data") { EXPECT_EQ(e.payload["seq"].get<std::uint64_t>(), ++seq); }
}

TEST_F(SessionTest, TermEnvironmentAndSizeReachTheShell) {
  auto s = settings::TermSettings{};
  s.term = "vt220";
  // Stored before the connect so that the session starts with it. TearDown puts the default
  // settings back for the next test.
  settings::store_settings(s);
  auto c = host(server->port());
  // The test server's AcceptEnv names only the first variable. The second is refused, which must
  // leave it empty in the shell without ending the session.
  c.extra["environment"] = {{{"name", "ORTIVANE_TEST"}, {"value", "tavolo"}}, {{"name", "REFUSED_VAR"}, {"value", "x"}}};
  connect("T", c, {.cols = 120, .rows = 30});
  ASSERT_GE(wait_state("T", "connected"), 0) << server->log();
  // stty prints rows before columns, so 120 columns by 30 rows read "30 120". The empty place
  // between the two bars is the refused variable.
  EXPECT_TRUE(run("T", "echo \"[$TERM|$ORTIVANE_TEST|$REFUSED_VAR|$(stty size)]\"", "[vt220|tavolo||30 120]"))
      << sink->output("T");

  // The resize is sent before the command is typed, so the shell has to see the new size by the
  // time stty runs.
  sessions::send_resize(r(), "T", 100, 40);
  EXPECT_TRUE(run("T", "echo \"<$(stty size)>\"", "<40 100>")) << sink->output("T");
  std::lock_guard lock(r()->slots_mutex);
  EXPECT_EQ(r()->slots["T"].cols, 100u);
}

TEST_F(SessionTest, DefaultSizeSendsNoWindowChange) {
  connect("T", host(server->port()), {.cols = 80, .rows = 24});
  ASSERT_GE(wait_state("T", "connected"), 0);
  EXPECT_TRUE(run("T", "echo \"<$(stty size)>\"", "<24 80>")) << sink->output("T");
}

TEST_F(SessionTest, StartupScriptIsTypedAfterConnecting) {
  // The second line uses the variable set by the first, so up42 needs both lines run in order in
  // one shell. The script mixes both kinds of line end.
  connect("T", host(server->port()), {.startup = "X=$((6*7))\r\necho \"up$X\"\n"});
  ASSERT_GE(wait_state("T", "connected"), 0);
  EXPECT_TRUE(sink->wait_output("T", "up42")) << sink->output("T");
}

TEST_F(SessionTest, ASecondConnectWhileConnectedChangesNothing) {
  connect("T", host(server->port()));
  ASSERT_GE(wait_state("T", "connected"), 0);
  auto before = sink->count();
  connect("T", host(server->port()));
  std::this_thread::sleep_for(100ms);
  // The shell's own output may go on, but neither a reset nor a state follows.
  auto events = sink->events();
  for (auto i = before; i < events.size(); ++i) {
    EXPECT_NE(events[i].name, "terminal-state");
    // G2M= is the base64 form of the two reset bytes, escape and c.
    if (events[i].name == "terminal-data") { EXPECT_NE(events[i].payload["data"], "G2M="); }
  }
  // After the tab went idle a new connect resets it, continuing the count.
  sessions::request_close(r(), "T");
  ASSERT_GE(wait_state("T", "idle"), 0);
  // Read after the tab went idle, when the old shell adds no more output; the reset of the next
  // connect must then carry exactly the following number.
  auto seq = sessions::snapshot(r(), "T")["seq"].get<std::uint64_t>();
  auto from = sink->count();
  connect("T", host(server->port()));
  auto reset = sink->wait_for([](const Event& e) { return e.name == "terminal-data"; }, from);
  ASSERT_GE(reset, 0);
  EXPECT_EQ(sink->events()[reset].payload["seq"], seq + 1);
  // The reset goes out directly before the connecting state, so windows clear their screen before
  // they show the new attempt.
  EXPECT_EQ(sink->events()[reset + 1].payload["state"]["kind"], "connecting");
}

TEST_F(SessionTest, LostConnectionReconnectsAndRunsTheStartupScriptAgain) {
  auto relay = support::Relay::start(server->port());
  ASSERT_TRUE(relay);
  // This script has no line end of its own. The one added after a script is what makes the shell
  // run it.
  connect("T", host(relay->port()), {.startup = "echo \"boot$((6*7))\""});
  ASSERT_GE(wait_state("T", "connected"), 0);
  ASSERT_TRUE(sink->wait_output("T", "boot42"));
  auto from = sink->count();
  // Ends the connection from outside while the shell is running, which must count as a loss and
  // not as an exit.
  relay->cut();
  auto reconnecting = wait_state("T", "reconnecting", from);
  ASSERT_GE(reconnecting, 0) << sink->output("T");
  EXPECT_EQ(sink->events()[reconnecting].payload["state"]["attempt"], 1);
  sessions::send_input(*registry, "T", "echo typed$((1+1))\r");  // dropped while waiting
  ASSERT_GE(wait_state("T", "connecting", reconnecting), 0);
  ASSERT_GE(wait_state("T", "connected", reconnecting), 0);
  auto out_from = sink->output("T").size();
  EXPECT_TRUE(sink->wait_output("T", "boot42", out_from)) << sink->output("T");
  EXPECT_TRUE(run("T", "echo A$((6*7))B", "A42B"));
  // Searched after a command has made the round trip, so the new shell would have run earlier
  // input by now. The echo alone would show typed$((1+1)), never typed2.
  EXPECT_EQ(sink->output("T").find("typed2"), std::string::npos);
  // One connection for the first connect and one for the single reconnect.
  EXPECT_EQ(relay->accepted(), 2);
}

TEST_F(SessionTest, ASilentServerCountsAsLostThroughTheKeepaliveRule) {
  auto relay = support::Relay::start(server->port());
  // A short interval lets the missing replies add up well within the ten seconds allowed below.
  connect("T", host(relay->port()), {.keepalive_interval = 200ms});
  ASSERT_GE(wait_state("T", "connected"), 0);
  EXPECT_TRUE(run("T", "echo A$((6*7))B", "A42B"));
  auto from = sink->count();
  relay->freeze();  // no byte moves, no connection ends
  auto reconnecting = wait_state("T", "reconnecting", from, 10s);
  ASSERT_GE(reconnecting, 0);
  EXPECT_EQ(sink->events()[reconnecting].payload["state"]["attempt"], 1);
  // Closing during the pause ends the tab at once, without the attempt.
  sessions::request_close(r(), "T");
  ASSERT_GE(wait_state("T", "idle", reconnecting, 2s), 0);
  EXPECT_EQ(states("T").back(), "idle");
  // Still the first connection alone: the close during the pause kept the announced attempt from
  // being made.
  EXPECT_EQ(relay->accepted(), 1);
}

TEST_F(SessionTest, LostConnectionWithoutAutoreconnectFails) {
  auto s = settings::TermSettings{};
  // With reconnecting off, the loss leads straight to failed, with no reconnecting state in
  // between.
  s.autoreconnect = false;
  settings::store_settings(s);
  auto relay = support::Relay::start(server->port());
  connect("T", host(relay->port()));
  ASSERT_GE(wait_state("T", "connected"), 0);
  relay->cut();
  auto failed = wait_state("T", "failed");
  ASSERT_GE(failed, 0);
  EXPECT_EQ(sink->events()[failed].payload["state"]["message"],
            (nlohmann::json{{"key", "Connessione interrotta."}, {"arg", nullptr}, {"arg2", nullptr}}));
  EXPECT_EQ(states("T"), (std::vector<std::string>{"connecting", "connected", "failed"}));
}

TEST_F(SessionTest, FailedReconnectsAreRetriedThreeTimesThenFailWithTheirError) {
  auto relay = support::Relay::start(server->port());
  connect("T", host(relay->port()));
  ASSERT_GE(wait_state("T", "connected"), 0);
  relay.reset();  // connections cut and the port refused from now on
  // Longer than the default limit, because the pauses before three attempts have to pass first.
  auto failed = wait_state("T", "failed", 0, 30s);
  ASSERT_GE(failed, 0);
  // Two states for the first connection, a reconnecting and connecting pair for each of the three
  // attempts, then failed: nine in all.
  EXPECT_EQ(states("T"), (std::vector<std::string>{"connecting", "connected", "reconnecting", "connecting",
                                                   "reconnecting", "connecting", "reconnecting", "connecting",
                                                   "failed"}));
  std::vector<int> attempts;
  for (const auto& e : sink->events())
    if (is_state(e, "T", "reconnecting")) attempts.push_back(e.payload["state"]["attempt"]);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  auto message = sink->events()[failed].payload["state"]["message"];
  EXPECT_EQ(message["key"], "%@: %@");
  // The word comes from the connector's own error when ssh_connect fails, so the tab reports why
  // the last attempt failed and not that the connection was lost.
  EXPECT_EQ(message["arg"], "Connessione");
}

TEST_F(SessionTest, FirstConnectFailureEndsFailedAtOnce) {
  // A port with no listener, so the connect is refused. A tab that was never connected gets no
  // retries.
  auto port = support::free_port();
  connect("T", host(port));
  auto failed = wait_state("T", "failed");
  ASSERT_GE(failed, 0);
  EXPECT_EQ(states("T"), (std::vector<std::string>{"connecting", "failed"}));
}

TEST_F(SessionTest, ARefusedTerminalFailsTheTab) {
  // A second server that accepts the login but refuses a terminal. The tab must fail without
  // having reported connected, and without a retry.
  auto refusing = support::Sshd::start({.extra_config = {"PermitTTY no"}});
  ASSERT_TRUE(refusing);
  connect("T", host(refusing->port()));
  auto failed = wait_state("T", "failed");
  ASSERT_GE(failed, 0);
  auto message = sink->events()[failed].payload["state"]["message"];
  EXPECT_EQ(message["key"], "%@: %@");
  EXPECT_EQ(message["arg"], "Richiesta PTY fallita");
  EXPECT_EQ(states("T"), (std::vector<std::string>{"connecting", "failed"}));
}

TEST_F(SessionTest, CloseDuringAPromptEndsTheTabAndLeavesNoSlot) {
  connect("T", host(server->port()), {.connect = password_login(true)});
  auto asked = sink->wait_for([](const Event& e) { return e.name == "terminal-prompt" && !e.payload["prompt"].is_null(); });
  ASSERT_GE(asked, 0);
  EXPECT_EQ(sessions::snapshot(r(), "T")["state"]["kind"], "connecting");
  // Counted before the close, so that only a state sent after it can end the wait below.
  auto from = sink->count();
  sessions::close_tab(r(), "T");
  // Idle, or failed with the cancelled question when the connect's failure is seen before the Close.
  auto ended = sink->wait_for([](const Event& e) { return is_state(e, "T", "idle") || is_state(e, "T", "failed"); }, from);
  ASSERT_GE(ended, 0);
  auto state = sink->events()[ended].payload["state"];
  if (state["kind"] == "failed") { EXPECT_EQ(state["message"]["key"], "Autenticazione annullata."); }
  // Time for a late write by the ending task, which must not bring the removed slot back.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(r()->slots_mutex);
  EXPECT_FALSE(r()->slots.contains("T"));
}

TEST_F(SessionTest, AnsweredPromptConnectsWithTheSizeSetWhileConnecting) {
  connect("T", host(server->port()), {.cols = 90, .rows = 20, .connect = password_login(true)});
  auto asked = sink->wait_for([](const Event& e) { return e.name == "terminal-prompt" && !e.payload["prompt"].is_null(); });
  ASSERT_GE(asked, 0);
  // Replaces the 90 by 20 given at the start while the login still waits for its answer, so the
  // shell must open with 43 rows and 132 columns.
  sessions::send_resize(r(), "T", 132, 43);
  sessions::send_input(*registry, "T", "echo early$((1+1))\r");  // typed while connecting: dropped
  std::string prompt_id = sink->events()[asked].payload["prompt"]["promptId"];
  // The connector waits for this answer and logs in with its first field.
  sessions::deliver_answer(r(), prompt_id, std::vector<std::string>{support::Sshd::password()});
  ASSERT_GE(wait_state("T", "connected"), 0);
  EXPECT_TRUE(sessions::snapshot(r(), "T")["prompt"].is_null());
  EXPECT_TRUE(run("T", "echo \"<$(stty size)>\"", "<43 132>")) << sink->output("T");
  EXPECT_EQ(sink->output("T").find("early2"), std::string::npos);
}

TEST_F(SessionTest, SnapshotAfterMoreOutputThanTheRingHolds) {
  connect("T", host(server->port()));
  ASSERT_GE(wait_state("T", "connected"), 0);
  // About 900 KiB of numbered lines, then a marker.
  EXPECT_TRUE(run("T", "seq 1 130000; echo E$((6*7))E", "E42E"));
  auto snap = sessions::snapshot(r(), "T");
  auto seq = snap["seq"].get<std::uint64_t>();
  // The snapshot holds exactly the chunks numbered up to its seq that still fit.
  ASSERT_GE(sink->wait_for([&](const Event& e) { return e.name == "terminal-data" && e.payload["seq"] == seq; }), 0);
  auto screen = RecordingSink::decode(snap["screen"]);
  std::string all;
  std::uint64_t chunks = 0;
  for (const auto& e : sink->events())
    if (e.name == "terminal-data" && e.payload["seq"].get<std::uint64_t>() <= seq) {
      all += RecordingSink::decode(e.payload["data"]);
      ++chunks;
    }
  // Must hold before the substr below, whose start would wrap around if less than the limit had
  // been printed.
  ASSERT_GT(all.size(), sessions::ScreenRing::limit);
  EXPECT_EQ(screen.size(), sessions::ScreenRing::limit);
  EXPECT_EQ(screen, all.substr(all.size() - sessions::ScreenRing::limit));
  // Equal only if no number up to `seq` is missing or doubled among the recorded chunks.
  EXPECT_EQ(seq, chunks);
  // A fast stream leaves in large events, not one per read.
  EXPECT_LT(chunks, 400u);
}

}  // namespace
