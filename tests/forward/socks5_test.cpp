// The SOCKS5 handshake on byte strings: every case is fed whole, split at every point, and byte by byte.
#include <gtest/gtest.h>

#include "src/forward/socks5.hpp"

namespace {

using forward::Socks5Handshake;
using forward::Socks5Step;
using Kind = Socks5Step::Kind;

// Takes ints so that values above 0x7f can be written without a cast. Bytes are appended one at a
// time, so zeros inside a message are kept, where a C string literal would end at the first.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Version 5, one method offered, method 0 (no authentication). These three bytes are the "3 +" in
// the `decided_at` sums below.
const std::string greeting = bytes({5, 1, 0});
const std::string method_chosen = bytes({5, 0});

// For a `reject` row `host`, `port` and `rest` are not compared, so they stay empty or 0.
struct Case {
  const char* name;
  std::string input;
  std::size_t decided_at;  // bytes after which the outcome is known
  Kind kind;
  // A `done` row expects only the method choice here: the handshake itself sends no reply to an
  // accepted request.
  std::string reply;  // everything sent to the client by the end
  std::string host;
  std::uint16_t port;
  std::string rest;
};

std::vector<Case> cases() {
  std::string v6_loopback = bytes({5, 1, 0, 4});
  // The 15 zeros and the 1 make the 16 address bytes of ::1; 0x1f90 is port 8080, high byte first.
  // With the four header bytes the request is 22 bytes long.
  v6_loopback += std::string(15, '\0') + bytes({1, 0x1f, 0x90});
  std::string v6_mapped = bytes({5, 1, 0, 4});
  v6_mapped += std::string(10, '\0') + bytes({0xff, 0xff, 192, 0, 2, 1, 0, 80});
  std::string long_greeting = bytes({5, 255});
  // Methods 1 to 254, then 0 as the 255th, so the acceptable one is found only by reading the
  // whole list. The greeting is 2 + 255 = 257 bytes.
  for (int i = 1; i < 255; ++i) long_greeting.push_back(static_cast<char>(i));
  long_greeting.push_back(0);
  std::string domain = bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xbb});
  std::string ipv4 = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
  // A request refused for its version, command or address type is decided at 7 bytes, the
  // greeting's 3 and the 4 of the request header, even when the wrong byte is the first of those
  // four. A domain that is not UTF-8 is refused only once its port is in: 3 + 4 + 1 + 2 + 2 = 12.
  // Domain lengths count bytes, not characters: "caff\xc3\xa8" is 6.
  return {
      {"ipv4", greeting + ipv4, 13, Kind::done, method_chosen, "127.0.0.1", 8080, ""},
      {"domain, two methods offered", bytes({5, 2, 2, 0}) + domain, 4 + domain.size(), Kind::done, method_chosen,
       "example.com", 443, ""},
      {"domain of UTF-8", greeting + bytes({5, 1, 0, 3, 6}) + "caff\xc3\xa8" + bytes({0, 80}), 3 + 13, Kind::done,
       method_chosen, "caff\xc3\xa8", 80, ""},
      {"ipv6 loopback", greeting + v6_loopback, 3 + 22, Kind::done, method_chosen, "::1", 8080, ""},
      {"ipv6 mapped ipv4", greeting + v6_mapped, 3 + 22, Kind::done, method_chosen, "::ffff:192.0.2.1", 80, ""},
      {"empty domain", greeting + bytes({5, 1, 0, 3, 0, 0, 80}), 10, Kind::done, method_chosen, "", 80, ""},
      {"client data right after the request", greeting + ipv4 + "GET /", 13, Kind::done, method_chosen,
       "127.0.0.1", 8080, "GET /"},
      {"reserved byte not checked", greeting + bytes({5, 1, 0x7f, 1, 10, 0, 0, 1, 0, 22}), 13, Kind::done,
       method_chosen, "10.0.0.1", 22, ""},
      {"no-authentication last of 255 methods", long_greeting + ipv4, 257 + 10, Kind::done, method_chosen,
       "127.0.0.1", 8080, ""},
      {"socks4 greeting", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), 2, Kind::reject, "", "", 0, ""},
      {"only username and password offered", bytes({5, 1, 2}), 3, Kind::reject, bytes({5, 0xff}), "", 0, ""},
      {"no methods", bytes({5, 0}), 2, Kind::reject, bytes({5, 0xff}), "", 0, ""},
      {"bind", greeting + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), 7, Kind::reject,
       method_chosen + forward::socks5_reply(0x07), "", 0, ""},
      {"udp associate", greeting + bytes({5, 3, 0, 1}), 7, Kind::reject, method_chosen + forward::socks5_reply(0x07),
       "", 0, ""},
      {"request of version 4", greeting + bytes({4, 1, 0, 1}), 7, Kind::reject,
       method_chosen + forward::socks5_reply(0x07), "", 0, ""},
      {"address type 5", greeting + bytes({5, 1, 0, 5, 1, 2}), 7, Kind::reject,
       method_chosen + forward::socks5_reply(0x08), "", 0, ""},
      {"domain not UTF-8", greeting + bytes({5, 1, 0, 3, 2, 0xc3, 0x28, 0, 80}), 12, Kind::reject, method_chosen,
       "", 0, ""},
  };
}

