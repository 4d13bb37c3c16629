#include "config/frontend_assets.h"

#include <gtest/gtest.h>

#include <set>

#include "config/app_context.h"

namespace vendaro::config {
namespace {

class EmbeddedSet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (assets_.keys().empty()) GTEST_SKIP() << "this build embeds no page (ui/ not built)";
  }
  EmbeddedAssets assets_{embedded_asset_table()};
};

std::string find_key(const FrontendAssets& assets, std::string_view prefix,
                     std::string_view suffix) {
  for (const auto& k : assets.keys()) {
    if (k.starts_with(prefix) && k.ends_with(suffix)) return k;
  }
  return {};
}

TEST_F(EmbeddedSet, HoldsTheDocumentOneScriptOneStyleSheetAndFourteenFonts) {
  auto keys = assets_.keys();
  EXPECT_EQ(keys.size(), 17u);
  std::set<std::string> unique(keys.begin(), keys.end());
  EXPECT_EQ(unique.size(), keys.size());
  int scripts = 0, sheets = 0, inter = 0, inter_tight = 0;
  for (const auto& k : keys) {
    scripts += k.starts_with("/assets/index-") && k.ends_with(".js");
    sheets += k.starts_with("/assets/index-") && k.ends_with(".css");
    inter += k.starts_with("/assets/inter-") && !k.starts_with("/assets/inter-tight-") &&
             k.ends_with(".woff2");
    inter_tight += k.starts_with("/assets/inter-tight-") && k.ends_with(".woff2");
  }
  EXPECT_TRUE(unique.count("/index.html"));
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(sheets, 1);
  EXPECT_EQ(inter, 7);
  EXPECT_EQ(inter_tight, 7);
}

TEST_F(EmbeddedSet, EveryKeyIsFoundExactlyAndDecodes) {
  for (const auto& key : assets_.keys()) {
    SCOPED_TRACE(key);
    auto bytes = assets_.get(key);
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(bytes->empty());
    if (key.ends_with(".woff2")) {
      EXPECT_EQ(bytes->substr(0, 4), "wOF2");
    }
    std::string upper = key;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != key) {
      EXPECT_FALSE(assets_.get(upper)) << "a key differing in case must miss";
    }
    EXPECT_FALSE(assets_.get(key + "x"));
    EXPECT_FALSE(assets_.get(key.substr(0, key.size() - 1)));
  }
  for (const char* miss : {"", "/", "/favicon.ico", "index.html", "/assets/", "/index.htm"})
    EXPECT_FALSE(assets_.get(miss)) << miss;
}

