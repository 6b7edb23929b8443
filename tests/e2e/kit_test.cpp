// The UI kit in the real program: the kit gallery test page (embedded in test builds) shows the palette, the
// icons, the buttons and fields, and one overlay at a time (modal, stock dialogs, context menu, prompt dialog).
// Each state is kept as a screenshot in the build folder (kit-*.png) and checked through the page's layout and
// through the pixels on screen.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/desktop_session.hpp"

namespace {

using nlohmann::json;

constexpr const char* gallery_url = "app://main/test-pages/kit.html";

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

Rgb parse_hex(const std::string& hex) {
  auto part = [&](int i) { return static_cast<int>(std::strtol(hex.substr(1 + 2 * i, 2).c_str(), nullptr, 16)); };
  return {part(0), part(1), part(2)};
}

// A decoded screenshot; the page reports CSS pixels, the picture may have more device pixels per CSS pixel.
class Picture {
 public:
  explicit Picture(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    if (ok && gdk_pixbuf_loader_get_pixbuf(loader)) m_pix = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    g_object_unref(loader);
  }
  ~Picture() {
    if (m_pix) g_object_unref(m_pix);
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  explicit operator bool() const { return m_pix != nullptr; }
  int width() const { return gdk_pixbuf_get_width(m_pix); }
  int height() const { return gdk_pixbuf_get_height(m_pix); }

  Rgb at(double css_x, double css_y, double scale) const {
    int x = std::clamp(static_cast<int>(css_x * scale), 0, width() - 1);
    int y = std::clamp(static_cast<int>(css_y * scale), 0, height() - 1);
    const guchar* p = gdk_pixbuf_read_pixels(m_pix) + y * gdk_pixbuf_get_rowstride(m_pix) +
                      x * gdk_pixbuf_get_n_channels(m_pix);
    return {p[0], p[1], p[2]};
  }

  // The rectangle (CSS pixels, widened by `margin`) as a PNG of its own.
  std::string crop_png(const json& rect, double scale, double margin) const {
    int x = std::max(0, static_cast<int>((rect["x"].get<double>() - margin) * scale));
    int y = std::max(0, static_cast<int>((rect["y"].get<double>() - margin) * scale));
    int w = std::min(width() - x, static_cast<int>((rect["width"].get<double>() + 2 * margin) * scale));
    int h = std::min(height() - y, static_cast<int>((rect["height"].get<double>() + 2 * margin) * scale));
    if (w <= 0 || h <= 0) return {};
    GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(m_pix, x, y, w, h);
    gchar* buffer = nullptr;
    gsize size = 0;
    std::string out;
    if (gdk_pixbuf_save_to_buffer(part, &buffer, &size, "png", nullptr, nullptr)) out.assign(buffer, size);
    g_free(buffer);
    g_object_unref(part);
    return out;
  }

 private:
  GdkPixbuf* m_pix = nullptr;
};

// Screen colours may differ from the style's by rounding only.
bool near(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
}

void keep(const std::string& name, const std::string& png) {
  std::filesystem::create_directories(e2e::artifact_dir());
  std::ofstream(e2e::artifact_dir() / name, std::ios::binary) << png;
}

class Kit : public testing::Test {
 protected:
  void SetUp() override {
    auto missing = e2e::missing_parts();
    if (!missing.empty()) GTEST_SKIP() << missing;
    auto session = e2e::AppSession::start();
    ASSERT_TRUE(session) << "the program did not start: " << session.error();
    app = std::move(*session);
    ASSERT_TRUE(app->wait_ready()) << "the main page never marked itself ready; " << app->diagnosis();
    app->execute("location.href = arguments[0]; return true;", json::array({gallery_url}));
    ASSERT_TRUE(app->wait_for("return location.pathname === '/test-pages/kit.html' && document.readyState === "
                              "'complete' && document.documentElement.dataset.ready === '1';"))
        << "the gallery page did not load; the page is " << app->url();
    // Unknown paths are answered with the main page: then this build has no test pages.
    if (!app->execute("return !!window.__kit;").get<bool>()) {
      GTEST_SKIP() << "the program was built without its test pages (configure with -DORTIVANE_TEST_PAGES=ON)";
    }
    scale = app->execute("return window.devicePixelRatio || 1;").get<double>();
  }

