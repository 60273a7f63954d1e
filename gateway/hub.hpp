// SPDX-License-Identifier: Apache-2.0
// The relay's registry and routing: who is online, which sessions exist, who may join a
// host, and where each frame goes. It knows links only through `Peer`, so it is tested and
// fuzzed without sockets; `Link` (link.hpp) is the socket side.
//
// Who may do what: a host says hello with the hash of its access password, and its ID
// stays reserved for that hash (HostReservations); a viewer gives the host's password,
// and guessing is slowed per address and per host (GuessGuard). Both survive a restart in
// the state folder. Texts from peers are bounded (IDs 64 bytes, host names 256, no
// control characters).
//
// A host serves one viewer at a time (its session holds one stream), so a second viewer is
// refused while a session with that host is open. A viewer may hold sessions with several
// hosts. Messages name their session in "session_id"; a message without one goes to the
// sender's only session.
// Thread-safety: every public method may be called from any thread; one mutex guards the
// registry. Peers are called with the lock held and must not block or call back.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admission.hpp"
#include "guess_guard.hpp"
#include "host_reservations.hpp"
#include "log_limit.hpp"
#include "out_queue.hpp"
#include "protocol/data_frame.hpp"
#include "protocol/frame.hpp"
#include "protocol/msg.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace tolvex::gateway {

class ClusterStore;
struct Node;

// The lock of the hub a node belongs to, as the nodes' fields name it: a node is made by
// its link before it meets a hub, so its fields cannot name that hub's mutex. A hub holds
// this role exactly while it holds its own lock (Hub::Lock).
class CAPABILITY("role") RegistryRole {};
inline RegistryRole kRegistry;

// The rest of a cluster as the hub sees it (cluster/cluster_node.hpp). The hub never calls
// the store itself: it hands store work to Submit, which runs it on the store's own
// thread (never an I/O thread, never under the hub's lock) and answers on an I/O thread.
class ClusterSeam {
 public:
  virtual ~ClusterSeam() = default;
  virtual const std::string& NodeID() const = 0;
  // For work run through Submit only.
  virtual ClusterStore& Store() = 0;
  // How long a host's claim lives without a refresh.
  virtual Clock::Duration ClaimTTL() const = 0;
  // The store answered lately; when not, new nodes are refused.
  virtual bool StoreHealthy() = 0;
  // Runs `work` on the store's thread, then `done(true)`; `done(false)` when it could not
  // run in time (queue full, deadline passed, stopping). `late` runs when the work ended
  // after `done(false)` was said (to undo what it took). Without `done`: fire-and-forget.
  // `done` and `late` may run on any thread, without the hub's lock, and exactly once.
  virtual void Submit(std::function<void()> work, std::function<void(bool in_time)> done = {},
                      std::function<void()> late = {}) = 0;
  // The link to another node of the cluster (dialled at `address` when there is none);
  // null when it cannot be opened. Called with the hub's lock held: never blocks.
  virtual std::shared_ptr<Node> LinkTo(const std::string& node, const std::string& address)
      REQUIRES(kRegistry) = 0;
  // What a node must answer to the challenge `nonce` to prove it holds the cluster's
  // secret (hex HMAC-SHA256 over the nonce and both node IDs).
  virtual std::string Proof(const std::string& nonce, const std::string& fromNode,
                            const std::string& toNode) const = 0;
};

