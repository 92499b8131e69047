#include <cstdlib>

#include "command_error.h"
#include "keyring.h"
#include "test_support.h"

namespace {

// Runs against the real Secret Service daemon that scripts/test.sh starts in a private session.
// Uses its own application id so a developer's stored key is never touched.
TEST(Keyring, RoundTripAgainstTheRealDaemon) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus; run scripts/test.sh";
  const vorlen::Keyring keyring("com.kelvane.desktop.test");
  const vorlen::Keyring other("com.kelvane.desktop.test-other");
  keyring.erase();
  other.erase();
  EXPECT_EQ(keyring.get(), std::nullopt);
  keyring.set("sk-first-密钥");
  other.set("sk-other");
  EXPECT_EQ(keyring.get(), "sk-first-密钥");
  keyring.set("sk-second");  // replaces, one item only
  EXPECT_EQ(keyring.get(), "sk-second");
  EXPECT_EQ(other.get(), "sk-other");
  keyring.erase();
  EXPECT_EQ(keyring.get(), std::nullopt);
  EXPECT_NO_THROW(keyring.erase());  // nothing to delete is fine
  EXPECT_EQ(other.get(), "sk-other");
  other.erase();
}

}  // namespace
