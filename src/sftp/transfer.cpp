#include "src/sftp/transfer.hpp"

#include <cstring>
#include <random>

namespace sftp {

namespace {

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string out;
  auto v = generator();
  for (int i = 0; i < 12; ++i, v >>= 4) out += digits[v & 15];
  return out;
}

}  // namespace

lib::CommandError io_error(const char* key, const std::string& path, int error) {
  return {key, path, os_error_text(error)};
}

std::string temp_name(const std::string& name) { return "." + name + ".ortivane-" + random_suffix() + ".part"; }

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace sftp
