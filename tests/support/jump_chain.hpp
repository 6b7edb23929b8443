#pragma once
// A target reached through two jump hosts, for the tests that follow a session through every hop.
#include "core/archive/records.hpp"

namespace support {

struct JumpChain {
  archive::Connection first;
  archive::Connection second;
  archive::Connection target;
};

// Three hosts made by `make` (one server can play every hop): the target names the second hop as its jump host,
// the second the first. The hops still have to be published as saved hosts.
template <class Make>
JumpChain two_jump_hosts(Make make) {
  JumpChain chain{make(), make(), make()};
  chain.first.name = "first hop";
  chain.second.name = "second hop";
  chain.second.extra["jumpHostID"] = chain.first.id.text();
  chain.target.extra["jumpHostID"] = chain.second.id.text();
  return chain;
}

}  // namespace support
