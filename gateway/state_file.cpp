// SPDX-License-Identifier: Apache-2.0
#include "state_file.hpp"

#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tolvex::gateway {

// The temporary file is made beside path, so the rename stays within one filesystem and replaces
// the target in a single step. After it is created, every failure removes it again. The final
// directory sync is best effort: if it fails to open or to sync, success is still returned.
Error WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode) {
  // mkostemp creates the file with O_EXCL under a name nobody could have prepared.
  std::string tmpl = path + ".tmp.XXXXXX";
  // mkostemp rewrites the trailing XXXXXX in place, so it gets a writable, NUL-terminated copy;
  // afterwards name holds the real temporary name.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return ErrnoError("create " + tmpl, errno);
  std::string tmp(name.data());
  // Removes the half-written temporary file before reporting, so path keeps its old content and
  // the error names the temporary file.
  auto fail = [&](const std::string& what, int e) {
    ::unlink(tmp.c_str());
    return ErrnoError(what + " " + tmp, e);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);  // whatever the umask says
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop resumes at off until all of data is out,
  // retrying on EINTR; empty data still yields an empty file.
  while (off < data.size()) {
    ssize_t w = ::write(fd.get(), data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(w);
  }
  // Syncing before the rename makes the content durable before it becomes visible under path;
  // otherwise a crash could expose an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // Close returns its own error code; a failing close can mean data never written, so it counts as
  // a write error.
  if (int e = fd.Close(); e != 0) return fail("write", e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The rename itself must reach the disk too.
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, so the current directory is synced instead.
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)::fsync(dfd.get());
  return {};
}

Error PrepareStateDir(const std::string& dir) {
  std::error_code fec;
  // create_directories returns false for a folder that already exists, so only a newly made folder
  // is set to 0700; an existing one is checked below, never changed.
  if (std::filesystem::create_directories(dir, fec) && !fec) {
    if (::chmod(dir.c_str(), 0700) != 0) return ErrnoError("chmod " + dir, errno);
  }
  if (fec) return Errorf("create state folder {}: {}", dir, fec.message());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return ErrnoError("state folder " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("state folder {} is not a folder", dir);
  // Sticky and owned by root (like /tmp) keeps others from replacing what is not theirs,
  // but the files there would still be open to look-alike names: refused as well.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Example: a /tmp-like mode 01777 has the others-write bit, so it is refused and reported as
    // mode 1777.
    return Errorf("state folder {} can be written by other users (mode {:04o}); make it private "
                  "(chmod 700 {}) or give another -state folder",
                  dir, st.st_mode & 07777, dir);
  }
  // The owner must be the effective user or root; together with the write-bit check, only that
  // owner can replace entries.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Errorf("state folder {} belongs to another user (uid {}); give a -state folder of your own", dir,
                  st.st_uid);
  }
  return {};
}

// Unlike PrepareStateDir, this does not check the folder's mode or owner, and a failed chmod of a
// new folder is ignored.
Error WriteStateFile(const std::string& dir, const std::string& name, const std::string& data) {
  std::error_code fec;
  if (std::filesystem::create_directories(dir, fec) && !fec) (void)::chmod(dir.c_str(), 0700);
  if (fec) return Errorf("create {}: {}", dir, fec.message());
  return WriteFileAtomically(dir + "/" + name, data, 0600);
}

Result<std::optional<std::string>> ReadBoundedFile(const std::string& path, size_t max, bool followLinks) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOFOLLOW: a link is refused.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Errorf("{} is a symbolic link, not a regular file", path);
    return ErrnoError("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", path);
  // Example: with max 100, a 150-byte file is refused here before any byte is read.
  if (static_cast<uint64_t>(st.st_size) > max) return Errorf("{} is larger than {} bytes", path, max);
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t off = 0;
  // Bounded even when the file grows while it is read.
  while (off <= max) {
    // The buffer starts at st_size and, when full, grows to twice its size (at least 4096) but
    // never past max+1. One byte beyond the bound can therefore be read to detect growth. Example:
    // st_size 0 with the 64 MiB default gives a first buffer of 4096 bytes.
    if (off == out.size()) out.resize(std::min(max + 1, std::max<size_t>(out.size() * 2, 4096)));
    ssize_t n = ::read(fd.get(), out.data() + off, out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    off += static_cast<size_t>(n);
  }
  // off can only pass max by reading max+1 bytes, meaning the file grew past the bound during the
  // read.
  if (off > max) return Errorf("{} is larger than {} bytes", path, max);
  out.resize(off);
  return std::optional<std::string>(std::move(out));
}

// followLinks stays false here, so a symbolic link in the state folder is an error rather than a
// read of its target.
Result<std::optional<std::string>> ReadStateFile(const std::string& dir, const std::string& name, size_t max) {
  return ReadBoundedFile(dir + "/" + name, max);
}

}  // namespace tolvex::gateway
