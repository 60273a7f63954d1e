// The hub's cluster side: host ID claims in the shared store, the shared host list, links
// between gateways (their challenge, and viewers' sessions with hosts on another node).
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "cluster/cluster_store.hpp"
#include "hub.hpp"
#include "link_limits.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tolvex::gateway {

namespace {

constexpr const char* kStoreDown = "cluster store unavailable, try again later";

Msg typedMsg(std::string type, std::string session = {}) {
  Msg m;
  m.Type = std::move(type);
  m.SessionID = std::move(session);
  return m;
}

OutFrame frameFor(const Msg& m, std::string session = {}, OutFrame::SessionOp op = OutFrame::SessionOp::kNone) {
  return OutFrame{std::make_shared<const std::string>(EncodeMsgJSON(m)), std::move(session), false, op};
}

std::string randomHex(size_t bytes) {
  auto r = SecureRandomBytes(bytes);
  return r.ok() ? HexEncode(*r) : std::string();
}

std::string nodeOf(const std::string& claim) { return claim.substr(0, claim.find(' ')); }

int64_t msOf(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

void Hub::EnableCluster(ClusterSeam* cluster, std::unique_ptr<AdmissionRules> shared) {
  std::lock_guard lock(mu_);
  cluster_ = cluster;
  admission_ = std::move(shared);
}

Hub::Outcome Hub::handleNodeHello(const std::shared_ptr<Node>& from, const Msg& m) {
  if (m.ID.empty() || m.ID.size() > kMaxIDBytes || m.ID == cluster_->NodeID()) {
    replyErr(*from, "bad node id");
    return Outcome{Errorf("node hello with a bad id from {}", from->addr), nullptr};
  }
  from->nonce = randomHex(32);
  from->id = m.ID;
  if (from->nonce.empty()) {
    replyErr(*from, "internal error");
    return Outcome{Error::New("no random bytes for a node challenge"), nullptr};
  }
  Msg c = typedMsg("challenge");
  c.PayloadB64 = from->nonce;
  reply(*from, c);
  return {};
}

Hub::Outcome Hub::handleNodeAuth(const std::shared_ptr<Node>& from, const Msg& m) {
  const std::string want = cluster_->Proof(from->nonce, from->id, cluster_->NodeID());
  from->nonce.clear();
  if (m.Type != "auth" || m.PasswordHash.size() != want.size() ||
      CRYPTO_memcmp(m.PasswordHash.data(), want.data(), want.size()) != 0) {
    replyErr(*from, "node authentication failed");
    return Outcome{Errorf("node {} from {} failed its challenge", Quote(from->id), from->addr), nullptr};
  }
  from->registered = true;
  from->role = "node";
  reply(*from, typedMsg("hello"));
  log::Printf("node {} linked from {}", from->id, from->addr);
  return Outcome{Error(), nullptr, true};
}

bool Hub::claimHost(const std::shared_ptr<Node>& from, const Msg& m, std::string* why) {
  ClusterStore& store = cluster_->Store();
  const std::string self = cluster_->NodeID();
  const std::string token = randomHex(12);
  const std::string value = self + " " + token;
  const auto ttl = std::chrono::duration_cast<ClusterStore::Ms>(cluster_->ClaimTTL());
  const int64_t now = clock_.UnixMillis();
  auto storeDown = [&](const Error& e) {
    replyErr(*from, kStoreDown);
    *why = fmt::format("host {} refused: {}", Quote(m.ID), e);
    return false;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto holder = store.ClaimHost(m.ID, value, m.Hostname, now, now, ttl);
    if (!holder.ok()) return storeDown(holder.error());
    if (holder->empty()) {
      from->claim = value;
      return true;
    }
    const std::string node = nodeOf(*holder);
    bool drop_old = false;
    if (node != self) {
      auto addr = store.NodeAddress(node);
      if (!addr.ok()) return storeDown(addr.error());
      if (!addr->empty()) {
        // The holder's node is alive: the same host (its hash was checked against the
        // reservation) takes over only once its old link has been silent long enough.
        auto heard = store.HeardOf(m.ID);
        if (!heard.ok()) return storeDown(heard.error());
        bool silent = now - *heard > msOf(opts_.replace_after_silence);
        if (m.PasswordHash.empty() || !silent) {
          replyErr(*from, fmt::format("id {} is already online", Quote(m.ID)));
          *why = fmt::format("host {} is already online on node {}", Quote(m.ID), node);
          return false;
        }
        drop_old = true;
      } else {
        log::Printf("host {}: its claim belonged to node {}, which is gone", Quote(m.ID), node);
      }
    }
    // Held by this node with no link here (left over), by a dead node, or by a silent link.
    auto taken = store.TakeOverHost(m.ID, *holder, value, m.Hostname, now, now, ttl);
    if (!taken.ok()) return storeDown(taken.error());
    if (!*taken) continue;  // the holder changed meanwhile: look again
    if (drop_old) {
      if (Error e = store.SendControl(node, nlohmann::json{{"drop", m.ID}, {"claim", *holder}}.dump()); !e.ok()) log::Printf("cluster: {}", e);
      log::Printf("host {} came back here; node {} is asked to close its old link", Quote(m.ID), node);
    }
    from->claim = value;
    return true;
  }
  replyErr(*from, fmt::format("id {} is already online", Quote(m.ID)));
  *why = fmt::format("host {}: its claim kept changing", Quote(m.ID));
  return false;
}

void Hub::releaseClaim(Node& host) {
  if (cluster_ == nullptr || host.claim.empty()) return;
  if (Error e = cluster_->Store().ReleaseHost(host.id, host.claim); !e.ok()) {
    log::Printf("host {}: claim not released ({}); it expires by itself", Quote(host.id), e);
  }
  host.claim.clear();
}

std::vector<Hub::ClaimInfo> Hub::LocalClaims() {
  std::lock_guard lock(mu_);
  std::vector<ClaimInfo> out;
  const auto now = clock_.Now();
  const int64_t wall = clock_.UnixMillis();
  for (const auto& [id, node] : hosts_) {
    if (node->claim.empty()) continue;
    out.push_back(ClaimInfo{id, node->claim, node->hostname, wall - msOf(now - node->last_heard)});
  }
  return out;
}

void Hub::DropHost(const std::string& id, const std::string& claim, const std::string& why) {
  std::shared_ptr<Node> node;
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(id);
    if (it == hosts_.end() || it->second->claim != claim) return;
    node = it->second;
    node->claim.clear();  // no longer ours: nothing to release
    detachLocked(node);
  }
  log::Printf("host {}: {}", Quote(id), why);
  node->peer->Disconnect(why);
}

std::string Hub::clusterListHosts(bool* failed) {
  constexpr size_t kEnvelope = 64;
  constexpr size_t kBudget = (MaxFrameSize - kEnvelope) / 4 * 3;
  auto hosts = cluster_->Store().ListHosts(200000);
  if (!hosts.ok()) {
    log::Printf("host list: {}", hosts.error());
    *failed = true;
    return {};
  }
  std::string out = "[";
  size_t listed = 0;
  for (const auto& [id, hostname] : *hosts) {
    std::string entry = nlohmann::json(hostname.empty() ? id : fmt::format("{} ({})", id, hostname))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (out.size() + entry.size() + 2 > kBudget) break;
    if (listed > 0) out += ',';
    out += entry;
    ++listed;
  }
  out += ']';
  return out;
}

void Hub::forwardConnect(const std::shared_ptr<Node>& from, const Msg& m) {
  auto holder = cluster_->Store().HolderOf(m.Target);
  if (!holder.ok()) {
    log::Printf("viewer {}: connect to {}: {}", Quote(from->id), Quote(m.Target), holder.error());
    return replyErr(*from, kStoreDown);
  }
  const std::string node = nodeOf(*holder);
  if (holder->empty() || node == cluster_->NodeID()) {
    return replyErr(*from, fmt::format("host {} is offline", Quote(m.Target)));
  }
  std::shared_ptr<Node> link = cluster_->LinkTo(node);
  if (!link) return replyErr(*from, fmt::format("host {} is offline", Quote(m.Target)));
  std::string sid = randomHex(16);
  if (sid.empty()) return replyErr(*from, "internal error");
  pending_[sid] = Pending{from, link, m.Target};
  // The host's node decides, with the viewer's real address for the guessing rule.
  Msg fwd = typedMsg("connect", sid);
  fwd.Target = m.Target;
  fwd.Password = m.Password;
  fwd.ID = from->id;
  fwd.Hostname = AddressKey(from->addr);
  link->peer->Send(frameFor(fwd));
}

void Hub::handleNodeConnect(const std::shared_ptr<Node>& from, const Msg& m) {
  auto refuse = [&](const std::string& text) {
    Msg e = typedMsg("err", m.SessionID);
    e.Error = text;
    reply(*from, e);
  };
  if (m.SessionID.empty() || m.SessionID.size() > 255) return;
  if (m.ID.size() > kMaxIDBytes || m.Hostname.size() > kMaxHostnameBytes) return refuse("malformed connect");
  auto it = hosts_.find(m.Target);
  if (it == hosts_.end()) return refuse(fmt::format("host {} is offline", Quote(m.Target)));
  openSession(from, it->second, m.Password, m.Hostname, m.ID, m.SessionID);
}

void Hub::handleNodeReply(const std::shared_ptr<Node>& from, const Msg& m) {
  auto it = pending_.find(m.SessionID);
  if (it == pending_.end() || it->second.via != from) return;
  Pending p = std::move(it->second);
  pending_.erase(it);
  const std::string& sid = m.SessionID;
  if (m.Type == "err") {
    if (!p.viewer->detached) replyErr(*p.viewer, m.Error);
    return;
  }
  if (p.viewer->detached || sessions_.count(sid) != 0) {
    // The viewer left while the host's node was deciding: that session ends at once.
    from->peer->Send(frameFor(typedMsg("close", sid)));
    return;
  }
  sessions_[sid] = Session{from, p.viewer};
  from->sessions.insert(sid);
  p.viewer->sessions.insert(sid);
  from->peer->Send(OutFrame{nullptr, sid, false, OutFrame::SessionOp::kOpen});
  p.viewer->peer->Send(frameFor(typedMsg("connect", sid), sid, OutFrame::SessionOp::kOpen));
  log::Printf("session {}: viewer {} -> host {} on node {}", sid, Quote(p.viewer->id), Quote(p.target), from->id);
}

void Hub::failPendingVia(const Node& link) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.via.get() != &link) {
      ++it;
      continue;
    }
    if (!it->second.viewer->detached) {
      replyErr(*it->second.viewer, fmt::format("host {} is offline", Quote(it->second.target)));
    }
    it = pending_.erase(it);
  }
}

}  // namespace tolvex::gateway
