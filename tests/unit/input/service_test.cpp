#include "input/service.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "unit/helpers/log_capture.h"
#include "unit/input/helpers/receiver_fixture.h"

namespace vendaro::input {
namespace {

namespace fs = std::filesystem;
using test::RecordingClipboard;

struct ServiceRig {
  testing::TempDir dir;
  std::shared_ptr<core::Guarded<std::optional<InputAdvertRecord>>> advert =
      std::make_shared<core::Guarded<std::optional<InputAdvertRecord>>>();
  std::shared_ptr<test::InjectionLog> injected = std::make_shared<test::InjectionLog>();
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();

  tl::expected<std::unique_ptr<InputService>, std::string> make() {
    ServiceOptions o;
    o.receiver.bind_address = "127.0.0.1";
    o.receiver.port = 0;
    o.receiver.injector_factory = test::fake_injector_factory(injected);
    auto clip = clipboard;
    o.make_clipboard = [clip] { return clip; };
    auto sink = [slot = advert](std::optional<InputAdvertRecord> a) {
      if (auto g = slot->lock()) **g = std::move(a);
    };
    return InputService::create(dir.path(), "Desk", {}, sink, std::move(o));
  }
  // Saves to input.json fail from here on: its temporary sibling is a directory.
  void block_saves() { fs::create_directories(dir.path() / "input.json.tmp"); }
  void allow_saves() { fs::remove_all(dir.path() / "input.json.tmp"); }
};

InputSettings receiving() {
  InputSettings s;
  s.receive_enabled = true;
  return s;
}

InputTarget target(std::string id, std::optional<std::string> fp, bool confirmed = true) {
  InputTarget t;
  t.id = std::move(id);
  t.name = "N";
  t.fingerprint = std::move(fp);
  t.confirmed = confirmed;
  return t;
}

TEST(InputService, StartsWithItsFingerprintAndAnIdleStatus) {
  ServiceRig rig;
  testing::LogCapture logs("vendaro_lib::input");
  auto s = rig.make();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(logs.count("[INPUT] Device fingerprint " + (*s)->fingerprint()), 1u);
  EXPECT_TRUE(fs::exists(rig.dir.path() / "identity.key"));
  std::string status = (*s)->status();
  EXPECT_EQ(status.rfind(R"({"fingerprint":")" + (*s)->fingerprint() +
                             R"(","device_name":"Desk","settings":{"host_enabled":false,)",
                         0),
            0u)
      << status;
  EXPECT_NE(status.find(R"("controller":{"enabled":false,"capture_backend":null,)"
                        R"("capture_error":null,"active":null,"targets":[]},"receiver":{"enabled":)"
                        R"(false,"listening":false,"listen_error":null,)"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("clipboard_error":null,"setup":{"can_capture":)"), std::string::npos);
}

TEST(InputService, AnIdentityThatCannotBeWrittenMeansNoService) {
  ServiceRig rig;
  fs::create_directories(rig.dir.path() / "identity.key.tmp");
  auto s = rig.make();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("Failed to write identity key: ", 0), 0u) << s.error();
}

TEST(InputService, SettingsFromThePageSettleTargetsAndKeepTheTrustList) {
  ServiceRig rig;
  {
    InputSettings stored;
    stored.targets = {target("kept", "AAAA"), target("unconfirmed", "BBBB", false),
                      target("case", "CCCC"), target("nofp", std::nullopt)};
    stored.trusted_hosts = {{"1111", "Host"}};
    stored.portal_restore_token = "token";
    ASSERT_TRUE(InputSettings::save(rig.dir.path(), stored));
  }
  auto s = std::move(*rig.make());
  InputSettings incoming;
  incoming.targets = {target("kept", std::nullopt, false), target("unconfirmed", "BBBB", true),
                      target("case", "cccc"), target("nofp", std::nullopt),
                      target("new", "DDDD", true)};
  incoming.pointer_speed = 9;
  incoming.local_hotkey = {};
  incoming.portal_restore_token = "other";
  auto out = s->set_settings(incoming);
  ASSERT_EQ(out.targets.size(), 5u);
  EXPECT_EQ(out.targets[0].fingerprint, "AAAA");
  EXPECT_TRUE(out.targets[0].confirmed);
  EXPECT_FALSE(out.targets[1].confirmed);
  EXPECT_EQ(out.targets[2].fingerprint, "cccc");
  EXPECT_FALSE(out.targets[2].confirmed);
  EXPECT_TRUE(out.targets[3].confirmed);
  EXPECT_FALSE(out.targets[4].confirmed);
  EXPECT_EQ(out.pointer_speed, 5.0f);
  EXPECT_EQ(out.local_hotkey, DEFAULT_LOCAL_HOTKEY);
  EXPECT_EQ(out.trusted_hosts, (std::vector<TrustedHost>{{"1111", "Host"}}));
  EXPECT_EQ(out.portal_restore_token, "token");
  EXPECT_EQ(InputSettings::load(rig.dir.path()), out);
}

TEST(InputService, ApplyingStartsAndStopsTheReceivingSideAndClipboardSharing) {
  ServiceRig rig;
  auto s = std::move(*rig.make());
  InputSettings on = receiving();
  s->set_settings(on);
  EXPECT_TRUE(s->receiver().running());
  EXPECT_TRUE(rig.clipboard->enabled);
  EXPECT_NE(s->status().find(R"("receiver":{"enabled":true,"listening":true,)"), std::string::npos);
  on.share_clipboard = false;
  s->set_settings(on);
  EXPECT_FALSE(rig.clipboard->enabled);
  s->set_settings(InputSettings{});
  EXPECT_FALSE(s->receiver().running());
  EXPECT_FALSE(**rig.advert->lock());
}

TEST(InputService, ForgettingAHostThatCannotBeSavedAnswersTheWriteError) {
  ServiceRig rig;
  {
    InputSettings stored;
    stored.trusted_hosts = {{"abcdabcdabcdabcd", "Old"}, {"1111", "Other"}};
    ASSERT_TRUE(InputSettings::save(rig.dir.path(), stored));
  }
  auto s = std::move(*rig.make());
  auto session = s->receiver().make_session(
      "Old", "ABCDABCDABCDABCD", 1,
      [](const InputMessage&) -> tl::expected<void, std::string> { return {}; });
  bool closed = false;
  auto closing = s->receiver().make_session(
      "Old", "ABCDABCDABCDABCD", 2,
      [](const InputMessage&) -> tl::expected<void, std::string> { return {}; },
      [&closed] { closed = true; });
  ASSERT_TRUE(closing->open());
  rig.block_saves();
  testing::LogCapture logs("vendaro_lib::input");
  auto r = s->forget_host("ABCDABCDABCDABCD");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to write input settings: ", 0), 0u) << r.error();
  EXPECT_EQ(logs.count("[INPUT] " + r.error()), 1u);
  EXPECT_TRUE(closed);
  EXPECT_EQ(s->settings().snapshot().trusted_hosts, (std::vector<TrustedHost>{{"1111", "Other"}}));
  // Once saves work again, shutting down stores the shorter list.
  rig.allow_saves();
  s->shutdown();
  EXPECT_EQ(InputSettings::load(rig.dir.path()).trusted_hosts,
            (std::vector<TrustedHost>{{"1111", "Other"}}));
  (void)session;
}

TEST(InputService, ShutdownStopsEveryPartAndCanRunTwice) {
  ServiceRig rig;
  auto s = std::move(*rig.make());
  s->set_settings(receiving());
  s->shutdown();
  s->shutdown();
  EXPECT_FALSE(s->receiver().running());
  EXPECT_FALSE(rig.clipboard->enabled);
}

TEST(MergeTargets, ANewIdIsNeverConfirmed) {
  auto out = merge_target_updates({target("x", std::nullopt)}, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].confirmed);
  EXPECT_EQ(out[0].fingerprint, std::nullopt);
}

}  // namespace
}  // namespace vendaro::input
