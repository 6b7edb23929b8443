/*
 * Checks how request paths become decompressed front-end files, first on small stores built in
 * memory and then on the store packed into the program. A test store compresses each file as it is
 * added and hands out sorted entries, which the lookup matches against the request and
 * decompresses, answering with the main page when nothing fits. The tests on the packed store also
 * compare data derived from it, such as the script hashes, with values computed here from the
 * decompressed bytes.
 */
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/archive/base64.hpp"
#include "src/desktop/assets.hpp"

namespace {

std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  // Goes in as the room available and comes back as the length written. The buffer is cut to it
  // afterwards, or the unused zero bytes would count as part of the stream.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small store built the way the build packs the front end: sorted paths, one Brotli stream each.
class Store {
 public:
  void add(std::string path, std::string content, bool damage = false) {
    std::string data = brotli(content);
    // Half a stream followed by stray bytes cannot be decompressed, yet the entry keeps its path,
    // so a lookup still finds it and fails only while unpacking.
    if (damage) data = data.substr(0, data.size() / 2) + "garbage";
    m_items.push_back({std::move(path), std::move(data)});
  }
  // The entries point at bytes owned by m_items. The store must outlive them, and a later add may
  // move the strings and leave the pointers dangling, so all files are added first.
  std::vector<desktop::AssetEntry> entries() {
    // Pairs compare by path first, byte by byte, so "/assets/a b.js" comes before
    // "/assets/index-abc.css".
    std::sort(m_items.begin(), m_items.end());
    std::vector<desktop::AssetEntry> out;
    for (const auto& [path, data] : m_items)
      out.push_back({path, reinterpret_cast<const unsigned char*>(data.data()), data.size()});
    return out;
  }

