// check_update and install_update against a loopback HTTPS server with a test CA.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>

#include "command_error.h"
#include "installer.h"
#include "update_service.h"
#include "update_test_support.h"

namespace vorlen::update {
namespace {
using testing::fs::path;
using testing::TestServer;
using testing::trust;
namespace fs = std::filesystem;

// Paths on the loopback server: the manifest, and the archive that the manifest's URL points to.
const char* kManifest = "/updates/latest.json";
const char* kArchive = "/files/vorlen-0.2.0-linux-x86_64.tar.gz";

// Builds a manifest with one "linux-x86_64" entry. Notes are added only when given, so the
// no-notes path is exercised too.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const char* notes = nullptr) {
  nlohmann::json m = {{"version", version},
                      {"pub_date", "2026-01-31T09:30:00Z"},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  if (notes) m["notes"] = notes;
  return m.dump();
}

// Returns the CommandError text, or an empty string when `f` finished normally. Other exception
// types are not caught.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}

class UpdateService : public ::testing::Test {
 protected:
  void SetUp() override {
    work = testing::make_temp_dir("vorlen-update-test");
    fs::create_directories(work / "tmp");
    // TMPDIR points into the work folder. nothing_written and the handoff test can then see where
    // the service puts its temporary archive. TearDown unsets it again.
    setenv("TMPDIR", (work / "tmp").c_str(), 1);
    // A stand-in installer step that records its arguments and the archive it was handed.
    installer = work / "installer.sh";
    testing::write_file(installer,
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (work / "installer-args").string() +
                            "'\ncp \"$1\" '" + (work / "installer-archive").string() + "'\n");
    fs::permissions(installer, fs::perms::owner_all);
    settings.endpoint = server.url(kManifest);
    settings.public_key = trust().public_key_setting();
    settings.current_version = "0.1.0";
    settings.ca_file = trust().path("ca.pem");
    settings.installer = installer.string();
    settings.install_prefix = (work / "prefix").string();
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    fs::remove_all(work);
  }
  // Offers `archive` as `version`, signed by `key` with the trusted comment a release carries
  // (or `comment`).
  void offer(const std::string& archive, const char* key = "release.key", const char* notes = nullptr,
             const std::string& version = "0.2.0", const std::string& comment = "") {
    // The default comment has the "file:… version:… platform:…" form a release carries. Tests pass
    // their own comment to make one of those parts disagree.
    const std::string signed_comment =
        comment.empty() ? "file:vorlen-" + version + "-linux-x86_64.tar.gz version:" + version + " platform:linux-x86_64"
                        : comment;
    // The signature covers exactly the archive bytes served on the next line, so any change to
    // either one breaks verification.
    server.set(kManifest, {200, "application/json",
                           manifest(version, server.url(kArchive), trust().sign(archive, key, false, signed_comment), notes)});
    server.set(kArchive, {200, "application/octet-stream", archive});
  }
  bool installer_ran() const { return fs::exists(work / "installer-args"); }
  // Nothing was written when the temporary folder is still empty and the install prefix was never
  // created.
  bool nothing_written() const { return fs::is_empty(work / "tmp") && !fs::exists(work / "prefix"); }

