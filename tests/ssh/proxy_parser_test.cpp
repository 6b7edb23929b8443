// The proxy reply parsers, fed every reply split at every point, and the requests they answer.
#include <gtest/gtest.h>

#include "src/ssh/proxy.hpp"

namespace {

struct Outcome {
  std::string result;  // "done", "more" or the reject detail
  // Bytes the parser took, counted from the start of the reply. Whatever follows already belongs
  // to the SSH stream and must not be swallowed.
  size_t consumed;
};

// Feeds `bytes` in two pieces split at `split`, never offering more than the parser wants; SOCKS5 goes on
// from the greeting to the connect reply as the real exchange does.
template <class Parser>
Outcome drive(const std::string& bytes, size_t split, bool socks) {
  // One parser sees both pieces, so what it learned from the first must survive into the second.
  Parser parser;
  size_t pos = 0;
  // A split at 0 or at the full length makes one piece empty, and its loop simply does not run.
  std::vector<std::pair<size_t, size_t>> pieces{{0, split}, {split, bytes.size()}};
  for (auto [begin, end] : pieces) {
    pos = begin;
    while (pos < end) {
      // Asked again on every round, because the limit changes as the reply unfolds; it is what
      // keeps a read from running past the reply's end.
      size_t want = parser.wanted();
      size_t n = std::min(want, end - pos);
      size_t used = 0;
      auto step = parser.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()) + pos, n}, used);
      EXPECT_LE(used, want);
      pos += used;
      if (auto* r = std::get_if<ssh::Reject>(&step)) return {r->detail, pos};
      if (std::holds_alternative<ssh::Done>(step)) {
        // Only the SOCKS5 parser has stages, so the check must vanish at compile time for the HTTP
        // one. Its first Done ends just the greeting, and the loop goes on until the connect reply
        // is done too.
        if constexpr (std::is_same_v<Parser, ssh::Socks5ReplyParser>) {
          if (socks && parser.stage() != ssh::Socks5ReplyParser::Stage::done) continue;
        }
        return {"done", pos};
      }
    }
    if (begin == 0 && split < bytes.size()) continue;
  }
  return {"more", pos};
}

