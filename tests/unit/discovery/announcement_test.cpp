#include "discovery/announcement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vendaro::discovery {
namespace {

constexpr std::uint64_t NOW = 1'700'000'123'456ULL;

std::optional<NetworkDevice> parse(std::string_view text, std::string_view source = "192.168.1.7") {
  return parse_announcement(text, source, NOW);
}

std::size_t field_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '|')) + 1;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- writer ----

TEST(BuildAnnouncement, TwoReceiversAndNoInputGiveFourFields) {
  const std::vector<ReceiverAdvert> rx{{"r1", "Living room"}, {"r2", "Desk"}};
  const auto text = build_announcement("192.168.1.5", "studio", rx, std::nullopt);
  EXPECT_EQ(text, "VENDARO:ANNOUNCE|192.168.1.5|studio|r1=Living room;r2=Desk");
  EXPECT_EQ(field_count(text), 4u);
}

TEST(BuildAnnouncement, NeitherReceiversNorInputGiveThreeFields) {
  EXPECT_EQ(build_announcement("10.0.0.2", "pc", {}, std::nullopt), "VENDARO:ANNOUNCE|10.0.0.2|pc");
}

TEST(BuildAnnouncement, InputWithoutReceiversLeavesTheFourthFieldEmpty) {
  const InputAdvert in{"0123456789ABCDEF", {}};
  EXPECT_EQ(build_announcement("10.0.0.2", "pc", {}, in),
            "VENDARO:ANNOUNCE|10.0.0.2|pc||in=0123456789ABCDEF");
}

TEST(BuildAnnouncement, InvalidNeedTokensAreLeftOut) {
  const InputAdvert some{"AB", {"consent", "Input", "", "x y", "input"}};
  EXPECT_EQ(build_announcement("1.2.3.4", "h", {}, some),
            "VENDARO:ANNOUNCE|1.2.3.4|h||in=AB|need=consent,input");
  const InputAdvert none_valid{"AB", {"Bad", std::string(33, 'a')}};
  EXPECT_EQ(build_announcement("1.2.3.4", "h", {}, none_valid),
            "VENDARO:ANNOUNCE|1.2.3.4|h||in=AB");
}

TEST(BuildAnnouncement, SeparatorsInFieldsBecomeSpaces) {
  const std::vector<ReceiverAdvert> rx{{"id;1", "a=b|c;d"}, {"r2", " ;=| "}};
  const auto text = build_announcement("1.2.3.4", "my|host", rx, std::nullopt);
  EXPECT_EQ(text, "VENDARO:ANNOUNCE|1.2.3.4|my host|id 1=a b c d;r2=");
  // A label made only of separators arrives empty and the reader shows the id instead.
  const auto back = parse(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->receivers.size(), 2u);
  EXPECT_EQ(back->receivers[1], (ReceiverAdvert{"r2", "r2"}));
}

TEST(BuildAnnouncement, WriterSendsHostNamesUncutAndControlsUnchanged) {
  const std::string host = "a\tb" + std::string(100, 'x');
  const auto text = build_announcement("1.2.3.4", host, {}, std::nullopt);
  EXPECT_EQ(text, "VENDARO:ANNOUNCE|1.2.3.4|" + host);
}

TEST(SanitizeAnnounceField, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(sanitize_announce_field("\u3000 \t name \u00A0\u2003"), "name");
  EXPECT_EQ(sanitize_announce_field("\x01name\x7f"), "\x01name\x7f");
  EXPECT_EQ(sanitize_announce_field("a;b=c|d"), "a b c d");
}

// ---- reader: whole datagram ----

TEST(ParseAnnouncement, TakesTheAddressFromTheSourceNotTheText) {
  const auto d = parse("VENDARO:ANNOUNCE|10.1.1.1|box", "192.168.1.7");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ip, "192.168.1.7");
  EXPECT_EQ(d->hostname, "box");
  EXPECT_EQ(d->last_seen, NOW);
  EXPECT_TRUE(d->receivers.empty());
  EXPECT_FALSE(d->input);
}

TEST(ParseAnnouncement, DropsBadDatagrams) {
  const std::vector<std::string> dropped{
      "",
      "VENDARO:ANNOUNCE",
      "VENDARO:ANNOUNCE|1.2.3.4",
      "vendaro:announce|1.2.3.4|h",
      " VENDARO:ANNOUNCE|1.2.3.4|h",
      "VENDARO:ANNOUNCE |1.2.3.4|h",
      "VENDARO:ANNOUNC|1.2.3.4|h",
      "VENDARO:ANNOUNCE|1.2.3.4|h\xff",
      "VENDARO:ANNOUNCE|1.2.3.4|\xc0\xaf",          // overlong '/'
      "VENDARO:ANNOUNCE|1.2.3.4|\xed\xa0\x80",      // surrogate
      "VENDARO:ANNOUNCE|1.2.3.4|\xf4\x90\x80\x80",  // past U+10FFFF
      "VENDARO:ANNOUNCE|1.2.3.4|h|r=\xe2\x82",      // cut-off sequence
  };
  for (const auto& text : dropped) EXPECT_FALSE(parse(text)) << testing::PrintToString(text);
}