  TestServer server;
  path work, installer;
  Settings settings;
  int exits = 0;
  // Counts calls instead of exiting. A test can then assert that install_update asked for exit
  // exactly once, or not at all.
  std::function<void()> request_exit = [this] { ++exits; };
};

struct CheckCase {
  const char* name;
  int status;
  std::string body;
  const char* expect;  // "null", a version, or "error:" + part of the message
  const char* notes = "";
};

// Each case replaces the manifest answer and runs one check against running version 0.1.0. The
// same, an older, or a pre-release of the running version gives null, since 0.1.0-rc.1 ranks below
// 0.1.0. A 204 also gives null. Non-success statuses are errors even when they carry a body.
TEST_F(UpdateService, CheckOutcomes) {
  const std::string url = server.url(kArchive);
  const CheckCase cases[] = {
      {"same version", 200, manifest("0.1.0", url, "S"), "null"},
      {"newer without notes", 200, manifest("0.2.0", url, "S"), "0.2.0", ""},
      {"newer with notes", 200, manifest("0.2.0", url, "S", "Line one\nLine two"), "0.2.0", "Line one\nLine two"},
      {"pre-release of a newer version", 200, manifest("0.2.0-beta.1", url, "S"), "0.2.0-beta.1"},
      {"pre-release of the running version", 200, manifest("0.1.0-rc.1", url, "S"), "null"},
      {"downgrade", 200, manifest("0.0.9", url, "S"), "null"},
      {"no content", 204, "", "null"},
      {"not found", 404, "missing", "error:status: 404"},
      {"server error", 500, "{\"version\":\"9.9.9\"}", "error:status: 500"},
      {"bad json", 200, "{\"version\": \"0.2.0\"", "error:not valid JSON"},
      {"missing platform", 200,
       R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://a/b","signature":"S"}}})",
       "error:no release for platform linux-x86_64"},
      {"bad pub_date", 200, R"({"version":"0.2.0","pub_date":"soon","url":"https://a/b","signature":"S"})",
       "error:pub_date"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.set(kManifest, {c.status, "application/json", c.body});
    std::string expect = c.expect;
    // rfind starting at position 0 can only match at the start, so this is a prefix test;
    // substr(6) drops "error:".
    if (expect.rfind("error:", 0) == 0) {
      std::string why = error_of([&] { check_update(settings); });
      EXPECT_NE(why.find(expect.substr(6)), std::string::npos) << why;
      continue;
    }
    nlohmann::json result = check_update(settings);
    if (expect == "null") {
      EXPECT_TRUE(result.is_null()) << result.dump();
    } else {
      // A newer offer yields exactly these three keys, with notes as an empty string when the
      // manifest has none.
      EXPECT_EQ(result, (nlohmann::json{{"version", expect}, {"currentVersion", "0.1.0"}, {"notes", c.notes}}));
    }
  }
  // The manifest is asked for as JSON, and nothing else was fetched by a check.
  for (const auto& [req_path, accept] : server.requests()) {
    // The server records each request as a pair of path and Accept header.
    EXPECT_EQ(req_path, kManifest);
    EXPECT_EQ(accept, "application/json");
  }
}

// Every refused connection below yields the same "Update request failed" text, so the cases are
// told apart only by how they are set up.
TEST_F(UpdateService, TransportIsHttpsWithVerifiedPeerOnly) {
  server.set(kManifest, {200, "application/json", manifest("0.2.0", server.url(kArchive), "S")});
  // Without the test CA the server is a stranger.
  Settings no_ca = settings;
  no_ca.ca_file.clear();
  EXPECT_NE(error_of([&] { check_update(no_ca); }).find("Update request failed"), std::string::npos);

  // A certificate for another host name is refused even though the CA is trusted.
  TestServer wrong_host("wronghost");
  wrong_host.set(kManifest, {200, "application/json", manifest("0.2.0", server.url(kArchive), "S")});
  Settings other = settings;
  other.endpoint = wrong_host.url(kManifest);
  EXPECT_NE(error_of([&] { check_update(other); }).find("Update request failed"), std::string::npos);

  // Plain HTTP is never spoken.
  TestServer plain("", false);
  plain.set(kManifest, {200, "application/json", manifest("0.2.0", server.url(kArchive), "S")});
  Settings http = settings;
  http.endpoint = plain.url(kManifest);
  EXPECT_NE(error_of([&] { check_update(http); }).find("Update request failed"), std::string::npos);
  // The plain server records no request, so nothing was ever exchanged with it.
  EXPECT_TRUE(plain.requests().empty());

  // Redirects are followed over HTTPS only.
  server.redirect("/moved.json", server.url(kManifest));
  Settings moved = settings;
  moved.endpoint = server.url("/moved.json");
  // A redirect to another HTTPS URL on the same trusted server is followed and the manifest is
  // read.
  EXPECT_EQ(check_update(moved)["version"], "0.2.0");
  server.redirect("/downgraded.json", plain.url(kManifest));
  moved.endpoint = server.url("/downgraded.json");
  // A redirect from HTTPS to plain HTTP fails, and the next line shows the HTTP server again
  // received nothing.
  EXPECT_NE(error_of([&] { check_update(moved); }).find("Update request failed"), std::string::npos);
  EXPECT_TRUE(plain.requests().empty());

  // With the CA and the right name the same manifest is read.
  EXPECT_EQ(check_update(settings)["version"], "0.2.0");
}

// A successful install returns true after requesting exit once. It starts the installer detached
// with five arguments: archive path, version, prefix, this process's pid and this executable's
// path.
TEST_F(UpdateService, InstallHandsTheVerifiedArchiveToTheInstaller) {
  // The explicit length of 36 keeps the embedded NUL and the bytes after it; without it the string
  // would end at the NUL.
  const std::string archive = std::string("\x1f\x8b signed release bytes \0 with a nul", 36);
  offer(archive);
  EXPECT_TRUE(install_update(settings, request_exit));
  EXPECT_EQ(exits, 1);
  // The installer runs detached; wait (generously, the machine may be busy) for its record.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto wait_for = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  wait_for([&] { return fs::exists(work / "installer-archive"); });
  ASSERT_TRUE(installer_ran());
  std::string args = testing::read_file(work / "installer-args");
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = args.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(args.substr(start, nl - start));
  // The split keeps only lines that end in '\n', which printf '%s\n' gives every argument; five
  // lines means exactly five arguments.
  ASSERT_EQ(lines.size(), 5u) << args;
  fs::path handed = lines[0];
  // The archive sits in a folder of its own directly under TMPDIR, not in TMPDIR itself.
  EXPECT_EQ(handed.parent_path().parent_path(), work / "tmp");
  EXPECT_EQ(lines[1], "0.2.0");
  EXPECT_EQ(lines[2], settings.install_prefix);
  EXPECT_EQ(lines[3], std::to_string(getpid()));
  // /proc/self/exe is this test binary, so the installer is handed the path of the program that
  // called install_update.
  EXPECT_EQ(lines[4], fs::read_symlink("/proc/self/exe").string());
  // The copy may still be running when the file first appears, so the test waits for it to reach
  // full size before comparing contents.
  wait_for([&] { return testing::read_file(work / "installer-archive").size() >= archive.size(); });
  EXPECT_EQ(testing::read_file(work / "installer-archive"), archive);
  // Private folder, archive not executable by anyone.
  struct stat st{};
  ASSERT_EQ(stat(handed.c_str(), &st), 0);
  // 0600: the archive can be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(handed.parent_path().c_str(), &st), 0);
  // 0700: only the owner can list or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto requests = server.requests();
  // Exactly two requests, the manifest then the archive, with the archive asked for as
  // octet-stream.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], std::make_pair(std::string(kArchive), std::string("application/octet-stream")));
}

// Every case must fail before exit is requested or the installer runs. It must also leave no
// temporary file and no prefix, including the cases where the archive was already fetched.
TEST_F(UpdateService, InstallRefusesWithoutRunningAnything) {
  const std::string archive = "signed release bytes";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  } cases[] = {
      {"tampered archive",
       [&] {
         offer(archive);
         server.set(kArchive, {200, "application/octet-stream", archive + " plus a payload"});
       },
       "does not match its signature"},
      {"signed by another key", [&] { offer(archive, "other.key"); }, "signed by key"},
      {"undecodable signature",
       [&] {
         offer(archive);
         server.set(kManifest, {200, "application/json", manifest("0.2.0", server.url(kArchive), "untrusted comment: x\n!!!\ntrusted comment: y\n@@@\n")});
       },
       "undecodable"},
      {"download not found",
       [&] {
         offer(archive);
         server.set(kArchive, {404, "text/plain", "gone"});
       },
       "Download request failed with status: 404"},
      {"download server error",
       [&] {
         offer(archive);
         server.set(kArchive, {503, "text/plain", "busy"});
       },
       "Download request failed with status: 503"},
      {"manifest error", [&] { server.set(kManifest, {500, "application/json", ""}); }, "status: 500"},
      {"malformed public key",
       [&] {
         offer(archive);
         settings.public_key = settings.public_key.substr(0, 100);
       },
       "not a minisign public key"},
      {"no public key",
       [&] {
         offer(archive);
         settings.public_key.clear();
       },
       "No update public key configured"},
  };
  // Settings are restored before each case because some cases change the public key. Each case
  // sets its own server answers.
  const Settings original = settings;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings = original;
    c.arrange();
    std::string why = error_of([&] { install_update(settings, request_exit); });
    EXPECT_NE(why.find(c.error), std::string::npos) << why;
    EXPECT_EQ(exits, 0);
    EXPECT_FALSE(installer_ran());
    EXPECT_TRUE(nothing_written());
  }
}

// Both a withdrawn manifest (204) and an offer of the running version make install_update return
// false. The final loop shows the archive was never requested.
TEST_F(UpdateService, InstallResolvesFalseWhenNothingNewerIsOffered) {
  offer("bytes");
  server.set(kManifest, {204, "application/json", ""});  // withdrawn
  EXPECT_FALSE(install_update(settings, request_exit));
  server.set(kManifest, {200, "application/json", manifest("0.1.0", server.url(kArchive), "S")});
  EXPECT_FALSE(install_update(settings, request_exit));
  EXPECT_EQ(exits, 0);
  EXPECT_FALSE(installer_ran());
  EXPECT_TRUE(nothing_written());
  for (const auto& [req_path, accept] : server.requests()) EXPECT_EQ(req_path, kManifest);
}

// A missing file and a script whose interpreter does not exist both count as a failed start.
// Either way no exit is requested and the temporary archive is removed.
TEST_F(UpdateService, InstallerThatCannotStartIsAnErrorAndLeavesNothingBehind) {
  offer("bytes");
  path broken = work / "broken-installer.sh";
  testing::write_file(broken, "#!/nonexistent/interpreter\n");
  fs::permissions(broken, fs::perms::owner_all);
  // The settings are not reset between the two paths; each iteration sets only `installer`.
  for (const path& installer_path : {work / "no-such-installer", broken}) {
    SCOPED_TRACE(installer_path.string());
    settings.installer = installer_path.string();
    std::string why = error_of([&] { install_update(settings, request_exit); });
    EXPECT_NE(why.find("Cannot start the installer"), std::string::npos) << why;
    EXPECT_EQ(exits, 0);
    EXPECT_TRUE(nothing_written());
  }
}

// With `packaged` set, check_update still reports offers and adds "packaged": true. install_update
// refuses before sending any request.
TEST_F(UpdateService, PackagedInstallReportsOffersButNeverInstalls) {
  offer("signed release bytes", "release.key", "Faster search");
  settings.packaged = true;
  EXPECT_EQ(check_update(settings), (nlohmann::json{{"version", "0.2.0"},
                                                    {"currentVersion", "0.1.0"},
                                                    {"notes", "Faster search"},
                                                    {"packaged", true}}));
  server.set(kManifest, {204, "application/json", ""});
  EXPECT_TRUE(check_update(settings).is_null());
  // The request count after the checks; the install attempt must not add to it.
  const size_t checks = server.requests().size();

  offer("signed release bytes");
  std::string why = error_of([&] { install_update(settings, request_exit); });
  EXPECT_NE(why.find("update it with the system's package manager"), std::string::npos) << why;
  EXPECT_EQ(server.requests().size(), checks) << "nothing is fetched for a packaged install";
  EXPECT_EQ(exits, 0);
  EXPECT_FALSE(installer_ran());
  EXPECT_TRUE(nothing_written());
}

// The expected results show that ".." is resolved before the check: "/usr/local/../bin" counts as
// /usr/bin and "/usr/bin/../local/bin" as /usr/local. "/usrlocal" is not under /usr, and relative
// or empty paths never count as package managed.
TEST(PackageManaged, ExecutablesBelowUsrOutsideUsrLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"/usr/bin/vorlen", true},
      {"/usr/lib/x86_64-linux-gnu/vorlen/vorlen", true},
      {"/usr/local/bin/vorlen", false},
      {"/usr/local/../bin/vorlen", true},
      {"/usr/bin/../local/bin/vorlen", false},
      {"/usrlocal/bin/vorlen", false},
      {"/home/ann/.local/lib/vorlen/0.1.0/bin/vorlen", false},
      {"/opt/vorlen/bin/vorlen", false},
      {"usr/bin/vorlen", false},
      {"", false},
  };
  for (const auto& [path, packaged] : cases) EXPECT_EQ(managed_by_package_manager(path), packaged) << path;
  // The test binary itself lives in the build folder.
  EXPECT_FALSE(running_from_package());
}