TEST(ProxyParser, HttpRepliesAtEverySplitPoint) {
  const std::string head = "HTTP/1.1 200 OK\r\nX: ";
  // The head has 20 bytes and the closing blank line takes 4, so 16360 letters bring the reply to
  // exactly 16384 bytes, the largest accepted size.
  const std::string big_header = head + std::string(16384 - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(big_header.size(), 16384u);
  struct Case {
    std::string reply;
    std::string result;
    size_t consumed;
  };
  // The counts include the blank line: 35 bytes of status line plus 4 make 39, and the SSH banner
  // after it stays unread. The oversized reply is refused at byte 16385, the first beyond the
  // limit. A refusal carries the status line up to its first line break, and the double space
  // fails because the code is expected after a single one.
  const std::vector<Case> cases{
      {"HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-x\r\n", "done", 39},
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: t\r\n\r\nSSH", "done", 55},
      {"HTTP/1.1  200 OK\r\n\r\n", "HTTP/1.1  200 OK", 20},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP/1.1 407 Proxy Authentication Required", 46},
      {"HTTP/1.1 403 Access violation\n\r\n\r\n", "HTTP/1.1 403 Access violation", 34},
      {"HTTP/1.1 200 OK\r\n", "more", 17},
      {big_header + "SSH", "done", 16384},
      {big_header.substr(0, 16381) + "b\r\n\r\n", "risposta non valida", 16385},
      {"\xff\xfe 200 x\r\n\r\n", "done", 12},
  };
  for (const auto& tc : cases) {
    // Long replies are split every 997 bytes, which gives 17 splits instead of more than 16000.
    for (size_t split = 0; split <= tc.reply.size(); split += (tc.reply.size() > 200 ? 997 : 1)) {
      SCOPED_TRACE(tc.reply.substr(0, 40) + " split " + std::to_string(split));
      auto out = drive<ssh::HttpReplyParser>(tc.reply, split, false);
      EXPECT_EQ(out.result, tc.result);
      EXPECT_EQ(out.consumed, tc.consumed);
    }
  }
}

TEST(ProxyParser, Socks5RepliesAtEverySplitPoint) {
  using namespace std::string_literals;
  struct Case {
    std::string reply;
    std::string result;
    size_t consumed;
  };
  // The s suffix keeps the zero bytes inside the literals. Each count is the 2-byte greeting reply
  // plus the connect reply: 4 + 4 + 2 for IPv4 makes 12, 4 + 1 + 4 + 2 for "host" makes 13, and 4
  // + 16 + 2 for IPv6 makes 24. Refusals come at 6, after the four header bytes and before any
  // address.
  const std::vector<Case> cases{
      {"\x05\x00"s + "\x05\x00\x00\x01" "\x7f\x00\x00\x01\x00\x16"s + "SSH-2.0", "done", 12},
      {"\x05\x00"s + "\x05\x00\x00\x03\x04host\x00\x16"s + "SSH", "done", 13},
      {"\x05\x00"s + "\x05\x00\x00\x03\x00\x00\x16"s, "done", 9},
      {"\x05\x00"s + "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x00\x16"s, "done", 24},
      {"\x05\x02"s, "richiede un'autenticazione non supportata", 2},
      {"\x04\x00"s, "richiede un'autenticazione non supportata", 2},
      {"\x05\x00"s + "\x05\x05\x00\x01"s, "connessione rifiutata (codice 5)", 6},
      {"\x05\x00"s + "\x04\x00\x00\x01"s, "connessione rifiutata (codice 0)", 6},
      {"\x05\x00"s + "\x05\x00\x00\x09"s, "risposta non valida", 6},
      {"\x05\x00"s + "\x05\x00\xff\x01" "\x01\x02\x03\x04\x00\x01"s, "done", 12},  // RSV not checked
      {"\x05\x00"s + "\x05\x00\x00\x01\x7f"s, "more", 7},
  };
  for (const auto& tc : cases) {
    for (size_t split = 0; split <= tc.reply.size(); ++split) {
      // The replies are binary, so the trace shows the row's index instead of its text.
      SCOPED_TRACE(std::to_string(&tc - cases.data()) + " split " + std::to_string(split));
      auto out = drive<ssh::Socks5ReplyParser>(tc.reply, split, true);
      EXPECT_EQ(out.result, tc.result);
      EXPECT_EQ(out.consumed, tc.consumed);
    }
  }
}

TEST(ProxyParser, Requests) {
  EXPECT_EQ(ssh::http_connect_request("example.org", 22), "CONNECT example.org:22 HTTP/1.1\r\nHost: example.org:22\r\n\r\n");
  // An IPv6 address needs brackets, or its colons would run into the port's.
  EXPECT_EQ(ssh::http_connect_request("fe80::1", 22), "CONNECT [fe80::1]:22 HTTP/1.1\r\nHost: [fe80::1]:22\r\n\r\n");
  EXPECT_EQ(ssh::socks5_greeting(), std::string("\x05\x01\x00", 3));
  auto literal = ssh::socks5_connect_request("10.0.0.5", 2222);
  ASSERT_TRUE(literal);
  // Even an IPv4 literal goes out as a name (type 3) with its length, 8. Port 2222 is 0x08ae, high
  // byte first, and 5 + 8 + 2 gives 15 bytes. The literal is cut after \x08 because the digits
  // that follow would join the escape.
  EXPECT_EQ(*literal, std::string("\x05\x01\x00\x03\x08" "10.0.0.5" "\x08\xae", 15));
  // The length travels in one byte, so 255 is the longest name that fits.
  EXPECT_TRUE(ssh::socks5_connect_request(std::string(255, 'a'), 22));
  auto too_long = ssh::socks5_connect_request(std::string(256, 'a'), 22);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "nome host troppo lungo");
}

}  // namespace
