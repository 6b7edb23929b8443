// Files dragged from another program onto the real program's window, with the real pointer (XTest through
// xdotool) on the session's own display: a small GTK drag source of ours offers text/uri-list, the program takes
// the drag away from the page and hands the page "ortivane://drag-drop" events with the local paths; a drag that
// carries no files stays an ordinary page drag.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/drag.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* drag_event = "ortivane://drag-drop";

// Where the source window sits: right of the program's window (1100 px wide at the display's left edge).
constexpr int source_x = 1150;
constexpr int source_y = 40;
constexpr int source_size = 100;

using e2e::DragSource;
using e2e::Pointer;

// The program with recording in place: every event the page receives, and the page's own drag events.
struct Stage {
  std::unique_ptr<e2e::AppSession> app;
  std::unique_ptr<Pointer> pointer;
  std::pair<int, int> origin;  // the program window's top-left corner on the display

  static std::string skip_reason() { return e2e::drag_skip_reason(); }

  bool open() {
    app = e2e::start_ready();
    if (!app) return false;
    pointer = std::make_unique<Pointer>(*app);
    auto corner = pointer->window_origin("Ortivane");
    if (!corner) {
      ADD_FAILURE() << "the program's window was not found on the display";
      return false;
    }
    origin = *corner;
    app->record_events();
    app->execute(R"(
      window.__pageDrags = [];
      for (const type of ["dragenter", "dragover", "drop"])
        document.addEventListener(type, (event) => {
          event.preventDefault();  // takes the drop, so WebKit never opens what was dropped
          if (type !== "dragover")
            window.__pageDrags.push([type, event.dataTransfer.getData("text/plain"),
                                     event.dataTransfer.getData("text/uri-list").trim()]);
        });
      return true;)");
    return true;
  }

  json drag_events() {
    json out = json::array();
    for (const auto& event : app->recorded_events())
      if (event.at(0) == drag_event) out.push_back(event.at(1));
    return out;
  }
  bool wait_drag_event(const std::string& type) {
    return app->wait_for("return (window.__e2eEvents || []).some(([name, p]) => name === '" + std::string(drag_event) +
                             "' && p && p.type === '" + type + "');",
                         20s);
  }
  // Waits for an "over" at this point of the display.
  bool wait_over(int x, int y) {
    json at = position(x, y);
    return app->wait_for("return (window.__e2eEvents || []).some(([name, p]) => name === '" + std::string(drag_event) +
                             "' && p && p.type === 'over' && p.position.x === " + at["x"].dump() +
                             " && p.position.y === " + at["y"].dump() + ");",
                         20s);
  }
  json position(int x, int y) const { return {{"x", x - origin.first}, {"y", y - origin.second}}; }

  // Presses on the source and moves far enough for the drag to begin.
  ::testing::AssertionResult begin_drag(DragSource& source) {
    if (auto failure = source.begin_drag(*pointer); !failure.empty()) return ::testing::AssertionFailure() << failure;
    return ::testing::AssertionSuccess();
  }
};

TEST(FileDragDrop, FilesDroppedOnTheWindowArriveAsEventsWithTheirPaths) {
  if (auto reason = Stage::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  support::TempDir dir("ortivane-drop");
  // Names that must survive the URI round trip: a space, a non-ASCII letter, a percent sign.
  const fs::path key = dir.path() / "chiave di prova è.pem";
  const fs::path other = dir.path() / "100% id_ed25519";
  support::write_file(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  support::write_file(other, "x");

  Stage stage;
  ASSERT_TRUE(stage.open());
  auto source = DragSource::start(*stage.pointer, source_x, source_y, source_size, {"--uri", e2e::file_uri(key), "--uri", "https://example.invalid/x",
                                                   "--uri", e2e::file_uri(other)});
  ASSERT_TRUE(source) << "the drag source did not start";
  const json paths = {key.string(), other.string()};  // the web address is left out

  ASSERT_TRUE(stage.begin_drag(*source));
  ASSERT_TRUE(stage.pointer->move(600, 400));
  ASSERT_TRUE(stage.wait_drag_event("enter")) << stage.app->diagnosis() << "\n" << stage.drag_events().dump();
  ASSERT_TRUE(stage.pointer->move(640, 420));
  ASSERT_TRUE(stage.wait_over(640, 420)) << stage.drag_events().dump();
  ASSERT_TRUE(stage.pointer->release());
  ASSERT_TRUE(stage.wait_drag_event("drop")) << stage.drag_events().dump();
  auto end = source->wait_line("end");
  ASSERT_TRUE(end) << source->seen();
  EXPECT_EQ(*end, "end 1 copy") << "the source must learn that its files were copied, never moved";

  json events = stage.drag_events();
  ASSERT_GE(events.size(), 3u) << events.dump();
  EXPECT_EQ(events.front(), (json{{"type", "enter"}, {"paths", paths}, {"position", stage.position(600, 400)}}));
  EXPECT_EQ(events.back(), (json{{"type", "drop"}, {"paths", paths}, {"position", stage.position(640, 420)}}));
  for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["type"], "over") << events.dump();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [&](const json& e) { return e == json{{"type", "over"}, {"position", stage.position(640, 420)}}; }))
      << events.dump();

  // The page saw no drag of its own and still shows the program's page.
  EXPECT_EQ(stage.app->execute("return window.__pageDrags;"), json::array());
  EXPECT_TRUE(stage.app->url().starts_with("app://main/")) << stage.app->url();
  EXPECT_EQ(stage.app->execute("return document.documentElement.dataset.ready;"), "1");
}