  void show(const std::string& scene, const json& point = nullptr) {
    json args = json::array({scene});
    if (point.is_array()) args.insert(args.end(), point.begin(), point.end());
    ASSERT_EQ(app->execute("return window.__kit.show(...arguments);", args), true) << scene;
    // The pieces add their window listeners and take the focus in effects, which run after the next frame.
    app->execute_async(
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 0)));");
  }

  json reports() { return app->execute("return window.__kit.reports;"); }
  json last_report() {
    json all = reports();
    return all.empty() ? json() : all.back();
  }

  // A key press as the page sees one from the keyboard: on the focused element, bubbling to the window.
  void press(const std::string& key) {
    app->execute(
        "const t = document.activeElement || document.body;"
        "t.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[0], bubbles: true, cancelable: true}));"
        "return true;",
        json::array({key}));
  }

  json rect_of(const std::string& selector) {
    return app->execute(
        "const e = document.querySelector(arguments[0]); if (!e) return null;"
        "const r = e.getBoundingClientRect(); return {x: r.x, y: r.y, width: r.width, height: r.height};",
        json::array({selector}));
  }

  std::string style_of(const std::string& selector, const std::string& property) {
    return app
        ->execute("const e = document.querySelector(arguments[0]);"
                  "return e ? getComputedStyle(e).getPropertyValue(arguments[1]) : null;",
                  json::array({selector, property}))
        .get<std::string>();
  }

  std::unique_ptr<e2e::AppSession> app;
  double scale = 1;
};

// The palette as the page declares it; the test compares it with its own copy of the colours.
const std::vector<std::pair<std::string, std::string>> palette_colours{
    {"--window", "#11131E"}, {"--sidebar", "#171A28"}, {"--panel", "#1E2233"},
    {"--card", "#23283C"},   {"--bar", "#262A51"},     {"--barSelected", "#3C4378"},
    {"--accent", "#22D3EE"}, {"--violet", "#A78BFA"},  {"--terminalBackground", "#0C0E17"},
    {"--terminalForeground", "#D9E0ED"}, {"--text", "#e6e9f2"}, {"--muted", "#8b93ab"},
    {"--danger", "#f87171"}};

TEST_F(Kit, PaletteIconsAndControlsOnScreen) {
  // Variables on the root element: every colour of the palette, never the note or the gradient's description.
  for (const auto& [name, value] : palette_colours) {
    EXPECT_EQ(style_of("html", name), value) << name;
  }
  EXPECT_EQ(style_of("html", "--hairline"), "rgba(255,255,255,0.08)");
  EXPECT_EQ(style_of("html", "--gradient"), "");
  EXPECT_EQ(style_of("html", "--_nota"), "");

  // The 24 icons: line drawings in the current colour, 24-unit box, hidden from assistive technology.
  json icons = app->execute(R"(
    return [...document.querySelectorAll('[data-icon] svg')].map(s => ({
      box: s.getAttribute('viewBox'), stroke: getComputedStyle(s).stroke, fill: s.getAttribute('fill'),
      hidden: s.getAttribute('aria-hidden'), width: s.getBoundingClientRect().width,
      parts: s.children.length}));)");
  ASSERT_EQ(icons.size(), 24u);
  for (const auto& icon : icons) {
    EXPECT_EQ(icon["box"], "0 0 24 24");
    EXPECT_EQ(icon["fill"], "none");
    EXPECT_EQ(icon["hidden"], "true");
    EXPECT_EQ(icon["stroke"], "rgb(230, 233, 242)") << "the icon's colour is the text colour";
    EXPECT_EQ(icon["width"], 20);
    EXPECT_GT(icon["parts"].get<int>(), 0);
  }

  std::string png = app->screenshot_png();
  keep("kit-gallery.png", png);
  Picture picture(png);
  ASSERT_TRUE(picture) << "the screenshot is not a PNG";

  // The colours reach the screen: each opaque swatch's centre and the page background.
  for (const auto& [name, value] : palette_colours) {
    json r = rect_of("[data-swatch='" + name + "']");
    ASSERT_TRUE(r.is_object()) << name;
    Rgb shown = picture.at(r["x"].get<double>() + r["width"].get<double>() / 2,
                           r["y"].get<double>() + r["height"].get<double>() / 2, scale);
    EXPECT_TRUE(near(shown, parse_hex(value))) << name << " shows as " << shown;
  }
  EXPECT_TRUE(near(picture.at(3, 3, scale), parse_hex("#11131E"))) << picture.at(3, 3, scale);

  // Buttons: the primary one on the accent with its dark text, the danger one in red.
  EXPECT_EQ(style_of(".btn.primary", "background-color"), "rgb(34, 211, 238)");
  EXPECT_EQ(style_of(".btn.primary", "color"), "rgb(3, 16, 24)");
  EXPECT_EQ(style_of(".btn.danger", "background-color"), "rgb(185, 28, 28)");
  EXPECT_EQ(style_of(".btn:disabled", "opacity"), "0.45");
}