// Only what the release key signed is installed: the signed comment must name the version the
// manifest offers, and that version must be newer than the running one.
TEST_F(UpdateService, InstallRefusesWhatTheSignatureDoesNotName) {
  // Each case signs the same bytes with a comment that disagrees with the manifest, and compares
  // the whole message. The "0.2.0-rc.1" case shows that versions are compared as versions, not as
  // leading text.
  const std::string archive = "an old release, correctly signed";
  struct Case {
    const char* name;
    std::string version;  // what the manifest claims
    std::string comment;  // what was signed
    const char* error;
  } cases[] = {
      {"downgrade under a newer number", "9.9.9", "file:vorlen-0.0.5-linux-x86_64.tar.gz version:0.0.5 platform:linux-x86_64",
       "Update refused: the signed release is version 0.0.5, but the server offers it as 9.9.9"},
      {"another newer version", "0.2.0", "file:vorlen-0.3.0-linux-x86_64.tar.gz version:0.3.0 platform:linux-x86_64",
       "Update refused: the signed release is version 0.3.0, but the server offers it as 0.2.0"},
      {"no version signed", "0.2.0", "timestamp:1767225600 file:release.tar.gz hashed",
       "Update refused: the signed release does not name its version"},
      {"a version only spelled alike", "0.2.0", "file:x version:0.2.0-rc.1 platform:linux-x86_64",
       "Update refused: the signed release is version 0.2.0-rc.1, but the server offers it as 0.2.0"},
      {"another platform", "0.2.0", "file:x version:0.2.0 platform:windows-x86_64",
       "Update refused: the signed release is for windows-x86_64, not linux-x86_64"},
  };
  // offer resets both the manifest and the archive, so no case sees the previous one's answers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(archive, "release.key", nullptr, c.version, c.comment);
    EXPECT_EQ(error_of([&] { install_update(settings, request_exit); }), c.error);
    EXPECT_EQ(exits, 0);
    EXPECT_FALSE(installer_ran());
    EXPECT_TRUE(nothing_written());
  }
  // The same archive offered as what it is, 0.0.5, is no update at all.
  offer(archive, "release.key", nullptr, "0.0.5");
  // 0.0.5 ranks below the running 0.1.0, so no offer exists and the call returns false without any
  // error.
  EXPECT_FALSE(install_update(settings, request_exit));
  // And a signed version that is not newer is refused even if the manifest got past the check.
  Offer offered{"0.1.0", "", "https://x/y", "", "linux-x86_64"};
  EXPECT_EQ(error_of([&] { check_signed_release("version:0.1.0", offered, settings); }),
            "Update refused: version 0.1.0 is not newer than 0.1.0");
}