TEST(ParseAnnouncement, KeepsEmbeddedNulAsAControlToDrop) {
  const std::string text("VENDARO:ANNOUNCE|1.2.3.4|ho\0st", 30);
  const auto d = parse(text);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hostname, "host");
}

TEST(ParseAnnouncement, AcceptsAnEmptyHostName) {
  const auto d = parse("VENDARO:ANNOUNCE|1.2.3.4|");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hostname, "");
}

TEST(ParseAnnouncement, ByteSpanOverloadMatchesText) {
  const std::string text = "VENDARO:ANNOUNCE|1.2.3.4|h|a=b";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  EXPECT_EQ(parse_announcement(bytes, "5.6.7.8", NOW), parse(text, "5.6.7.8"));
}

// ---- host name cleaning ----

TEST(CleanAnnouncedText, CutsToSixtyFourCharactersThenTrims) {
  const auto d = parse("VENDARO:ANNOUNCE|1.2.3.4|" + std::string(100, 'h'));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hostname, std::string(64, 'h'));
  // The cut comes before the trim, so a space at position 64 disappears.
  EXPECT_EQ(clean_announced_text(std::string(63, 'a') + " b"), std::string(63, 'a'));
}

TEST(CleanAnnouncedText, DropsControlsWhichDoNotCount) {
  EXPECT_EQ(clean_announced_text("a\tb"), "ab");
  EXPECT_EQ(clean_announced_text("\x1b[31mred\xc2\x85"), "[31mred");  // ESC and U+0085
  const std::string controls(10, '\x01');
  EXPECT_EQ(clean_announced_text(controls + std::string(64, 'z') + "TAIL"), std::string(64, 'z'));
}

TEST(CleanAnnouncedText, CountsCharactersNotBytes) {
  std::string in;
  for (int i = 0; i < 70; ++i) in += "\xc3\xa9";  // é
  std::string expect;
  for (int i = 0; i < 64; ++i) expect += "\xc3\xa9";
  EXPECT_EQ(clean_announced_text(in), expect);
}

TEST(CleanAnnouncedText, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(clean_announced_text("\u2028  host \u3000"), "host");
  EXPECT_EQ(clean_announced_text("   "), "");
}

// ---- receivers ----

struct ReceiverCase {
  std::string field;
  std::vector<ReceiverAdvert> expect;
};

class ReceiverField : public testing::TestWithParam<ReceiverCase> {};

TEST_P(ReceiverField, Parses) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_receiver_adverts(c.field), c.expect);
  const auto d = parse("VENDARO:ANNOUNCE|1.2.3.4|h|" + c.field);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->receivers, c.expect);
}

INSTANTIATE_TEST_SUITE_P(Items, ReceiverField,
                         testing::Values(ReceiverCase{"", {}},
                                         ReceiverCase{"a=A;b=B", {{"a", "A"}, {"b", "B"}}},
                                         ReceiverCase{"a=b=c", {{"a", "b=c"}}},
                                         ReceiverCase{"=orphan;x=X", {{"x", "X"}}},
                                         ReceiverCase{"solo=", {{"solo", "solo"}}},
                                         ReceiverCase{"noequals;y=Y", {{"y", "Y"}}},
                                         ReceiverCase{";;;", {}}, ReceiverCase{" \t =label", {}},
                                         ReceiverCase{" id = \tLabel ", {{"id", "Label"}}},
                                         ReceiverCase{"id=\x01\x02", {{"id", "id"}}}));

std::string items(std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!out.empty()) out += ';';
    out += "r" + std::to_string(i) + "=L" + std::to_string(i);
  }
  return out;
}

TEST(ParseReceiverAdverts, KeepsTheFirstThirtyTwo) {
  const auto rx = parse_receiver_adverts(items(0, 40));
  ASSERT_EQ(rx.size(), 32u);
  EXPECT_EQ(rx.front().id, "r0");
  EXPECT_EQ(rx.back().id, "r31");
}

TEST(ParseReceiverAdverts, SkippedItemsDoNotCount) {
  const auto rx = parse_receiver_adverts("bad;=x;;=;nothing;" + items(0, 32));
  ASSERT_EQ(rx.size(), 32u);
  EXPECT_EQ(rx.back().id, "r31");
}

