// SPDX-License-Identifier: Apache-2.0
// Receiving side, helpers and the clean-up worker.
#include "transfer/file_transfer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/child.hpp"
#include "transfer/transfer_test_support.hpp"
#include "util/codec.hpp"

namespace tolvex {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Passed as both the announced and the final hash for zero-byte transfers, and accepted by
// validateHash, so an empty file can complete with a hash check.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Builds a "file_start" for session "s1"; an empty hash means none is announced, which
// validateHash accepts.
Msg StartMsg(const std::string& id, const std::string& name, int64_t size, int64_t chunks,
             const std::string& hash = "") {
  Msg m;
  m.Type = "file_start";
  m.SessionID = "s1";
  m.FileID = id;
  m.FileName = name;
  m.FileSize = size;
  m.FileHash = hash;
  m.ChunkTotal = chunks;
  return m;
}

// Base64-encodes the payload as the receiver expects; total defaults to one chunk, so multi-chunk
// tests must pass it.
Msg ChunkMsg(const std::string& id, int64_t index, const std::string& data, int64_t total = 1) {
  Msg m;
  m.Type = "file_chunk";
  m.SessionID = "s1";
  m.FileID = id;
  m.ChunkIndex = index;
  m.ChunkTotal = total;
  m.ChunkData = Base64Encode(data);
  return m;
}

Msg EndMsg(const std::string& id, const std::string& hash) {
  Msg m;
  m.Type = "file_end";
  m.SessionID = "s1";
  m.FileID = id;
  m.FileHash = hash;
  return m;
}

// Sorted so ElementsAre comparisons do not depend on directory iteration order.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The manager runs on the fake clock, so its clean-up worker sleeps on clock_ and only moves when
// a test advances it; progress_ records every callback per transfer ID.
class Receiving : public ::testing::Test {
 protected:
  std::string In(const std::string& name) { return dir_.path() + "/" + name; }
  // Starts a transfer of data named name and returns it.
  std::shared_ptr<FileTransfer> Start(const std::string& id, const std::string& name, const std::string& data,
                                      bool withHash = true) {
    // Same chunk count a sender would announce, never below one: 3 * ChunkSize + 10 bytes gives 4,
    // and an empty payload gives 1.
    int64_t chunks = std::max<int64_t>(1, (static_cast<int64_t>(data.size()) + ChunkSize - 1) / ChunkSize);
    auto t = mgr_->HandleFileStart("s1", StartMsg(id, name, static_cast<int64_t>(data.size()), chunks,
                                                  withHash ? Sha256Hex(data) : ""));
    // A non-fatal check, so callers get nullptr and the test goes on to fail at its own assertion.
    EXPECT_TRUE(t.ok()) << t.error().text();
    return t.ok() ? *t : nullptr;
  }
  // One clean-up round run by the manager's own worker, 10 s later on the fake clock.
  void CleanupTick() {
    // Waiting for the worker to block first makes the advance land on a sleeper instead of passing
    // unseen.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    // TotalSlept is taken before the advance so the wait below can tell that a new round ran.
    auto before = clock_.TotalSlept();
    clock_.Advance(TransferCleanupPeriod);
    // More slept time plus exactly one sleeper again means the worker finished a full round and is
    // back asleep, so its effects are visible to the next assertion.
    ASSERT_TRUE(
        testing::WaitUntil([&] { return clock_.TotalSlept() > before && clock_.Sleepers() == 1; },
                           std::chrono::seconds(10)));
  }