// One link as the hub sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues a frame for the link; never blocks.
  virtual void Send(OutFrame f) = 0;
  // Closes the link with a reason for the log; the link later calls Hub::Detach.
  virtual void Disconnect(const std::string& why) = 0;
  // Bytes of control messages queued and not yet written.
  virtual size_t ControlBacklog() const = 0;
  // The same for one session's messages (a link between gateways carries many sessions).
  virtual size_t SessionBacklog(const std::string& session) const {
    (void)session;
    return ControlBacklog();
  }
  // The gateway at the other end of a link between gateways asks this one to hold the
  // session's messages back (its viewer or host reads slowly), or to send them again.
  virtual void PauseSession(const std::string& session, bool pause) {
    (void)session;
    (void)pause;
  }
  virtual bool Closed() const = 0;
  // True when the link takes screen pictures as binary screen frames, unchanged (browser
  // links); otherwise they arrive as "data" messages.
  virtual bool BinaryScreens() const { return false; }
  // The hub's answer to a frame it could not answer at once (Outcome::wait) is out: the
  // link reads again, or closes (after sending what is queued) when `close` is set.
  virtual void Resume(Error close, bool helloAccepted) {
    (void)close;
    (void)helloAccepted;
  }
};

// What the hub keeps per link. The link creates it; the hub changes it under its lock.
struct Node {
  explicit Node(std::shared_ptr<Peer> p, std::string remote) : peer(std::move(p)), addr(std::move(remote)) {}

  const std::shared_ptr<Peer> peer;
  const std::string addr;  // remote address, for logs

  // Filled in by "hello".
  bool registered GUARDED_BY(kRegistry) = false;
  bool detached GUARDED_BY(kRegistry) = false;
  std::string role GUARDED_BY(kRegistry);  // "host" or "client"
  std::string id GUARDED_BY(kRegistry);
  std::string hostname GUARDED_BY(kRegistry);
  std::string passwordHash GUARDED_BY(kRegistry);
  // Cluster: a host's claim on its ID ("NODE TOKEN"); a link between two gateways that
  // this one opened; the challenge a gateway's link must answer before it counts.
  std::string claim GUARDED_BY(kRegistry);
  bool outgoing GUARDED_BY(kRegistry) = false;
  std::string nonce GUARDED_BY(kRegistry);
  Clock::TimePoint lastHeard GUARDED_BY(kRegistry){};  // when the link's last frame arrived
  std::set<std::string> sessions GUARDED_BY(kRegistry);
  std::deque<std::string> ended GUARDED_BY(kRegistry);  // recently ended sessions: late frames are dropped quietly
};

class Hub {
 public:
  struct Options {
    // Viewers without a password reach hosts (with or without one).
    bool allowPasswordlessViewers = false;
    // Hosts may say hello without a password hash (reachable only with the option above).
    bool allowPasswordlessHosts = false;
    // "list_hosts" is answered with the hosts online (the IDs and names any viewer then sees
    // before any password); off: refused with "the host list is off".
    bool listHosts = true;
    GuessGuard::Limits guessing;
    HostReservations::Limits reservations;
    // Folder for the guessing counters and the reservations; empty: kept in memory only.
    std::string stateDir;
    // A host's new link replaces its old one only when the old one has been silent longer
    // than this (one heartbeat and a little): otherwise two live links fight over one ID.
    Clock::Duration replaceAfterSilence = std::chrono::seconds(35);
    // A host that changes its password (the console's new-password command) comes back at
    // once under its ID with the new hash: allowed from the address its previous link had,
    // within this time after that link ended in this gateway process.
    Clock::Duration rekeyWindow = std::chrono::minutes(2);
    // Cluster: a viewer's connect sent on to the host's node and not answered within this
    // is refused (the host's node may be stuck); a late answer is dropped.
    Clock::Duration forwardTimeout = std::chrono::seconds(10);
    // Host IDs never seen before that one address may register (a burst, then one per
    // refill time): throwaway IDs cost the registry and the state file.
    NewIdLimiter::Limits newIds;
  };

  static constexpr size_t kMaxIDBytes = 64;
  static constexpr size_t kMaxHostnameBytes = 256;

