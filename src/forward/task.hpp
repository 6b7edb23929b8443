#pragma once
// The forward task of one started rule: one SSH connection, a listener on 127.0.0.1 at the rule's port, and
// every accepted connection carried over its own "direct-tcpip" channel (straight to the rule's destination,
// or to the one a SOCKS5 client asks for). One thread owns the session and drives the listener and every
// channel with poll() and non-blocking libssh calls.
#include <chrono>
#include <string>

#include "core/archive/records.hpp"
#include "src/forward/registry.hpp"
#include "src/ssh/keepalive.hpp"

namespace forward {

struct TaskOptions {
  // The keepalive rule of the rule's session: a request after each interval without a byte from the server.
  std::chrono::milliseconds keepalive_interval = ssh::keepalive_interval;
  // A SOCKS client that has not finished its request by then is closed without a reply, so that idle local
  // clients cannot pile up.
  std::chrono::milliseconds socks_limit = std::chrono::seconds(30);
  // After an accept failure such as running out of descriptors, the listener rests this long instead of
  // spinning.
  std::chrono::milliseconds accept_rest = std::chrono::milliseconds(100);
};

// forward_start: finds the rule among the connection's rules (ASCII case ignored) and starts its forward task
// unless the rule is starting or active; an unknown rule id is recorded as failed. Main thread; never blocks.
void start_rule(const RegistryHandle& registry, const archive::Connection& connection, const std::string& rule_id,
                TaskOptions options = {});

// The text of a system error as the failed states carry it: its message and its code, "... (os error N)".
std::string system_error_text(int error);

}  // namespace forward