  // Declared before mgr_, so the directory, clock and log are built before the manager and
  // destroyed after it.
  testing::TempDir dir_;
  FakeClock clock_;
  ProgressLog progress_;
  // The manager saves into the test's temporary directory.
  std::unique_ptr<FileTransferManager> mgr_ = NewFileTransferManager(dir_.path(), progress_.Callback(), clock_);
};

// Each case is refused before anything touches the disk or the transfer table.
TEST_F(Receiving, StartRefusalsCreateNothing) {
  struct Case {
    Msg msg;
    Error is;          // fixed error expected, or
    std::string text;  // the text expected
  };
  std::string h64(64, 'a');
  // 5.00 GB / 131072 = 40960 chunks, so MaxFileSize + 1 with 40961 is a consistent count and is
  // refused for size alone; ChunkSize with 3 chunks and 10 * ChunkSize with 8 are two or more away
  // from the expected count; "a/../" ends in "..", and the NUL byte is caught inside the name.
  const Case cases[] = {
      {StartMsg("x", "a", MaxFileSize + 1, 40961), ErrFileTooLarge, ""},
      {StartMsg("x", "a", -1, 1), {}, "geçersiz dosya boyutu"},
      {StartMsg("x", "a", 10, 0), ErrInvalidChunkTotal, ""},
      {StartMsg("x", "a", 10, -3), ErrInvalidChunkTotal, ""},
      {StartMsg("x", "a", ChunkSize, 3), {}, "chunk sayısı dosya boyutuyla uyumsuz"},
      {StartMsg("x", "a", 10 * ChunkSize, 8), {}, "chunk sayısı dosya boyutuyla uyumsuz"},
      {StartMsg("x", "a", 10, 1, h64.substr(1)), ErrInvalidHash, ""},
      {StartMsg("x", "a", 10, 1, h64 + "a"), ErrInvalidHash, ""},
      {StartMsg("x", "a", 10, 1, std::string(63, 'a') + "g"), ErrInvalidHash, ""},
      {StartMsg("x", "", 10, 1), ErrInvalidFileName, ""},
      {StartMsg("x", "/", 10, 1), ErrInvalidFileName, ""},
      {StartMsg("x", "///", 10, 1), ErrInvalidFileName, ""},
      {StartMsg("x", ".", 10, 1), ErrInvalidFileName, ""},
      {StartMsg("x", "..", 10, 1), ErrInvalidFileName, ""},
      {StartMsg("x", "a/../", 10, 1), ErrInvalidFileName, ""},
      {StartMsg("x", std::string("a\0b", 3), 10, 1), ErrInvalidFileName, ""},
  };
  for (const auto& c : cases) {
    auto r = mgr_->HandleFileStart("s1", c.msg);
    ASSERT_FALSE(r.ok()) << c.msg.FileName << " " << c.msg.FileSize;
    // Cases with a fixed error are matched by identity through Is; the rest compare the exact
    // text.
    if (!c.is.ok()) EXPECT_TRUE(Is(r.error(), c.is)) << r.error().text();
    else EXPECT_EQ(r.error().text(), c.text);
  }
  // An empty folder shows that validation happens before the file is created.
  EXPECT_THAT(FolderEntries(dir_.path()), IsEmpty());
  EXPECT_EQ(mgr_->GetTransfer("x"), nullptr);
}

TEST_F(Receiving, ChunkTotalMayBeOffByOne) {
  struct Case {
    int64_t size, chunks;
    bool ok;
  };
  // The cases accept a total within one of max(1, ceil(size / ChunkSize)): size 0 expects 1 and
  // takes 1 or 2, ChunkSize + 1 expects 2 and takes 1 to 3, ChunkSize takes 1 or 2 but not 3.
  const Case cases[] = {
      {0, 1, true},           {0, 2, true},           {ChunkSize, 1, true},      {ChunkSize, 2, true},
      {ChunkSize, 3, false},  {ChunkSize + 1, 1, true}, {ChunkSize + 1, 2, true}, {ChunkSize + 1, 3, true},
      {ChunkSize + 1, 4, false}, {MaxFileSize, MaxFileSize / ChunkSize, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Distinct IDs and names keep the accepted starts from replacing each other or being renamed.
    auto r = mgr_->HandleFileStart("s1", StartMsg(std::to_string(i), "f" + std::to_string(i), c.size, c.chunks));
    EXPECT_EQ(r.ok(), c.ok) << c.size << "/" << c.chunks;
    ++i;
  }
}

TEST_F(Receiving, CreationFailureIsReported) {
  // The save directory does not exist, so opening the target file fails after validation has
  // passed.
  auto mgr = NewFileTransferManager(dir_.path() + "/missing", nullptr, clock_);
  auto r = mgr->HandleFileStart("s1", StartMsg("x", "a.txt", 1, 1));
  ASSERT_FALSE(r.ok());
  // rfind(prefix, 0) == 0 is a starts-with test; the text after the open path is the system's
  // reason and is left unchecked.
  EXPECT_EQ(r.error().text().rfind("dosya oluşturulamadı: open " + dir_.path() + "/missing/a.txt: ", 0), 0u)
      << r.error().text();
  EXPECT_EQ(mgr->GetTransfer("x"), nullptr);
}

TEST_F(Receiving, NamesAreReducedToLastElementAndMadeUnique) {
  struct Case {
    std::string sent, stored;
  };
  // Only the last path element is kept, and duplicates get _N before the last dot: "report.tar.gz"
  // becomes "report.tar_1.gz", ".bashrc" treats the whole name as an extension and becomes
  // "_1.bashrc", and the third "a.txt" takes "_2" because "a.txt" and "a_1.txt" now exist.
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"a.txt", "a.txt"},
      {"a.txt", "a_1.txt"},
      {"dir/a.txt", "a_2.txt"},
      {"report.tar.gz", "report.tar.gz"},
      {"report.tar.gz", "report.tar_1.gz"},
      {".bashrc", ".bashrc"},
      {".bashrc", "_1.bashrc"},
      {"Makefile", "Makefile"},
      {"Makefile", "Makefile_1"},
      {"notes/", "notes"},
      {"güzel dosya \\ adı.txt", "güzel dosya \\ adı.txt"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Zero-byte starts create the file at once, so each later duplicate sees the earlier ones on
    // disk.
    auto r = mgr_->HandleFileStart("s1", StartMsg(std::to_string(i++), c.sent, 0, 1));
    ASSERT_TRUE(r.ok()) << c.sent;
    auto info = (*r)->Snapshot();
    EXPECT_EQ(info.FilePath, In(c.stored)) << c.sent;
    EXPECT_TRUE(Exists(In(c.stored)));
  }
  // Confirms the "../../" prefix did not write outside the save folder.
  EXPECT_FALSE(Exists(dir_.path() + "/../passwd"));
}

TEST_F(Receiving, SymbolicLinksInFolderAreNeverFollowed) {
  testing::TempDir outside;
  std::string victim = outside.path() + "/victim";
  WriteFile(victim, "precious");
  std::string dangling = outside.path() + "/planted";
  // One link points at an existing file and the other at a missing one, so both the overwrite path
  // and the create-through-link path are covered.
  ASSERT_EQ(::symlink(victim.c_str(), In("a.txt").c_str()), 0);
  ASSERT_EQ(::symlink(dangling.c_str(), In("b.txt").c_str()), 0);

  for (auto [name, id] : {std::pair{"a.txt", "1"}, std::pair{"b.txt", "2"}}) {
    std::string data = "payload";
    auto t = mgr_->HandleFileStart("s1", StartMsg(id, name, 7, 1, Sha256Hex(data)));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg(id, 0, data)).ok());
    ASSERT_TRUE(mgr_->HandleFileEnd("s1", EndMsg(id, Sha256Hex(data))).err.ok());
  }
  // Both links count as taken names, even the dangling one, so the payloads land in the _1 names.
  EXPECT_EQ(testing::ReadFile(In("a_1.txt")), "payload");
  EXPECT_EQ(testing::ReadFile(In("b_1.txt")), "payload");
  EXPECT_EQ(testing::ReadFile(victim), "precious");
  // The dangling link's target was never created through the link.
  EXPECT_FALSE(Exists(dangling));
}

