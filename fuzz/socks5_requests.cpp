// Fuzz target: the SOCKS5 server side of a dynamic forward, reading what a local client sends. The input (after
// its first byte, which sets the sizes of the pieces) is fed once whole and once in pieces: both must end the same
// way with the same replies, the same destination and the same bytes left over for the forwarded stream. Replies
// have their fixed sizes, a destination's text is valid UTF-8, an IPv6 address's text reads back as it, and
// nothing is taken after the end.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "src/forward/socks5.hpp"

namespace {

struct Outcome {
  forward::Socks5Step::Kind kind = forward::Socks5Step::Kind::need_more;
  std::string replies;
  forward::Socks5Destination destination;
  std::string rest;  // done: the bytes after the request, those in later pieces included
};

void check_step(const forward::Socks5Step& step) {
  using Kind = forward::Socks5Step::Kind;
  // A method choice (2 bytes) and at most one request reply (10 bytes).
  if (step.reply.size() != 0 && step.reply.size() != 2 && step.reply.size() != 10 && step.reply.size() != 12)
    std::abort();
  if (step.kind != Kind::done) {
    if (!step.rest.empty() || !step.destination.host.empty()) std::abort();
    return;
  }
  if (!forward::valid_utf8(step.destination.host)) std::abort();
}

Outcome feed(std::string_view bytes, std::size_t step, bool vary) {
  Outcome out;
  forward::Socks5Handshake handshake;
  bool finished = false;
  while (!bytes.empty()) {
    auto piece = bytes.substr(0, step);
    bytes.remove_prefix(piece.size());
    if (finished) {
      if (out.kind == forward::Socks5Step::Kind::done) out.rest += piece;
      auto after = handshake.feed(piece);  // what comes after the end is never taken
      if (after.kind != forward::Socks5Step::Kind::reject || !after.reply.empty()) std::abort();
      continue;
    }
    auto s = handshake.feed(piece);
    check_step(s);
    out.replies += s.reply;
    out.kind = s.kind;
    if (s.kind != forward::Socks5Step::Kind::need_more) {
      finished = true;
      out.destination = s.destination;
      out.rest = s.rest;
    }
    if (vary) step = step * 5 % 17 + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = feed(bytes, bytes.size() + 1, false);
  auto cut = feed(bytes, data[0] % 11 + 1, true);
  if (whole.kind != cut.kind || whole.replies != cut.replies || whole.rest != cut.rest ||
      whole.destination.host != cut.destination.host || whole.destination.port != cut.destination.port)
    std::abort();
  // The greeting's answer, then at most one request reply.
  if (whole.replies.size() > 12) std::abort();
  // An IPv6 destination's text reads back as its address.
  if (bytes.size() >= 16) {
    unsigned char raw[16], back[16];
    std::memcpy(raw, bytes.data(), 16);
    auto text = forward::ipv6_text(raw);
    if (inet_pton(AF_INET6, text.c_str(), back) != 1 || std::memcmp(raw, back, 16) != 0) std::abort();
  }
  return 0;
}