// Feeds the pieces in order; the step of the last piece, and every reply sent on the way.
Socks5Step feed_all(const std::vector<std::string>& pieces, std::string& replies, std::size_t decided_at,
                    const std::string& label) {
  // A new handshake for each run, since one that has reached its outcome takes nothing more.
  Socks5Handshake handshake;
  Socks5Step step;
  std::size_t fed = 0;
  for (const auto& piece : pieces) {
    // Each piece is passed once and never repeated, so the handshake has to keep an unfinished
    // message between calls.
    step = handshake.feed(piece);
    fed += piece.size();
    replies += step.reply;
    // Guards against deciding too early; an empty first piece must also answer `need_more`.
    if (fed < decided_at) EXPECT_EQ(step.kind, Kind::need_more) << label << " after " << fed << " bytes";
    // Pieces after the outcome are not fed, so the returned step is the deciding one and its
    // `rest` covers only the piece that decided.
    if (step.kind != Kind::need_more) break;
  }
  return step;
}

void expect_outcome(const Case& c, const Socks5Step& step, const std::string& replies, const std::string& label) {
  // On a wrong kind the remaining checks are skipped, but only for this run: the caller goes on
  // with the next split.
  ASSERT_EQ(step.kind, c.kind) << label;
  EXPECT_EQ(replies, c.reply) << label;
  if (c.kind == Kind::done) {
    EXPECT_EQ(step.destination.host, c.host) << label;
    EXPECT_EQ(step.destination.port, c.port) << label;
  }
}

TEST(Socks5, EverySplitGivesTheSameOutcome) {
  for (const auto& c : cases()) {
    // Both ends are included, so an empty piece comes first at split 0. From `decided_at` on, the
    // first piece decides alone and its `rest` stops at the cut: "GET /" after 13 bytes, split at
    // 15, would leave just "GE". That is why `rest` is compared only for earlier splits.
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      std::string label = std::string(c.name) + " split at " + std::to_string(split);
      std::string replies;
      auto step = feed_all({c.input.substr(0, split), c.input.substr(split)}, replies, c.decided_at, label);
      expect_outcome(c, step, replies, label);
      // Bytes past the request stay with the stream, however they were cut.
      if (c.kind == Kind::done && split < c.decided_at) EXPECT_EQ(step.rest, c.rest) << label;
    }
    std::vector<std::string> singles;
    // The count-and-character constructor makes a one-byte string even of a zero byte.
    for (char b : c.input) singles.emplace_back(1, b);
    std::string replies;
    auto step = feed_all(singles, replies, c.decided_at, std::string(c.name) + " byte by byte");
    expect_outcome(c, step, replies, std::string(c.name) + " byte by byte");
  }
}

// A valid greeting after a refusal neither restarts the handshake nor sends the refusal a second
// time.
TEST(Socks5, NothingIsTakenAfterTheOutcome) {
  Socks5Handshake handshake;
  EXPECT_EQ(handshake.feed(bytes({5, 1, 2})).kind, Kind::reject);
  auto after = handshake.feed(greeting);
  EXPECT_EQ(after.kind, Kind::reject);
  EXPECT_EQ(after.reply, "");
}

// Ten bytes whatever the code, which is the second one: the address type is always IPv4, with a
// zero address and port.
TEST(Socks5, ReplyBytes) {
  EXPECT_EQ(forward::socks5_reply(0x05), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(forward::socks5_reply(0x00), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(Socks5, Ipv6Text) {
  struct Case {
    // Needs eight entries, as the loop below reads indexes 0 to 7 unchecked.
    std::vector<unsigned> groups;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},             // the longest run
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},     // the first of equal runs
      {{0xFE80, 0, 0, 0, 0, 0, 0, 0xABCD}, "fe80::abcd"},
      {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:1.2.3.4"},
      {{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "::102:304"},  // IPv4-compatible is not mapped
  };
  for (const auto& c : cases) {
    unsigned char raw[16];
    for (int i = 0; i < 8; ++i) {
      // Network order, high byte first: 0x2001 becomes 0x20, 0x01.
      raw[2 * i] = static_cast<unsigned char>(c.groups[i] >> 8);
      raw[2 * i + 1] = static_cast<unsigned char>(c.groups[i] & 0xff);
    }
    EXPECT_EQ(forward::ipv6_text(raw), c.text);
  }
}

TEST(Socks5, Utf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Empty text is valid, in keeping with the empty domain that the handshake accepts. The row cut
  // short is the valid three-byte "\xe2\x82\xac" without its last byte.
  const Case cases[] = {
      {"", true},
      {"host.example", true},
      {"\xc3\xa8", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc0\x80", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\x80", false},              // lone continuation byte
      {"a\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(forward::valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
