// Whether the web processes paint on the processor: only where GL can be nothing but Mesa's emulation.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/desktop/desktop.hpp"
#include "tests/support/child.hpp"

namespace {

// Sets or removes an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedVariable() {
    if (m_old) setenv(m_name, m_old->c_str(), 1);
    else unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(Painting, SoftwareGlOnlyWithoutARenderNodeOrWhenAskedFor) {
  struct Case {
    std::vector<std::string> nodes;  // entries of the dri folder; none: the folder is missing
    bool folder;
    const char* forced;  // LIBGL_ALWAYS_SOFTWARE
    bool software;
  };
  const std::vector<Case> cases{
      {{}, false, nullptr, true},                          // no /dev/dri at all (a container, Xvfb on a server)
      {{"card0", "by-path"}, true, nullptr, true},         // a display controller without a GPU render node
      {{"card0", "renderD128"}, true, nullptr, false},     // a GPU
      {{"renderD129"}, true, nullptr, false},
      {{"card0", "renderD128"}, true, "1", true},          // software GL asked for
      {{"card0", "renderD128"}, true, "true", true},
      {{"card0", "renderD128"}, true, "0", false},
      {{"card0", "renderD128"}, true, "", false},
  };
  for (const auto& c : cases) {
    support::TempDir dir("ortivane-dri");
    auto dri = dir.path() / "dri";
    if (c.folder) {
      std::filesystem::create_directory(dri);
      for (const auto& node : c.nodes) std::ofstream(dri / node).put('\n');
    }
    ScopedVariable forced("LIBGL_ALWAYS_SOFTWARE", c.forced);
    EXPECT_EQ(desktop::software_gl_only(dri), c.software)
        << testing::PrintToString(c.nodes) << " LIBGL_ALWAYS_SOFTWARE=" << (c.forced ? c.forced : "(unset)");
  }
}

// The user's own choice is never replaced, for each of the two variables; without one, a machine without a GPU
// gets processor painting without the GL compositor, except under WebKitWebDriver, which needs the compositor.
TEST(Painting, TheUsersChoiceStands) {
  struct Case {
    bool automation;
    const char* cpu;          // WEBKIT_SKIA_ENABLE_CPU_RENDERING as the user set it, or unset
    const char* compositing;  // WEBKIT_DISABLE_COMPOSITING_MODE as the user set it, or unset
    const char* cpu_after;
    const char* compositing_after;
  };
  const std::vector<Case> cases{
      {false, nullptr, nullptr, "1", "1"},
      {false, "0", nullptr, "0", "1"},
      {false, nullptr, "0", "1", "0"},
      {false, "0", "0", "0", "0"},
      {true, nullptr, nullptr, "1", nullptr},
      {true, nullptr, "1", "1", "1"},
  };
  for (const auto& c : cases) {
    auto exit_code = support::run_forked(
        [&c] {
          auto set = [](const char* name, const char* value) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
          };
          set("LIBGL_ALWAYS_SOFTWARE", "1");
          set("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.cpu);
          set("WEBKIT_DISABLE_COMPOSITING_MODE", c.compositing);
          desktop::prefer_processor_painting_without_gpu(c.automation);
          auto is = [](const char* name, const char* expected) {
            const char* value = std::getenv(name);
            return expected ? value && std::string(value) == expected : value == nullptr;
          };
          if (!is("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.cpu_after)) return 1;
          return is("WEBKIT_DISABLE_COMPOSITING_MODE", c.compositing_after) ? 0 : 2;
        },
        std::chrono::seconds(10));
    EXPECT_EQ(exit_code, 0) << "automation=" << c.automation << " cpu=" << (c.cpu ? c.cpu : "(unset)")
                            << " compositing=" << (c.compositing ? c.compositing : "(unset)");
  }
}

}  // namespace
