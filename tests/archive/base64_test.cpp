/*
 * Checks base64 both ways on short inputs, and that the decoder refuses each text that is not the
 * exact padded form.
 */
#include <gtest/gtest.h>

#include "core/archive/base64.hpp"

namespace {

TEST(Base64, EncodesAndDecodesStrictly) {
  struct Case {
    std::string_view bytes;
    const char* text;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps all three bytes; a plain literal would end at the zero.
  const Case round_trips[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xff\x00\xfe"sv, "/wD+"}};
  for (const auto& c : round_trips) {
    EXPECT_EQ(archive::base64_encode(c.bytes), c.text);
    EXPECT_EQ(archive::base64_decode(c.text), std::string(c.bytes));
  }
  // Unpadded output is for writing: the decoder refuses this same text below.
  EXPECT_EQ(archive::base64_encode("ab", false), "YWI");
  // Missing padding, bits that padding drops set, padding inside, foreign characters, URL alphabet.
  for (const char* bad : {"YWI", "YWJ=", "YR==", "Y=I=", "YW==YWJj", "YW I", "-_8=", "YWJj\n"})
    EXPECT_FALSE(archive::base64_decode(bad)) << bad;
}

}  // namespace
