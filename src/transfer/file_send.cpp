// SPDX-License-Identifier: Apache-2.0
// Sending side of file transfer: SendFile and its sending worker.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "transfer/file_transfer.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/messages.hpp"
#include "util/text.hpp"

namespace tolvex {

namespace {

// Reads up to n bytes, retrying interrupted reads; 0 at the end of the file.
Result<size_t> readSome(int fd, char* buf, size_t n, const std::string& path) {
  // Only EINTR is retried; any other errno is returned with the path attached. A return of 0 means
  // end of file.
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return ErrnoError("read " + path, errno);
  }
}

// Drops trailing slashes, except when the path is a lone "/", and keeps what follows the last
// slash. For example, "/a/b/" becomes "b", "name" stays "name", and "/" stays "/".
std::string lastElement(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return std::string(p);
}

}  // namespace

// Uses 8 secure random bytes, giving 16 hex characters. If those cannot be had, it falls back to
// the wall clock in nanoseconds, written in hex.
std::string generateFileID(Clock& clock) {
  auto bytes = SecureRandomBytes(8);
  if (bytes.ok()) return HexEncode(*bytes);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count();
  return fmt::format("{:x}", ns);
}

// Wraps the link in a MsgWriter. The lambda holds the shared_ptr, so the link lives as long as the
// worker keeps the writer.
TransferResult FileTransferManager::SendFile(std::shared_ptr<GatewayConn> gc, const std::string& filePath,
                                             const std::string& sessionID) {
  return SendFile([gc = std::move(gc)](const Msg& m) { return gc->WriteMsg(m); }, filePath, sessionID);
}

TransferResult FileTransferManager::SendFile(MsgWriter write, const std::string& filePath,
                                             const std::string& sessionID) {
  UniqueFd fd(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {nullptr, Wrap(ErrnoError("open " + filePath, errno), msg::Get(msg::kErrFileOpen))};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return {nullptr, Wrap(ErrnoError("stat " + filePath, errno), msg::Get(msg::kErrFileStat))};
  }
  if (S_ISDIR(st.st_mode)) return {nullptr, Error::New(std::string(msg::Get(msg::kErrSendDirectory)))};
  int64_t size = st.st_size;
  if (size > MaxFileSize) return {nullptr, ErrFileTooLarge};

  // Hashes the whole file in 1 MiB reads before anything is sent, so file_start can carry the
  // hash. The seek below rewinds the descriptor for the chunk worker.
  Sha256Hasher hasher;
  {
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = readSome(fd.get(), buf.data(), buf.size(), filePath);
      if (!n.ok()) return {nullptr, Wrap(n.error(), msg::Get(msg::kErrHash))};
      if (*n == 0) break;
      hasher.Update(std::string_view(buf.data(), *n));
    }
  }
  std::string hash = hasher.HexDigest();
  // Ceiling division: 2 * ChunkSize gives 2 chunks, one byte more gives 3. An empty file still
  // announces one chunk.
  int64_t chunkTotal = (size + ChunkSize - 1) / ChunkSize;
  if (chunkTotal == 0) chunkTotal = 1;
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    return {nullptr, Wrap(ErrnoError("seek " + filePath, errno), msg::Get(msg::kErrSeek))};
  }

  // Registered in transfers_ before file_start goes out, so GetTransfer finds the transfer from
  // then on.
  auto t = std::make_shared<FileTransfer>();
  t->ID = generateFileID(clock_);
  t->SessionID = sessionID;
  t->FileName = lastElement(filePath);
  t->FilePath = filePath;
  t->FileSize = size;
  t->FileHash = hash;
  t->ChunkTotal = chunkTotal;
  t->ChunkCurrent = 0;
  t->State = FileTransferInProgress;
  t->StartTime = t->LastActivity = clock_.Now();
  t->Incoming = false;
  {
    MutexLock tl(t->mu);  // not shared yet: nobody waits for it
    t->file = std::move(fd);
  }
  {
    MutexLock lk(mu_);
    transfers_[t->ID] = t;
  }

  Msg start;
  start.Type = "file_start";
  start.SessionID = sessionID;
  start.FileID = t->ID;
  start.FileName = t->FileName;
  start.FileSize = size;
  start.FileHash = hash;
  start.ChunkTotal = chunkTotal;
  // When file_start cannot be written, the transfer is marked failed and its descriptor is moved
  // out under the lock. It closes at return, after the lock is released, and the caller still gets
  // the record together with the error.
  if (Error err = write(start); !err.ok()) {
    UniqueFd file;
    {
      MutexLock lk(t->mu);
      t->State = FileTransferFailed;
      t->Error = err;
      file = std::move(t->file);
    }
    return {t, err};
  }

  // The manager's stop token is forwarded to the transfer's own stop source. Both the check before
  // each chunk and the pause between chunks observe that source.
  senders_.Spawn([this, write = std::move(write), t](std::stop_token st) {
    // The manager shutting down cancels the transfer as CancelTransfer would.
    std::stop_callback cancel(st, [&t] { t->stopChan.request_stop(); });
    sendChunks(write, t);
  });
  return {t, Error{}};
}

