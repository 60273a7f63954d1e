// SPDX-License-Identifier: Apache-2.0
#include "transfer/file_transfer.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/file.hpp"
#include "util/messages.hpp"
#include "util/text.hpp"

namespace tolvex {

// The final return covers values outside the enum, such as a cast integer.
std::string ToString(FileTransferState s) {
  switch (s) {
    case FileTransferPending: return "pending";
    case FileTransferInProgress: return "in_progress";
    case FileTransferCompleted: return "completed";
    case FileTransferFailed: return "failed";
    case FileTransferCancelled: return "cancelled";
  }
  return "unknown";
}

namespace {

// Uses HOME when it is set and non-empty, then the password entry for the current user, and "/" as
// the last resort.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// A home of "/" gives "/Downloads" rather than "//Downloads". stat only checks that something
// exists under that name.
std::string defaultSavePath() {
  std::string home = homeDir();
  std::string downloads = home + (home.ends_with('/') ? "" : "/") + "Downloads";
  struct stat st {};
  if (::stat(downloads.c_str(), &st) == 0) return downloads;
  return home;
}

// ("/tmp/", "a") and ("/tmp", "a") both give "/tmp/a"; an empty dir gives just the name.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.ends_with('/')) return dir + name;
  return dir + "/" + name;
}

// Anything at path, a dangling symbolic link included, counts; so does a failed check.
bool exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// Closes the file (when given) and deletes path; failures are of no interest here.
void closeAndDelete(UniqueFd file, const std::string& path) {
  file.reset();
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Helpers

std::string FormatSize(int64_t size) {
  // 1536 gives "1.50 KB". A negative size is below 1024 and is printed as whole bytes.
  if (size < 1024) return fmt::format("{} B", size);
  double s = static_cast<double>(size);
  if (size < 1048576) return fmt::format("{:.2f} KB", s / 1024.0);
  if (size < 1073741824) return fmt::format("{:.2f} MB", s / 1048576.0);
  return fmt::format("{:.2f} GB", s / 1073741824.0);
}

// "a/b/" first loses its trailing slashes, giving "a/b", then keeps what follows the last slash,
// giving "b". "" and "///" are rejected because they hold no non-slash character.
Result<std::string> sanitizeFileName(std::string_view name) {
  if (name.find_first_not_of('/') == std::string_view::npos) return ErrInvalidFileName;
  // For "a/b//" the size is 5 and the last non-slash is at index 2, so 5 - 3 = 2 characters are
  // cut.
  name.remove_suffix(name.size() - (name.find_last_not_of('/') + 1));
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "." || name == ".." || name.find('\0') != std::string_view::npos) return ErrInvalidFileName;
  // A name with a newline or escape codes would forge lines wherever it is shown or listed.
  return ReplaceControl(name);
}

// "/d/report.tar.gz" splits at the last dot into stem "report.tar" and extension ".gz", and the
// first candidate is "/d/report.tar_1.gz". A name without a dot gets no extension. ".bashrc" has
// stem "", so it gives "_1.bashrc".
std::string uniqueFilePath(const std::string& path, Clock& clock) {
  if (!exists(path)) return path;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  std::string stem = base.substr(0, base.size() - ext.size());
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = dir + fmt::format("{}_{}{}", stem, n, ext);
    if (!exists(candidate)) return candidate;
  }
  // After 999 taken names, the Unix seconds of the wall clock are used unchecked.
  // HandleFileStart's exclusive open and retries handle a name that turns out to be taken.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
  return dir + fmt::format("{}_{}{}", stem, secs, ext);
}

// Reads in 1 MiB blocks and retries reads interrupted by EINTR. UniqueFd closes the descriptor on
// every return.
Result<std::string> calculateFileHash(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + path, errno);
  Sha256Hasher h;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.HexDigest();
}

