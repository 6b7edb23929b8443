#pragma once
// The key ring as application state ("vault"): the key files of the hosts folder and which of them this
// run has opened. One mutex guards the whole ring; it is held across file reads, key derivations and
// secret-store calls (never the reverse order: the secret store never takes it).
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/archive/records.hpp"
#include "core/keyfile/keyfile.hpp"

namespace secrets {

struct KeyRing {
  std::vector<keyfile::KeyFile> keys;                  // ascending path order of their files; ids unique
  std::map<archive::Uuid, std::uint64_t> file_hashes;  // text hash each key was last loaded from
  std::set<archive::Uuid> unlocked;                    // opened by this run, file unchanged since
};

struct VaultState {
  std::mutex mutex;
  KeyRing ring;
};

}  // namespace secrets