TEST_F(Kit, ModalAndStockDialogs) {
  // A bare modal of 460 pixels over the dimmed page; the menu layer stands above the modal layer.
  show("modal");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal');"));
  EXPECT_EQ(rect_of(".modal")["width"], 460);
  EXPECT_EQ(style_of(".modal", "background-color"), "rgb(23, 26, 40)");
  EXPECT_EQ(style_of(".modal", "border-top-left-radius"), "14px");
  EXPECT_EQ(style_of(".modal-backdrop", "z-index"), "50");
  EXPECT_EQ(app->execute("const m = document.querySelector('.modal');"
                         "return [m.getAttribute('role'), m.getAttribute('aria-modal'), m.parentElement.parentElement "
                         "=== document.body];"),
            json::array({"dialog", "true", true}));
  std::string png = app->screenshot_png();
  keep("kit-modal.png", png);
  {
    Picture picture(png);
    ASSERT_TRUE(picture);
    json box = rect_of(".modal");
    // Inside the box: the sidebar colour; beside it the page under the 60% backdrop, darker than the page.
    EXPECT_TRUE(near(picture.at(box["x"].get<double>() + 6, box["y"].get<double>() + box["height"].get<double>() / 2,
                                scale),
                     parse_hex("#171A28")));
    Rgb dimmed = picture.at(3, 3, scale);
    Rgb page = parse_hex("#11131E");
    EXPECT_LT(dimmed.r + dimmed.g + dimmed.b, page.r + page.g + page.b) << dimmed;
  }

  // A press that starts in the box does not cancel; one on the backdrop does; Escape does.
  app->execute("document.querySelector('.modal').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));"
               "return true;");
  EXPECT_TRUE(reports().empty());
  press("Escape");
  EXPECT_EQ(last_report(), json::array({"modal-cancel"}));
  EXPECT_TRUE(app->wait_for("return !document.querySelector('.modal-backdrop');"));
  show("modal");
  app->execute("document.querySelector('.modal-backdrop').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));"
               "return true;");
  EXPECT_EQ(reports().size(), 2u);

  // The input dialog opens with its text selected in a focused field of the default width.
  show("input");
  ASSERT_TRUE(app->wait_for("return document.activeElement && document.activeElement.classList.contains('field');"));
  EXPECT_EQ(rect_of(".modal")["width"], 420);
  EXPECT_EQ(app->execute("const f = document.activeElement; return [f.value, f.selectionStart, f.selectionEnd];"),
            json::array({"Production", 0, 10}));
  keep("kit-input.png", app->screenshot_png());
  press("Escape");
  EXPECT_EQ(last_report(), json::array({"input-cancel"}));

  // The confirmation starts on "Annulla"; its confirm button is the danger one.
  show("confirm");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal .btn.danger');"));
  EXPECT_EQ(app->execute("return document.activeElement === document.querySelector('.modal-actions .btn:not(.danger)');"),
            true);
  keep("kit-confirm.png", app->screenshot_png());
  press("Escape");
  EXPECT_EQ(last_report(), json::array({"confirm-cancel"}));

  show("notice");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal .btn.primary');"));
  EXPECT_EQ(app->execute("return document.activeElement === document.querySelector('.modal .btn.primary');"), true);
  keep("kit-notice.png", app->screenshot_png());
  app->execute("document.activeElement.click(); return true;");
  EXPECT_EQ(last_report(), json::array({"notice-close"}));
}