TEST(FileDragDrop, FilesDraggedAwayAgainGiveLeaveAndNoDropThenTheNextDragDrops) {
  if (auto reason = Stage::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  support::TempDir dir("ortivane-drop");
  const fs::path key = dir.path() / "id_rsa";
  support::write_file(key, "x");

  Stage stage;
  ASSERT_TRUE(stage.open());
  auto source = DragSource::start(*stage.pointer, source_x, source_y, source_size, {"--uri", e2e::file_uri(key)});
  ASSERT_TRUE(source) << "the drag source did not start";

  ASSERT_TRUE(stage.begin_drag(*source));
  ASSERT_TRUE(stage.pointer->move(300, 200));
  ASSERT_TRUE(stage.wait_drag_event("enter")) << stage.app->diagnosis() << "\n" << stage.drag_events().dump();
  // Out to the bare screen below the source, and let go there.
  ASSERT_TRUE(stage.pointer->move(source->x(), 700));
  ASSERT_TRUE(stage.wait_drag_event("leave")) << stage.drag_events().dump();
  ASSERT_TRUE(stage.pointer->release());
  auto end = source->wait_line("end");
  ASSERT_TRUE(end) << source->seen();
  EXPECT_TRUE(end->starts_with("end 0")) << *end;

  json events = stage.drag_events();
  ASSERT_GE(events.size(), 2u) << events.dump();
  EXPECT_EQ(events.front(), (json{{"type", "enter"}, {"paths", {key.string()}}, {"position", stage.position(300, 200)}}));
  EXPECT_EQ(events.back(), (json{{"type", "leave"}}));
  for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["type"], "over") << events.dump();
  EXPECT_EQ(stage.app->execute("return window.__pageDrags;"), json::array());

  // The next drag is followed from its start again, and this time dropped.
  const size_t before = events.size();
  ASSERT_TRUE(stage.begin_drag(*source));
  ASSERT_TRUE(stage.pointer->move(700, 500));
  ASSERT_TRUE(stage.wait_over(700, 500)) << stage.drag_events().dump();
  ASSERT_TRUE(stage.pointer->release());
  ASSERT_TRUE(stage.wait_drag_event("drop")) << stage.drag_events().dump();
  end = source->wait_line("end");
  ASSERT_TRUE(end) << source->seen();
  EXPECT_EQ(*end, "end 1 copy");
  events = stage.drag_events();
  ASSERT_GT(events.size(), before + 1) << events.dump();
  EXPECT_EQ(events[before], (json{{"type", "enter"}, {"paths", {key.string()}}, {"position", stage.position(700, 500)}}));
  EXPECT_EQ(events.back(), (json{{"type", "drop"}, {"paths", {key.string()}}, {"position", stage.position(700, 500)}}));
}