TEST_F(Receiving, EmptyFileCompletes) {
  auto t = mgr_->HandleFileStart("s1", StartMsg("e", "empty.bin", 0, 1, kEmptySha));
  ASSERT_TRUE(t.ok());
  auto end = mgr_->HandleFileEnd("s1", EndMsg("e", kEmptySha));
  ASSERT_TRUE(end.err.ok()) << end.err.text();
  // The end handler returns the same shared object that start returned, not a copy.
  EXPECT_EQ(end.transfer, *t);
  auto info = end.transfer->Snapshot();
  EXPECT_EQ(info.State, FileTransferCompleted);
  EXPECT_TRUE(info.Incoming);
  EXPECT_EQ(testing::ReadFile(In("empty.bin")), "");
  // An empty file receives no chunks, so its only progress is the 100 sent at "file_end".
  EXPECT_THAT(progress_.For("e"), ElementsAre(100));
}

TEST_F(Receiving, ChunksAreAppendedWithProgress) {
  std::string data = RandomBytes(3 * ChunkSize + 10);
  auto t = Start("m", "multi.bin", data);
  for (int64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg("m", i, data.substr(i * ChunkSize, ChunkSize), 4)).ok());
  }
  auto info = t->Snapshot();
  EXPECT_EQ(info.ChunkCurrent, 4);
  EXPECT_EQ(info.BytesSent, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(mgr_->HandleFileEnd("s1", EndMsg("m", Sha256Hex(data))).err.ok());
  EXPECT_EQ(testing::ReadFile(In("multi.bin")), data);
  // Progress is the chunk count as a percentage of ChunkTotal: 1/4, 2/4, 3/4 and 4/4, then 100
  // again at "file_end".
  EXPECT_THAT(progress_.For("m"), ElementsAre(25, 50, 75, 100, 100));
}

