#pragma once
// What an end-to-end test checks after its tabs end: the server's sessions and the program's sockets to it, read
// from the kernel's table of TCP sockets and the program's descriptors.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/desktop_session.hpp"

namespace e2e {

// The port of an address as /proc/net/tcp writes it ("0100007F:1F90").
inline unsigned tcp_port(const std::string& address) {
  return static_cast<unsigned>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
}

// Established connections on the server's port, counted on the server's side: its sessions.
inline int server_sessions(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state == "01" && tcp_port(local) == port) ++n;
  }
  return n;
}

// Sockets the program's processes hold to `port` (any state), found through their descriptors.
inline int program_sockets_to(AppSession& app, std::uint16_t port) {
  std::set<std::string> inodes;
  for (int pid : app.processes("ortivane")) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (tcp_port(remote) == port && inodes.contains(inode)) ++n;
  }
  return n;
}

}  // namespace e2e