TEST(ParseReceiverAdverts, CleansLongIdsAndLabels) {
  const auto rx = parse_receiver_adverts(std::string(80, 'i') + "=" + std::string(90, 'l'));
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].id, std::string(64, 'i'));
  EXPECT_EQ(rx[0].label, std::string(64, 'l'));
}

// ---- input advert and needs ----

struct InputCase {
  std::string tail;  // fields 5 and after
  std::optional<InputAdvert> expect;
};

class InputField : public testing::TestWithParam<InputCase> {};

TEST_P(InputField, Parses) {
  const auto d = parse("VENDARO:ANNOUNCE|1.2.3.4|h|r=R|" + GetParam().tail);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->input, GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputField,
    testing::Values(
        InputCase{"in=0123456789abcdef", InputAdvert{"0123456789ABCDEF", {}}},
        InputCase{"in=  abcDEF\t", InputAdvert{"ABCDEF", {}}},
        InputCase{"in=" + std::string(64, 'a'), InputAdvert{std::string(64, 'A'), {}}},
        InputCase{"in=" + std::string(65, 'a') + "|need=consent", std::nullopt},
        InputCase{"in=abcg|need=consent", std::nullopt},
        InputCase{"in=|need=consent", std::nullopt}, InputCase{"in=   |need=consent", std::nullopt},
        InputCase{"in=ab cd", std::nullopt}, InputCase{" in=abcd|need=consent", std::nullopt},
        InputCase{"IN=abcd|need=consent", std::nullopt}, InputCase{"abcd", std::nullopt},
        InputCase{"in=\xef\xbc\xa1", std::nullopt},  // full-width A is not ASCII hex
        InputCase{"in=ab|need=consent", InputAdvert{"AB", {"consent"}}},
        InputCase{"in=ab|need=consent,Input,," + std::string(33, 'x') + ",input",
                  InputAdvert{"AB", {"consent", "input"}}},
        InputCase{"in=ab|need=a,b,c,d,e,f,g,h,i,j",
                  InputAdvert{"AB", {"a", "b", "c", "d", "e", "f", "g", "h"}}},
        InputCase{"in=ab|need= consent", InputAdvert{"AB", {}}},
        InputCase{"in=ab| need=consent", InputAdvert{"AB", {}}},
        InputCase{"in=ab|Need=consent", InputAdvert{"AB", {}}},
        InputCase{"in=ab|need=", InputAdvert{"AB", {}}},
        InputCase{"in=ab|need=input_ok|extra|more", InputAdvert{"AB", {"input_ok"}}}));

TEST(ParseAnnouncement, NoInputFieldMeansNoAdvert) {
  const auto d = parse("VENDARO:ANNOUNCE|1.2.3.4|h|r=R");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->input);
}

TEST(ParseNeedTokens, SurplusValidTokensAreCutAfterInvalidOnesAreSkipped) {
  EXPECT_EQ(parse_need_tokens("X,y,,z,a b"), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(parse_need_tokens(repeat("ok,", 20)).size(), 8u);
}

TEST(IsValidNeedToken, Boundaries) {
  EXPECT_TRUE(is_valid_need_token("a"));
  EXPECT_TRUE(is_valid_need_token(std::string(32, '_')));
  EXPECT_FALSE(is_valid_need_token(""));
  EXPECT_FALSE(is_valid_need_token(std::string(33, 'a')));
  EXPECT_FALSE(is_valid_need_token("a1"));
  EXPECT_FALSE(is_valid_need_token("A"));
  EXPECT_FALSE(is_valid_need_token("a-b"));
}

// ---- round trip ----

TEST(Announcement, RoundTripKeepsCleanRecords) {
  const std::vector<ReceiverAdvert> rx{{"rx-1", "Kitchen"}, {"rx-2", "Büro"}};
  const InputAdvert in{"00112233AABBCCDD", {"consent"}};
  const auto text = build_announcement("192.168.1.5", "studio", rx, in);
  const auto d = parse(text, "192.168.1.5");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hostname, "studio");
  EXPECT_EQ(d->receivers, rx);
  EXPECT_EQ(d->input, in);
}

TEST(Announcement, LowerCaseFingerprintComesBackUpperCase) {
  const InputAdvert in{"00112233aabbccdd", {}};
  const auto d = parse(build_announcement("1.2.3.4", "h", {}, in));
  ASSERT_TRUE(d && d->input);
  EXPECT_EQ(d->input->fingerprint, "00112233AABBCCDD");
}

}  // namespace
}  // namespace vendaro::discovery
