// Fuzz target: the update manifest (from the network) and the minisign signature and public key. The first byte
// chooses the reader; a manifest it accepts is never older than the running version.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/platform/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto update = platform::parse_manifest(bytes, "1.1.6");
      if (update && *update && !platform::version_newer((*update)->version, "1.1.6")) std::abort();
      break;
    }
    case 1: {
      // A signature file against a fixed key: never accepted for a prehash nobody signed.
      static const std::string key = "RWRZkMG+++nBWclH1gzjk5viJMMoNzrj0PWaQO9/D5nU206gK//H4Jo2";
      if (platform::minisign_verify(key, bytes, std::string(64, '\0'))) std::abort();
      break;
    }
    default: {
      // A public key text, with a signature that cannot hold.
      (void)platform::minisign_verify(bytes, "untrusted comment: x\nRWQ=\ntrusted comment: y\nAAAA\n", "x");
      break;
    }
  }
  return 0;
}
