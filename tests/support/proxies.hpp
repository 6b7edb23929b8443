#pragma once
// Real proxies on 127.0.0.1 for tests: tinyproxy (HTTP CONNECT) and microsocks (SOCKS5, no authentication).
//
//   auto proxy = support::HttpProxy::start({sshd->port()});
//   if (!proxy) GTEST_SKIP() << support::HttpProxy::skip_reason();
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child.hpp"

namespace support {

class HttpProxy {
 public:
  // tinyproxy allowing CONNECT to the given ports only (its ConnectPort lines); null when it cannot run.
  static std::unique_ptr<HttpProxy> start(const std::vector<std::uint16_t>& connect_ports);
  static std::string skip_reason();
  std::uint16_t port() const { return m_port; }

 private:
  std::unique_ptr<TempDir> m_dir;
  std::unique_ptr<Child> m_child;
  std::uint16_t m_port = 0;
};

class SocksProxy {
 public:
  // microsocks without authentication; with `user`, it requires that user name and password instead.
  static std::unique_ptr<SocksProxy> start(const std::string& user = {}, const std::string& password = {});
  static std::string skip_reason();
  std::uint16_t port() const { return m_port; }

 private:
  std::unique_ptr<Child> m_child;
  std::uint16_t m_port = 0;
};

}  // namespace support
