#include <brotli/encode.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/desktop/assets.hpp"

namespace {

std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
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
    if (damage) data = data.substr(0, data.size() / 2) + "garbage";
    m_items.push_back({std::move(path), std::move(data)});
  }
  std::vector<desktop::AssetEntry> entries() {
    std::sort(m_items.begin(), m_items.end());
    std::vector<desktop::AssetEntry> out;
    for (const auto& [path, data] : m_items)
      out.push_back({path, reinterpret_cast<const unsigned char*>(data.data()), data.size()});
    return out;
  }

 private:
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
  const Case cases[] = {
      {"/", "/index.html", "text/html", "<page>"},
      {"", "/index.html", "text/html", "<page>"},
      {"/index.html", "/index.html", "text/html", "<page>"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript", "console.log(1)"},
      {"/assets/index-abc.css", "/assets/index-abc.css", "text/css", "body{}"},
      {"/licenze.txt", "/licenze.txt", "text/plain", "licenze"},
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

  Store only_broken_page;
  only_broken_page.add("/index.html", "<page>", /*damage=*/true);
  auto broken = only_broken_page.entries();
  EXPECT_FALSE(desktop::lookup_asset(broken, "/").has_value());
  EXPECT_FALSE(desktop::lookup_asset({}, "/").has_value());
}

TEST(AssetLookup, LargeFileRoundTrips) {
  std::string big;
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
  EXPECT_EQ(desktop::mime_type("/dir.js/file"), "application/octet-stream");
}

// The store packed into the program at build time decompresses and holds a page with the root element.
TEST(EmbeddedAssets, PageIsPackedAndSorted) {
  auto store = desktop::embedded_assets();
  ASSERT_FALSE(store.empty());
  EXPECT_TRUE(std::is_sorted(store.begin(), store.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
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

}  // namespace
