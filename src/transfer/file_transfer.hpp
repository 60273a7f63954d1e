// SPDX-License-Identifier: Apache-2.0
// File transfer in both directions over the gateway link: "file_start", any number of
// "file_chunk" (base64 of at most ChunkSize raw bytes) and "file_end", checked by SHA-256.
//
// A FileTransferManager keeps the table of transfers in progress for one owner (host
// session, test client or console). The owner's message loop routes every incoming transfer
// message to HandleFileStart / HandleFileChunk / HandleFileEnd; SendFile starts one sending
// worker per outgoing file. A clean-up worker (every 10 s) fails transfers without activity
// for over 30 s and forgets ended ones 300 s after their last activity.
//
// Incoming files are created exclusively and never through a symbolic link: a name already
// taken in the download folder (file, folder or link, dangling or not) moves on to the next
// free name. A sender that sends more bytes than it announced fails its transfer.
//
// Thread-safety: every method of the manager may be called from any thread. Locks are taken
// manager first, then transfer; files are closed and deleted, and the progress callback runs,
// with no lock held. Fields of a FileTransfer are guarded by its `mu`; read them through
// Snapshot() while the transfer may still change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/gateway_conn.hpp"
#include "util/mutex.hpp"
#include "util/unique_fd.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/workers.hpp"

namespace tolvex {

inline constexpr int64_t ChunkSize = 131072;          // raw bytes per "file_chunk"
inline constexpr int64_t MaxFileSize = 5368709120LL;  // 5 GiB, largest file accepted or sent
inline constexpr std::chrono::nanoseconds FileTransferTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds TransferCleanupInterval = std::chrono::seconds(300);
inline constexpr std::chrono::nanoseconds TransferCleanupPeriod = std::chrono::seconds(10);
// Chunk pacing: a sending worker starts at most one chunk per ChunkPause, about 200 chunks
// (25 MiB) per second, so a file does not starve the screen stream on the same link.
inline constexpr std::chrono::nanoseconds ChunkPause = std::chrono::milliseconds(5);
// Incoming transfers in progress at once per manager; the next "file_start" is refused
// before anything is created, so a peer cannot use up the process's descriptors.
inline constexpr size_t MaxIncomingTransfers = 16;

enum FileTransferState : int {
  FileTransferPending = 0,
  FileTransferInProgress = 1,
  FileTransferCompleted = 2,
  FileTransferFailed = 3,
  FileTransferCancelled = 4,
};
// "pending", "in_progress", "completed", "failed", "cancelled" ("unknown" otherwise).
std::string ToString(FileTransferState s);

inline const Error ErrTransferNotFound = Error::New("transfer bulunamadı");
inline const Error ErrFileTooLarge = Error::New("dosya çok büyük (max 5GB)");
inline const Error ErrChunkOrderMismatch = Error::New("chunk sırası hatalı");
inline const Error ErrInvalidState = Error::New("geçersiz transfer durumu");
inline const Error ErrUnauthorized = Error::New("yetkisiz erişim");
inline const Error ErrHashMismatch = Error::New("dosya bütünlüğü doğrulanamadı");
inline const Error ErrTimeout = Error::New("transfer zaman aşımı");
inline const Error ErrInvalidFileName = Error::New("geçersiz dosya adı");
inline const Error ErrInvalidChunkTotal = Error::New("geçersiz chunk sayısı");
inline const Error ErrInvalidHash = Error::New("geçersiz hash formatı");
inline const Error ErrTooManyTransfers = Error::New("çok fazla eşzamanlı transfer (en fazla 16)");
inline const Error ErrTransferReplaced = Error::New("aynı file_id ile yeni transfer başladı");

// The plain fields of a transfer (a copy taken under its lock by Snapshot()).
struct FileTransferInfo {
  std::string ID;         // the sender's "file_id"; key in the manager's table
  std::string SessionID;  // session the transfer belongs to
  std::string FileName;   // incoming: sanitised name; outgoing: last element of the source path
  std::string FilePath;   // incoming: where it is written; outgoing: the source file
  int64_t FileSize = 0;   // as announced
  std::string FileHash;   // expected SHA-256 in hex, or empty
  int64_t ChunkTotal = 0;
  int64_t ChunkCurrent = 0;  // chunks handled so far; also the index expected next
  FileTransferState State = FileTransferPending;
  ::tolvex::Error Error;  // why it failed, else success
  Clock::TimePoint StartTime{};
  Clock::TimePoint LastActivity{};
  int64_t BytesSent = 0;  // bytes written (incoming) or sent (outgoing)
  bool Incoming = false;
};

// One transfer, shared by the manager's table, the caller and (outgoing) its sending worker.
// It owns its open file, which is closed when the last holder lets go (the file on disk stays).
struct FileTransfer : FileTransferInfo {
  // Guards every field, the FileTransferInfo ones too (a plain value type that cannot name
  // it: the analysis checks only the fields below).
  mutable Mutex mu;
  UniqueFd file GUARDED_BY(mu);  // incoming: being written; outgoing: being read; empty once closed
  // Incoming with an announced hash: the SHA-256 of the bytes written so far (chunks come in
  // order), so "file_end" only has to finish it. Travels with `file` while a chunk is written.
  std::unique_ptr<Sha256Hasher> hasher GUARDED_BY(mu);
  std::stop_source stopChan;  // stops a sending worker; never raised for incoming transfers