  struct Stats {
    uint64_t screensRelayed = 0;
    uint64_t screenBytesRelayed = 0;  // JPEG bytes
    uint64_t screensDropped = 0;       // no session, too large, not a JPEG
    uint64_t messagesRelayed = 0;
    uint64_t audioRelayed = 0;       // sound frames handed to a viewer's link
    uint64_t audioBytesRelayed = 0;  // their bodies
    uint64_t audioDropped = 0;       // no session, too large, over the rate, viewer takes none
  };
  // Sound frames a session may pass per second on average, and in one burst.
  static constexpr double kAudioFramesPerSecond = 200;
  static constexpr double kAudioBurst = 50;

  // What became of one frame.
  struct Outcome {
    Error close;                      // set: the sender's link must close, this is why
    std::shared_ptr<Peer> relayedTo;  // the link a message went to, for read back-pressure
    bool helloAccepted = false;       // this frame was the link's accepted "hello"
    // The answer needs the cluster's store: it comes later, with Peer::Resume; the link
    // reads nothing more until then.
    bool wait = false;
    std::string session;     // the session a relayed message belongs to
    bool fromNode = false;  // it came over a link between gateways
    bool toNode = false;    // it went onto one
  };

  // Loads the state folder's records when there is one (a damaged file is set aside).
  Hub(Options opts, Clock& clock);
  // Writes what changed to the state folder.
  ~Hub();

  // Handles one whole frame (type and payload, header already checked) from a link.
  Outcome HandleFrame(const std::shared_ptr<Node>& from, uint8_t frameType,
                      const std::shared_ptr<const std::string>& payload) EXCLUDES(mu_);
  // The link ended: unregister it and close its sessions ("close" to the other sides).
  void Detach(const std::shared_ptr<Node>& node) EXCLUDES(mu_);

  // Writes the records that changed to the state folder (the server calls it every
  // second; writing is kept out of the relay's lock).
  void FlushState() EXCLUDES(mu_);

  // Turns on cluster mode (before the first link): claims, the host list and links to other
  // nodes go through `cluster`, admission through `shared`. Both outlive the hub's links.
  void EnableCluster(ClusterSeam* cluster, std::unique_ptr<AdmissionRules> shared) EXCLUDES(mu_);
  // This node's hosts and their claims, for the cluster's refresh.
  struct ClaimInfo {
    std::string id, claim, hostname;
    int64_t heardMs = 0;  // when the host's link last spoke (wall clock)
  };
  std::vector<ClaimInfo> LocalClaims() EXCLUDES(mu_);
  // The claim `claim` of host `id` is no longer this link's (taken over on another node, or
  // asked to let go): the link is closed.
  void DropHost(const std::string& id, const std::string& claim, const std::string& why) EXCLUDES(mu_);
  // Refuses the viewers' connects sent to other nodes and unanswered past forwardTimeout
  // (the server's sweep calls it).
  void ExpireForwards() EXCLUDES(mu_);

  // Lines about links that ended before their hello (one a second, with the count held back).
  LogLimiter& UnknownPeerLog() { return unknownPeerLog_; }

  Stats stats() EXCLUDES(mu_);
  size_t onlineHosts() EXCLUDES(mu_);
  size_t sessions() EXCLUDES(mu_);

  // A message as a frame for a link (of `session`, acting on it by `op` when given).
  static OutFrame MsgFrame(const Msg& m, std::string session = {}, OutFrame::SessionOp op = OutFrame::SessionOp::kNone);
  // The "data" message that carries a host's JPEG to a viewer on this protocol:
  // {"type":"data","session_id":S,"payload_b64":base64(DataFrame{type 1, ts, data, w, h})}.
  static std::string ScreenDataMessage(const std::string& session, std::string_view jpeg, int width,
                                       int height, int64_t ts_ms);

 private:
  // Holds the hub's lock, and with it kRegistry.
  class SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(Hub& hub) ACQUIRE(hub.mu_, kRegistry) : lk_(hub.mu_) {}
    ~Lock() RELEASE() {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    MutexLock lk_;
  };

  struct Session {
    std::shared_ptr<Node> host;
    std::shared_ptr<Node> viewer;
    bool undeliverableLogged = false;  // a picture that could not go out was logged
    double audioTokens = kAudioBurst;  // the sound frames' rate bound (token bucket)
    Clock::TimePoint audioRefilled{};
  };

