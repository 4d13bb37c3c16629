#include "config/app_context.h"

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/icons.h"

namespace vendaro::config {
namespace {

TEST(AppContext, HoldsTheBuiltInConfiguration) {
  auto context = build_app_context(nullptr);
  EXPECT_EQ(context.product_name, "Vendaro");
  EXPECT_EQ(context.version, "1.2.2");
  EXPECT_EQ(context.semver.major, 1u);
  EXPECT_EQ(context.semver.minor, 2u);
  EXPECT_EQ(context.semver.patch, 2u);
  EXPECT_EQ(context.identifier, APP_IDENTIFIER);
  EXPECT_EQ(context.identifier.size(), 19u);
  EXPECT_EQ(context.package_name, "vendaro");
  EXPECT_EQ(context.description, "Stream audio between devices on the local network");
  EXPECT_EQ(context.dev_url, "http://localhost:1420");
  EXPECT_EQ(context.frontend_dist, "../dist");
  EXPECT_EQ(context.window_icon_rgba.size(), 4096u);
  EXPECT_EQ(context.csp,
            "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'");
}

TEST(AppContext, HasExactlyTheMainWindow) {
  auto context = build_app_context(nullptr);
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig* main = context.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Vendaro");
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->width, 960);
  EXPECT_EQ(main->height, 640);
  EXPECT_EQ(main->min_width, 420);
  EXPECT_EQ(main->min_height, 420);
  EXPECT_TRUE(main->visible && main->focus && main->resizable && main->decorations);
  EXPECT_FALSE(main->devtools || main->zoom_hotkeys);
  EXPECT_EQ(context.window("other"), nullptr);
}

TEST(AppContext, PermitsOnlyTheStartAtLoginCommandsInMain) {
  auto context = build_app_context(nullptr);
  for (const char* cmd :
       {"plugin:autostart|is_enabled", "plugin:autostart|enable", "plugin:autostart|disable"}) {
    EXPECT_TRUE(context.allows(cmd, "main")) << cmd;
    EXPECT_FALSE(context.allows(cmd, "other")) << cmd;
  }
  for (const char* cmd : {"plugin:window|close", "plugin:autostart|is_enable", "get_settings",
                          "plugin:autostart|enable "})
    EXPECT_FALSE(context.allows(cmd, "main")) << cmd;
}

TEST(AppContext, HtmlPolicyWithoutAssetsIsTheBuiltInOne) {
  auto context = build_app_context(nullptr);
  EXPECT_EQ(context.csp_for_html("/index.html"), context.csp);
}

TEST(SemVer, ParsesOnlyPlainVersions) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.2.2", true},    {"0.0.0", true},   {"10.20.30", true},  {"1.2", false},
               {"1.2.3.4", false}, {"01.2.3", false}, {"1.2.x", false},    {"", false},
               {"1..3", false},    {"-1.2.3", false}, {"1.2.3-rc1", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
}

TEST(Glob, MatchesWindowLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {{"main", "main", true}, {"main", "mains", false}, {"m*", "main", true},
               {"*", "", true},        {"ma?n", "main", true},   {"ma?n", "man", false},
               {"*n", "main", true},   {"*x*", "main", false},   {"", "", true},
               {"", "main", false},    {"m*i*n", "main", true},  {"main*", "main", true}};
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(CspSources, AreAddedToTheirDirectiveOnly) {
  EXPECT_EQ(
      add_csp_sources("default-src 'self'; script-src 'self'", "script-src", {"'h1'", "'h2'"}),
      "default-src 'self'; script-src 'self' 'h1' 'h2'");
  EXPECT_EQ(add_csp_sources("default-src 'self'", "script-src", {"'h'"}),
            "default-src 'self'; script-src 'h'");
  EXPECT_EQ(add_csp_sources("script-src-elem x; script-src 'self'", "script-src", {"'h'"}),
            "script-src-elem x; script-src 'self' 'h'");
  EXPECT_EQ(add_csp_sources("default-src 'self'", "script-src", {}), "default-src 'self'");
}

}  // namespace
}  // namespace vendaro::config
