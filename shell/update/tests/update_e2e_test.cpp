// The whole Linux update path: a release made and signed by the release script is offered over
// loopback HTTPS, a separate process installs it and exits, and the installer step unpacks it
// into a scratch prefix, switches versions and relaunches the new program.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "update_test_support.h"

namespace vorlen::update {
namespace {
namespace fs = std::filesystem;
using testing::quote;
using testing::read_file;
using testing::TestServer;
using testing::trust;

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    work = testing::make_temp_dir("vorlen-update-e2e");
    prefix = work / "home" / ".local";
    fs::create_directories(work / "tmp");
  }
  void TearDown() override {
    if (HasFailure() && fs::exists(prefix / "lib/vorlen/install.log"))
      std::cerr << "install.log:\n" << read_file(prefix / "lib/vorlen/install.log");
    fs::remove_all(work);
  }

  // Lays out a program tree as `cmake --install` would, with the stub as the executable, and
  // turns it into a signed release plus manifest served by the test server.
  std::string publish(const std::string& version, const std::string& notes = "") {
    fs::path tree = work / ("tree-" + version);
    fs::remove_all(tree);
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "libexec/vorlen");
    fs::create_directories(tree / "share/applications");
    fs::copy_file(VORLEN_UPDATE_STUB, tree / "bin/vorlen");
    fs::copy_file(fs::path(VORLEN_PACKAGING_DIR) / "vorlen-install-update",
                  tree / "libexec/vorlen/vorlen-install-update");
    fs::copy_file(fs::path(VORLEN_PACKAGING_DIR) / "com.kelvane.desktop.desktop",
                  tree / "share/applications/com.kelvane.desktop.desktop");
    fs::path out = work / ("out-" + version);
    std::string cmd = "sh " + quote(fs::path(VORLEN_PACKAGING_DIR) / "make-release.sh") + " --tree " +
                      quote(tree) + " --version " + version + " --key " + quote(trust().path("release.key")) +
                      " --url-base " + quote(server.url("/files")) + " --out " + quote(out) + " --pubkey " +
                      trust().public_key_setting();
    if (!notes.empty()) {
      testing::write_file(work / "notes.txt", notes);
      cmd += " --notes-file " + quote(work / "notes.txt");
    }
    testing::run(cmd + " >/dev/null </dev/null");
    std::string name = "vorlen-" + version + "-linux-x86_64.tar.gz";
    server.set("/updates/latest.json", {200, "application/json", read_file(out / "latest.json")});
    server.set("/files/" + name, {200, "application/octet-stream", read_file(out / name)});
    return name;
  }

  // Runs the stand-in program; returns its exit status and what it printed.
  std::pair<int, std::string> install_from(const std::string& current_version) {
    std::string cmd = "env TMPDIR=" + quote(work / "tmp") + " VORLEN_STUB_MARKER=" + quote(marker()) +
                      " VORLEN_TEST_ENDPOINT=" + quote(server.url("/updates/latest.json")) +
                      " VORLEN_TEST_PUBKEY=" + trust().public_key_setting() +
                      " VORLEN_TEST_CURRENT_VERSION=" + current_version +
                      " VORLEN_TEST_CA=" + quote(trust().path("ca.pem")) +
                      " VORLEN_TEST_INSTALLER=" + quote(fs::path(VORLEN_PACKAGING_DIR) / "vorlen-install-update") +
                      " VORLEN_TEST_PREFIX=" + quote(prefix) + " " + quote(VORLEN_UPDATE_CLIENT) + " > " +
                      quote(work / "client.out");
    int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(work / "client.out")};
  }

  fs::path marker() const { return work / "relaunched"; }

  // The relaunch happens in the background after the client exits; give it a generous while.
  std::string wait_for_relaunch() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string line = read_file(marker());
    fs::remove(marker());
    return line.substr(0, line.find('\n'));
  }

  TestServer server;
  fs::path work, prefix;
};

