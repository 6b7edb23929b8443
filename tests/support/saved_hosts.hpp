#pragma once
// Saved hosts and archives as the host store keeps them, for tests and benchmarks that give the program hosts.
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace support {

// A host on this computer's loopback address, without key or notes.
struct SavedHost {
  std::string id;
  std::string name;
  std::uint16_t port = 22;
  std::string username = "ops";
  std::string auth = "password";
  std::string folder;
};

inline nlohmann::json saved_host(const SavedHost& h) {
  return {{"id", h.id},
          {"name", h.name},
          {"host", "127.0.0.1"},
          {"port", h.port},
          {"username", h.username},
          {"auth", h.auth},
          {"folder", h.folder},
          {"notes", ""},
          {"keyPath", ""},
          {"requireBiometrics", false}};
}

// An archive of `hosts` and `folders`, as `store_save` takes it and host files hold it.
inline nlohmann::json host_archive(nlohmann::json hosts, nlohmann::json folders = nlohmann::json::array()) {
  return {{"version", 2},
          {"connections", std::move(hosts)},
          {"folders", std::move(folders)},
          {"folderDates", nlohmann::json::object()},
          {"deleted", nlohmann::json::array()}};
}

}  // namespace support
