/*
 * Checks the conversion between seconds since 1970 and RFC 3339 text in both directions. The
 * writer is tried at the limits where its output changes shape, the reader on spellings it accepts
 * and on ones it refuses. The last test joins the two by feeding written text back to the reader.
 */
#include <climits>

#include <gtest/gtest.h>

#include "core/archive/timestamp.hpp"

namespace {

TEST(Timestamp, Writes) {
  // 253402300799 is the last second before the year needs a plus sign and a fifth digit. Seconds
  // outside the years -262143 to 262142 give the epoch text, not an error.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "+10000-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-0001-12-31T23:59:59Z"},
      {8210266876799, "+262142-12-31T23:59:59Z"},
      {8210266876800, "1970-01-01T00:00:00Z"},
      {-8334601228800, "-262143-01-01T00:00:00Z"},
      {-8334601228801, "1970-01-01T00:00:00Z"},
      {LLONG_MAX, "1970-01-01T00:00:00Z"},
      {LLONG_MIN, "1970-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(archive::write_timestamp(seconds), text) << seconds;
}

TEST(Timestamp, ReadsRfc3339) {
  const std::int64_t noon = 1709294400;  // 2024-03-01T12:00:00Z
  // An offset is subtracted to reach UTC: 12:00 at +01:00 is 11:00Z, so noon - 3600. Fractions are
  // dropped, and second 60 reads as second 59, here 1483228799.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2024-03-01T12:00:00Z", noon},
      {"2024-03-01 12:00:00z", noon},
      {"2024-03-01t12:00:00+00:00", noon},
      {"2024-03-01T12:00:00+01:00", noon - 3600},
      {"2024-03-01T12:00:00-05:30", noon + 5 * 3600 + 1800},
      {"2024-03-01T12:00:00\xE2\x88\x92" "01:00", noon + 3600},
      {"2024-03-01T12:00:00.999999999999Z", noon},
      {"1969-12-31T23:59:59.5Z", -1},
      {"2016-12-31T23:59:60Z", 1483228799},
      {"2024-03-01T12:00:00Z\t\r\n", noon},
      {"\xE2\x80\x83" "2024-03-01T12:00:00Z", noon},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"0000-01-01T00:00:00Z", -62167219200},
  };
  for (const auto& [text, seconds] : cases) {
    auto t = archive::read_timestamp(text);
    ASSERT_TRUE(t) << text << ": " << t.error();
    EXPECT_EQ(*t, seconds) << text;
  }
}

TEST(Timestamp, RejectsWithTheTextAsGiven) {
  for (const char* text : {"2024-03-01T12:00:00", "2024-03-01T12:00:00+0100", "2024-03-01T12:00:00+24:00",
                           "2023-02-29T00:00:00Z", "2024-03-01T24:00:00Z", "2024-3-01T12:00:00Z",
                           "2024-03-1T12:00:00Z", "12024-03-01T12:00:00Z", "+2024-03-01T12:00:00Z",
                           "2024-03-01T12:00:00Zx", "", "2024-03-01T12:00:00.Z", "2024-03-01T12:61:00Z",
                           " 2024-13-01T00:00:00Z"}) {
    auto t = archive::read_timestamp(text);
    ASSERT_FALSE(t) << text;
    // The message repeats the input untouched, the leading space of the last case included.
    EXPECT_EQ(t.error(), std::string("data non valida: ") + text);
  }
}

TEST(Timestamp, RoundTripsYearsZeroTo9999) {
  // Stops at year 9999, since the reader refuses the sign and the fifth digit that the writer uses
  // beyond it.
  for (std::int64_t s : {-62167219200LL, -1LL, 0LL, 951782400LL, 4102444799LL, 253402300799LL}) {
    auto back = archive::read_timestamp(archive::write_timestamp(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
}

}  // namespace
