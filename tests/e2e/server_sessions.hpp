#pragma once
// What an end-to-end test checks after its tabs end: the server's sessions and the program's sockets to it, read
// from the kernel's table of TCP sockets and the program's descriptors.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/desktop_session.hpp"

namespace e2e {

// The port of an address as /proc/net/tcp writes it ("0100007F:1F90").
inline unsigned tcp_port(const std::string& address) {
  return static_cast<unsigned>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
}

// A row of the kernel's table of TCP sockets.
struct TcpSocket {
  unsigned local_port, remote_port;
  std::string state;  // "01": established
  std::string inode;
};

inline std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> out;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    out.push_back({tcp_port(local), tcp_port(remote), state, inode});
  }
  return out;
}

// Established connections on the server's port, counted on the server's side: its sessions.
inline int server_sessions(std::uint16_t port) {
  int n = 0;
  for (const auto& s : tcp_sockets())
    if (s.state == "01" && s.local_port == port) ++n;
  return n;
}

// Sockets that the processes hold to `port` (any state), found through their descriptors.
inline int sockets_to(const std::vector<int>& pids, std::uint16_t port) {
  std::set<std::string> inodes;
  for (int pid : pids) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  int n = 0;
  for (const auto& s : tcp_sockets())
    if (s.remote_port == port && inodes.contains(s.inode)) ++n;
  return n;
}

// Sockets the program's processes hold to `port`.
inline int program_sockets_to(AppSession& app, std::uint16_t port) { return sockets_to(app.processes("ortivane"), port); }

}  // namespace e2e
