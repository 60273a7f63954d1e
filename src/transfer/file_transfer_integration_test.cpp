// SPDX-License-Identifier: Apache-2.0
// Files both ways between a host and a viewer through the development gateway: each side's
// SendFile on its own link, each side's handlers fed by its link's only reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "support/child.hpp"
#include "gateway/server.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/transfer_test_support.hpp"

namespace tolvex {
namespace {

using namespace testing;

// One node: its link, its manager and its message loop, which routes transfer messages to
// the handlers as the host session and the test client do.
class Node {
 public:
  Node(std::shared_ptr<GatewayConn> link, const std::string& inbox)
      : link_(std::move(link)), manager_(NewFileTransferManager(inbox, progress_.Callback())) {}
  ~Node() { StopLoop(); }

  void StartLoop() {
    loop_ = std::jthread([this] {
      for (;;) {
        auto m = link_->ReadMsg();
        if (!m.ok()) return;
        Error err;
        if (m->Type == "file_start") {
          auto t = manager_->HandleFileStart(m->SessionID, *m);
          err = t.ok() ? Error{} : t.error();
        } else if (m->Type == "file_chunk") {
          err = manager_->HandleFileChunk(m->SessionID, *m);
        } else if (m->Type == "file_end") {
          auto r = manager_->HandleFileEnd(m->SessionID, *m);
          err = r.err;
          std::lock_guard<std::mutex> lk(mu_);
          ++ends_;
          cv_.notify_all();
        }
        if (!err.ok()) {
          std::lock_guard<std::mutex> lk(mu_);
          errors_.push_back(m->Type + ": " + err.text());
        }
      }
    });
  }
  void StopLoop() {
    if (!loop_.joinable()) return;
    (void)link_->Close();
    loop_.join();
  }
  bool WaitEnds(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(120), [&] { return ends_ >= n; });
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lk(mu_);
    return errors_;
  }

  std::shared_ptr<GatewayConn> link_;
  ProgressLog progress_;
  std::unique_ptr<FileTransferManager> manager_;

 private:
  std::jthread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ends_ = 0;
  std::vector<std::string> errors_;
};

TEST(TransferThroughGateway, FilesArriveByteIdenticalBothWays) {
  gateway::ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  // The host sends no password here and the viewer none either.
  opts.hub.allowPasswordlessHosts = true;
  opts.hub.allowPasswordlessViewers = true;
  auto identity = gateway::GenerateSelfSigned();
  ASSERT_TRUE(identity.ok());
  std::string fingerprint = identity->fingerprint;
  opts.tls = std::move(*identity);
  auto server = gateway::Server::Start(std::move(opts));
  ASSERT_TRUE(server.ok()) << server.error().text();

  // The host over pinned TLS, the viewer over plain TCP, as the agents dial.
  auto hostLink = NewGatewayConnTLS((*server)->address(), "host", "host-1", "box", "",
                                    TLSOptions{true, fingerprint, false});
  ASSERT_TRUE(hostLink.ok()) << hostLink.error().text();
  auto viewerLink = NewGatewayConn((*server)->address(), "client", "viewer-1");
  ASSERT_TRUE(viewerLink.ok()) << viewerLink.error().text();
  Msg connect;
  connect.Type = "connect";
  connect.Target = "host-1";
  ASSERT_TRUE((*viewerLink)->WriteMsg(connect).ok());
  auto reply = (*viewerLink)->ReadMsg();
  ASSERT_TRUE(reply.ok() && reply->Type == "connect") << reply->Error;
  auto hostConnect = (*hostLink)->ReadMsg();
  ASSERT_TRUE(hostConnect.ok() && hostConnect->Type == "connect");
  std::string sid = reply->SessionID;
  (*viewerLink)->SetSession(sid);
  (*hostLink)->SetSession(sid);

  testing::TempDir hostInbox, viewerInbox, srcDir;
  Node host(*hostLink, hostInbox.path());
  Node viewer(*viewerLink, viewerInbox.path());
  host.StartLoop();
  viewer.StartLoop();

  struct File {
    std::string name, data;
    Node* from;
    Node* to;
    std::string toInbox;
    std::vector<int> progress;  // expected on both sides; empty: checked by shape
  };
  const std::vector<File> files = {
      {"empty.txt", "", &viewer, &host, hostInbox.path(), {100}},
      {"two.bin", RandomBytes(2 * ChunkSize, 1), &viewer, &host, hostInbox.path(), {50, 100, 100}},
      {"big.bin", RandomBytes(5 * 1024 * 1024 + 12345, 2), &viewer, &host, hostInbox.path(), {}},
      {"back.bin", RandomBytes(3 * 1024 * 1024 + 7, 3), &host, &viewer, viewerInbox.path(), {}},
  };
  // All at once: the sending workers share their link with each other and with the loops.
  std::vector<std::string> ids;
  for (const auto& f : files) {
    std::string path = srcDir.path() + "/" + f.name;
    WriteFile(path, f.data);
    auto r = f.from->manager_->SendFile(f.from->link_, path, sid);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    ids.push_back(r.transfer->Snapshot().ID);
  }
  ASSERT_TRUE(host.WaitEnds(3));
  ASSERT_TRUE(viewer.WaitEnds(1));
  host.manager_->WaitSenders();
  viewer.manager_->WaitSenders();
  EXPECT_THAT(host.Errors(), ::testing::IsEmpty());
  EXPECT_THAT(viewer.Errors(), ::testing::IsEmpty());

  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    EXPECT_EQ(testing::ReadFile(f.toInbox + "/" + f.name), f.data) << f.name;
    auto in = f.to->manager_->GetTransfer(ids[i]);
    ASSERT_NE(in, nullptr) << f.name;
    auto info = in->Snapshot();
    EXPECT_EQ(info.State, FileTransferCompleted) << f.name;
    EXPECT_EQ(info.SessionID, sid);
    EXPECT_EQ(info.BytesSent, static_cast<int64_t>(f.data.size()));
    EXPECT_EQ(f.from->manager_->GetTransfer(ids[i])->Snapshot().State, FileTransferCompleted);
    auto sent = f.from->progress_.For(ids[i]);
    auto recv = f.to->progress_.For(ids[i]);
    EXPECT_EQ(recv, sent) << f.name;
    if (!f.progress.empty()) {
      EXPECT_EQ(sent, f.progress) << f.name;
    } else {
      // One call per chunk, rising to 100, then 100 once more after "file_end".
      size_t chunks = (f.data.size() + ChunkSize - 1) / ChunkSize;
      ASSERT_EQ(sent.size(), chunks + 1) << f.name;
      EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
      EXPECT_EQ(sent[chunks - 1], 100);
      EXPECT_EQ(sent.back(), 100);
    }
  }
  host.StopLoop();
  viewer.StopLoop();
}

}  // namespace
}  // namespace tolvex