TEST_F(Receiving, ChunkRefusalsLeaveTransferAsItWas) {
  auto t = Start("r", "r.bin", "abcdef");
  EXPECT_TRUE(Is(mgr_->HandleFileChunk("s1", ChunkMsg("nope", 0, "abc")), ErrTransferNotFound));
  Msg foreign = ChunkMsg("r", 0, "abc");
  // The message names the right transfer but the caller's session is "s2", while the transfer was
  // started under "s1".
  EXPECT_TRUE(Is(mgr_->HandleFileChunk("s2", foreign), ErrUnauthorized));
  EXPECT_TRUE(Is(mgr_->HandleFileEnd("s2", EndMsg("r", "")).err, ErrUnauthorized));
  // A refused end returns no transfer, so a caller in another session learns nothing about it.
  EXPECT_EQ(mgr_->HandleFileEnd("s2", EndMsg("r", "")).transfer, nullptr);
  EXPECT_TRUE(Is(mgr_->HandleFileEnd("s1", EndMsg("nope", "")).err, ErrTransferNotFound));
  auto info = t->Snapshot();
  EXPECT_EQ(info.State, FileTransferInProgress);
  EXPECT_EQ(info.ChunkCurrent, 0);
  // None of the refused calls wrote to the file or moved the chunk counter.
  EXPECT_EQ(testing::ReadFile(In("r.bin")), "");
  EXPECT_THAT(progress_.For("r"), IsEmpty());

  // An outgoing transfer is not a target for received chunks.
  WriteFile(In("src.txt"), "x");
  std::string outgoing;
  // The send callback always fails, yet the outgoing transfer is still registered and returned,
  // which gives an ID to try below.
  auto sent = mgr_->SendFile([](const Msg&) { return Error::New("link down"); }, In("src.txt"), "s1");
  ASSERT_NE(sent.transfer, nullptr);
  outgoing = sent.transfer->Snapshot().ID;
  // Receive-side lookups match only incoming transfers, so the outgoing ID counts as unknown.
  EXPECT_TRUE(Is(mgr_->HandleFileChunk("s1", ChunkMsg(outgoing, 0, "x")), ErrTransferNotFound));
  EXPECT_TRUE(Is(mgr_->HandleFileEnd("s1", EndMsg(outgoing, "")).err, ErrTransferNotFound));
}