  Outcome handleHello(const std::shared_ptr<Node>& from, const Msg& m) REQUIRES(mu_, kRegistry);
  // Takes an accepted hello's host or viewer into the registry and answers "hello".
  // `fresh`: a host ID never seen before (its line is rate-limited).
  void registerNode(const std::shared_ptr<Node>& from, const Msg& m, bool fresh = false) REQUIRES(mu_, kRegistry);
  // Cluster (hub_cluster.cpp).
  Outcome handleNodeHello(const std::shared_ptr<Node>& from, const Msg& m) REQUIRES(mu_, kRegistry);
  Outcome handleNodeAuth(const std::shared_ptr<Node>& from, const Msg& m) REQUIRES(mu_, kRegistry);
  // A host's hello in cluster mode: its reservation and its claim are asked of the store;
  // the answer comes later (Outcome::wait). REQUIRES: mu_ held.
  Outcome clusterHello(const std::shared_ptr<Node>& from, const Msg& m) REQUIRES(mu_, kRegistry);
  struct HelloWork;
  void finishClusterHello(const std::weak_ptr<Node>& from, const Msg& m, const HelloWork& w, bool in_time)
      EXCLUDES(mu_);
  // Lets the store forget a claim / note a host's last time online (on the store's thread).
  void releaseClaim(Node& host) REQUIRES(mu_, kRegistry);
  void releaseClaim(const std::string& id, const std::string& claim);
  void hostSeen(const std::string& id, const std::string& hash) REQUIRES(mu_);
  void clusterList(const std::shared_ptr<Node>& from) REQUIRES(mu_, kRegistry);
  void forwardConnect(const std::shared_ptr<Node>& from, const Msg& m) REQUIRES(mu_, kRegistry);
  void handleNodeConnect(const std::shared_ptr<Node>& from, const Msg& m) REQUIRES(mu_, kRegistry);
  void handleNodeReply(const std::shared_ptr<Node>& from, const Msg& m) REQUIRES(mu_, kRegistry);
  void failPendingVia(const Node& link) REQUIRES(mu_, kRegistry);
  // Admits `viewer` to `host` and opens the session (`sid`, or a new one when empty);
  // replies go to `viewer` (with "session_id" = sid when it was given). True when the
  // answer comes later (cluster: the guessing counters are in the store).
  bool openSession(const std::shared_ptr<Node>& viewer, const std::shared_ptr<Node>& host, const std::string& password,
                   const std::string& addr, const std::string& viewer_id, const std::string& sid) REQUIRES(mu_, kRegistry);
  bool admitInCluster(const std::shared_ptr<Node>& viewer, const std::shared_ptr<Node>& host,
                      const std::string& password, const std::string& addr, const std::string& viewer_id,
                      const std::string& sid) REQUIRES(mu_, kRegistry);
  // Opens an admitted session. REQUIRES: mu_ held.
  void startSession(const std::shared_ptr<Node>& viewer, const std::shared_ptr<Node>& host,
                    const std::string& viewer_id, const std::string& sid) REQUIRES(mu_, kRegistry);
  // The guessing rule and the password: empty when the viewer may in, else the refusal; a
  // refusal for a time sets *retryAfter to the whole seconds until the viewer may try again.
  static std::string admitViewer(AdmissionRules& rules, const std::string& addr, const std::string& viewer_id,
                                 const std::string& host_id, const std::string& host_hash, const std::string& password,
                                 int64_t* retryAfter);
  // A host that ended here moments ago comes back from the same address with a new hash;
  // `consume` uses the permission up. REQUIRES mu_
  bool mayRekey(const std::string& id, const Node& from, bool consume = true) REQUIRES(mu_, kRegistry);
  // Ends the node's sessions and takes it out of the registry (once). REQUIRES: mu_ held.
  void detachLocked(const std::shared_ptr<Node>& node) REQUIRES(mu_, kRegistry);
  // True when the answer comes later.
  bool handleConnect(const std::shared_ptr<Node>& from, const Msg& m) REQUIRES(mu_, kRegistry);
  void handleClose(const std::shared_ptr<Node>& from, const Msg& m) REQUIRES(mu_, kRegistry);
  Outcome handleRelay(const std::shared_ptr<Node>& from, const Msg& m,
                      const std::shared_ptr<const std::string>& payload) REQUIRES(mu_, kRegistry);
  // Takes the lock itself: pictures go out without it.
  Outcome handleScreen(const std::shared_ptr<Node>& from, const std::shared_ptr<const std::string>& payload)
      EXCLUDES(mu_);
  // A host's sound frame: to the session's viewer when it takes them (browser links, links
  // between gateways), within the size and rate bounds; otherwise dropped. Takes the lock.
  Outcome handleAudio(const std::shared_ptr<Node>& from, const std::shared_ptr<const std::string>& payload)
      EXCLUDES(mu_);
  // Resolves the session a message of `from` is for; empty when refused (quietly or not).
  std::string sessionFor(Node& from, const std::string& named, bool* quiet) REQUIRES(mu_, kRegistry);
  void endSession(const std::string& sid, Node* leaver) REQUIRES(mu_, kRegistry);
  // What a client is told when the cluster's store cannot answer (down, late or too busy).
  static constexpr const char* kStoreDown = "cluster store unavailable, try again later";
  static void reply(Node& to, const Msg& m);
  static void replyErr(Node& to, const std::string& text);
  std::string listHosts() REQUIRES(mu_, kRegistry);
  std::string describe(const Node& n) const REQUIRES(mu_, kRegistry);
  void loadState();
  // Why a hello's texts are refused; empty when they are fine.
  static std::string badTexts(const Msg& m);
  // Logs (once per session) a picture that could not be delivered.
  void undeliverable(const std::string& sid, const std::string& why) REQUIRES(mu_, kRegistry);