 private:
  // Path and compressed bytes of each file.
  std::vector<std::pair<std::string, std::string>> m_items;
};

TEST(AssetLookup, AnswersFilesAndFallsBackToThePage) {
  Store store;
  store.add("/index.html", "<page>");
  store.add("/assets/index-abc.js", "console.log(1)");
  store.add("/assets/index-abc.css", "body{}");
  store.add("/licenze.txt", "licenze");
  store.add("/about.html", "<about>");
  store.add("/guide/index.html", "<guide>");
  store.add("/assets/a b.js", "spaced");
  auto entries = store.entries();

  struct Case {
    const char* request;
    const char* path;
    const char* mime;
    const char* content;
  };
  // A request may gain ".html" or "/index.html" to find its file, but no other ending, and percent
  // escapes are decoded before matching. Whatever still has no entry gets the main page, even a
  // missing script, so path and mime are checked as well as the content.
  const Case cases[] = {
      {"/", "/index.html", "text/html", "<page>"},
      {"", "/index.html", "text/html", "<page>"},
      {"/index.html", "/index.html", "text/html", "<page>"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript", "console.log(1)"},
      {"/assets/index-abc.css", "/assets/index-abc.css", "text/css", "body{}"},
      {"/licenze.txt", "/licenze.txt", "text/plain; charset=utf-8", "licenze"},
      {"/licenze", "/index.html", "text/html", "<page>"},  // no extension: not the licence file
      {"/about", "/about.html", "text/html", "<about>"},
      {"/guide", "/guide/index.html", "text/html", "<guide>"},
      {"/guide/", "/guide/index.html", "text/html", "<guide>"},
      {"/assets/a%20b.js", "/assets/a b.js", "text/javascript", "spaced"},
      {"/assets/missing.js", "/index.html", "text/html", "<page>"},
      {"/ASSETS/index-abc.js", "/index.html", "text/html", "<page>"},  // byte for byte
      {"/assets/../index.html", "/index.html", "text/html", "<page>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto asset = desktop::lookup_asset(entries, c.request);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->path, c.path);
    EXPECT_EQ(asset->mime, c.mime);
    EXPECT_EQ(asset->bytes, c.content);
  }
}

TEST(AssetLookup, DamagedEntryCountsAsMissing) {
  Store store;
  store.add("/index.html", "<page>");
  store.add("/broken.js", "var x = 1;", /*damage=*/true);
  auto entries = store.entries();
  auto asset = desktop::lookup_asset(entries, "/broken.js");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->path, "/index.html");

  // With the page itself damaged, or with no entries at all, there is nothing left to fall back to
  // and the lookup gives no asset.
  Store only_broken_page;
  only_broken_page.add("/index.html", "<page>", /*damage=*/true);
  auto broken = only_broken_page.entries();
  EXPECT_FALSE(desktop::lookup_asset(broken, "/").has_value());
  EXPECT_FALSE(desktop::lookup_asset({}, "/").has_value());
}

TEST(AssetLookup, LargeFileRoundTrips) {
  std::string big;
  // The text comes to 2,288,890 bytes: six fixed characters per line, plus one to six digits.
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";  // several output buffers
  Store store;
  store.add("/index.html", big);
  auto entries = store.entries();
  auto asset = desktop::lookup_asset(entries, "/");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->bytes, big);
}

TEST(AssetLookup, PercentDecoding) {
  EXPECT_EQ(desktop::percent_decode("a%20b"), "a b");
  EXPECT_EQ(desktop::percent_decode("%41%6a"), "Aj");
  // A percent sign without two hex digits after it stays as it is, whether the text ends too early
  // or the characters are not hex.
  EXPECT_EQ(desktop::percent_decode("100%"), "100%");
  EXPECT_EQ(desktop::percent_decode("%4"), "%4");
  EXPECT_EQ(desktop::percent_decode("%zz%2"), "%zz%2");
}

TEST(AssetLookup, MimeTypes) {
  EXPECT_EQ(desktop::mime_type("/x/index.HTML"), "text/html");
  EXPECT_EQ(desktop::mime_type("/a.mjs"), "text/javascript");
  EXPECT_EQ(desktop::mime_type("/f.woff2"), "font/woff2");
  EXPECT_EQ(desktop::mime_type("/a.svg"), "image/svg+xml");
  EXPECT_EQ(desktop::mime_type("/noext"), "application/octet-stream");
  // Only the last part of the path counts: the dot in a directory name gives no type.
  EXPECT_EQ(desktop::mime_type("/dir.js/file"), "application/octet-stream");
}

// The store packed into the program at build time decompresses and holds a page with the root element.
TEST(EmbeddedAssets, PageIsPackedAndSorted) {
  auto store = desktop::embedded_assets();
  ASSERT_FALSE(store.empty());
  EXPECT_TRUE(std::is_sorted(store.begin(), store.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  // Each entry is decompressed directly because lookup_asset would hide a damaged one behind the
  // main page.
  for (const auto& entry : store) {
    SCOPED_TRACE(std::string(entry.path));
    EXPECT_TRUE(desktop::decompress_asset(entry).has_value());
  }
  auto page = desktop::lookup_asset(store, "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_NE(page->bytes.find("id=\"root\""), std::string::npos);
  EXPECT_FALSE(desktop::embedded_icons().empty());
}

// The scripts a page names: every "/assets/....js" in its text.
std::vector<std::string> named_scripts(const std::string& text) {
  std::vector<std::string> names;
  for (std::size_t at = text.find("/assets/"); at != std::string::npos; at = text.find("/assets/", at + 1)) {
    // The name ends at a quote, a space or a closing bracket: src="/assets/a.js" gives
    // /assets/a.js. With none of these ahead, end is npos and substr takes the rest of the text.
    auto end = text.find_first_of("\"' )", at);
    std::string name = text.substr(at, end - at);
    if (name.ends_with(".js")) names.push_back(name);
  }
  return names;
}

// The main page of a test build is split as a user's is: none of its start scripts is shared with a test page.
// A shared script would be fetched twice at every start (its preload hint and its import: the program's web view
// keeps no memory cache).
TEST(EmbeddedAssets, MainPageScriptsAreItsOwn) {
  auto store = desktop::embedded_assets();
  auto page = desktop::lookup_asset(store, "/index.html");
  ASSERT_TRUE(page.has_value());
  auto mine = named_scripts(page->bytes);
  ASSERT_FALSE(mine.empty());
  for (const auto& entry : store) {
    std::string path(entry.path);
    // Only the other HTML pages are compared; the main page would match itself.
    if (path == "/index.html" || desktop::mime_type(path) != "text/html") continue;
    auto other = desktop::decompress_asset(entry);
    ASSERT_TRUE(other.has_value()) << path;
    for (const auto& script : named_scripts(*other)) {
      SCOPED_TRACE(path + " loads " + script);
      EXPECT_EQ(std::find(mine.begin(), mine.end(), script), mine.end());
      // Were the script absent, the lookup would return the main page, whose text names the main
      // scripts, and the search below would fail.
      auto code = desktop::lookup_asset(store, script);
      ASSERT_TRUE(code.has_value());
      // Sharing can also be indirect, when a test page's script imports a main one. The directory
      // is stripped before searching, so that "/assets/index-abc.js" is also found when written as
      // "./index-abc.js".
      for (const auto& main_script : mine)
        EXPECT_EQ(code->bytes.find(main_script.substr(main_script.rfind('/') + 1)), std::string::npos) << main_script;
    }
  }
}

// Every script asset has exactly one source hash, the hash of its decompressed bytes, and the list is sorted.
TEST(EmbeddedAssets, ScriptSourceHashesMatchTheScripts) {
  std::vector<std::string> expected;
  for (const auto& entry : desktop::embedded_assets()) {
    if (desktop::mime_type(entry.path) != "text/javascript") continue;
    auto bytes = desktop::decompress_asset(entry);
    ASSERT_TRUE(bytes.has_value()) << entry.path;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest);
    // The digest is raw bytes and may contain zeros, so its length is passed explicitly.
    expected.push_back("'sha256-" + archive::base64_encode({reinterpret_cast<const char*>(digest), sizeof digest}) +
                       "'");
  }
  ASSERT_FALSE(expected.empty()) << "the page loads at least one script";
  // The store is ordered by path, not by hash, so the expected list needs its own sort before the
  // comparison.
  std::sort(expected.begin(), expected.end());

  std::vector<std::string> actual;
  for (const auto& hash : desktop::script_source_hashes()) {
    EXPECT_EQ(hash.kind, "script");
    // 53 is 8 characters for the opening quote and "sha256-", 44 for the Base64 of 32 bytes, and 1
    // for the closing quote.
    EXPECT_EQ(hash.value.size(), 53u) << hash.value;
    actual.emplace_back(hash.value);
  }
  EXPECT_TRUE(std::is_sorted(actual.begin(), actual.end()));
  // Equality of the whole lists also catches a missing, extra or repeated hash.
  EXPECT_EQ(actual, expected);
  EXPECT_TRUE(desktop::page_source_hashes().empty());
}

// The licence texts are packed, served as UTF-8 text and laid out as About shows them.
TEST(EmbeddedAssets, LicenceFileIsPackedAsText) {
  auto store = desktop::embedded_assets();
  auto licence = desktop::lookup_asset(store, "/licenze.txt");
  ASSERT_TRUE(licence.has_value());
  // A missing licence file would still give an asset, the main page, so the path has to be
  // checked.
  EXPECT_EQ(licence->path, "/licenze.txt");
  EXPECT_EQ(licence->mime, "text/plain; charset=utf-8");
  const std::string& text = licence->bytes;
  EXPECT_TRUE(text.starts_with("Ortivane per Linux \u2014 software di terze parti e testi delle licenze\n"
                               "Generato da scripts/licenze dai file di licenza dei pacchetti inclusi nel programma.\n"
                               "\n" + std::string(78, '=') + "\n"));
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_FALSE(text.starts_with("\xef\xbb\xbf"));

  // Each block: "=" rule, the package line, "-" rule; the closing section after the last "=" rule.
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  int blocks = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Five signs are enough to spot a rule, and the full 78 are then required, so a rule of the
    // wrong length is reported instead of skipped.
    if (!all[i].starts_with("=====")) continue;
    EXPECT_EQ(all[i], std::string(78, '=')) << "line " << i + 1;
    // Keeps the two lines read below inside the list when a rule stands near the end of the file.
    ASSERT_LT(i + 2, all.size());
    // The closing section has no "-" rule under its title and does not count as a package.
    if (all[i + 1].starts_with("Pacchetti senza file di licenza propri")) continue;
    EXPECT_EQ(all[i + 2], std::string(78, '-')) << "line " << i + 3;
    ++blocks;
  }
  // Without this, a file with no package blocks would pass the loop unchecked.
  EXPECT_GT(blocks, 0);
  EXPECT_NE(text.find("\n" + std::string(78, '=') +
                      "\nPacchetti senza file di licenza propri: la licenza \u00e8 quella indicata nel loro manifesto;\n"
                      "i testi completi di queste licenze sono riportati sopra (usati anche da altri pacchetti).\n"),
            std::string::npos);

  auto page = desktop::lookup_asset(store, "/licenze");  // no extension: the page, not the licence
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_EQ(page->mime, "text/html");
}

}  // namespace