TEST_F(EmbeddedSet, DocumentNamesTheEmbeddedScriptAndStyleSheetWithoutInlineScript) {
  auto doc = assets_.get("/index.html");
  ASSERT_TRUE(doc);
  auto script = find_key(assets_, "/assets/index-", ".js");
  auto sheet = find_key(assets_, "/assets/index-", ".css");
  EXPECT_NE(doc->find("<script type=\"module\" crossorigin src=\"" + script + "\"></script>"),
            std::string::npos);
  EXPECT_NE(doc->find("href=\"" + sheet + "\""), std::string::npos);
  EXPECT_NE(doc->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(doc->find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(doc->find("<title>Vendaro</title>"), std::string::npos);
  EXPECT_EQ(doc->find("<script>"), std::string::npos);
}

TEST_F(EmbeddedSet, PolicyOfTheDocumentCarriesTheScriptsHash) {
  auto script = assets_.get(find_key(assets_, "/assets/index-", ".js"));
  ASSERT_TRUE(script);
  auto hash = csp_sha256_source(*script);
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(assets_.csp_hashes("/index.html"), std::vector<std::string>{hash});
  auto context = build_app_context(embedded_assets());
  EXPECT_EQ(context.csp_for_html("/index.html"),
            "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' " +
                hash);
}

TEST_F(EmbeddedSet, StoredEntriesAreBrotliStreams) {
  std::size_t stored = 0, decoded = 0;
  for (const auto& key : assets_.keys()) {
    const EmbeddedAsset* entry = assets_.find(key);
    ASSERT_NE(entry, nullptr);
    auto bytes = brotli_decode({entry->data, entry->size});
    ASSERT_TRUE(bytes);
    stored += entry->size;
    decoded += bytes->size();
  }
  EXPECT_LT(stored, decoded);
}

// 3000 bytes of text as the brotli tool stores them (quality 11, 22-bit window), and the empty
// stream.
const unsigned char kStream[] = {0x1b, 0xb7, 0x0b, 0xf8, 0x05, 0x05, 0x98, 0x53, 0x28, 0x9d, 0x6e,
                                 0x7c, 0x84, 0xb8, 0x31, 0xba, 0x60, 0x24, 0x03, 0x00, 0xf2, 0xd6,
                                 0x2d, 0x47, 0x2d, 0x49, 0x9f, 0xdc, 0x75, 0xca, 0xaa, 0x21, 0x5f,
                                 0x3d, 0x72, 0xd6, 0x96, 0x51, 0xbf, 0x3c, 0x75, 0xc9, 0xae, 0x29,
                                 0x7f, 0xbd, 0x72, 0xd5, 0x21, 0xb3, 0x00};
const unsigned char kEmpty[] = {0x3f};

std::string expected_text() {
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += i % 3 == 0 ? static_cast<char>('a' + (i * 7) % 26) : "ab"[i % 2];
  return text;
}

TEST(BrotliDecode, DecodesOneWholeStreamAndRefusesDamage) {
  std::span<const unsigned char> stream(kStream);
  EXPECT_EQ(brotli_decode(stream), expected_text());
  EXPECT_EQ(brotli_decode(kEmpty), "");
  EXPECT_FALSE(brotli_decode(stream.first(stream.size() / 2)));
  std::vector<unsigned char> tail(stream.begin(), stream.end());
  tail.push_back('x');
  EXPECT_FALSE(brotli_decode(tail));
  std::vector<unsigned char> flipped(stream.begin(), stream.end());
  flipped[10] ^= 0xff;
  EXPECT_NE(brotli_decode(flipped), expected_text());
  const unsigned char junk[] = {'n', 'o', 't', ' ', 'b', 'r'};
  EXPECT_FALSE(brotli_decode(junk));
  EXPECT_FALSE(brotli_decode({}));
}

TEST(CspHash, IsTheBase64DigestInQuotes) {
  EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

// A table built the way the generator builds it, to check the lookup against misses that
// land on a taken slot.
TEST(PerfectHash, LookupComparesTheWholeKey) {
  static const unsigned char data[] = {0};  // never decoded here
  const std::string_view keys[] = {"/a", "/b", "/c"};
  // Find a seed and displacements for one bucket by brute force.
  for (std::uint64_t seed = 1; seed < 1000; ++seed) {
    for (std::uint32_t d1 = 0; d1 < 3; ++d1) {
      for (std::uint32_t d2 = 0; d2 < 3; ++d2) {
        std::set<std::uint32_t> slots;
        for (auto k : keys) slots.insert(asset_slot(asset_key_hash(seed, k), {d1, d2}, 3));
        if (slots.size() != 3) continue;
        std::vector<EmbeddedAsset> table(3);
        for (auto k : keys) table[asset_slot(asset_key_hash(seed, k), {d1, d2}, 3)] = {k, data, 1};
        const AssetDisplacement disp[] = {{d1, d2}};
        EmbeddedAssetTable t{seed, disp, table, {}, {}};
        EmbeddedAssets assets(t);
        for (auto k : keys) EXPECT_EQ(assets.find(k)->key, k);
        for (const char* miss : {"/d", "/A", "", "/a/", "a"}) EXPECT_EQ(assets.find(miss), nullptr);
        return;
      }
    }
  }
  FAIL() << "no seed found";
}

TEST(MemoryAssets, ServesItsFilesAndHashes) {
  MemoryAssets assets({{"/x.html", "<p>x</p>"}}, {"'sha256-x'"});
  EXPECT_EQ(assets.get("/x.html"), "<p>x</p>");
  EXPECT_FALSE(assets.get("/y.html"));
  EXPECT_EQ(assets.csp_hashes("/x.html"), std::vector<std::string>{"'sha256-x'"});
  EXPECT_EQ(assets.keys(), std::vector<std::string>{"/x.html"});
}

}  // namespace
}  // namespace vendaro::config
