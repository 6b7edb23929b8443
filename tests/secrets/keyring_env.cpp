#include "tests/secrets/keyring_env.hpp"

#include <cstdlib>

namespace secrets_test {

namespace {
std::unique_ptr<testsupport::Keyring> ring;
std::string why;

class KeyringEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // This program tests the installed edition: no portable folder.
    ::setenv("ORTIVANE_DATA_DIR", "/nonexistent-ortivane-data", 1);
    ring = testsupport::Keyring::start(why);
    if (ring) testsupport::use_session_bus(*ring);
  }
  void TearDown() override { ring.reset(); }
};

const auto* registered = testing::AddGlobalTestEnvironment(new KeyringEnvironment);
}  // namespace

testsupport::Keyring* keyring() { return ring.get(); }
const std::string& keyring_missing() { return why; }

}  // namespace secrets_test
