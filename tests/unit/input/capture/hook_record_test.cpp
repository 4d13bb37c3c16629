#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input/capture/hook_record.h"

namespace vendaro::input::capture {
namespace {

TEST(HookRecord, EventsRoundTripThroughTheirThirteenBytes) {
  const CaptureEvent events[] = {PointerMotion{3.5f, -1.25f},
                                 MouseButton{272, true},
                                 MouseButton{276, false},
                                 Scroll{0, -120},
                                 Key{30, true},
                                 Key{1, false}};
  std::uint32_t seq = 1;
  for (const auto& e : events) {
    for (bool xtest : {false, true}) {
      auto bytes = encode_record(event_record(e, seq, xtest));
      auto back = decode_record(bytes);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->seq, seq);
      EXPECT_EQ(back->xtest, xtest);
      EXPECT_EQ(record_event(*back), e);
      ++seq;
    }
  }
}

TEST(HookRecord, LayoutIsTagSeqAThenB) {
  auto b = encode_record(event_record(Key{0x1234, true}, 0x01020304, true));
  RecordBytes want = {0x85, 4, 3, 2, 1, 0x34, 0x12, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(b, want);
}

TEST(HookRecord, UnknownTagsAndNonEventsAreRefused) {
  RecordBytes b{};
  b[0] = 7;
  EXPECT_FALSE(decode_record(b).has_value());
  b[0] = 0x80 | 9;
  EXPECT_FALSE(decode_record(b).has_value());
  b[0] = static_cast<std::uint8_t>(RecordTag::GrabResult);
  auto r = decode_record(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(record_event(*r).has_value());
  // High bits of a code beyond 16 bits are not kept.
  EXPECT_EQ(record_event({RecordTag::Key, false, 5, 0x1001E, 1}), (CaptureEvent{Key{30, true}}));
}

TEST(HookRecord, EventSequenceSkipsZeroAndTheCommandRange) {
  EXPECT_EQ(next_event_seq(0), 1u);
  EXPECT_EQ(next_event_seq(41), 42u);
  EXPECT_EQ(next_event_seq(EVENT_SEQ_MAX), 1u);
}

TEST(HookRecord, ParentFramesRoundTripAndSeqZeroIsControl) {
  const ParentFrame frames[] = {Verdict{7, true},
                                Verdict{EVENT_SEQ_MAX, false},
                                Control{ControlOp::Grab},
                                Control{ControlOp::Release},
                                Control{ControlOp::ClearHotkeys},
                                HotkeyKey{29, false},
                                HotkeyKey{1, true}};
  for (const auto& f : frames) {
    auto bytes = encode_frame(f);
    auto back = decode_frame(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, f);
  }
  EXPECT_EQ(encode_frame(Control{ControlOp::Grab}), (VerdictBytes{0, 0, 0, 0, 1}));
  // Any non-zero byte swallows.
  EXPECT_EQ(decode_frame(VerdictBytes{9, 0, 0, 0, 0xFF}), (ParentFrame{Verdict{9, true}}));
  EXPECT_FALSE(decode_frame(VerdictBytes{0, 0, 0, 0, 3}).has_value());
  EXPECT_FALSE(decode_frame(VerdictBytes{1, 0, 0, 0x80, 9}).has_value());
}

}  // namespace
}  // namespace vendaro::input::capture