  const Options opts_;
  Clock& clock_;
  Mutex mu_;
  GuessGuard guard_ GUARDED_BY(mu_);
  HostReservations reservations_ GUARDED_BY(mu_);
  std::unique_ptr<AdmissionRules> admission_ GUARDED_BY(mu_);  // local or shared
  ClusterSeam* cluster_ = nullptr;                        // set before the first link
  struct Pending {                                        // a viewer's connect sent to another node
    std::shared_ptr<Node> viewer;
    std::shared_ptr<Node> via;
    std::string target;
    Clock::TimePoint deadline;
  };
  std::map<std::string, Pending> pending_ GUARDED_BY(mu_);  // by session ID
  std::set<std::string> claiming_ GUARDED_BY(mu_);          // host IDs whose hello waits on the store
  Mutex writeMu_;                                          // one writer of the state files at a time
  Clock::TimePoint lastCutLog_ GUARDED_BY(mu_){};
  struct HostEnd {
    std::string addrKey;
    Clock::TimePoint at;
  };
  std::map<std::string, HostEnd> recentHostEnds_ GUARDED_BY(mu_);  // for rekeyWindow
  // The same ends in time order, so the old ones go without a walk over all of them (an
  // entry whose time differs from the map's is stale: that host ended again later).
  std::deque<std::pair<Clock::TimePoint, std::string>> hostEndOrder_ GUARDED_BY(mu_);
  NewIdLimiter newIds_ GUARDED_BY(mu_);
  LogLimiter newIdLog_;  // lines for host IDs never seen before (a burst of 20, then one a second)
  LogLimiter storeLog_;  // requests the cluster's store did not answer
  LogLimiter unknownPeerLog_;
  std::map<std::string, std::shared_ptr<Node>> hosts_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Node>> clients_ GUARDED_BY(mu_);
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);
};

}  // namespace tolvex::gateway