// An empty hash means that no hash was announced. Upper-case digits pass this check.
bool validateHash(std::string_view hash) {
  if (hash.empty()) return true;
  if (hash.size() != 64) return false;
  for (char c : hash) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// ------------------------------------------------------------------------------------------
// Manager

FileTransferManager::FileTransferManager(std::string savePath, ProgressCallback onProgress, Clock& clock)
    : savePath_(savePath.empty() ? defaultSavePath() : std::move(savePath)),
      onProgress_(std::move(onProgress)),
      clock_(clock),
      cleanup_([this](std::stop_token st) { cleanupLoop(st); }) {}

// Stop comes first, so the clean-up worker is joined. The senders' stop request then ends their
// pauses, and JoinAll waits for each of them.
FileTransferManager::~FileTransferManager() {
  Stop();
  senders_.RequestStop();
  senders_.JoinAll();
}

std::unique_ptr<FileTransferManager> NewFileTransferManager(std::string savePath, ProgressCallback onProgress,
                                                            Clock& clock) {
  return std::make_unique<FileTransferManager>(std::move(savePath), std::move(onProgress), clock);
}

// The thread-ID check keeps Stop from joining the clean-up thread from inside itself. After the
// first join the thread is no longer joinable, so a second call only sets the flag again.
void FileTransferManager::Stop() {
  {
    MutexLock lk(mu_);
    stopped_ = true;
  }
  cleanup_.request_stop();
  if (cleanup_.joinable() && cleanup_.get_id() != std::this_thread::get_id()) cleanup_.join();
}

void FileTransferManager::WaitSenders() { senders_.JoinAll(); }

std::shared_ptr<FileTransfer> FileTransferManager::GetTransfer(const std::string& id) {
  MutexLock lk(mu_);
  auto it = transfers_.find(id);
  return it == transfers_.end() ? nullptr : it->second;
}

// Returns true for any ID in the table, even one whose transfer has already ended. Only stopChan
// is raised; the transfer's state is left for its worker to change.
bool FileTransferManager::CancelTransfer(const std::string& id) {
  auto t = GetTransfer(id);
  if (!t) return false;
  t->stopChan.request_stop();
  return true;
}

// Erasing an absent ID does nothing.
void FileTransferManager::RemoveTransfer(const std::string& id) {
  MutexLock lk(mu_);
  transfers_.erase(id);
}

// Outgoing entries are hidden here, so "file_chunk" and "file_end" from the peer can reach only
// incoming transfers.
std::shared_ptr<FileTransfer> FileTransferManager::findIncoming(const std::string& id) {
  MutexLock lk(mu_);
  auto it = transfers_.find(id);
  if (it == transfers_.end() || !it->second->Incoming) return nullptr;
  return it->second;
}

// ------------------------------------------------------------------------------------------
// Receiving

Result<std::shared_ptr<FileTransfer>> FileTransferManager::HandleFileStart(const std::string& sessionID,
                                                                           const Msg& msg) {
  // The checks run in order, and all of them finish before the file is created.
  if (msg.FileSize > MaxFileSize) return ErrFileTooLarge;
  if (msg.FileSize < 0) return Error::New(std::string(msg::Get(msg::kErrFileSize)));
  if (msg.ChunkTotal <= 0) return ErrInvalidChunkTotal;
  // The expected count is the size rounded up to whole chunks, with at least 1. For a size of 2 *
  // ChunkSize + 1, expected is 3 and ChunkTotal 2 to 4 is accepted. For size 0, expected is 1, so
  // ChunkTotal 1 or 2 is accepted.
  int64_t expected = (msg.FileSize + ChunkSize - 1) / ChunkSize;
  if (expected == 0) expected = 1;
  if (msg.ChunkTotal < expected - 1 || msg.ChunkTotal > expected + 1) {
    return Error::New(std::string(msg::Get(msg::kErrChunkCount)));
  }
  if (!validateHash(msg.FileHash)) return ErrInvalidHash;
  auto name = sanitizeFileName(msg.FileName);
  if (!name.ok()) return name.error();
  // This first room check refuses early, before any file is made. It runs again under mu_ below,
  // since another start may register in between.
  if (Error e = checkIncomingRoom(msg.FileID); !e.ok()) return e;

  // Created exclusively and never through a symbolic link: whatever already sits under a
  // name (a file, a folder, a link planted to redirect us) is left alone and the next free
  // name is taken instead.
  std::string path;
  UniqueFd fd;
  int err = 0;
  // A name that uniqueFilePath found free can be taken before open. On EEXIST the name is picked
  // again, up to 16 times; any other error stops at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    path = uniqueFilePath(joinPath(savePath_, *name), clock_);
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    // errno is saved straight after open, before later calls can change it.
    err = errno;
    if (fd || err != EEXIST) break;
  }
  if (!fd) return Wrap(ErrnoError("open " + path, err), msg::Get(msg::kErrFileCreate));

  auto t = std::make_shared<FileTransfer>();
  t->ID = msg.FileID;
  t->SessionID = sessionID;
  t->FileName = *name;
  t->FilePath = path;
  t->FileSize = msg.FileSize;
  t->FileHash = msg.FileHash;
  t->ChunkTotal = msg.ChunkTotal;
  t->ChunkCurrent = 0;
  t->State = FileTransferInProgress;
  t->StartTime = t->LastActivity = clock_.Now();
  t->Incoming = true;
  {
    MutexLock tl(t->mu);  // not shared yet: nobody waits for it
    t->file = std::move(fd);
    if (!t->FileHash.empty()) t->hasher = std::make_unique<Sha256Hasher>();
  }

  std::shared_ptr<FileTransfer> replaced;
  {
    MutexLock lk(mu_);
    // Refused under the lock: the file just created is closed and deleted, so nothing is left
    // behind.
    if (Error e = checkIncomingRoomLocked(t->ID); !e.ok()) {
      MutexLock tl(t->mu);
      closeAndDelete(std::move(t->file), path);
      return e;
    }
    auto it = transfers_.find(t->ID);
    // An entry with the same FileID is overwritten here. Only an incoming one is then failed,
    // outside mu_, and its partial file deleted. An outgoing one simply leaves the table.
    if (it != transfers_.end()) replaced = it->second;
    transfers_[t->ID] = t;
  }
  if (replaced && replaced->Incoming) failAndRemove(replaced, ErrTransferReplaced);
  return t;
}

