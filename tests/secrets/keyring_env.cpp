#include "tests/secrets/keyring_env.hpp"

#include <cstdlib>
#include <filesystem>

namespace secrets_test {

namespace {
std::unique_ptr<testsupport::Keyring> ring;
std::string why;
std::filesystem::path data;

class KeyringEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // This program tests the installed edition: a data folder of its own, so no portable folder.
    char templ[] = "/tmp/ortivane-data-XXXXXX";
    if (::mkdtemp(templ)) data = templ;
    ::setenv("ORTIVANE_DATA_DIR", data.c_str(), 1);
    ring = testsupport::Keyring::start(why);
    if (ring) testsupport::use_session_bus(*ring);
  }
  void TearDown() override {
    ring.reset();
    std::error_code ec;
    if (!data.empty()) std::filesystem::remove_all(data, ec);
  }
};

const auto* registered = testing::AddGlobalTestEnvironment(new KeyringEnvironment);
}  // namespace

testsupport::Keyring* keyring() { return ring.get(); }
const std::string& keyring_missing() { return why; }

}  // namespace secrets_test