TEST_F(Receiving, ChunkOutOfOrderFailsAndDeletes) {
  auto t = Start("o", "o.bin", std::string(2 * ChunkSize, 'x'));
  // Chunk 1 arrives while chunk 0 is expected.
  Error err = mgr_->HandleFileChunk("s1", ChunkMsg("o", 1, "xx", 2));
  EXPECT_TRUE(Is(err, ErrChunkOrderMismatch));
  EXPECT_EQ(err.text(), "chunk sırası hatalı: beklenen 0, gelen 1");
  auto info = t->Snapshot();
  EXPECT_EQ(info.State, FileTransferFailed);
  EXPECT_TRUE(Is(info.Error, ErrChunkOrderMismatch));
  EXPECT_FALSE(Exists(In("o.bin")));
  // Once failed, the transfer refuses even the chunk it was waiting for.
  EXPECT_TRUE(Is(mgr_->HandleFileChunk("s1", ChunkMsg("o", 0, "xx", 2)), ErrInvalidState));
  auto end = mgr_->HandleFileEnd("s1", EndMsg("o", ""));
  EXPECT_TRUE(Is(end.err, ErrInvalidState));
  // Unlike a hash failure at end, ending a transfer that has already failed returns no transfer.
  EXPECT_EQ(end.transfer, nullptr);
}

TEST_F(Receiving, UndecodableChunkFailsAndKeepsPartialFile) {
  auto t = Start("d", "d.bin", std::string(ChunkSize + 5, 'x'));
  ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg("d", 0, std::string(ChunkSize, 'x'), 2)).ok());
  Msg bad = ChunkMsg("d", 1, "", 2);
  // Replaces the encoded payload with text that is not valid base64.
  bad.ChunkData = "not base64!";
  Error err = mgr_->HandleFileChunk("s1", bad);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("chunk decode hatası: ", 0), 0u) << err.text();
  EXPECT_EQ(t->Snapshot().State, FileTransferFailed);
  // A decode failure marks the transfer failed but leaves the first chunk's ChunkSize bytes on
  // disk, unlike the order and size failures, which delete the file.
  EXPECT_EQ(testing::ReadFile(In("d.bin")).size(), static_cast<size_t>(ChunkSize));
}

TEST_F(Receiving, BytesBeyondAnnouncedSizeFailAndDelete) {
  // Announces 10 bytes, then tries to send a whole chunk more than that.
  auto t = Start("big", "big.bin", std::string(10, 'x'));
  ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg("big", 0, std::string(10, 'x'))).ok());
  Error err = mgr_->HandleFileChunk("s1", ChunkMsg("big", 1, std::string(ChunkSize, 'y')));
  ASSERT_FALSE(err.ok());
  // The reported total is the 10 bytes already written plus the 131072-byte chunk.
  EXPECT_EQ(err.text(), "chunk duyurulan dosya boyutunu aşıyor: 10 bayt duyuruldu, 131082 bayt geldi");
  EXPECT_EQ(t->Snapshot().State, FileTransferFailed);
  EXPECT_FALSE(Exists(In("big.bin")));
  // Extra chunks that carry nothing do not grow the file and are let through.
  auto t2 = Start("e", "e.bin", "abc");
  ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg("e", 0, "abc")).ok());
  // Chunk index 1 of a one-chunk total is accepted because it adds no bytes.
  ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg("e", 1, "")).ok());
  // Progress is not capped: the second chunk of a total of 1 reports 200.
  EXPECT_THAT(progress_.For("e"), ElementsAre(100, 200));
  EXPECT_TRUE(mgr_->HandleFileEnd("s1", EndMsg("e", Sha256Hex("abc"))).err.ok());
}

