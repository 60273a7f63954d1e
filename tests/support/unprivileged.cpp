// SPDX-License-Identifier: Apache-2.0
#include "support/unprivileged.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "util/process.hpp"

namespace tolvex::testing {

namespace {
constexpr uid_t kNobody = 65534;
}

Result<std::string> MakeCompositorRuntimeDir(const std::string& base, const std::vector<std::string>& programs,
                                             const std::string& package) {
  for (const auto& p : programs) {
    // Every program must be found on PATH; the message names the compositor by the first program,
    // whichever entry is missing.
    if (!LookPath(p)) return Errorf("{} is not installed (Debian package {})", programs.front(), package);
  }
  bool root = getuid() == 0;
  // As root the compositor is started through setpriv (see AsUnprivileged), so its absence is
  // reported before anything is made.
  if (root && !LookPath("setpriv")) return Error::New("setpriv is missing; the compositor is not run as root");
  std::string dir = base + "/run";
  std::error_code ec;
  // An existing folder is kept: the error code is not checked, and chmod then sets 0700 either
  // way.
  std::filesystem::create_directory(dir, ec);
  chmod(dir.c_str(), 0700);
  if (root) {
    // The folders above must let the unprivileged user through.
    chmod(base.c_str(), 0711);
    // With mode 0700, uid 65534 can use the folder only once it owns it.
    if (chown(dir.c_str(), kNobody, kNobody) != 0) return Error::New("cannot hand the runtime directory to uid 65534");
  }
  return dir;
}

std::vector<std::string> AsUnprivileged(std::vector<std::string> argv) {
  // A non-root process gets argv back unchanged.
  if (getuid() != 0) return argv;
  std::vector<std::string> v = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  v.insert(v.end(), argv.begin(), argv.end());
  return v;
}

// Keeps the last n bytes; for example a 1000-byte log with n = 600 yields bytes 400 to 999, and a
// shorter text comes back whole.
std::string Tail(const std::string& text, size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

}  // namespace tolvex::testing