Error FileTransferManager::checkIncomingRoom(const std::string& id) {
  MutexLock lk(mu_);
  return checkIncomingRoomLocked(id);
}

// Counts incoming transfers still in progress, apart from the one under id. With 16 live, the next
// start is refused.
Error FileTransferManager::checkIncomingRoomLocked(const std::string& id) {
  size_t live = 0;
  for (auto& [tid, t] : transfers_) {
    if (!t->Incoming || tid == id) continue;  // a transfer about to be replaced makes room
    MutexLock tl(t->mu);
    if (t->State == FileTransferInProgress) ++live;
  }
  return live >= MaxIncomingTransfers ? ErrTooManyTransfers : Error{};
}

// Acts only on a transfer that is still in progress, so an ended transfer keeps its state and
// error. The hasher is dropped, and the file is taken out to be deleted after the lock.
void FileTransferManager::failAndRemove(const std::shared_ptr<FileTransfer>& t, const Error& why) {
  UniqueFd file;
  std::string path;
  {
    MutexLock tl(t->mu);
    if (t->State != FileTransferInProgress) return;
    t->State = FileTransferFailed;
    t->Error = why;
    t->hasher.reset();
    file = std::move(t->file);
    path = t->FilePath;
  }
  // A chunk being written right now holds the file itself; it sees the failed state when
  // it is done and deletes the file then.
  if (file) closeAndDelete(std::move(file), path);
}

