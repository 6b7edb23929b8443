// The real program under Xvfb, driven through WebKitWebDriver: page start, the command bridge, broadcast events,
// the refusal of foreign pages, and a screenshot of the window kept in the build folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/desktop_session.hpp"

namespace {

using nlohmann::json;

class Program : public testing::Test {
 protected:
  void SetUp() override {
    auto missing = e2e::missing_parts();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
};

TEST_F(Program, PageCallsCommandsAndHearsEvents) {
  auto app = e2e::start_ready({.args = {"start.ortivane"}});
  ASSERT_TRUE(app);

  EXPECT_EQ(app->url(), "app://main/index.html");
  EXPECT_EQ(app->execute("return document.title;"), "Ortivane");
  EXPECT_EQ(app->execute("return window.__ORTIVANE_WINDOW__.label;"), "main");

  // The archive file of the command line went through the setup hook, and the page took it once at its start
  // (the hosts tests follow such an import to its hosts).
  EXPECT_EQ(app->invoke("take_pending_imports"), (json{{"ok", json::array()}}));

  EXPECT_EQ(app->invoke("window_count"), (json{{"ok", 1}}));
  EXPECT_EQ(app->invoke("take_launch"), (json{{"ok", nullptr}}));

  auto unknown = app->invoke("terminal_Write", json{{"id", "x"}});
  ASSERT_TRUE(unknown.contains("err"));
  EXPECT_NE(unknown["err"].get<std::string>().find("terminal_Write"), std::string::npos);

  // A broadcast reaches the page through its bridge.
  app->record_events();
  EXPECT_EQ(app->plugin("event", "emit", json{{"event", "e2e-ping"}, {"payload", {{"n", 1}, {"text", "è"}}}}),
            (json{{"ok", nullptr}}));
  ASSERT_TRUE(app->wait_for(
      "return (window.__e2eEvents || []).some(([n, p]) => n === 'e2e-ping' && p.n === 1 && p.text === '\\u00e8');",
      std::chrono::seconds(10)))
      << app->recorded_events().dump();
  EXPECT_EQ(app->plugin("event", "emit_to", json{{"target", "main"}, {"event", "e2e-direct"}, {"payload", 2}}),
            (json{{"ok", nullptr}}));
  EXPECT_TRUE(app->wait_for("return (window.__e2eEvents || []).some(([n, p]) => n === 'e2e-direct' && p === 2);",
                            std::chrono::seconds(10)));

  // Facility operations outside the permission set, or unknown, are refused with a text.
  auto refused = app->plugin("window", "set_title", json{{"title", "x"}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_NE(refused["err"].get<std::string>().find("set_title"), std::string::npos);

  // The window as it is now, kept for people to look at.
  std::string png = app->screenshot_png();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::filesystem::create_directories(e2e::artifact_dir());
  std::ofstream(e2e::artifact_dir() / "main-window.png", std::ios::binary) << png;
}

TEST_F(Program, TaskCommandOpensASecondWindow) {
  auto app = e2e::start_ready();
  ASSERT_TRUE(app);
  app->record_events();
  // open_window runs on a worker: its answer comes back to the page from another thread.
  EXPECT_EQ(app->invoke("open_window", json{{"launch", nullptr}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(app->invoke("window_count"), (json{{"ok", 2}}));
  EXPECT_TRUE(app->wait_for("return (window.__e2eEvents || []).some(([n, p]) => n === 'windows-changed' && p === 2);",
                            std::chrono::seconds(20)))
      << app->recorded_events().dump();
  auto bad = app->invoke("open_window", json{{"launch", "x"}});
  ASSERT_TRUE(bad.contains("err")) << bad.dump();
  EXPECT_EQ(app->invoke("window_count"), (json{{"ok", 2}}));
}

TEST_F(Program, SecondWindowTakesItsLaunchOnceAndTheCountFollows) {
  auto app = e2e::start_ready();
  ASSERT_TRUE(app);
  app->record_events();
  const std::string main_handle = app->window_handle();
  EXPECT_EQ(app->invoke("open_window", json{{"launch", {{"connectionId", "host-1"}, {"kind", "terminal"}}}}),
            (json{{"ok", nullptr}}));
  ASSERT_TRUE(app->wait_for(
      "return (window.__e2eEvents || []).some(([n, p]) => n === 'windows-changed' && p === 2);",
      std::chrono::seconds(20)))
      << app->recorded_events().dump();

  const std::string other = app->other_window(main_handle);
  ASSERT_FALSE(other.empty()) << "the driver never listed the second window";
  app->switch_to_window(other);
  ASSERT_TRUE(app->wait_ready());
  auto label = app->execute("return window.__ORTIVANE_WINDOW__.label;").get<std::string>();
  EXPECT_EQ(label.size(), 41u) << label;
  EXPECT_TRUE(label.starts_with("finestra-") &&
              label.find_first_not_of("0123456789abcdef", 9) == std::string::npos)
      << label;

  // The launch once, then nothing: the page took it at start. The window has the grants of the first one.
  EXPECT_EQ(app->invoke("take_launch"), (json{{"ok", nullptr}}));
  EXPECT_EQ(app->invoke("window_count"), (json{{"ok", 2}}));
  EXPECT_TRUE(app->plugin("app", "version").contains("ok"));
  EXPECT_TRUE(app->plugin("window", "set_title", json{{"title", "x"}}).contains("err"));

  try {
    app->plugin("window", "destroy");
  } catch (const std::exception&) {
    // The window may be gone before its answer reaches the script.
  }
  app->switch_to_window(main_handle);
  EXPECT_TRUE(app->wait_for(R"(
    const counts = (window.__e2eEvents || []).filter(([n]) => n === 'windows-changed').map(([, p]) => p);
    const two = counts.indexOf(2);
    return two >= 0 && counts.slice(two).includes(1);)",
                            std::chrono::seconds(20)))
      << app->recorded_events().dump();
  EXPECT_EQ(app->invoke("window_count"), (json{{"ok", 1}}));
  EXPECT_EQ(app->window_handles(), std::vector<std::string>{main_handle});
  // An event for a window that is gone is refused: a window merging into it keeps its tabs.
  auto gone = app->plugin("event", "emit_to", json{{"target", label}, {"event", "adopt-tabs"}, {"payload", json::array()}});
  EXPECT_TRUE(gone.contains("err")) << gone.dump();
}

TEST_F(Program, CloseRequestGoesToTheReadyPageAndDestroyEndsTheProgram) {
  auto app = e2e::start_ready();
  ASSERT_TRUE(app);
  app->record_events({"ortivane://close-requested"});  // the page's own handler would end the window
  EXPECT_EQ(app->plugin("window", "close"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(app->wait_for(
      "return (window.__e2eEvents || []).some(([n, p]) => n === 'ortivane://close-requested' && p === null);",
      std::chrono::seconds(10)))
      << app->recorded_events().dump();
  EXPECT_EQ(app->invoke("window_count"), (json{{"ok", 1}})) << "a ready page decides about closing";

  // The answer may or may not reach the script before the page is gone with its window.
  try {
    app->plugin("window", "destroy");
  } catch (const std::exception&) {
  }
  // The last window is gone: the program ends and the driver loses its browser.
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    try {
      app->execute("return 1;");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const std::exception&) {
      ended = true;
    }
  }
  EXPECT_TRUE(ended) << "the program kept running without a window";
}

TEST_F(Program, ForeignAddressesAreNeitherOpenedNorFetched) {
  auto app = e2e::start_ready();
  ASSERT_TRUE(app);

  // A listener of ours that must never see a connection from the page.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string remote = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  auto fetched = app->execute_async(
      "const [url, done] = arguments; fetch(url).then(() => done('loaded'), () => done('refused'));",
      json::array({remote}));
  EXPECT_EQ(fetched, "refused");
  auto image = app->execute_async(
      "const [url, done] = arguments; const i = new Image(); i.onload = () => done('loaded');"
      "i.onerror = () => done('refused'); i.src = url + 'x.png';",
      json::array({remote}));
  EXPECT_EQ(image, "refused");

  app->execute("window.location.href = arguments[0]; return true;", json::array({remote}));
  app->execute("window.open(arguments[0]); return true;", json::array({remote}));
  // The page is still ours and still answers commands.
  EXPECT_TRUE(app->wait_ready(std::chrono::seconds(5)));
  EXPECT_EQ(app->url(), "app://main/index.html");
  EXPECT_EQ(app->invoke("window_count"), (json{{"ok", 1}}));

  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the page reached a foreign address";
  ::close(listener);
}

TEST_F(Program, ReloadedPageGetsItsBridgeAndEventsBack) {
  auto app = e2e::start_ready();
  ASSERT_TRUE(app);
  // The first document comes with the load, a reload asks the app scheme for it: both are the same page.
  const std::string page = "return [location.href, document.title, document.querySelectorAll('script[type=module]').length];";
  const json first = app->execute(page);
  EXPECT_EQ(first, (json{"app://main/index.html", "Ortivane", 1}));
  app->execute("window.__before_reload = true; location.reload(); return true;");
  ASSERT_TRUE(app->wait_for("return !window.__before_reload && document.documentElement.dataset.ready === '1';"));
  EXPECT_EQ(app->execute(page), first);
  EXPECT_EQ(app->execute("return window.__ORTIVANE_WINDOW__.label;"), "main");
  app->record_events();
  EXPECT_EQ(app->plugin("event", "emit", json{{"event", "after-reload"}, {"payload", nullptr}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(app->wait_for("return (window.__e2eEvents || []).some(([n]) => n === 'after-reload');",
                            std::chrono::seconds(10)));
}

TEST_F(Program, ALostPageProcessIsReportedAndTheProgramKeepsRunning) {
  auto app = e2e::start_ready();
  ASSERT_TRUE(app);
  auto pages = app->processes("WebKitWebProcess");
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(::kill(pages[0], SIGKILL), 0);

  // The window stays (blank); the program says why on standard error and goes on running.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (app->diagnosis().find("the page process of window main is gone: it crashed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(app->diagnosis().find("the page process of window main is gone: it crashed"), std::string::npos)
      << app->diagnosis();
  EXPECT_EQ(app->processes("ortivane").size(), 1u);
}

}  // namespace