TEST_F(Receiving, EndFailuresDeleteTheFile) {
  struct Case {
    std::string name;
    std::string announced;  // hash in file_start
    std::string atEnd;      // hash in file_end
    bool removeBeforeEnd;
    Error is;
    std::string prefix;
  };
  std::string data = "hello";
  std::string good = Sha256Hex(data);
  std::string upper = good;
  // ValidateHash accepts upper-case hex, so this start passes; the mismatch at end shows the
  // computed hash is compared case-sensitively.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "computed-differs" sends no hash at end, so the announced hash alone is checked against the
  // received bytes; "removed" deletes the file before end, so the failure text comes from the
  // stat.
  const Case cases[] = {
      {"announced-differs", good, Sha256Hex("other"), false, ErrHashMismatch, ""},
      {"computed-differs", Sha256Hex("other"), "", false, ErrHashMismatch, ""},
      {"upper-case", upper, upper, false, ErrHashMismatch, ""},
      {"removed", good, good, true, {}, "dosya bulunamadı: stat "},
  };
  for (const auto& c : cases) {
    auto t = mgr_->HandleFileStart("s1", StartMsg(c.name, c.name, 5, 1, c.announced));
    ASSERT_TRUE(t.ok()) << c.name;
    ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg(c.name, 0, data)).ok());
    if (c.removeBeforeEnd) ::unlink(In(c.name).c_str());
    auto end = mgr_->HandleFileEnd("s1", EndMsg(c.name, c.atEnd));
    ASSERT_FALSE(end.err.ok()) << c.name;
    if (!c.is.ok()) EXPECT_TRUE(Is(end.err, c.is)) << c.name;
    else EXPECT_EQ(end.err.text().rfind(c.prefix, 0), 0u) << end.err.text();
    // Unlike a refusal, a failed end still returns the transfer so its failed state can be read.
    ASSERT_EQ(end.transfer, *t);
    EXPECT_EQ(end.transfer->Snapshot().State, FileTransferFailed);
    EXPECT_FALSE(Exists(In(c.name))) << c.name;
    // A failed end adds no final 100.
    EXPECT_THAT(progress_.For(c.name), ElementsAre(100)) << c.name;  // the chunk only
  }
}

// The hash is taken from the bytes as they are written: "file_end" never reads the file
// back, so what is on disk by then (here: replaced behind our back) does not enter it.
TEST_F(Receiving, EndChecksTheBytesReceivedWithoutReadingBack) {
  std::string data(ChunkSize + 10, 'q');
  auto t = Start("h", "h.bin", data);
  ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg("h", 0, data.substr(0, ChunkSize), 2)).ok());
  ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg("h", 1, data.substr(ChunkSize), 2)).ok());
  // Same length, different bytes, so a size check alone would still pass; only a re-read of the
  // file could see the change.
  std::ofstream(In("h.bin"), std::ios::binary | std::ios::trunc) << std::string(data.size(), 'X');
  auto end = mgr_->HandleFileEnd("s1", EndMsg("h", Sha256Hex(data)));
  EXPECT_TRUE(end.err.ok()) << end.err.text();
  EXPECT_EQ(t->Snapshot().State, FileTransferCompleted);
}

TEST_F(Receiving, ReusedLiveIdFailsTheOldTransferAndRemovesItsFile) {
  auto first = Start("dup", "a.txt", "hello");
  ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg("dup", 0, "hel")).ok());
  std::shared_ptr<FileTransfer> last;
  // Each restart with a live ID fails the previous transfer and removes its file, so twenty
  // restarts leave one file.
  for (int i = 0; i < 20; ++i) last = Start("dup", "a.txt", "hello");
  ASSERT_NE(last, nullptr);
  // The newest name is read back rather than predicted, because the suffix depends on which names
  // were still on disk at each step.
  const std::string newest = fs::path(last->Snapshot().FilePath).filename().string();
  EXPECT_THAT(FolderEntries(dir_.path()), ElementsAre(newest)) << "only the newest file is left";
  auto old = first->Snapshot();
  EXPECT_EQ(old.State, FileTransferFailed);
  EXPECT_TRUE(Is(old.Error, ErrTransferReplaced));
  // The newest transfer works normally; an ended one under the same id is simply replaced.
  ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg("dup", 0, "hello")).ok());
  ASSERT_TRUE(mgr_->HandleFileEnd("s1", EndMsg("dup", Sha256Hex("hello"))).err.ok());
  // "dup" has now completed, so this start replaces the table entry without deleting the completed
  // file.
  Start("dup", "z.txt", "x");
  EXPECT_THAT(FolderEntries(dir_.path()), ElementsAre(newest, "z.txt"));
}