// ru_maxrss is the peak resident size, in kilobytes on Linux. A peak never falls, so the
// difference across the cases measures growth during them.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // A failed getrusage leaves the zeroed struct, so the result would be 0.
  return usage.ru_maxrss;
}

// Hostile or broken servers: each request ends with an error within its limits, and memory stays
// bounded. The limits are small here so that the test runs in seconds.
TEST_F(UpdateService, StalledTrickledAndEndlessServersEndWithAnError) {
  // The first value is the size cap, matching "larger than 65536 bytes" and "larger than 1048576
  // bytes" in the expected messages.
  settings.manifest_limits = {64 * 1024, 6, 64, 2};
  settings.download_limits = {1024 * 1024, 6, 1024, 2};
  const std::string chunk(16 * 1024, 'x');
  // Writes another 16 KiB chunk on every call, so the answer never ends by itself.
  auto endless = [chunk](httplib::DataSink& sink, size_t) { return sink.write(chunk.data(), chunk.size()); };
  // Sends `bytes` spaces after each pause of every_ms. 1 byte every 400 ms, or 10 every 200 ms, is
  // expected to hit "too slow". 100 bytes every 250 ms keeps flowing until the overall time limit
  // ends it.
  auto trickle = [this](size_t bytes, int every_ms) {
    return [this, bytes, every_ms](httplib::DataSink& sink, size_t) {
      return server.pause(every_ms) && sink.write(std::string(bytes, ' ').data(), bytes);
    };
  };
  struct Case {
    const char* name;
    const char* path;  // which answer misbehaves: the manifest or the archive
    TestServer::Answer answer;
    const char* error;
  } cases[] = {
      // Answers that must flow are sent as octet-stream, which the test server does not compress:
      // its compressor (brotli at its highest quality) holds the stream back for seconds on a busy
      // machine, and the low-speed limit would end the request before the size cap is reached.
      {"endless manifest", kManifest, {200, "application/octet-stream", "", endless}, "larger than 65536 bytes"},
      {"oversized manifest", kManifest, {200, "application/octet-stream", "", endless, 10 * 1024 * 1024},
       "larger than 65536 bytes"},
      {"manifest trickled below the low speed", kManifest, {200, "application/octet-stream", "", trickle(1, 400)}, "too slow"},
      {"manifest trickled without end", kManifest, {200, "application/octet-stream", "", trickle(100, 250)},
       "Operation timed out"},
      {"stalled manifest", kManifest, {200, "application/json", "", nullptr, 0, true}, "too slow"},
      {"endless download", kArchive, {200, "application/octet-stream", "", endless}, "larger than 1048576 bytes"},
      {"download trickled below the low speed", kArchive, {200, "application/octet-stream", "", trickle(10, 200)}, "too slow"},
      {"stalled download", kArchive, {200, "application/octet-stream", "", nullptr, 0, true}, "too slow"},
  };
  // Taken before the loop so the later difference covers only these cases.
  const long rss_before = peak_rss_kib();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer("signed release bytes");
    server.set(c.path, c.answer);
    const auto started = std::chrono::steady_clock::now();
    const std::string why = error_of([&] { install_update(settings, request_exit); });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(why.find(c.error), std::string::npos) << why;
    EXPECT_LT(took, std::chrono::seconds(30));  // the overall limits are 6 s each
    EXPECT_FALSE(installer_ran());
    EXPECT_TRUE(nothing_written());
  }
  // Endless answers at loopback speed would have taken gigabytes.
  EXPECT_LT(peak_rss_kib() - rss_before, 64 * 1024);
}

// A stalled manifest never answers. The check runs on its own thread so that this thread can
// request a stop while it waits.
TEST_F(UpdateService, AStopRequestEndsAStalledCheckAtOnce) {
  server.set(kManifest, {200, "application/json", "", nullptr, 0, true});
  StopSource stop;
  settings.stop = &stop;
  std::string why;
  std::atomic<bool> ended = false;
  std::thread check([&] {
    why = error_of([&] { check_update(settings); });
    ended = true;
  });
  // The check is waiting on the server once the server has its request.
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The extra 100 ms lets the check settle into waiting. `ended` still being false shows it was
  // blocked, not finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ended);
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  check.join();
  // Under a second after the request shows the stop itself ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(why, "Update request cancelled: the app is closing");
  // Once asked, nothing more goes out.
  const size_t sent = server.requests().size();
  // With the stop already requested, install_update fails with the same message and sends no
  // request.
  EXPECT_EQ(error_of([&] { install_update(settings, request_exit); }), "Update request cancelled: the app is closing");
  EXPECT_EQ(server.requests().size(), sent);
}

}  // namespace
}  // namespace vorlen::update
