// SPDX-License-Identifier: Apache-2.0
#include "cluster/cluster_node.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cluster/shared_admission.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tolvex::gateway {

namespace {

using namespace std::chrono_literals;

// Monotonic nanoseconds, comparable only with other readings of the same clock and never with wall
// time.
int64_t steadyNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// HMAC-SHA256 keyed by the shared secret over a fixed label, the nonce and both node IDs, one per
// line, returned as hex. Swapping from and to gives a different proof, so the proof for A to B
// differs from the one for B to A. An empty string means HMAC failed.
std::string nodeProof(const std::string& secret, const std::string& nonce, const std::string& from,
                      const std::string& to) {
  const std::string text = "tolvex node link\n" + nonce + "\n" + from + "\n" + to;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len) == nullptr) {
    return {};
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// SHA-256 hex of the certificate's DER encoding. The first i2d_X509 call only measures the size;
// the second writes into the buffer and advances p. A failed encoding or a size mismatch yields an
// empty string, which the verify callback treats as no match.
std::string certFingerprint(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &p) != n) return {};
  return Sha256Hex(der);
}

// Parses "HOST:PORT" where HOST must be a literal IP. rfind takes the last colon, so "[::1]:9000"
// splits into "[::1]" and "9000", and the brackets are then stripped. Host names are not resolved
// and fail as "not an IP address".
Result<tcp::endpoint> endpointOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("node address {}: missing port", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Errorf("node address {}: not an IP address", addr);
  int port = 0;
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (const std::exception&) {
    return Errorf("node address {}: bad port", addr);
  }
  // stoi throws on text with no leading digits. Zero, negatives and values above 65535 are
  // rejected here so the uint16_t cast cannot wrap.
  if (port <= 0 || port > 65535) return Errorf("node address {}: bad port", addr);
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

}  // namespace

// Only the first line counts. Trailing CR, spaces and tabs are cut before the 16-byte minimum is
// checked, so "abc\r\n" is read as "abc".
Result<std::string> LoadClusterSecret(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("cluster secret {}: cannot be read", path);
  std::string line;
  std::getline(f, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.size() < 16) return Errorf("cluster secret {}: shorter than 16 bytes", path);
  struct stat st{};
  // A group or other permission bit only logs a warning, and a failed stat is ignored; neither
  // stops the secret from loading.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    log::Printf("WARNING: cluster secret {} can be read by other users (chmod 600 it)", path);
  }
  return line;
}

// The control connection gets one second more than the store timeout, leaving room for the 500 ms
// blocking wait that run places on it.
ClusterNode::ClusterNode(ClusterOptions opts, Context ctx)
    : opts_(std::move(opts)),
      ctx_(std::move(ctx)),
      id_(opts_.nodeID),
      redis_(RedisClient::Options{opts_.redis, opts_.storeTimeout}),
      controlRedis_(RedisClient::Options{opts_.redis, opts_.storeTimeout + 1000ms}),
      store_(redis_),
      controlStore_(controlRedis_),
      requests_(ctx_.io, StoreQueue::Limits{opts_.maxQueuedRequests, opts_.requestDeadline}),
      fullLog_(ctx_.clock) {
  // An empty configured ID becomes 16 hex characters from 8 random bytes, or the steady clock in
  // hex if randomness fails, so it differs on each start.
  if (id_.empty()) {
    auto r = SecureRandomBytes(8);
    id_ = r.ok() ? HexEncode(*r) : fmt::format("{:x}", steadyNs());
  }
  clientTLS_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  clientTLS_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
  clientTLS_->set_verify_mode(asio::ssl::verify_peer);
  // Every node serves the cluster's one certificate: another node is trusted when it
  // presents exactly that one.
  clientTLS_->set_verify_callback([fp = ctx_.fingerprint](bool, asio::ssl::verify_context& vc) {
    X509_STORE_CTX* sctx = vc.native_handle();
    // Only the leaf (depth 0) is judged. Certificates further up the chain pass whatever OpenSSL's
    // own check said, since the match is on the exact leaf. An empty fingerprint rejects every
    // peer.
    if (X509_STORE_CTX_get_error_depth(sctx) > 0) return true;
    X509* cert = X509_STORE_CTX_get_current_cert(sctx);
    return cert != nullptr && !fp.empty() && certFingerprint(cert) == fp;
  });
}