TEST_F(Receiving, AtMostSixteenIncomingAtOnce) {
  // Fills every incoming slot; they all share the name "f.bin", so the files get numbered names.
  for (size_t i = 0; i < MaxIncomingTransfers; ++i) Start("t" + std::to_string(i), "f.bin", "data");
  auto refused = mgr_->HandleFileStart("s1", StartMsg("t16", "g.bin", 4, 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrTooManyTransfers));
  // The limit is checked before the target file is created.
  EXPECT_FALSE(Exists(In("g.bin"))) << "nothing is created for a refused start";
  EXPECT_EQ(FolderEntries(dir_.path()).size(), MaxIncomingTransfers);
  // Reusing a live id replaces rather than adds, and an ended transfer makes room.
  EXPECT_TRUE(mgr_->HandleFileStart("s1", StartMsg("t0", "f.bin", 4, 1)).ok());
  ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg("t1", 0, "data")).ok());
  // A completed transfer stays in the table but no longer counts against the limit, so "t16" now
  // fits.
  ASSERT_TRUE(mgr_->HandleFileEnd("s1", EndMsg("t1", Sha256Hex("data"))).err.ok());
  EXPECT_TRUE(mgr_->HandleFileStart("s1", StartMsg("t16", "g.bin", 4, 1)).ok());
}

TEST_F(Receiving, ControlCharactersInNamesAreReplaced) {
  auto t = Start("c", "rapor\n[DOSYA] ✓ Kaydedildi: x\x1b[2J\r.txt", "x");
  ASSERT_NE(t, nullptr);
  // The newline, escape and carriage return each become '_', while non-ASCII text such as the
  // check mark is kept.
  EXPECT_EQ(t->Snapshot().FileName, "rapor_[DOSYA] ✓ Kaydedildi: x_[2J_.txt");
  EXPECT_TRUE(Exists(In("rapor_[DOSYA] ✓ Kaydedildi: x_[2J_.txt")));
}

TEST_F(Receiving, WithoutHashShortFileIsAccepted) {
  auto t = Start("n", "n.bin", std::string(ChunkSize + 1, 'z'), /*withHash=*/false);
  // Only two bytes arrive although ChunkSize + 1 were announced, and the end still succeeds
  // because neither side gave a hash.
  ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg("n", 0, "zz", 2)).ok());
  auto end = mgr_->HandleFileEnd("s1", EndMsg("n", ""));
  ASSERT_TRUE(end.err.ok());
  EXPECT_EQ(t->Snapshot().State, FileTransferCompleted);
  EXPECT_EQ(testing::ReadFile(In("n.bin")), "zz");
}

TEST_F(Receiving, StalledTransferTimesOutAndIsForgotten) {
  auto stalled = Start("st", "st.bin", "abcdef");
  auto done = Start("ok", "ok.bin", "");
  ASSERT_TRUE(mgr_->HandleFileEnd("s1", EndMsg("ok", kEmptySha)).err.ok());
  // 30 s of silence is still alive; the round after that fails it, within 40 s.
  CleanupTick();
  CleanupTick();
  CleanupTick();
  EXPECT_EQ(stalled->Snapshot().State, FileTransferInProgress);
  CleanupTick();
  auto info = stalled->Snapshot();
  EXPECT_EQ(info.State, FileTransferFailed);
  EXPECT_TRUE(Is(info.Error, ErrTimeout));
  EXPECT_EQ(info.Error.text(), "transfer zaman aşımı");
  EXPECT_FALSE(Exists(In("st.bin")));
  EXPECT_TRUE(Exists(In("ok.bin")));
  // A timed-out transfer refuses further chunks as invalid state.
  EXPECT_TRUE(Is(mgr_->HandleFileChunk("s1", ChunkMsg("st", 0, "abcdef")), ErrInvalidState));

  // Both leave the table once their last activity is more than 300 s old; the completed
  // file stays on disk.
  for (int i = 0; i < 26; ++i) CleanupTick();  // 300 s since the start
  EXPECT_NE(mgr_->GetTransfer("st"), nullptr);
  CleanupTick();
  EXPECT_EQ(mgr_->GetTransfer("st"), nullptr);
  EXPECT_EQ(mgr_->GetTransfer("ok"), nullptr);
  EXPECT_TRUE(Exists(In("ok.bin")));
  // Removal drops the table entry only; the shared pointer held here still reads the failed state.
  EXPECT_EQ(stalled->Snapshot().State, FileTransferFailed);  // a holder may still read it
}

