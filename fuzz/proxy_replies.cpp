// Fuzz target: the parsers of an HTTP CONNECT proxy's reply and of a SOCKS5 proxy's replies. The input is fed in
// pieces whose sizes come from the input itself; a parser never takes more than it asked for, ends in Done or
// Reject, and never asks for more than the reply can declare.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "src/ssh/proxy.hpp"

namespace {

template <class Parser>
void feed_all(Parser& parser, std::span<const std::uint8_t> bytes, std::uint8_t step_seed, std::size_t limit) {
  std::size_t total = 0;
  std::size_t step = step_seed % 7 + 1;
  while (!bytes.empty()) {
    std::size_t wanted = parser.wanted();
    if (wanted == 0 || wanted > limit) std::abort();
    std::size_t offer = std::min({bytes.size(), step, wanted});
    std::size_t used = 0;
    auto result = parser.feed(bytes.first(offer), used);
    if (used > offer) std::abort();
    total += used;
    if (total > limit) std::abort();
    bytes = bytes.subspan(used);
    if (std::holds_alternative<ssh::Reject>(result)) return;
    if (std::holds_alternative<ssh::Done>(result)) {
      if constexpr (std::is_same_v<Parser, ssh::Socks5ReplyParser>) {
        if (parser.stage() == ssh::Socks5ReplyParser::Stage::done) return;
        continue;  // the greeting is done: the connect reply follows
      } else {
        return;
      }
    }
    if (used == 0) std::abort();  // asked for more, was given some, took none
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  ssh::HttpReplyParser http;
  feed_all(http, bytes, data[0], ssh::http_reply_limit + 1);
  ssh::Socks5ReplyParser socks;
  // Greeting (2) + head (4) + the longest bound address (a 255-byte name, its length byte and the port).
  feed_all(socks, bytes, data[0] >> 3, 2 + 4 + 1 + 255 + 2);
  return 0;
}
