#include "shell/asset_protocol.h"

#include <gtest/gtest.h>

#include "config/frontend_assets.h"

namespace vendaro::shell {
namespace {

config::AppContext context_with(std::map<std::string, std::string, std::less<>> files) {
  return config::build_app_context(
      std::make_shared<config::MemoryAssets>(std::move(files), std::vector<std::string>{"'h'"}));
}

TEST(ServeAsset, FindsFilesThroughTheFallbacks) {
  auto context = context_with({{"/index.html", "DOC"},
                               {"/about.html", "ABOUT"},
                               {"/docs/index.html", "DOCS"},
                               {"/assets/app.js", "JS"},
                               {"/a b.css", "SPACE"},
                               {"/é.txt", "ACCENT"}});
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/index", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/APP.js", "/index.html"},
      {"/favicon.ico", "/index.html"},
      {"/no/such/page", "/index.html"},
      {"/a%20b.css", "/a b.css"},
      {"/%C3%A9.txt", "/é.txt"},
      {"/%c3%a9.txt", "/é.txt"},
      {"/assets//app.js", "/index.html"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(context, c.path);
    EXPECT_EQ(r.key, c.key) << c.path;
    EXPECT_EQ(r.status, 200) << c.path;
  }
}

TEST(ServeAsset, HtmlGetsThePolicyWithTheScriptHashesOthersGetNone) {
  auto context = context_with({{"/index.html", "DOC"}, {"/app.js", "JS"}, {"/f.woff2", "wOF2"}});
  auto doc = serve_asset(context, "/missing");
  EXPECT_EQ(doc.body, "DOC");
  EXPECT_EQ(doc.content_type, "text/html");
  ASSERT_TRUE(doc.csp);
  EXPECT_NE(doc.csp->find("script-src 'self' 'h'"), std::string::npos) << *doc.csp;
  auto js = serve_asset(context, "/app.js");
  EXPECT_EQ(js.content_type, "text/javascript");
  EXPECT_FALSE(js.csp);
  EXPECT_EQ(serve_asset(context, "/f.woff2").content_type, "font/woff2");
}

TEST(ServeAsset, AnEmptySetAnswersANoticeNotAFile) {
  auto context = context_with({});
  auto r = serve_asset(context, "/");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.key.empty());
  EXPECT_EQ(r.content_type, "text/html");
  EXPECT_TRUE(r.csp);
}

TEST(ServeAsset, EmbeddedFilesGetTheirContentTypes) {
  auto assets = config::embedded_assets();
  if (assets->keys().empty()) GTEST_SKIP() << "this build embeds no page";
  auto context = config::build_app_context(assets);
  for (const auto& key : assets->keys()) {
    auto r = serve_asset(context, key);
    EXPECT_EQ(r.key, key);
    std::string expected = key.ends_with(".html")    ? "text/html"
                           : key.ends_with(".js")    ? "text/javascript"
                           : key.ends_with(".css")   ? "text/css"
                           : key.ends_with(".woff2") ? "font/woff2"
                                                     : "?";
    EXPECT_EQ(r.content_type, expected) << key;
    EXPECT_EQ(r.csp.has_value(), key.ends_with(".html")) << key;
  }
}

TEST(ContentType, FollowsTheExtension) {
  struct Case {
    const char* key;
    const char* type;
  } cases[] = {{"/index.html", "text/html"},
               {"/a/b.JS", "text/javascript"},
               {"/m.mjs", "text/javascript"},
               {"/s.css", "text/css"},
               {"/f.woff2", "font/woff2"},
               {"/f.woff", "font/woff"},
               {"/i.svg", "image/svg+xml"},
               {"/i.png", "image/png"},
               {"/d.json", "application/json"},
               {"/noext", "application/octet-stream"},
               {"/dir.d/file", "application/octet-stream"},
               {"/x.tar.gz", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

TEST(PercentDecode, DecodesAndReplacesInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/plain", "/plain"},
      {"/a%20b", "/a b"},
      {"%41%42", "AB"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%C3%28", "\xEF\xBF\xBD("},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(OwnOrigin, AcceptsOnlyThePageOrigin) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {{"vendaro://localhost/", true},
               {"vendaro://localhost", true},
               {"vendaro://localhost/assets/x.js", true},
               {"vendaro://localhost?x", true},
               {"vendaro://localhost.evil/", false},
               {"vendaro://localhost:8080/", false},
               {"vendaro://user@localhost/", false},
               {"vendaro://other/", false},
               {"http://localhost/", false},
               {"file:///etc/passwd", false},
               {"about:blank", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_own_origin(c.uri), c.own) << c.uri;
}

}  // namespace
}  // namespace vendaro::shell
