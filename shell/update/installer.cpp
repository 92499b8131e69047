/*
 * Prepares and launches the separate installer step for a verified release archive, and supplies
 * the default install locations. hand_over checks that the installer is executable and that a
 * prefix is set. It then writes the archive into a fresh mkdtemp folder, fsyncs it, and
 * double-forks so the installer runs in its own session, detached. A close-on-exec pipe carries an
 * exec failure back. The parent reaps the intermediate child, reads the pipe, and on any failure
 * removes the folder and throws CommandError. self_executable, read from /proc/self/exe, feeds the
 * package check, the default installer path and the installer's relaunch argument.
 */
#include "installer.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "command_error.h"

namespace vorlen::update {
namespace fs = std::filesystem;

namespace {

// Reads errno, so callers must leave the relevant error code in errno before calling.
[[noreturn]] void fail(const std::string& what) {
  throw CommandError("Cannot start the installer: " + what + ": " + std::strerror(errno));
}

// Removes the hand-over folder, keeping errno for the message.
[[noreturn]] void fail_and_remove(const std::string& dir, const std::string& what) {
  // remove_all may overwrite errno, so it is saved and restored around it.
  int err = errno;
  std::error_code ec;
  fs::remove_all(dir, ec);
  errno = err;
  fail(what);
}

std::string self_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An empty result makes default_installer return empty, which hand_over refuses.
  return ec ? std::string() : exe.string();
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; any other error, or a write of zero bytes, throws through
    // fail.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("writing the update");
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool managed_by_package_manager(const std::string& executable) {
  // Normalising first stops "/usr/../opt/x" from passing as a /usr path; it becomes "/opt/x".
  const fs::path path = fs::path(executable).lexically_normal();
  auto under = [&](const fs::path& dir) {
    // Compares whole components, so "/usrx/bin" is not under "/usr"; "/usr/local/bin/vorlen" is
    // under both and so counts as unmanaged.
    auto [end, _] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return end == dir.end();
  };
  // A relative or empty path, e.g. from a failed readlink, counts as not packaged.
  return path.is_absolute() && under("/usr") && !under("/usr/local");
}

bool running_from_package() { return managed_by_package_manager(self_executable()); }

std::string default_installer() {
  std::string exe = self_executable();
  if (exe.empty()) return {};
  // Example: "/home/u/.local/bin/vorlen" gives
  // "/home/u/.local/libexec/vorlen/vorlen-install-update".
  return (fs::path(exe).parent_path().parent_path() / "libexec" / "vorlen" / "vorlen-install-update")
      .string();
}

std::string default_install_prefix() {
  const char* home = std::getenv("HOME");
  // Unset or empty HOME yields an empty prefix, which hand_over rejects.
  return home && *home ? (fs::path(home) / ".local").string() : std::string();
}

void hand_over(const Handover& h) {
  if (h.installer.empty() || ::access(h.installer.c_str(), X_OK) != 0)
    throw CommandError("Cannot start the installer: " +
                       (h.installer.empty() ? std::string("no installer step found") : h.installer + " is missing"));
  if (h.install_prefix.empty()) throw CommandError("Cannot start the installer: no install prefix (HOME unset)");

  // A private 0700 folder; the archive itself is never executable.
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp rewrites the XXXXXX in place, so the template needs a writable, nul-terminated buffer.
  std::string dir_template = (fs::path(tmp && *tmp ? tmp : "/tmp") / "vorlen-update.XXXXXX").string();
  std::vector<char> dir_buf(dir_template.begin(), dir_template.end());
  dir_buf.push_back('\0');
  if (!::mkdtemp(dir_buf.data())) fail("creating a temporary folder");
  std::string dir = dir_buf.data();
  std::string archive = dir + "/vorlen-" + h.version + ".tar.gz";
  // O_EXCL refuses an existing file, and 0600 keeps the archive private and not executable.
  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("creating " + archive);
  try {
    write_all(fd, h.archive);
  } catch (...) {
    ::close(fd);
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
  // fsync's errno is saved because close may overwrite it; when only close failed, close's errno
  // is reported.
  int synced = ::fsync(fd);
  int sync_errno = errno;
  if (::close(fd) != 0 || synced != 0) {
    if (synced != 0) errno = sync_errno;
    fail_and_remove(dir, "writing the update");
  }

  std::string pid = std::to_string(::getpid());
  std::string exe = self_executable();
  std::vector<std::string> args = {h.installer, archive, h.version, h.install_prefix, pid, exe};
  std::vector<char*> argv;
  // argv points into args, which must outlive execv; it is built before fork because allocating
  // after fork is not async-signal-safe.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Double fork: the installer is re-parented away from us, in its own session, so it outlives
  // this process and never lingers as our zombie. Only async-signal-safe calls after fork; a
  // close-on-exec pipe carries an exec failure back.
  int report[2];
  // A successful exec closes the write end, so the parent's read returns end of file instead of an
  // errno.
  if (::pipe2(report, O_CLOEXEC) != 0) fail_and_remove(dir, "pipe");
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    errno = err;
    fail_and_remove(dir, "fork");
  }
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    // The app's own descriptors (database, sockets) stay with the app.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(argv[0], argv.data());
    int err = errno;
    [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps only the intermediate child; the read below then waits until the grandchild has exec'd
  // or exited.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // Example: an installer that cannot run makes execv fail with EACCES, the grandchild writes it,
  // got is 4, and EACCES is reported; a failed second fork is reported as ECHILD.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got > 0) {
    errno = got > 0 ? exec_errno : ECHILD;
    fail_and_remove(dir, "running " + h.installer);
  }
}

}  // namespace vorlen::update
