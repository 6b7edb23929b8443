// The local paths a file drag names: the text/uri-list a source offers, read as the desktop layer reads it.
#include <glib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/desktop/desktop.hpp"

namespace {

using Paths = std::vector<std::string>;

TEST(DropPaths, OnlyFileUrisOfThisComputerBecomePaths) {
  const std::string here = std::string("file://") + g_get_host_name() + "/srv/chiavi/id_ed25519";
  struct Case {
    std::string uri_list;
    Paths paths;
  };
  const std::vector<Case> cases{
      {"file:///home/anna/id_rsa\r\n", {"/home/anna/id_rsa"}},
      // Escapes decoded: a space, a percent sign, UTF-8 letters.
      {"file:///tmp/chiave%20di%20prova.pem\r\nfile:///tmp/100%25\r\nfile:///tmp/%C3%A8%E2%82%AC\r\n",
       {"/tmp/chiave di prova.pem", "/tmp/100%", "/tmp/è€"}},
      // The same computer by name or as localhost; another computer's files are not here.
      {"file://localhost/etc/hosts\r\n" + here + "\r\nfile://altro-pc/home/x\r\n", {"/etc/hosts", "/srv/chiavi/id_ed25519"}},
      // Web addresses and comments left out, the order of the rest kept; bare line ends accepted.
      {"# dal browser\r\nhttps://example.invalid/a.pem\nfile:///b\nsftp://server/c\nfile:///a\n", {"/b", "/a"}},
      // A name that is not UTF-8 cannot reach the page as text.
      {"file:///tmp/%FF%FE\r\nfile:///tmp/ok\r\n", {"/tmp/ok"}},
      // Nothing usable: no files, so the drag stays the page's.
      {"", {}},
      {"\r\n", {}},
      {"https://example.invalid/\r\n", {}},
      {"file:relative/path\r\nfile:///tmp/frammento#x\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::file_paths_from_uri_list(c.uri_list), c.paths) << c.uri_list;
}

}  // namespace
