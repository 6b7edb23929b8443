/*
 * Fills files from a xorshift generator and hands whole trees to the sshd test account; own()
 * comes after the writing, since it changes only what already exists.
 */
#pragma once
// Files for the SFTP benchmarks: contents that do not compress, owned by the test server's user.
#include <pwd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/sshd.hpp"

namespace bench {

inline void write_random(const std::filesystem::path& path, std::uint64_t size,
                         std::uint64_t seed = 88172645463325252ull) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = seed;
  for (std::uint64_t done = 0; done < size;) {
    // x carries over between blocks, so each 1 MiB block differs; a seed of 0 would stay 0 and
    // write only zeros.
    for (auto& v : block) x ^= x << 13, x ^= x >> 7, x ^= x << 17, v = x;
    // Cuts the last block: a 4096-byte file takes 512 of the 131072 words.
    auto n = std::min<std::uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

inline void own(const std::filesystem::path& path) {
  auto* pw = ::getpwnam(support::Sshd::user().c_str());
  std::string cmd = "chown -R " + std::to_string(pw->pw_uid) + ":" + std::to_string(pw->pw_gid) + " '" +
                    path.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("chown");
}

}  // namespace bench