// A chunk is rejected, in this order, for an unknown transfer, another session or a state other
// than in progress. Order, size and write failures then fail the transfer.
Error FileTransferManager::HandleFileChunk(const std::string& sessionID, const Msg& msg) {
  auto t = findIncoming(msg.FileID);
  if (!t) return ErrTransferNotFound;

  MutexLock lk(t->mu);
  if (t->SessionID != sessionID) return ErrUnauthorized;
  if (t->State != FileTransferInProgress) return ErrInvalidState;

  // A failed transfer whose file is of no use any more: the file is closed and deleted
  // after the lock is released. (It unlocks this scope's lk, which the analysis cannot
  // follow into a lambda.)
  auto failAndDelete = [&](Error e) NO_THREAD_SAFETY_ANALYSIS {
    t->State = FileTransferFailed;
    t->Error = e;
    UniqueFd file = std::move(t->file);
    std::string path = t->FilePath;
    lk.Unlock();
    closeAndDelete(std::move(file), path);
    return e;
  };

  // The index must equal ChunkCurrent. Any other index fails the transfer and deletes the file.
  if (msg.ChunkIndex != t->ChunkCurrent) {
    return failAndDelete(
        Wrap(ErrChunkOrderMismatch, fmt::format("%w: beklenen {}, gelen {}", t->ChunkCurrent, msg.ChunkIndex)));
  }
  // A chunk that is not valid base64 fails the transfer with the decode error wrapped.
  auto data = Base64Decode(msg.ChunkData);
  if (!data.ok()) {
    t->State = FileTransferFailed;
    t->Error = Wrap(data.error(), msg::Get(msg::kErrChunkDecode));
    return t->Error;
  }
  // The announced size is a promise: a sender that breaks it must not fill the disk.
  if (static_cast<int64_t>(data->size()) > t->FileSize - t->BytesSent) {
    return failAndDelete(Error::New(msg::Format(msg::kErrChunkOverflow,
                                t->FileSize, t->BytesSent + static_cast<int64_t>(data->size()))));
  }
  // The file is taken out of the transfer while it is written, so the write runs without
  // the lock and the clean-up cannot close the descriptor under it. Should the clean-up time
  // the transfer out meanwhile, the file is deleted here as the clean-up would have done.
  UniqueFd file = std::move(t->file);
  std::unique_ptr<Sha256Hasher> hasher = std::move(t->hasher);
  std::string path = t->FilePath;
  lk.Unlock();
  // The hash is updated only after a successful write, so it covers exactly the bytes on disk in
  // order.
  Error werr = WriteAll(file.get(), *data, path);
  if (werr.ok() && hasher) hasher->Update(*data);
  lk.Lock();
  // While unlocked, the clean-up or failAndRemove may have failed the transfer. Both found t->file
  // empty, so the deletion happens here.
  if (t->State != FileTransferInProgress) {
    Error e = t->Error;
    lk.Unlock();
    closeAndDelete(std::move(file), path);
    return e;
  }
  // The file and the hasher go back into the transfer before a write error is reported.
  t->file = std::move(file);
  t->hasher = std::move(hasher);
  if (!werr.ok()) {
    t->State = FileTransferFailed;
    t->Error = werr;
    return werr;
  }
  // ChunkCurrent and BytesSent advance only for a chunk that was written.
  t->ChunkCurrent++;
  t->BytesSent += static_cast<int64_t>(data->size());
  t->LastActivity = clock_.Now();
  int pct = PercentOf(t->ChunkCurrent, t->ChunkTotal);
  lk.Unlock();
  // The callback runs with no lock held.
  if (onProgress_) onProgress_(t, pct);
  return Error{};
}

