// SPDX-License-Identifier: Apache-2.0
// Sending side: SendFile and the sending worker, with a recording message writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "support/child.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/transfer_test_support.hpp"
#include "util/codec.hpp"

namespace tolvex {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The FileHash that both messages must carry in EmptyFileIsStartAndEndOnly, where the source file
// has zero bytes.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Records every message; can fail the n-th write, and can hold a write until released.
class RecordingLink {
 public:
  // Each call numbers its write under mu_ and wakes WaitWrites. It then blocks while that number
  // equals holdAt_ and Release has not been called. A write that fails still counts toward writes_
  // but is not stored, so Msgs() and Types() list only successful writes. The returned lambda
  // captures this, so the link must outlive every copy of the writer.
  MsgWriter Writer() {
    return [this](const Msg& m) -> Error {
      std::unique_lock<std::mutex> lk(mu_);
      int n = ++writes_;
      cv_.notify_all();
      // holdAt_ starts at 0 and write numbers start at 1, so nothing is held unless HoldAt was
      // called. After Release, every held or later write passes.
      cv_.wait(lk, [&] { return holdAt_ != n || released_; });
      if (n == failAt_) return Error::New("write tcp: broken pipe");
      msgs_.push_back(m);
      return Error{};
    };
  }
  // FailAt and HoldAt write their fields without taking mu_, so call them before the writer is
  // first used.
  void FailAt(int n) { failAt_ = n; }
  void HoldAt(int n) { holdAt_ = n; }
  // Waits at most 30 s of real time and returns false on timeout, so an ASSERT fails instead of
  // the test hanging.
  bool WaitWrites(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return writes_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Msg> Msgs() {
    std::lock_guard<std::mutex> lk(mu_);
    return msgs_;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> t;
    for (const auto& m : Msgs()) t.push_back(m.Type);
    return t;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int writes_ = 0;
  int failAt_ = 0;
  int holdAt_ = 0;
  bool released_ = false;
  std::vector<Msg> msgs_;
};

class Sending : public ::testing::Test {
 protected:
  std::string Src(const std::string& name, const std::string& data) {
    std::string p = dir_.path() + "/" + name;
    WriteFile(p, data);
    return p;
  }
  // Every transfer started here uses session "sess-9", which the tests then expect in each
  // message.
  TransferResult Send(const std::string& path) { return mgr_->SendFile(link_.Writer(), path, "sess-9"); }

  testing::TempDir dir_;
  RecordingLink link_;
  ProgressLog progress_;
  // Declared after dir_, link_ and progress_, so it is destroyed first. Its workers are therefore
  // joined while the folder, the link and the progress log still exist.
  std::unique_ptr<FileTransferManager> mgr_ = NewFileTransferManager(dir_.path(), progress_.Callback());
};

// A zero-byte source sends no "file_chunk" at all, yet "file_start" still announces ChunkTotal 1.
// Progress is reported once, at 100.
TEST_F(Sending, EmptyFileIsStartAndEndOnly) {
  auto r = Send(Src("empty.txt", ""));
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  mgr_->WaitSenders();
  auto msgs = link_.Msgs();
  ASSERT_EQ(link_.Types(), (std::vector<std::string>{"file_start", "file_end"}));
  const Msg& s = msgs[0];
  std::string id = r.transfer->Snapshot().ID;
  EXPECT_EQ(s.SessionID, "sess-9");
  EXPECT_EQ(s.FileID, id);
  EXPECT_EQ(s.FileName, "empty.txt");
  EXPECT_EQ(s.FileSize, 0);
  EXPECT_EQ(s.ChunkTotal, 1);
  EXPECT_EQ(s.FileHash, kEmptySha);
  // A zero FileSize leaves no "file_size" key in the encoded message.
  EXPECT_EQ(EncodeMsgJSON(s).find("file_size"), std::string::npos);
  EXPECT_EQ(msgs[1].FileHash, kEmptySha);
  EXPECT_EQ(msgs[1].FileID, id);
  EXPECT_EQ(msgs[1].SessionID, "sess-9");
  EXPECT_THAT(progress_.For(id), ElementsAre(100));
  auto info = r.transfer->Snapshot();
  EXPECT_EQ(info.State, FileTransferCompleted);
  EXPECT_FALSE(info.Incoming);
  EXPECT_EQ(mgr_->GetTransfer(id), r.transfer);
}

// 2 * ChunkSize bytes split into exactly two full chunks, indices 0 and 1.
TEST_F(Sending, TwoChunkFile) {
  std::string data = RandomBytes(2 * ChunkSize);
  auto r = Send(Src("two.bin", data));
  ASSERT_TRUE(r.err.ok());
  mgr_->WaitSenders();
  auto msgs = link_.Msgs();
  ASSERT_EQ(link_.Types(), (std::vector<std::string>{"file_start", "file_chunk", "file_chunk", "file_end"}));
  EXPECT_EQ(msgs[0].ChunkTotal, 2);
  EXPECT_EQ(msgs[0].FileSize, 2 * ChunkSize);
  EXPECT_EQ(msgs[0].FileHash, Sha256Hex(data));
  // Index 0 is likewise absent from the encoding, so msgs[2] is the only message where ChunkIndex
  // can be checked directly.
  EXPECT_EQ(EncodeMsgJSON(msgs[1]).find("chunk_index"), std::string::npos);  // chunk 0
  EXPECT_EQ(msgs[2].ChunkIndex, 1);
  for (int i : {1, 2}) {
    EXPECT_EQ(msgs[i].ChunkTotal, 2);
    EXPECT_EQ(msgs[i].SessionID, "sess-9");
    // For i = 1 this is bytes [0, ChunkSize); for i = 2 it is [ChunkSize, 2 * ChunkSize).
    EXPECT_EQ(*Base64Decode(msgs[i].ChunkData), data.substr((i - 1) * ChunkSize, ChunkSize));
  }
  auto info = r.transfer->Snapshot();
  // Reported as 50 after chunk 1 of 2, 100 after chunk 2, and 100 again on completion.
  EXPECT_THAT(progress_.For(info.ID), ElementsAre(50, 100, 100));
  EXPECT_EQ(info.BytesSent, 2 * ChunkSize);
  EXPECT_EQ(info.ChunkCurrent, 2);
  EXPECT_EQ(info.State, FileTransferCompleted);
  EXPECT_EQ(testing::ReadFile(dir_.path() + "/two.bin"), data);  // source untouched
}

// Each of the three refusals happens before "file_start": none returns a transfer, and the link
// records nothing.
TEST_F(Sending, RefusalsBeforeStartSendNothing) {
  std::filesystem::create_directory(dir_.path() + "/folder");
  auto folder = Send(dir_.path() + "/folder");
  EXPECT_EQ(folder.err.text(), "dizin gönderilemez");
  EXPECT_EQ(folder.transfer, nullptr);

  auto missing = Send(dir_.path() + "/missing.txt");
  EXPECT_EQ(missing.err.text(), "dosya açılamadı: open " + dir_.path() + "/missing.txt: No such file or directory");
  EXPECT_EQ(missing.transfer, nullptr);

  // A sparse file just over 5 GiB costs no disk.
  std::string huge = Src("huge.bin", "");
  // Extends the file to MaxFileSize + 1 bytes without writing any data.
  ASSERT_EQ(::truncate(huge.c_str(), MaxFileSize + 1), 0);
  auto tooLarge = Send(huge);
  EXPECT_TRUE(Is(tooLarge.err, ErrFileTooLarge));
  EXPECT_EQ(tooLarge.transfer, nullptr);

  EXPECT_THAT(link_.Msgs(), IsEmpty());
}

// Sending the same path twice still gives two distinct IDs, each 16 lower-case hex digits.
TEST_F(Sending, IdentifiersDiffer) {
  std::string p = Src("same.txt", "abc");
  auto a = Send(p);
  auto b = Send(p);
  mgr_->WaitSenders();
  std::string ida = a.transfer->Snapshot().ID, idb = b.transfer->Snapshot().ID;
  EXPECT_NE(ida, idb);
  EXPECT_EQ(ida.size(), 16u);
  EXPECT_EQ(ida.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(Sending, SendFailures) {
  // The last chunk holds a single byte, so ChunkTotal is 3.
  std::string data = RandomBytes(2 * ChunkSize + 1);  // start, 3 chunks, end = writes 1..5
  std::string path = Src("f.bin", data);
  struct Case {
    int failAt;
    std::vector<std::string> sent;
    std::vector<int> progress;
  };
  // failAt 1 breaks "file_start", and that error is the only one SendFile returns. failAt 3 breaks
  // the second chunk after one chunk and 33 %. failAt 5 breaks "file_end" after all three chunks
  // have reported 33, 66 and 100.
  const Case cases[] = {
      {1, {}, {}},
      {3, {"file_start", "file_chunk"}, {33}},
      {5, {"file_start", "file_chunk", "file_chunk", "file_chunk"}, {33, 66, 100}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh link on the same manager. The distinct transfer IDs keep each case's
    // progress separate in progress_.
    RecordingLink link;
    link.FailAt(c.failAt);
    auto r = mgr_->SendFile(link.Writer(), path, "s");
    mgr_->WaitSenders();
    ASSERT_NE(r.transfer, nullptr);
    EXPECT_EQ(r.err.ok(), c.failAt != 1);  // only a failed "file_start" is returned
    if (c.failAt == 1) {
      EXPECT_EQ(r.err.text(), "write tcp: broken pipe");
    }
    auto info = r.transfer->Snapshot();
    EXPECT_EQ(info.State, FileTransferFailed) << c.failAt;
    EXPECT_EQ(info.Error.text(), "write tcp: broken pipe");
    EXPECT_EQ(link.Types(), c.sent);
    EXPECT_EQ(progress_.For(info.ID), c.progress);
    // The worker closes the source even when a write fails.
    EXPECT_FALSE(r.transfer->file) << "source left open";
    EXPECT_EQ(mgr_->GetTransfer(info.ID), r.transfer);  // stays until the clean-up drops it
  }
  EXPECT_EQ(testing::ReadFile(path), data);
}

// The first chunk is held while the source is cut to ChunkSize + 10 bytes. The worker then reads
// only 10 bytes for the second chunk and ends without a third. "file_end" still carries the hash
// computed before "file_start", which is that of the original 3 * ChunkSize bytes.
TEST_F(Sending, ShrinkingSourceEndsEarly) {
  std::string data = RandomBytes(3 * ChunkSize);
  std::string path = Src("shrink.bin", data);
  link_.HoldAt(2);  // the first chunk
  auto r = Send(path);
  ASSERT_TRUE(link_.WaitWrites(2));
  ASSERT_EQ(::truncate(path.c_str(), ChunkSize + 10), 0);
  link_.Release();
  mgr_->WaitSenders();
  auto msgs = link_.Msgs();
  ASSERT_EQ(link_.Types(), (std::vector<std::string>{"file_start", "file_chunk", "file_chunk", "file_end"}));
  EXPECT_EQ(Base64Decode(msgs[2].ChunkData)->size(), 10u);
  EXPECT_EQ(msgs[3].FileHash, Sha256Hex(data));
  EXPECT_EQ(r.transfer->Snapshot().State, FileTransferCompleted);
}

// The stop is raised while the first chunk is held. After the release, the worker checks the stop
// before reading the next chunk and ends as cancelled without "file_end".
TEST_F(Sending, CancelStopsAtNextChunk) {
  std::string path = Src("c.bin", RandomBytes(4 * ChunkSize));
  link_.HoldAt(2);
  auto r = Send(path);
  ASSERT_TRUE(link_.WaitWrites(2));
  std::string id = r.transfer->Snapshot().ID;
  EXPECT_TRUE(mgr_->CancelTransfer(id));
  EXPECT_FALSE(mgr_->CancelTransfer("unknown"));
  link_.Release();
  mgr_->WaitSenders();
  EXPECT_EQ(link_.Types(), (std::vector<std::string>{"file_start", "file_chunk"}));
  EXPECT_EQ(r.transfer->Snapshot().State, FileTransferCancelled);
  EXPECT_FALSE(r.transfer->file);
  // After RemoveTransfer the table no longer finds the ID, although r.transfer still holds the
  // record.
  mgr_->RemoveTransfer(id);
  EXPECT_EQ(mgr_->GetTransfer(id), nullptr);
}

// A manager on a FakeClock: the pace and the time-outs move only when a test advances it.
class OnFakeClock : public ::testing::Test {
 protected:
  std::string ThreeChunks(const std::string& name) {
    std::string path = dir_.path() + "/" + name;
    WriteFile(path, RandomBytes(3 * ChunkSize));
    return path;
  }

  testing::TempDir dir_;
  FakeClock clock_;
  RecordingLink link_;
  // With no progress callback and a FakeClock, the clean-up worker's 10 s sleep and the senders'
  // ChunkPause end only through clock_.Advance.
  std::unique_ptr<FileTransferManager> mgr_ = NewFileTransferManager(dir_.path(), nullptr, clock_);
};
using SendingTimeout = OnFakeClock;
using SendingShutdown = OnFakeClock;
using SendingPace = OnFakeClock;

TEST_F(SendingTimeout, CleanupFailsStalledSenderWhichThenStops) {
  std::string path = ThreeChunks("slow.bin");
  link_.HoldAt(2);  // the link stalls on the first chunk
  auto r = mgr_->SendFile(link_.Writer(), path, "s");
  ASSERT_TRUE(link_.WaitWrites(2));
  // 31 s is past the 30 s FileTransferTimeout since the last activity. The round run directly
  // below marks the transfer failed.
  clock_.Advance(std::chrono::seconds(31));
  mgr_->checkTimeoutsAndCleanup();
  auto info = r.transfer->Snapshot();
  EXPECT_EQ(info.State, FileTransferFailed);
  EXPECT_TRUE(Is(info.Error, ErrTimeout));
  // The worker finishes its chunk (which took longer than the pace, so no pause follows),
  // then sees the failure before the next one.
  link_.Release();
  mgr_->WaitSenders();
  EXPECT_EQ(link_.Types(), (std::vector<std::string>{"file_start", "file_chunk"}));
  EXPECT_EQ(r.transfer->Snapshot().State, FileTransferFailed);
  EXPECT_TRUE(testing::Exists(path));  // a source is never deleted
}

// Destroying the manager while senders are paused between chunks stops and joins them, the
// one already dropped from the table included, and lets go of their links. The clock is
// never advanced: without a stop the senders would pause for ever.
TEST_F(SendingShutdown, StopsAndJoinsSendersInFlight) {
  // Every copy of writer held by a sender raises linkHeld's use count. The final count shows
  // whether the senders let go of their copies.
  auto linkHeld = std::make_shared<int>(0);
  auto writer = [inner = link_.Writer(), linkHeld](const Msg& m) { return inner(m); };
  std::vector<std::shared_ptr<FileTransfer>> sent;
  for (const char* name : {"a.bin", "b.bin"}) {
    auto r = mgr_->SendFile(writer, ThreeChunks(name), "s");
    ASSERT_TRUE(r.err.ok()) << r.err;
    sent.push_back(r.transfer);
  }
  // The fake clock never moves, so both senders stay asleep in their pause after the first chunk.
  ASSERT_TRUE(clock_.WaitForSleepers(3));  // the clean-up worker and both paused senders
  // The second transfer is no longer in the table, but its worker still belongs to senders_, so
  // the destructor cancels and joins it too.
  mgr_->RemoveTransfer(sent[1]->Snapshot().ID);
  // Runs the destructor: Stop, then a stop request to every sender, then JoinAll.
  mgr_.reset();
  for (const auto& t : sent) {
    EXPECT_EQ(t->Snapshot().State, FileTransferCancelled);
    EXPECT_FALSE(t->file);
  }
  // Each sender got through "file_start" and one chunk before pausing; the order between the two
  // senders is not fixed.
  EXPECT_THAT(link_.Types(), UnorderedElementsAre("file_start", "file_chunk", "file_start", "file_chunk"));
  EXPECT_EQ(linkHeld.use_count(), 2);  // this test's and `writer`'s: no sender holds the link
}

// Each pause lasts exactly ChunkPause. One microsecond short leaves the sender asleep with nothing
// new written, and the last microsecond lets exactly one more message out. Pauses come before the
// second and third chunks and before "file_end".
TEST_F(SendingPace, OneChunkPerPause) {
  auto r = mgr_->SendFile(link_.Writer(), ThreeChunks("paced.bin"), "s");
  for (int sent = 2; sent <= 4; ++sent) {  // "file_start" and the chunks so far
    ASSERT_TRUE(clock_.WaitForSleepers(2));  // the clean-up worker and the paused sender
    EXPECT_EQ(link_.Msgs().size(), static_cast<size_t>(sent));
    clock_.Advance(ChunkPause - std::chrono::microseconds(1));
    EXPECT_EQ(clock_.Sleepers(), 2u);
    EXPECT_EQ(link_.Msgs().size(), static_cast<size_t>(sent));
    clock_.Advance(std::chrono::microseconds(1));
    ASSERT_TRUE(link_.WaitWrites(sent + 1));
  }
  mgr_->WaitSenders();
  EXPECT_EQ(link_.Types(), (std::vector<std::string>{"file_start", "file_chunk", "file_chunk", "file_chunk", "file_end"}));
}

// Calls generateFileID with the default clock, three times.
TEST(GenerateFileID, IsSixteenHexDigits) {
  for (int i = 0; i < 3; ++i) {
    std::string id = generateFileID();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvex
