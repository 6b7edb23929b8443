/*
 * Runs tinyproxy and microsocks as child processes on loopback ports. Both start() functions
 * choose a port, launch the program on it and wait for it to answer, with up to five rounds, and
 * the returned object takes over the child. They answer null on failure, after which skip_reason()
 * words the cause.
 */
#include "tests/support/proxies.hpp"

#include <unistd.h>

#include <sstream>

namespace support {

std::string HttpProxy::skip_reason() {
  return have_program("tinyproxy") ? "tinyproxy did not start" : "tinyproxy is not installed";
}

std::unique_ptr<HttpProxy> HttpProxy::start(const std::vector<std::uint16_t>& connect_ports) {
  if (!have_program("tinyproxy")) return nullptr;
  auto proxy = std::make_unique<HttpProxy>();
  proxy->m_dir = std::make_unique<TempDir>("ortivane-tinyproxy");
  // Another process can take the port before the proxy binds it, so each round picks a new one and
  // rewrites the configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = free_port();
    std::ostringstream config;
    config << "Port " << port << "\n"
           << "Listen 127.0.0.1\n"
           << "Allow 127.0.0.1\n"
           << "Timeout 600\n"
           << "MaxClients 100\n"
           << "LogLevel Error\n";
    // Only root can switch to another user, so these lines are left out otherwise.
    if (::geteuid() == 0) config << "User nobody\nGroup nogroup\n";
    // tinyproxy limits CONNECT to the listed ports; with none listed it allows every port.
    for (auto p : connect_ports) config << "ConnectPort " << p << "\n";
    auto path = proxy->m_dir->path() / "tinyproxy.conf";
    write_file(path, config.str(), 0644);
    Child::Options options;
    options.log = proxy->m_dir->path() / "log";
    auto child = Child::start({"tinyproxy", "-d", "-c", path.string()}, options);
    if (!child) return nullptr;
    if (wait_for_port(port, *child)) {
      proxy->m_port = port;
      proxy->m_child = std::move(child);
      return proxy;
    }
  }
  return nullptr;
}

std::string SocksProxy::skip_reason() {
  return have_program("microsocks") ? "microsocks did not start" : "microsocks is not installed";
}

std::unique_ptr<SocksProxy> SocksProxy::start(const std::string& user, const std::string& password) {
  if (!have_program("microsocks")) return nullptr;
  auto proxy = std::make_unique<SocksProxy>();
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = free_port();
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    // An empty user means no login is asked for, and the password is then ignored.
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    auto child = Child::start(argv, {});
    if (!child) return nullptr;
    if (wait_for_port(port, *child)) {
      proxy->m_port = port;
      proxy->m_child = std::move(child);
      return proxy;
    }
  }
  return nullptr;
}

}  // namespace support