// Drags without local files (text, web addresses) stay the page's own: it gets its drag events and the drop,
// and the program sends none of its file events.
TEST(FileDragDrop, DragsWithoutFilesStayPageDrags) {
  if (auto reason = Stage::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  struct Case {
    std::vector<std::string> offer;
    std::string text;      // what the page reads as text/plain
    std::string uri_list;  // and as text/uri-list
  };
  const std::vector<Case> cases{
      {{"--text", "ssh utente@server"}, "ssh utente@server", ""},
      {{"--uri", "https://example.invalid/chiave.pem"}, "https://example.invalid/chiave.pem",
       "https://example.invalid/chiave.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer.at(1));
    Stage stage;
    ASSERT_TRUE(stage.open());
    auto source = DragSource::start(*stage.pointer, source_x, source_y, source_size, c.offer);
    ASSERT_TRUE(source) << "the drag source did not start";

    ASSERT_TRUE(stage.begin_drag(*source));
    ASSERT_TRUE(stage.pointer->move(500, 300));
    ASSERT_TRUE(stage.app->wait_for("return window.__pageDrags.some(([type]) => type === 'dragenter');", 20s))
        << stage.app->diagnosis();
    ASSERT_TRUE(stage.pointer->move(520, 310));
    ASSERT_TRUE(stage.pointer->release());
    ASSERT_TRUE(stage.app->wait_for("return window.__pageDrags.some(([type]) => type === 'drop');", 20s))
        << stage.app->execute("return window.__pageDrags;").dump();
    ASSERT_TRUE(source->wait_line("end")) << source->seen();

    json drops = stage.app->execute("return window.__pageDrags.filter(([type]) => type === 'drop');");
    ASSERT_EQ(drops.size(), 1u) << drops.dump();
    EXPECT_EQ(drops[0][1], c.text);
    if (!c.uri_list.empty()) {
      EXPECT_EQ(drops[0][2], c.uri_list);
    }
    EXPECT_EQ(stage.drag_events(), json::array());
    EXPECT_TRUE(stage.app->url().starts_with("app://main/")) << stage.app->url();
  }
}


// A drag that starts in the page itself (WebKit is then the drag source) stays the page's too, also when it
// carries a web address as text/uri-list.
TEST(FileDragDrop, DragsInsideThePageStayThePages) {
  if (auto reason = Stage::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  struct Case {
    json data;  // what the page's own drag carries, by type
  };
  const std::vector<Case> cases{
      {{{"text/plain", "ssh utente@server"}}},
      {{{"text/plain", "ssh utente@server"}, {"text/uri-list", "https://example.invalid/chiave.pem"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    Stage stage;
    ASSERT_TRUE(stage.open());
    // A draggable box at the page's top left (CSS pixels are display pixels here).
    stage.app->execute(R"(
      const [data] = arguments;
      const box = document.createElement("div");
      box.draggable = true;
      box.textContent = "trascinami";
      box.style.cssText = "position:fixed;left:40px;top:40px;width:160px;height:80px;background:#fff;z-index:2147483647";
      box.addEventListener("dragstart", (event) => {
        window.__dragStarted = true;
        for (const [type, text] of Object.entries(data)) event.dataTransfer.setData(type, text);
      });
      document.body.append(box);
      return true;)",
                       json::array({c.data}));
    const int x = stage.origin.first + 120;
    const int y = stage.origin.second + 80;
    ASSERT_TRUE(stage.pointer->move(x, y));
    ASSERT_TRUE(stage.pointer->press());
    ASSERT_TRUE(stage.pointer->move(x + 30, y + 30));
    ASSERT_TRUE(stage.app->wait_for("return window.__dragStarted === true;", 20s)) << stage.app->diagnosis();
    ASSERT_TRUE(stage.pointer->move(stage.origin.first + 600, stage.origin.second + 400));
    ASSERT_TRUE(stage.app->wait_for("return window.__pageDrags.some(([type]) => type === 'dragenter');", 20s))
        << stage.app->diagnosis();
    ASSERT_TRUE(stage.pointer->move(stage.origin.first + 620, stage.origin.second + 410));
    ASSERT_TRUE(stage.pointer->release());
    ASSERT_TRUE(stage.app->wait_for("return window.__pageDrags.some(([type]) => type === 'drop');", 20s))
        << stage.app->execute("return window.__pageDrags;").dump();

    json drops = stage.app->execute("return window.__pageDrags.filter(([type]) => type === 'drop');");
    ASSERT_EQ(drops.size(), 1u) << drops.dump();
    EXPECT_EQ(drops[0][1], "ssh utente@server");
    EXPECT_EQ(drops[0][2], c.data.value("text/uri-list", ""));
    EXPECT_EQ(stage.drag_events(), json::array());
    EXPECT_TRUE(stage.app->url().starts_with("app://main/")) << stage.app->url();
  }
}
}  // namespace