TEST_F(Kit, ContextMenuWithSubmenu) {
  show("menu");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.menu');"));
  EXPECT_EQ(style_of(".menu", "z-index"), "60");
  json menu = rect_of(".menu");
  EXPECT_EQ(menu["x"], 260);
  EXPECT_EQ(menu["y"], 120);
  EXPECT_GE(menu["width"].get<double>(), 200);

  // Hovering the item with a submenu opens it beside the item: 2 pixels over the list, 5 above the item.
  json item = app->execute(R"(
    const b = [...document.querySelectorAll('.menu-item')].find(e => e.textContent === 'Move to');
    b.dispatchEvent(new MouseEvent('mouseenter'));
    const r = b.getBoundingClientRect(); return {right: r.right, top: r.top};)");
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.menu').length === 2;"));
  json sub = rect_of(".menu .menu");
  EXPECT_EQ(sub["x"], item["right"].get<double>() - 2);
  EXPECT_EQ(sub["y"], item["top"].get<double>() - 5);
  keep("kit-menu.png", app->screenshot_png());

  // A disabled item cannot be chosen; the menu stays.
  app->execute("document.querySelector('.menu-item:disabled').click(); return true;");
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(app->execute("return document.querySelectorAll('.menu').length;"), 2);

  // Near the bottom right corner the menu stays 4 pixels inside the window.
  json view = app->execute("return [innerWidth, innerHeight];");
  show("menu", json::array({view[0].get<int>() - 3, view[1].get<int>() - 3}));
  ASSERT_TRUE(app->wait_for("const r = document.querySelector('.menu').getBoundingClientRect();"
                            "return r.left < innerWidth - 200;"));
  menu = rect_of(".menu");
  EXPECT_EQ(menu["x"].get<double>() + menu["width"].get<double>(), view[0].get<double>() - 4);
  EXPECT_EQ(menu["y"].get<double>() + menu["height"].get<double>(), view[1].get<double>() - 4);

  // Escape closes it without running an action; a chosen item closes it first, then runs.
  press("Escape");
  EXPECT_EQ(reports(), json::array({json::array({"menu-close"})}));
  show("menu");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.menu');"));
  app->execute("[...document.querySelectorAll('.menu-item')].find(e => e.textContent === 'Delete').click();"
               "return true;");
  EXPECT_EQ(reports(), json::parse(R"([["menu-close"], ["menu-close"], ["menu", "delete"]])"));
  EXPECT_TRUE(app->wait_for("return !document.querySelector('.menu');"));
}

TEST_F(Kit, PromptDialogWithAnEchoedAndAHiddenField) {
  show("prompt");
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.modal input').length === 2;"));
  EXPECT_EQ(rect_of(".modal")["width"], 380);
  json fields = app->execute(R"(
    return [...document.querySelectorAll('.modal .prompt-field')].map(l => {
      const i = l.querySelector('input');
      return [l.textContent, i.type, i.getAttribute('autocomplete'), i === document.activeElement];
    });)");
  EXPECT_EQ(fields, json::parse(R"([["Verification code:", "text", "off", true],
                                    ["Password:", "password", "off", false]])"));
  EXPECT_FALSE(app->execute("return document.querySelector('.modal h2').textContent;").get<std::string>().empty());

  // Typed answers, as the field's own input events bring them in.
  app->execute(R"(
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    const [a, b] = document.querySelectorAll('.modal input');
    set.call(a, '123 456'); a.dispatchEvent(new Event('input', {bubbles: true}));
    set.call(b, ' s3cret '); b.dispatchEvent(new Event('input', {bubbles: true}));
    return true;)");
  std::string png = app->screenshot_png();
  keep("kit-prompt.png", png);
  Picture picture(png);
  ASSERT_TRUE(picture);
  std::string dialog = picture.crop_png(rect_of(".modal"), scale, 12);
  ASSERT_FALSE(dialog.empty());
  keep("kit-prompt-dialog.png", dialog);

  // "Invia" hands the answers over exactly as typed, in field order.
  app->execute("document.querySelector('.modal .btn.primary').click(); return true;");
  EXPECT_EQ(last_report(), json::parse(R"(["prompt-done", ["123 456", " s3cret "]])"));
  EXPECT_TRUE(app->wait_for("return !document.querySelector('.modal');"));

  // A new prompt starts empty; Escape answers null.
  show("prompt");
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.modal input').length === 2;"));
  EXPECT_EQ(app->execute("return [...document.querySelectorAll('.modal input')].map(i => i.value);"),
            json::array({"", ""}));
  press("Escape");
  EXPECT_EQ(last_report(), json::parse(R"(["prompt-done", null])"));
}

}  // namespace