// Takes the file and the hasher out and closes the file before any check. Every later failure
// deletes the file.
TransferResult FileTransferManager::HandleFileEnd(const std::string& sessionID, const Msg& msg) {
  auto t = findIncoming(msg.FileID);
  if (!t) return {nullptr, ErrTransferNotFound};

  MutexLock lk(t->mu);
  if (t->SessionID != sessionID) return {nullptr, ErrUnauthorized};
  if (t->State != FileTransferInProgress) return {nullptr, ErrInvalidState};
  UniqueFd file = std::move(t->file);
  std::unique_ptr<Sha256Hasher> hasher = std::move(t->hasher);
  std::string path = t->FilePath;
  std::string expected = t->FileHash;
  lk.Unlock();
  file.reset();

  auto fail = [&](Error e) -> TransferResult {
    {
      MutexLock g(t->mu);
      t->State = FileTransferFailed;
      t->Error = e;
    }
    ::unlink(path.c_str());
    return {t, e};
  };

  // A hash in "file_end" that differs from the one in "file_start" fails the transfer. If either
  // is empty, this comparison is skipped.
  if (!msg.FileHash.empty() && !expected.empty() && msg.FileHash != expected) return fail(ErrHashMismatch);
  // Something removed the file while it was being received: nothing is there to keep.
  if (struct stat st {}; ::lstat(path.c_str(), &st) != 0) {
    return fail(Wrap(ErrnoError("stat " + path, errno), msg::Get(msg::kErrFileGone)));
  }
  // With no announced hash there is no check here, and the hasher was never made.
  if (!expected.empty()) {
    // The bytes were hashed as they were written (in order), so nothing is read back here.
    std::string actual = hasher ? hasher->HexDigest() : std::string();
    if (actual != expected) return fail(ErrHashMismatch);
  }
  {
    MutexLock g(t->mu);
    t->State = FileTransferCompleted;
    t->LastActivity = clock_.Now();
  }
  // Completion always reports 100, after the lock is released.
  if (onProgress_) onProgress_(t, 100);
  return {t, Error{}};
}

// ------------------------------------------------------------------------------------------
// Clean-up

void FileTransferManager::cleanupLoop(std::stop_token st) {
  while (clock_.SleepFor(TransferCleanupPeriod, st)) checkTimeoutsAndCleanup();
}

// Takes mu_ and then each transfer's mu, in that order. Descriptors of timed-out incoming files
// are gathered and deleted only after both locks are released.
void FileTransferManager::checkTimeoutsAndCleanup() {
  struct transferCleanupInfo {
    std::string id;
    std::string filePath;
    UniqueFd file;
  };
  std::vector<transferCleanupInfo> toClose;
  {
    MutexLock lk(mu_);
    auto now = clock_.Now();
    std::vector<std::string> toRemove;
    for (auto& [id, t] : transfers_) {
      MutexLock tl(t->mu);
      // Only transfers in progress time out; a pending one never does.
      if (t->State == FileTransferInProgress && now - t->LastActivity > FileTransferTimeout) {
        t->State = FileTransferFailed;
        t->Error = ErrTimeout;
        // An incoming file held by a chunk write is absent here, so HandleFileChunk deletes it. An
        // outgoing source is never touched, and its worker stops when it sees the failed state.
        if (t->Incoming && t->file) toClose.push_back({t->ID, t->FilePath, std::move(t->file)});
      }
      bool ended = t->State == FileTransferCompleted || t->State == FileTransferFailed ||
                   t->State == FileTransferCancelled;
      // Last activity at t0 gives a timeout failure at t0 + 31 s. The entry is dropped in the
      // first round after t0 + 300 s.
      if (ended && now - t->LastActivity > TransferCleanupInterval) toRemove.push_back(id);
    }
    // The IDs are erased after the loop, so no erase happens while the map is being iterated.
    for (const auto& id : toRemove) transfers_.erase(id);
  }
  // Closing and deleting happen with no lock held.
  for (auto& info : toClose) closeAndDelete(std::move(info.file), info.filePath);
}

}  // namespace tolvex