TEST_F(UpdateEndToEnd, SignedReleaseIsInstalledAndRelaunched) {
  const fs::path versions = prefix / "lib/vorlen";

  publish("0.2.0", "Faster search.\nNew export.");
  auto [status, out] = install_from("0.1.0");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "true\n");
  EXPECT_EQ(wait_for_relaunch(), (versions / "0.2.0/bin/vorlen").string());
  EXPECT_EQ(fs::read_symlink(versions / "current"), "0.2.0");
  EXPECT_EQ(fs::canonical(prefix / "bin/vorlen"), fs::canonical(versions / "0.2.0/bin/vorlen"));
  std::string entry = read_file(prefix / "share/applications/com.kelvane.desktop.desktop");
  EXPECT_NE(entry.find("\nExec=" + (prefix / "bin/vorlen").string() + "\n"), std::string::npos) << entry;
  EXPECT_TRUE(fs::is_empty(work / "tmp")) << "the downloaded archive was left behind";

  // The next release replaces it; the one before stays for going back by hand.
  publish("0.3.0");
  std::tie(status, out) = install_from("0.2.0");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(wait_for_relaunch(), (versions / "0.3.0/bin/vorlen").string());
  EXPECT_EQ(fs::read_symlink(versions / "current"), "0.3.0");
  EXPECT_TRUE(fs::exists(versions / "0.2.0/bin/vorlen"));
  EXPECT_EQ(fs::canonical(prefix / "bin/vorlen"), fs::canonical(versions / "0.3.0/bin/vorlen"));

  // A release altered after signing is refused before anything is written or started.
  std::string name = publish("0.4.0");
  std::string archive = read_file(work / "out-0.4.0" / name);
  server.set("/files/" + name, {200, "application/octet-stream", archive + std::string(16, '\0')});
  std::tie(status, out) = install_from("0.3.0");
  EXPECT_EQ(status, 4) << out;
  EXPECT_NE(out.find("does not match its signature"), std::string::npos) << out;
  EXPECT_EQ(fs::read_symlink(versions / "current"), "0.3.0");
  EXPECT_FALSE(fs::exists(versions / "0.4.0"));
  EXPECT_TRUE(fs::is_empty(work / "tmp"));
  EXPECT_FALSE(fs::exists(marker()));

  // Once the release is current, the same manifest offers nothing.
  publish("0.3.0");
  std::tie(status, out) = install_from("0.3.0");
  EXPECT_EQ(status, 3) << out;
  EXPECT_EQ(out, "false\n");
}

TEST_F(UpdateEndToEnd, InstallerStepThatCannotUnpackKeepsTheCurrentVersionAndRestartsTheOldOne) {
  // A finished install of 0.2.0 to fall back on.
  publish("0.2.0");
  ASSERT_EQ(install_from("0.1.0").first, 0);
  wait_for_relaunch();
  const fs::path versions = prefix / "lib/vorlen";

  // A signed archive that is not a tarball reaches the installer step.
  fs::path handover = work / "tmp" / "vorlen-update.test";
  fs::create_directories(handover);
  testing::write_file(handover / "vorlen-0.3.0.tar.gz", "not a tarball");
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);  // an old process that has already exited
  std::string cmd = "env VORLEN_STUB_MARKER=" + quote(marker()) + " sh " +
                    quote(fs::path(VORLEN_PACKAGING_DIR) / "vorlen-install-update") + " " +
                    quote(handover / "vorlen-0.3.0.tar.gz") + " 0.3.0 " + quote(prefix) + " " +
                    std::to_string(gone) + " " + quote(VORLEN_UPDATE_STUB);
  int status = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(wait_for_relaunch(), fs::canonical(VORLEN_UPDATE_STUB).string()) << "the old program starts again";
  EXPECT_EQ(fs::read_symlink(versions / "current"), "0.2.0");
  EXPECT_FALSE(fs::exists(versions / "0.3.0"));
  EXPECT_FALSE(fs::exists(handover));
  EXPECT_NE(read_file(versions / "install.log").find("failed: cannot unpack"), std::string::npos);
}

}  // namespace
}  // namespace vorlen::update