// Stop runs first so the worker and the node links are gone before Finish stops the request queue.
ClusterNode::~ClusterNode() {
  Stop();
  Finish();
}

void ClusterNode::Finish() { requests_.Stop(); }

void ClusterNode::Start() {
  log::Printf("cluster: node {} ({}), store {}:{}", id_, opts_.advertise, opts_.redis.host, opts_.redis.port);
  // The first refresh runs synchronously, so the node record is written before the queue or the
  // worker starts.
  refresh();
  requests_.Start();
  worker_ = std::jthread([this](std::stop_token st) { run(st); });
}

void ClusterNode::Stop() {
  // From here on, hub requests are refused at once rather than queued.
  requests_.Refuse();
  worker_ = std::jthread();  // requests the stop and joins
  // Links are moved out under mu_ and disconnected after the lock is released, so Disconnect never
  // runs with mu_ held. stopped_ makes later LinkTo calls return null.
  std::map<std::string, std::shared_ptr<Node>> links;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    links.swap(links_);
  }
  for (auto& [id, n] : links) n->peer->Disconnect("gateway stopping");
}

void ClusterNode::noteStore(bool ok) { (ok ? lastOkNs_ : lastFailNs_).store(steadyNs()); }

// Healthy only if the worker's latest outcome was a success less than 3 s old. For example, with
// ok at 10 s and fail at 9 s it is healthy until 13 s; a later failure or 3 s without an answer
// makes it unhealthy. Both start at 0, so it is unhealthy before the first answer.
bool ClusterNode::StoreHealthy() {
  int64_t ok = lastOkNs_.load(), fail = lastFailNs_.load();
  return ok > fail && steadyNs() - ok < std::chrono::nanoseconds(3s).count();
}

std::string ClusterNode::Proof(const std::string& nonce, const std::string& fromNode,
                               const std::string& toNode) const {
  return nodeProof(opts_.secret, nonce, fromNode, toNode);
}

void ClusterNode::Submit(std::function<void()> work, std::function<void(bool in_time)> done,
                         std::function<void()> late) {
  // Without a done callback no status reaches the caller.
  if (!done) return requests_.Submit(std::move(work));
  requests_.Submit(
      std::move(work),
      [this, done = std::move(done)](StoreQueue::Status s) {
        // in_time is true only for kDone; every other status, including a full queue, reports
        // false.
        if (s == StoreQueue::Status::kFull) fullLog_.Printf("cluster: store requests queue full, request refused");
        done(s == StoreQueue::Status::kDone);
      },
      std::move(late));
}

std::shared_ptr<Node> ClusterNode::LinkTo(const std::string& node, const std::string& address) {
  MutexLock lock(mu_);
  if (stopped_) return nullptr;
  // An open link to the node is reused; a closed one is dropped and replaced by a new dial.
  if (auto it = links_.find(node); it != links_.end()) {
    if (!it->second->peer->Closed()) return it->second;
    links_.erase(it);
  }
  auto ep = endpointOf(address);
  // A bad address is logged and yields null, as a stopped node does.
  if (!ep.ok()) {
    log::Printf("cluster: node {}: {}", node, ep.error());
    return nullptr;
  }
  auto link = std::make_shared<Link>(tcp::socket(ctx_.io), nullptr, ctx_.hub, ctx_.link, ctx_.clock);
  auto n = std::make_shared<Node>(std::static_pointer_cast<Peer>(link), "node " + node + " at " + address);
  n->registered = true;  // the hub's lock is held by our caller
  n->role = "node";
  n->id = node;
  n->outgoing = true;
  Link::Outgoing out;
  out.to = *ep;
  out.selfNode = id_;
  out.peerNode = node;
  // The proof closure captures the secret and both IDs by value, so it stays usable however long
  // the link lives after this call returns.
  out.proof = [secret = opts_.secret, self = id_, node](const std::string& nonce) {
    return nodeProof(secret, nonce, self, node);
  };
  out.tls = clientTLS_.get();
  out.proxyHeader = ctx_.proxyProtocol;
  link->StartOutgoing(n, std::move(out));
  // The node is stored before the dial completes, so a later caller for the same node gets this
  // link instead of opening another.
  links_[node] = n;
  return n;
}

