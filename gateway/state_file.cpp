#include "state_file.hpp"

#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvex::gateway {

Error WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return ErrnoError("create " + tmp, errno);
  ::fchmod(fd.get(), mode);  // whatever the umask says
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd.get(), data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + tmp, errno);
    }
    off += static_cast<size_t>(w);
  }
  if (::fsync(fd.get()) != 0) return ErrnoError("sync " + tmp, errno);
  if (int e = fd.Close(); e != 0) return ErrnoError("write " + tmp, e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return ErrnoError("rename " + tmp, errno);
  // The rename itself must reach the disk too.
  std::string dir = std::filesystem::path(path).parent_path().string();
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)::fsync(dfd.get());
  return {};
}

Error WriteStateFile(const std::string& dir, const std::string& name, const std::string& data) {
  std::error_code fec;
  std::filesystem::create_directories(dir, fec);
  if (fec) return Errorf("create {}: {}", dir, fec.message());
  return WriteFileAtomically(dir + "/" + name, data, 0600);
}

Result<std::optional<std::string>> ReadStateFile(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  std::error_code fec;
  if (!std::filesystem::exists(path, fec) && !fec) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoError("open " + path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::optional<std::string>(ss.str());
}

}  // namespace tolvex::gateway
