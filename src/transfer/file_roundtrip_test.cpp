// A sender's SendFile and a receiver's handlers joined by two real links over a socket pair.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "child.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/transfer_test_util.hpp"

namespace tolvex::transfer {
namespace {

using namespace testutil;
using ::testing::ElementsAre;

// Sends three files at once from one manager to another over the two ends of one socket pair, then
// checks that every file arrives byte for byte, both sides mark it completed, and progress
// callbacks follow the expected sequence.
TEST(TransferRoundTrip, FilesArriveByteIdenticalOverLinks) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto senderLink = std::make_shared<GatewayConn>(NewSocketStream(sv[0]), "client", "viewer-1");
  auto receiverLink = std::make_shared<GatewayConn>(NewSocketStream(sv[1]), "host", "host-1");

  testing::TempDir srcDir, inbox;
  ProgressLog sentProgress, recvProgress;
  // Each manager gets its own directory and its own progress recorder: the sender reads from
  // srcDir, the receiver writes into inbox, and progress is looked up later by transfer ID.
  auto sender = NewFileTransferManager(srcDir.path(), sentProgress.Callback());
  auto receiver = NewFileTransferManager(inbox.path(), recvProgress.Callback());

  // The receiver's message loop: the link's only reader, routing transfer messages.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TransferResult> ends;
  std::vector<std::string> loopErrors;
  // The loop runs until ReadMsg fails, which happens once receiverLink is closed at the end of the
  // test. Start and chunk errors are collected, and each file_end result is pushed and signalled
  // so the main thread can wait for all of them.
  std::thread loop([&] {
    for (;;) {
      auto m = receiverLink->ReadMsg();
      if (!m.ok()) return;
      Error err;
      if (m->Type == "file_start") {
        auto t = receiver->HandleFileStart(m->SessionID, *m);
        err = t.ok() ? Error{} : t.error();
      } else if (m->Type == "file_chunk") {
        err = receiver->HandleFileChunk(m->SessionID, *m);
      } else if (m->Type == "file_end") {
        auto r = receiver->HandleFileEnd(m->SessionID, *m);
        std::lock_guard<std::mutex> lk(mu);
        ends.push_back(r);
        cv.notify_all();
      }
      if (!err.ok()) {
        std::lock_guard<std::mutex> lk(mu);
        loopErrors.push_back(m->Type + ": " + err.text());
      }
    }
  });

  struct File {
    std::string name, data;
    std::vector<int> sentProgress, recvProgress;
  };
  // Expected progress per file: an empty file reads zero bytes on its single announced chunk, so
  // it reports only the 100 after file_end. Two full chunks report 50, 100, then 100 again.
  const std::vector<File> files = {
      {"empty.txt", "", {100}, {100}},
      {"two.bin", RandomBytes(2 * ChunkSize, 1), {50, 100, 100}, {50, 100, 100}},
      {"big.bin", RandomBytes(5 * 1024 * 1024 + 12345, 2), {}, {}},
  };
  std::map<std::string, std::string> idOf;
  // All three go at once: their workers share the one link.
  for (const auto& f : files) {
    WriteFile(srcDir.path() + "/" + f.name, f.data);
    auto r = sender->SendFile(senderLink, srcDir.path() + "/" + f.name, "sess-42");
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    idOf[f.name] = r.transfer->Snapshot().ID;
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    // Waits until there is one file_end result per file; chunks are paced, so the bound is
    // generous.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(120), [&] { return ends.size() == files.size(); }));
  }
  // The sender marks a transfer completed only after its file_end write returns, and the receiver
  // may see file_end first. Waiting for the workers lets the sender's state be checked without a
  // race.
  sender->WaitSenders();
  for (const auto& r : ends) EXPECT_TRUE(r.err.ok()) << r.err.text();
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(loopErrors.empty()) << loopErrors.front();
  }

  for (const auto& f : files) {
    std::string id = idOf[f.name];
    EXPECT_EQ(testing::ReadFile(inbox.path() + "/" + f.name), f.data) << f.name;
    auto in = receiver->GetTransfer(id);
    ASSERT_NE(in, nullptr);
    auto info = in->Snapshot();
    EXPECT_EQ(info.State, FileTransferCompleted);
    EXPECT_EQ(info.SessionID, "sess-42");
    EXPECT_EQ(info.BytesSent, static_cast<int64_t>(f.data.size()));
    EXPECT_EQ(sender->GetTransfer(id)->Snapshot().State, FileTransferCompleted);
    auto sent = sentProgress.For(id), recv = recvProgress.For(id);
    if (!f.sentProgress.empty()) {
      EXPECT_EQ(sent, f.sentProgress) << f.name;
      EXPECT_EQ(recv, f.recvProgress) << f.name;
    } else {
      // One call per chunk, rising, then 100 once more after "file_end".
      int64_t chunks = (static_cast<int64_t>(f.data.size()) + ChunkSize - 1) / ChunkSize;
      ASSERT_EQ(static_cast<int64_t>(sent.size()), chunks + 1);
      EXPECT_EQ(recv, sent);
      EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
      EXPECT_EQ(sent[chunks - 1], 100);
      EXPECT_EQ(sent.back(), 100);
    }
  }

  // Closing the link makes the loop's ReadMsg fail, so the join returns.
  receiverLink->Close();
  loop.join();
}

}  // namespace
}  // namespace tolvex::transfer
