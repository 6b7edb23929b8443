#pragma once
// One private Secret Service for the whole test program, started before the first test touches the bus.
#include <gtest/gtest.h>

#include "tests/support/keyring.hpp"

namespace secrets_test {

// Null when gnome-keyring could not run here; `why` then says why.
testsupport::Keyring* keyring();
const std::string& keyring_missing();

#define REQUIRE_KEYRING() \
  if (!secrets_test::keyring()) GTEST_SKIP() << "no Secret Service: " << secrets_test::keyring_missing()

}  // namespace secrets_test