  FileTransferInfo Snapshot() const EXCLUDES(mu) {
    MutexLock lk(mu);
    return *this;
  }
};

using ProgressCallback = std::function<void(const std::shared_ptr<FileTransfer>& t, int percent)>;

// A transfer together with an error; the transfer may be absent (see each operation).
struct TransferResult {
  std::shared_ptr<FileTransfer> transfer;
  ::tolvex::Error err;
};

// Where a sending worker writes its messages: one whole control message per call, from any
// thread. GatewayConn::WriteMsg fits.
using MsgWriter = std::function<::tolvex::Error(const Msg& m)>;

class FileTransferManager {
 public:
  // Prefer NewFileTransferManager. An empty savePath becomes ~/Downloads when that folder
  // exists, else the home folder; the folder is not created. Starts the clean-up worker.
  FileTransferManager(std::string savePath, ProgressCallback onProgress, Clock& clock = RealClock());
  // Stops the clean-up worker, cancels every sending worker still running (its transfer ends
  // as cancelled, whether or not it is still in the table) and joins them.
  ~FileTransferManager();
  FileTransferManager(const FileTransferManager&) = delete;
  FileTransferManager& operator=(const FileTransferManager&) = delete;

  // A received "file_start": checks it, creates the file in the save folder and registers
  // the transfer. Every rejection happens before anything is created.
  Result<std::shared_ptr<FileTransfer>> HandleFileStart(const std::string& sessionID, const Msg& msg) EXCLUDES(mu_);
  // A received "file_chunk": appends the decoded bytes; errors per the table in the .cpp.
  ::tolvex::Error HandleFileChunk(const std::string& sessionID, const Msg& msg) EXCLUDES(mu_);
  // A received "file_end": closes the file and checks the hash. The transfer is absent when
  // the error is ErrTransferNotFound, ErrUnauthorized or ErrInvalidState.
  TransferResult HandleFileEnd(const std::string& sessionID, const Msg& msg) EXCLUDES(mu_);

  // Sends the file at filePath to the peer of sessionID: checks and hashes it, sends
  // "file_start" and leaves the chunks to a sending worker; returns without waiting for them.
  // Errors before "file_start" return no transfer; a failed "file_start" returns the failed
  // transfer with the error.
  TransferResult SendFile(std::shared_ptr<GatewayConn> gc, const std::string& filePath, const std::string& sessionID)
      EXCLUDES(mu_);
  TransferResult SendFile(MsgWriter write, const std::string& filePath, const std::string& sessionID)
      EXCLUDES(mu_);

  // The transfer stored under id, or null.
  std::shared_ptr<FileTransfer> GetTransfer(const std::string& id) EXCLUDES(mu_);
  // Raises the stop signal of the transfer under id (a sending worker ends as cancelled at
  // its next chunk); false when there is none.
  bool CancelTransfer(const std::string& id) EXCLUDES(mu_);
  // Drops the table entry under id; holders keep their record.
  void RemoveTransfer(const std::string& id) EXCLUDES(mu_);
  // Stops and joins the clean-up worker; a second call does nothing.
  void Stop() EXCLUDES(mu_);
  // Waits until every sending worker started so far has ended; cancels none. Not from the
  // progress callback (it runs on a sending worker).
  void WaitSenders();

  const std::string& savePath() const { return savePath_; }

  // One clean-up round (the worker runs it every TransferCleanupPeriod).
  void checkTimeoutsAndCleanup() EXCLUDES(mu_);

 private:
  void cleanupLoop(std::stop_token st);
  void sendChunks(const MsgWriter& write, const std::shared_ptr<FileTransfer>& t);
  std::shared_ptr<FileTransfer> findIncoming(const std::string& id) EXCLUDES(mu_);
  ::tolvex::Error checkIncomingRoom(const std::string& id) EXCLUDES(mu_);
  ::tolvex::Error checkIncomingRoomLocked(const std::string& id) REQUIRES(mu_);
  void failAndRemove(const std::shared_ptr<FileTransfer>& t, const ::tolvex::Error& why) EXCLUDES(mu_);

  const std::string savePath_;
  const ProgressCallback onProgress_;
  Clock& clock_;

  Mutex mu_;  // guards transfers_ and stopped_; taken before any transfer's mu
  std::map<std::string, std::shared_ptr<FileTransfer>> transfers_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;

  Workers senders_;  // one per outgoing file; ended ones are joined as new ones start
  std::jthread cleanup_;  // last: started after everything it uses exists
};

std::unique_ptr<FileTransferManager> NewFileTransferManager(std::string savePath, ProgressCallback onProgress,
                                                            Clock& clock = RealClock());

// "512 B", "1.50 KB", "1.00 MB", "1.00 GB"; negative sizes as "%d B".
std::string FormatSize(int64_t size);

// The last element of a path-like name with control characters replaced by "_";
// ErrInvalidFileName for "", "/"..., ".", ".." and any name holding a NUL byte.
Result<std::string> sanitizeFileName(std::string_view name);
// path itself when nothing (not even a dangling link) is there, else stem_N.ext for the
// first free N in 1..999, else stem_<unix seconds>.ext unchecked.
std::string uniqueFilePath(const std::string& path, Clock& clock = RealClock());
// SHA-256 of the file's contents as 64 lower-case hex digits; open/read errors unchanged.
Result<std::string> calculateFileHash(const std::string& path);
// Empty, or exactly 64 hexadecimal digits of either case.
bool validateHash(std::string_view hash);
// 16 lower-case hex digits from the secure random source (the time in ns, in hex, if that
// source fails). Never fails.
std::string generateFileID(Clock& clock = RealClock());

}  // namespace tolvex
