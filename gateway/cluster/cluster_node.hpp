// SPDX-License-Identifier: Apache-2.0
// This gateway as one node of a cluster: its ID, its claims kept alive in the store, its
// control channel ("drop ID CLAIM": a host came back on another node, close its old link
// here), and the links it opens to other nodes for viewers whose host sits there.
//
// A worker thread refreshes the node's record and its hosts' claims every third of the
// claim's life and waits on the control channel in between; it also notes when the store
// last answered (StoreHealthy). The hub's own store requests run on another thread, in a
// bounded queue with a deadline each (StoreQueue). Claims are kept in the store's own time (expiries), so the
// refresh runs on the real clock whatever clock the hub uses.
// Lifecycle: the Server creates it after the Hub and before any link, and Stop()s it
// before the I/O threads end. Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "asio.hpp"
#include "cluster/cluster_store.hpp"
#include "cluster/redis_client.hpp"
#include "cluster/store_queue.hpp"
#include "hub.hpp"
#include "link.hpp"

namespace tolvex::gateway {

struct ClusterOptions {
  RedisAddress redis;
  std::string secret;     // shared by every node; proves a node link (never sent or logged)
  std::string advertise;  // "HOST:PORT" other nodes dial to reach this one
  std::string nodeID;    // empty: a random one per start
  Clock::Duration claimTTL = std::chrono::seconds(15);
  std::chrono::milliseconds storeTimeout{500};
  // A request of the hub (a hello's claim, the host list, a viewer's admission) not
  // answered by the store within this is refused as if the store were down.
  std::chrono::milliseconds requestDeadline{2000};
  size_t maxQueuedRequests = 1024;
};

// Reads the shared secret: the file's first line, at least 16 bytes.
Result<std::string> LoadClusterSecret(const std::string& path);

class ClusterNode : public ClusterSeam {
 public:
  struct Context {
    asio::io_context& io;
    Hub& hub;
    Link::Settings link;  // settings of the links it opens
    Clock& clock;
    std::string fingerprint;  // the cluster's certificate, which other nodes must present
    bool proxyProtocol = false;
  };

  ClusterNode(ClusterOptions opts, Context ctx);
  ~ClusterNode() override;

  // Registers the node and starts the worker.
  void Start();
  // Ends the worker and closes the links to other nodes; the hub's requests are refused
  // from now on, and must be before the I/O threads end.
  void Stop() EXCLUDES(mu_);
  // After the I/O threads ended: runs the store work left (claims let go by the links that
  // closed) and ends the store's thread.
  void Finish();

  const std::string& NodeID() const override { return id_; }
  ClusterStore& Store() override { return store_; }
  Clock::Duration ClaimTTL() const override { return opts_.claimTTL; }
  bool StoreHealthy() override;
  void Submit(std::function<void()> work, std::function<void(bool in_time)> done = {},
              std::function<void()> late = {}) override;
  std::shared_ptr<Node> LinkTo(const std::string& node, const std::string& address) override
      REQUIRES(kRegistry) EXCLUDES(mu_);
  std::string Proof(const std::string& nonce, const std::string& fromNode, const std::string& toNode) const override;

  // Commands sent to the store so far (for the figures).
  uint64_t storeCommands() { return redis_.commandsSent() + controlRedis_.commandsSent(); }
  // The hub's store requests waiting or running (tests).
  size_t storeRequestsInFlight() { return requests_.InFlight(); }

 private:
  void run(std::stop_token st);
  void refresh();
  void noteStore(bool ok);

  const ClusterOptions opts_;
  Context ctx_;
  std::string id_;
  RedisClient redis_;
  RedisClient controlRedis_;  // the control channel's blocking waits have a connection of their own
  ClusterStore store_;
  ClusterStore controlStore_;
  StoreQueue requests_;
  LogLimiter fullLog_;  // refusals by a full queue: one line a second at most
  std::unique_ptr<asio::ssl::context> clientTLS_;
  std::atomic<int64_t> lastOkNs_{0};   // steady time the store last answered the worker
  std::atomic<int64_t> lastFailNs_{0};  // and last failed
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> links_ GUARDED_BY(mu_);  // node ID -> link opened
  bool stopped_ GUARDED_BY(mu_) = false;
  std::jthread worker_;
};

}  // namespace tolvex::gateway
