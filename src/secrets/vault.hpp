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
#include "src/secrets/sshkeys.hpp"

namespace secrets {

struct KeyRing {
  std::vector<keyfile::KeyFile> keys;                  // ascending path order of their files; ids unique
  std::map<archive::Uuid, std::uint64_t> file_hashes;  // text hash each key was last loaded from
  std::set<archive::Uuid> unlocked;                    // opened by this run, file unchanged since
  // The public key each unlocked key's private key gives, when the key library reads it: what the view
  // shows instead of a stored public key that does not belong to the key.
  std::map<archive::Uuid, PublicKey> derived;
};

struct VaultState {
  std::mutex mutex;
  KeyRing ring;
};

}  // namespace secrets