void FileTransferManager::sendChunks(const MsgWriter& write, const std::shared_ptr<FileTransfer>& t) {
  std::string buf(static_cast<size_t>(ChunkSize), '\0');
  int fd;
  std::string id, sessionID, path, hash;
  int64_t chunkTotal;
  {
    // Copies what the loop needs under the lock, so later steps read these values without locking.
    MutexLock lk(t->mu);
    fd = t->file.get();
    id = t->ID;
    sessionID = t->SessionID;
    path = t->FilePath;
    hash = t->FileHash;
    chunkTotal = t->ChunkTotal;
  }
  // Only this worker closes the source, so its descriptor stays valid without the lock
  // until this guard runs on the way out.
  struct CloseSource {
    const std::shared_ptr<FileTransfer>& t;
    ~CloseSource() {
      UniqueFd f;
      MutexLock lk(t->mu);
      f = std::move(t->file);
    }
  } closeSource{t};
  std::stop_token stop = t->stopChan.get_token();

  auto failWith = [&](const Error& e) {
    MutexLock lk(t->mu);
    t->State = FileTransferFailed;
    t->Error = e;
    t->LastActivity = clock_.Now();
  };

  // For each chunk: a cancel ends the transfer as cancelled, a state set elsewhere ends it
  // silently, and otherwise the chunk is read, base64-encoded, written and counted.
  for (int64_t i = 0; i < chunkTotal; ++i) {
    auto chunkStart = clock_.Now();
    if (stop.stop_requested()) {
      MutexLock lk(t->mu);
      t->State = FileTransferCancelled;
      t->LastActivity = clock_.Now();
      return;
    }
    {
      MutexLock lk(t->mu);
      if (t->State != FileTransferInProgress) return;  // timed out by the clean-up
    }
    auto n = readSome(fd, buf.data(), buf.size(), path);
    if (!n.ok()) {
      failWith(n.error());
      return;
    }
    // A short file still leaves the loop normally, so file_end is sent with the hash taken at the
    // start.
    if (*n == 0) break;  // the file has become shorter than announced

    Msg chunk;
    chunk.Type = "file_chunk";
    chunk.SessionID = sessionID;
    chunk.FileID = id;
    chunk.ChunkIndex = i;
    chunk.ChunkTotal = chunkTotal;
    chunk.ChunkData = Base64Encode(std::string_view(buf.data(), *n));
    if (Error err = write(chunk); !err.ok()) {
      failWith(err);
      return;
    }
    // Example: after chunk 1 of 2, ChunkCurrent is 1 and the reported percentage is 50.
    int pct;
    {
      MutexLock lk(t->mu);
      t->ChunkCurrent = i + 1;
      t->BytesSent += static_cast<int64_t>(*n);
      t->LastActivity = clock_.Now();
      pct = PercentOf(t->ChunkCurrent, t->ChunkTotal);
    }
    if (onProgress_) onProgress_(t, pct);
    // At most one chunk per ChunkPause: the time this chunk already took counts towards the
    // pause, so the pace reaches the cap instead of falling short by the encoding time.
    auto spent = clock_.Now() - chunkStart;
    if (spent < ChunkPause) clock_.SleepFor(ChunkPause - spent, stop);
  }

  Msg end;
  end.Type = "file_end";
  end.SessionID = sessionID;
  end.FileID = id;
  end.FileHash = hash;
  // file_end repeats the hash. The transfer counts as completed only if this write succeeds, and
  // only then is the final 100 reported.
  Error err = write(end);
  {
    MutexLock lk(t->mu);
    if (!err.ok()) {
      t->State = FileTransferFailed;
      t->Error = err;
    } else {
      t->State = FileTransferCompleted;
    }
    t->LastActivity = clock_.Now();
  }
  if (err.ok() && onProgress_) onProgress_(t, 100);
}

}  // namespace tolvex