TEST_F(Receiving, ChunkRefreshesActivity) {
  auto t = Start("a", "a.bin", std::string(3, 'q'));
  clock_.Advance(std::chrono::seconds(29));
  // The chunk resets last activity, so the 30 s limit now counts from here.
  ASSERT_TRUE(mgr_->HandleFileChunk("s1", ChunkMsg("a", 0, "q", 3)).ok());
  clock_.Advance(std::chrono::seconds(29));
  // Runs a check directly on the test thread instead of through a worker tick.
  mgr_->checkTimeoutsAndCleanup();
  EXPECT_EQ(t->Snapshot().State, FileTransferInProgress);
  clock_.Advance(std::chrono::seconds(2));
  mgr_->checkTimeoutsAndCleanup();
  // 31 s have now passed since the chunk, which is past the limit, while 60 s since the start
  // alone did not decide anything.
  EXPECT_EQ(t->Snapshot().State, FileTransferFailed);
}

TEST(TransferHelpers, FormatSize) {
  // Units step by 1024 with two decimals; 1048575 shows as "1024.00 KB" because the unit is chosen
  // before rounding, and negative sizes stay in bytes.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},          {512, "512 B"},         {1023, "1023 B"},          {1024, "1.00 KB"},
      {1536, "1.50 KB"},   {1048575, "1024.00 KB"}, {1048576, "1.00 MB"},      {1073741824, "1.00 GB"},
      {-5, "-5 B"},        {MaxFileSize, "5.00 GB"},
  };
  for (auto [size, text] : cases) EXPECT_EQ(FormatSize(size), text) << size;
}

TEST(TransferHelpers, ValidateHash) {
  EXPECT_TRUE(validateHash(""));
  EXPECT_TRUE(validateHash(kEmptySha));
  EXPECT_TRUE(validateHash(std::string(64, 'F')));
  EXPECT_FALSE(validateHash(std::string(63, 'a')));
  EXPECT_FALSE(validateHash(std::string(65, 'a')));
  EXPECT_FALSE(validateHash(std::string(63, 'a') + "z"));
  EXPECT_FALSE(validateHash(std::string(63, 'a') + " "));
}

TEST(TransferHelpers, UniqueFilePathFallsBackToTime) {
  testing::TempDir dir;
  FakeClock clock;
  WriteFile(dir.path() + "/x.log", "");
  // Takes every numbered suffix from _1 to _999, forcing the fallback.
  for (int n = 1; n <= 999; ++n) WriteFile(dir.path() + "/x_" + std::to_string(n) + ".log", "");
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
  // With the numbers used up, the suffix is the fake clock's wall time in whole seconds since the
  // epoch.
  EXPECT_EQ(uniqueFilePath(dir.path() + "/x.log", clock), dir.path() + "/x_" + std::to_string(secs) + ".log");
  EXPECT_EQ(uniqueFilePath(dir.path() + "/y.log", clock), dir.path() + "/y.log");
}

TEST(TransferHelpers, CalculateFileHash) {
  testing::TempDir dir;
  // 3 MiB, larger than a single read would hold.
  std::string data = RandomBytes(3 << 20);
  WriteFile(dir.path() + "/f", data);
  auto h = calculateFileHash(dir.path() + "/f");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, Sha256Hex(data));
  auto missing = calculateFileHash(dir.path() + "/none");
  ASSERT_FALSE(missing.ok());
  // The error carries the path and the system's error text.
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/none: No such file or directory");
}

TEST(TransferHelpers, EmptySavePathIsDownloadsOrHome) {
  testing::TempDir home;
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", home.path().c_str(), 1);
  // With no save path and no Downloads folder, the manager falls back to HOME itself.
  EXPECT_EQ(NewFileTransferManager("", nullptr)->savePath(), home.path());
  fs::create_directory(home.path() + "/Downloads");
  // Once HOME/Downloads exists, it is chosen over HOME.
  EXPECT_EQ(NewFileTransferManager("", nullptr)->savePath(), home.path() + "/Downloads");
  // Restores HOME, or unsets it if it was unset, so later tests see the original environment.
  if (old) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

}  // namespace
}  // namespace tolvex