void ClusterNode::refresh() {
  const auto ttl = std::chrono::duration_cast<ClusterStore::Ms>(opts_.claimTTL);
  // The node record shares the claims' TTL; if it cannot be written, the host claims are left
  // untouched this round.
  Error e = store_.RegisterNode(id_, opts_.advertise, ttl);
  noteStore(e.ok());
  if (!e.ok()) return;
  std::vector<ClusterStore::RefreshItem> items;
  for (auto& c : ctx_.hub.LocalClaims()) {
    items.push_back(ClusterStore::RefreshItem{c.id, c.claim, c.hostname, c.heardMs});
  }
  auto r = store_.RefreshHosts(items, ctx_.clock.UnixMillis(), ttl);
  noteStore(r.ok());
  if (r.ok()) {
    // Replies line up with items by index. kLost means another value now holds the claim, so the
    // local host is dropped; kRetaken means the key had expired and was set again for this node.
    for (size_t i = 0; i < r->size() && i < items.size(); ++i) {
      if ((*r)[i] == ClusterStore::Refresh::kLost) {
        ctx_.hub.DropHost(items[i].id, items[i].value, "its id was claimed through another node");
      } else if ((*r)[i] == ClusterStore::Refresh::kRetaken) {
        log::Printf("cluster: claim of host {} taken again (the store had lost it)", Quote(items[i].id));
      }
    }
  }
  // Links to other nodes: drop the closed ones, keep the others alive.
  std::vector<std::shared_ptr<Node>> live;
  {
    // Closed links are pruned and the live ones collected under mu_; the pings go out after the
    // lock is released.
    MutexLock lock(mu_);
    for (auto it = links_.begin(); it != links_.end();) {
      if (it->second->peer->Closed()) {
        it = links_.erase(it);
      } else {
        live.push_back(it->second);
        ++it;
      }
    }
  }
  const OutFrame ping = Hub::MsgFrame(TypedMsg("ping"));
  for (auto& n : live) n->peer->Send(ping);
}

void ClusterNode::run(std::stop_token st) {
  // Refresh every third of the claim's life: a 15 s TTL refreshes every 5 s, leaving room for a
  // slow or failed round before the claim expires.
  auto nextRefresh = std::chrono::steady_clock::now() + opts_.claimTTL / 3;
  while (!st.stop_requested()) {
    if (std::chrono::steady_clock::now() >= nextRefresh) {
      refresh();
      nextRefresh = std::chrono::steady_clock::now() + opts_.claimTTL / 3;
    }
    // The wait is at most 500 ms plus store latency, which bounds how late a due refresh or a stop
    // request is noticed.
    auto msg = controlStore_.NextControl(id_, 500ms);
    if (!msg.ok()) {
      noteStore(false);
      // After a store error the loop backs off 500 ms in 50 ms steps, so a stop request is seen
      // within one step.
      for (int i = 0; i < 10 && !st.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
      continue;
    }
    noteStore(true);
    // An empty optional is a wait that timed out with no message.
    if (!msg->has_value()) continue;
    // {"drop": ID, "claim": CLAIM}: the host came back on another node; its link here is stale.
    auto j = nlohmann::json::parse(**msg, nullptr, false);
    // Parsing with exceptions off gives a discarded value on bad JSON, which fails is_object.
    // Messages without both fields as strings are ignored.
    if (j.is_object() && j.value("drop", nlohmann::json()).is_string() && j.value("claim", nlohmann::json()).is_string()) {
      ctx_.hub.DropHost(j["drop"].get<std::string>(), j["claim"].get<std::string>(),
                        "the host came back through another node");
    }
  }
}

}  // namespace tolvex::gateway
