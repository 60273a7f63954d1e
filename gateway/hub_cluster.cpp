// SPDX-License-Identifier: Apache-2.0
// The hub's cluster side: host ID claims in the shared store, the shared host list, links
// between gateways (their challenge, and viewers' sessions with hosts on another node).
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "cluster/cluster_store.hpp"
#include "host_list.hpp"
#include "hub.hpp"
#include "link_limits.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tolvex::gateway {

namespace {

// Hex text of `bytes` secure random bytes, two characters per byte (32 bytes give 64 characters);
// an empty string when the random source fails, which handleNodeHello and forwardConnect treat as
// an internal error.
std::string randomHex(size_t bytes) {
  auto r = SecureRandomBytes(bytes);
  return r.ok() ? HexEncode(*r) : std::string();
}

// A claim reads "NODE TOKEN", so the node is the text before the first space; with no space, find
// gives npos and substr keeps the whole string, and an empty claim gives an empty node.
std::string nodeOf(const std::string& claim) { return claim.substr(0, claim.find(' ')); }

// Truncates to whole milliseconds, so 35 s gives 35000.
int64_t msOf(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// Taken under the lock. Assigning the unique_ptr destroys the local admission rules, so from here
// on every admission and reservation check goes through the shared ones.
void Hub::EnableCluster(ClusterSeam* cluster, std::unique_ptr<AdmissionRules> shared) {
  Lock lock(*this);
  cluster_ = cluster;
  admission_ = std::move(shared);
}

// First step of a gateway link's handshake: the peer names its node and gets a random challenge,
// and it counts as registered only after handleNodeAuth. An empty ID, texts badTexts rejects, or
// this node's own ID close the link.
Hub::Outcome Hub::handleNodeHello(const std::shared_ptr<Node>& from, const Msg& m) {
  if (m.ID.empty() || !badTexts(m).empty() || m.ID == cluster_->NodeID()) {
    replyErr(*from, "bad node id");
    return Outcome{Errorf("node hello with a bad id from {}", from->addr), nullptr};
  }
  // The nonce is kept on the node for handleNodeAuth, and the ID the peer claimed with it: both go
  // into the proof it must give.
  from->nonce = randomHex(32);
  from->id = m.ID;
  if (from->nonce.empty()) {
    replyErr(*from, "internal error");
    return Outcome{Error::New("no random bytes for a node challenge"), nullptr};
  }
  Msg c = TypedMsg("challenge");
  c.PayloadB64 = from->nonce;
  reply(*from, c);
  return {};
}

Hub::Outcome Hub::handleNodeAuth(const std::shared_ptr<Node>& from, const Msg& m) {
  const std::string want = cluster_->Proof(from->nonce, from->id, cluster_->NodeID());
  // Cleared first, so one nonce serves one attempt, whether it passes or fails. The test below
  // checks the length before CRYPTO_memcmp, which compares a fixed count of bytes in a time that
  // does not depend on where they differ.
  from->nonce.clear();
  // An empty proof never passes, whatever the reason the expected one is empty.
  if (m.Type != "auth" || want.empty() || m.PasswordHash.size() != want.size() ||
      CRYPTO_memcmp(m.PasswordHash.data(), want.data(), want.size()) != 0) {
    replyErr(*from, "node authentication failed");
    return Outcome{Errorf("node {} from {} failed its challenge", Quote(from->id), from->addr), nullptr};
  }
  // From here on the link counts as a link between gateways; the Outcome below sets helloAccepted
  // (its third field), with no error and no relay target.
  from->registered = true;
  from->role = "node";
  reply(*from, TypedMsg("hello"));
  log::Printf("node {} linked from {}", from->id, from->addr);
  return Outcome{Error(), nullptr, true};
}

// What a host's hello found in the store (filled on the store's thread, read after `done`).
struct Hub::HelloWork {
  Error storeError;       // the store could not be asked
  bool rekeyed = false;    // the reservation is for another hash: allowed as a rekey
  std::string refusal;     // the text the host is refused with, when it is
  std::string why;         // and the log line
  std::string claim;       // the claim taken ("NODE TOKEN")
};

namespace {

// Everything the claim needs is copied here on the I/O thread, so the store's thread reads nothing
// of the hub or of the hello message. nowMs is wall-clock time and silenceMs comes from
// replaceAfterSilence.
struct ClaimRequest {
  std::string id, hostname, hash, self;
  ClusterStore::Ms ttl{};
  int64_t nowMs = 0;
  int64_t silenceMs = 0;
};

// Claims a host's ID: free, left over here, held by a dead node, or held by a link of the
// same host that has been silent long enough (its node is then told to close it).
template <typename Work>
void claimInStore(ClusterStore& store, const ClaimRequest& r, Work& w) {
  // The random token makes each of this node's claims distinct, while nodeOf still recovers the
  // node from it. A takeover that finds the holder changed restarts the loop, and after three such
  // races the host is refused as already online.
  const std::string value = r.self + " " + randomHex(12);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // An empty result means `value` was stored as the claim; otherwise the result is the current
    // holder's claim, and the host's name and both times are stored with it.
    auto holder = store.ClaimHost(r.id, value, r.hostname, r.nowMs, r.nowMs, r.ttl);
    if (!holder.ok()) {
      w.storeError = holder.error();
      return;
    }
    if (holder->empty()) {
      w.claim = value;
      return;
    }
    const std::string node = nodeOf(*holder);
    bool dropOld = false;
    // When the holder is this node, the claim is a leftover and goes straight to the takeover
    // below.
    if (node != r.self) {
      auto addr = store.NodeAddress(node);
      if (!addr.ok()) {
        w.storeError = addr.error();
        return;
      }
      // An empty address is taken to mean the holder's node is gone, so its claim may be taken
      // over without asking it.
      if (!addr->empty()) {
        // The holder's node is alive: the same host (its hash was checked against the
        // reservation) takes over only once its old link has been silent long enough.
        auto heard = store.HeardOf(r.id);
        if (!heard.ok()) {
          w.storeError = heard.error();
          return;
        }
        // A takeover needs a password hash and more than silenceMs of silence: with silenceMs
        // 35000, a link last heard 35000 ms ago keeps the ID, and one heard 35001 ms ago loses it.
        if (r.hash.empty() || r.nowMs - *heard <= r.silenceMs) {
          w.refusal = fmt::format("id {} is already online", Quote(r.id));
          w.why = fmt::format("host {} is already online on node {}", Quote(r.id), node);
          return;
        }
        dropOld = true;
      } else {
        log::Printf("host {}: its claim belonged to node {}, which is gone", Quote(r.id), node);
      }
    }
    // Held by this node with no link here (left over: hellos of one ID wait on the store
    // one at a time), by a dead node, or by a silent link.
    auto taken = store.TakeOverHost(r.id, *holder, value, r.hostname, r.nowMs, r.nowMs, r.ttl);
    if (!taken.ok()) {
      w.storeError = taken.error();
      return;
    }
    // The takeover compares against `*holder`; if that claim is no longer current, ClaimHost runs
    // again to see who holds the ID now.
    if (!*taken) continue;  // the holder changed meanwhile: look again
    if (dropOld) {
      // The message carries the old claim, so DropHost on that node closes only the link that held
      // it. The ID is already ours, so a failed send is only logged.
      if (Error e = store.SendControl(node, nlohmann::json{{"drop", r.id}, {"claim", *holder}}.dump()); !e.ok()) {
        log::Printf("cluster: {}", e);
      }
      log::Printf("host {} came back here; node {} is asked to close its old link", Quote(r.id), node);
    }
    w.claim = value;
    return;
  }
  w.refusal = fmt::format("id {} is already online", Quote(r.id));
  w.why = fmt::format("host {}: its claim kept changing", Quote(r.id));
}

}  // namespace

// Runs under the lock, and everything the store work needs is copied before Submit. The raw
// cluster and rules pointers rest on EnableCluster's promise that both outlive the links. `work`
// is shared by the work, `done` and `late`.
Hub::Outcome Hub::clusterHello(const std::shared_ptr<Node>& from, const Msg& m) {
  auto work = std::make_shared<HelloWork>();
  ClaimRequest req{m.ID, m.Hostname, m.PasswordHash, cluster_->NodeID(),
                   std::chrono::duration_cast<ClusterStore::Ms>(cluster_->ClaimTTL()), clock_.UnixMillis(),
                   msOf(opts_.replaceAfterSilence)};
  // Only looks (consume false): the permission is used up in finishClusterHello, and only when the
  // store says the reservation is for another hash.
  const bool rekeyAllowed = mayRekey(m.ID, *from, false);
  // Marks the ID as waiting on the store; finishClusterHello erases it on every path, and `done`
  // always reaches it.
  claiming_.insert(m.ID);
  ClusterSeam* cluster = cluster_;
  AdmissionRules* rules = admission_.get();
  cluster_->Submit(
      [cluster, rules, work, req, rekeyAllowed] {
        auto permitted = rules->Permits(req.id, req.hash);
        if (!permitted.ok()) {
          work->storeError = permitted.error();
          return;
        }
        // Permits is false when the ID is reserved for another hash, so such a hello goes on only
        // as a rekey from the address and within the window that mayRekey checks.
        if (!*permitted && !rekeyAllowed) {
          work->refusal = fmt::format("id {} is reserved for another host", Quote(req.id));
          work->why = fmt::format("host {} with another password hash than the one its id is reserved for",
                                  Quote(req.id));
          return;
        }
        work->rekeyed = !*permitted;
        claimInStore(cluster->Store(), req, *work);
        // The reservation is touched only once the claim is held, so a refused host leaves it as
        // it was.
        if (!work->claim.empty()) {
          if (Error e = rules->Seen(req.id, req.hash); !e.ok()) {
            log::Printf("host {}: reservation not kept: {}", Quote(req.id), e);
          }
        }
      },
      [this, node = std::weak_ptr<Node>(from), m, work](bool in_time) { finishClusterHello(node, m, *work, in_time); },
      [this, work, id = m.ID] {
        // The hello was answered "not in time" and the claim came after: let it go.
        if (work->claim.empty()) return;
        // Runs without the hub's lock and touches only cluster_, which is set before the first
        // link.
        releaseClaim(id, work->claim);
        log::Printf("host {}: its claim came after the hello was refused; it is let go", Quote(id));
      });
  // The link reads nothing more until finishClusterHello calls Resume.
  Outcome later;
  later.wait = true;
  return later;
}

// Reached through `done` without the lock; the weak pointer lets the link end while the store
// works, and the lock is taken before the registry is read.
void Hub::finishClusterHello(const std::weak_ptr<Node>& weak, const Msg& m, const HelloWork& w, bool in_time) {
  std::shared_ptr<Node> from = weak.lock();
  Error close;
  bool accepted = false;
  {
    Lock lock(*this);
    claiming_.erase(m.ID);
    auto letGo = [&] {
      // Releases only when the answer was in time; otherwise a claim taken late is let go by the
      // `late` callback instead.
      if (in_time && !w.claim.empty()) releaseClaim(m.ID, w.claim);
    };
    // No Resume here: the link is gone or detached, so there is nobody to answer.
    if (!from || from->detached) return letGo();  // the link ended meanwhile
    if (!in_time || !w.storeError.ok()) {
      replyErr(*from, kStoreDown);
      close = Errorf("host {} refused: {}", Quote(m.ID),
                     in_time ? w.storeError.text() : std::string("the cluster store did not answer in time"));
    } else if (!w.refusal.empty()) {
      replyErr(*from, w.refusal);
      close = Error::New(w.why);
    } else if (hosts_.count(m.ID) != 0 || (w.rekeyed && !mayRekey(m.ID, *from))) {
      replyErr(*from, fmt::format("id {} is already online", Quote(m.ID)));
      close = Errorf("host {} is already online", Quote(m.ID));
      letGo();
    } else {
      // Set before registerNode, so LocalClaims reports the claim and releaseClaim(Node&) can let
      // it go when the host ends.
      from->claim = w.claim;
      registerNode(from, m);
      accepted = true;
    }
  }
  // Called after the lock is released; `close` is empty when the hello was accepted.
  from->peer->Resume(std::move(close), accepted);
}

void Hub::releaseClaim(Node& host) {
  if (host.claim.empty()) return;
  releaseClaim(host.id, host.claim);
  // Cleared after the release is handed on, so a second call does nothing.
  host.claim.clear();
}

// Fire-and-forget on the store's thread; it does nothing without a cluster. When the release
// fails, the claim lives until its TTL runs out.
void Hub::releaseClaim(const std::string& id, const std::string& claim) {
  if (cluster_ == nullptr) return;
  cluster_->Submit([cluster = cluster_, id, claim] {
    if (Error e = cluster->Store().ReleaseHost(id, claim); !e.ok()) {
      log::Printf("host {}: claim not released ({}); it expires by itself", Quote(id), e);
    }
  });
}

void Hub::hostSeen(const std::string& id, const std::string& hash) {
  if (cluster_ == nullptr) {
    // Without a cluster the reservation is noted at once, while the hub's lock is held.
    if (Error e = admission_->Seen(id, hash); !e.ok()) log::Printf("host {}: {}", Quote(id), e);
    return;
  }
  cluster_->Submit([rules = admission_.get(), id, hash] {
    if (Error e = rules->Seen(id, hash); !e.ok()) log::Printf("host {}: {}", Quote(id), e);
  });
}

// heardMs turns steady-clock age into wall time: wall 1,000,000 with a host last heard 4 s ago
// gives 996,000. Hosts without a claim (those registered outside cluster mode) are skipped.
std::vector<Hub::ClaimInfo> Hub::LocalClaims() {
  Lock lock(*this);
  std::vector<ClaimInfo> out;
  const auto now = clock_.Now();
  const int64_t wall = clock_.UnixMillis();
  for (const auto& [id, node] : hosts_) {
    if (node->claim.empty()) continue;
    out.push_back(ClaimInfo{id, node->claim, node->hostname, wall - msOf(now - node->lastHeard)});
  }
  return out;
}

void Hub::DropHost(const std::string& id, const std::string& claim, const std::string& why) {
  std::shared_ptr<Node> node;
  {
    Lock lock(*this);
    auto it = hosts_.find(id);
    // An exact match of the claim, so a newer claim for the same ID, such as one taken after a
    // reconnect, is not dropped.
    if (it == hosts_.end() || it->second->claim != claim) return;
    node = it->second;
    node->claim.clear();  // no longer ours: nothing to release
    detachLocked(node);
  }
  log::Printf("host {}: {}", Quote(id), why);
  // Called after the lock is released. The node is already detached, and detachLocked acts only
  // once, so the link's later Detach changes nothing.
  node->peer->Disconnect(why);
}

void Hub::clusterList(const std::shared_ptr<Node>& from) {
  // Starts as an error, so a list the work never filled reads as a failure in `done`.
  auto list = std::make_shared<Result<std::vector<std::pair<std::string, std::string>>>>(Error::New("not asked"));
  cluster_->Submit([cluster = cluster_, list] { *list = cluster->Store().ListHosts(200000); },
                   [this, node = std::weak_ptr<Node>(from), list](bool in_time) {
                     auto from = node.lock();
                     if (!from) return;
                     if (!in_time || !list->ok()) {
                       storeLog_.Printf("host list: {}",
                                        in_time ? list->error().text() : "the cluster store did not answer in time");
                       replyErr(*from, kStoreDown);
                       // A failed list is answered with an error but does not close the link.
                       return from->peer->Resume({}, false);
                     }
                     HostList hosts;
                     // Entries failing HostTextsClean are skipped; once Add returns false, the
                     // list stops there.
                     for (const auto& [id, hostname] : **list) {
                       if (!HostTextsClean(id, hostname)) continue;  // written into the store by someone else
                       if (!hosts.Add(id, hostname)) break;
                     }
                     Msg r = TypedMsg("list_hosts");
                     r.PayloadB64 = Base64Encode(hosts.Text());
                     reply(*from, r);
                     from->peer->Resume({}, false);
                   });
}

// A viewer's connect to a host not held here: the store says which node holds the host and where
// to dial it, then `done` opens the link, records a Pending under a fresh session ID and forwards
// the connect.
void Hub::forwardConnect(const std::shared_ptr<Node>& from, const Msg& m) {
  struct Lookup {
    Error error;
    std::string node, address;  // the holder's node and where it is dialled; empty: offline
  };
  auto found = std::make_shared<Lookup>();
  cluster_->Submit(
      [cluster = cluster_, found, target = m.Target] {
        auto holder = cluster->Store().HolderOf(target);
        if (!holder.ok()) {
          found->error = holder.error();
          return;
        }
        const std::string node = nodeOf(*holder);
        // No holder, or a holder on this very node, leaves `found` empty, and `done` answers that
        // the host is offline.
        if (holder->empty() || node == cluster->NodeID()) return;
        auto addr = cluster->Store().NodeAddress(node);
        if (!addr.ok()) {
          found->error = addr.error();
          return;
        }
        if (addr->empty()) return;
        found->node = node;
        found->address = *addr;
      },
      [this, weak = std::weak_ptr<Node>(from), found, m](bool in_time) {
        auto from = weak.lock();
        if (!from) return;
        {
          Lock lock(*this);
          if (from->detached) return;
          std::shared_ptr<Node> link;
          std::string sid;
          if (!in_time || !found->error.ok()) {
            storeLog_.Printf("viewer {}: connect to {}: {}", Quote(from->id), Quote(m.Target),
                             in_time ? found->error.text() : std::string("the cluster store did not answer in time"));
            replyErr(*from, kStoreDown);
          } else if (found->node.empty() || !(link = cluster_->LinkTo(found->node, found->address))) {
            replyErr(*from, fmt::format("host {} is offline", Quote(m.Target)));
          } else if ((sid = randomHex(16)).empty()) {
            replyErr(*from, "internal error");
          } else {
            // ExpireForwards refuses the viewer once this deadline passes; handleNodeReply removes
            // the entry when the answer comes.
            pending_[sid] = Pending{from, link, m.Target, clock_.Now() + opts_.forwardTimeout};
            // The host's node decides, with the viewer's real address for the guessing rule.
            Msg fwd = TypedMsg("connect", sid);
            fwd.Target = m.Target;
            fwd.Password = m.Password;
            fwd.ID = from->id;
            // The Hostname field carries the viewer's address key, which handleNodeConnect passes
            // to openSession as the address for the guessing rule.
            fwd.Hostname = AddressKey(from->addr);
            reply(*link, fwd);
          }
        }
        // Resumes the viewer on every path where it is still linked and not detached.
        from->peer->Resume({}, false);
      });
}

// The guessing rule and the password check run on the store's thread against copies of the host's
// ID and hash; `done` takes the lock and checks again that the viewer and the host are still
// there. For a link between nodes, resume is false: that link keeps reading and is never paused.
bool Hub::admitInCluster(const std::shared_ptr<Node>& viewer, const std::shared_ptr<Node>& host,
                         const std::string& password, const std::string& addr, const std::string& viewer_id,
                         const std::string& sid) {
  struct Refusal {
    std::string text;
    int64_t retryAfter = 0;
  };
  auto refusal = std::make_shared<Refusal>();
  const bool resume = viewer->role != "node";  // a link between nodes is never paused
  cluster_->Submit(
      [rules = admission_.get(), refusal, addr, viewer_id, host_id = host->id, hash = host->passwordHash, password] {
        refusal->text = admitViewer(*rules, addr, viewer_id, host_id, hash, password, &refusal->retryAfter);
      },
      [this, wv = std::weak_ptr<Node>(viewer), wh = std::weak_ptr<Node>(host), refusal, viewer_id, sid,
       resume](bool in_time) {
        auto viewer = wv.lock();
        auto host = wh.lock();
        if (!viewer) return;
        {
          Lock lock(*this);
          if (viewer->detached) return;
          auto refuse = [&](const std::string& text, int64_t retryAfter = 0) {
            Msg e = TypedMsg("err", sid);
            e.Error = text;
            e.RetryAfter = retryAfter;
            reply(*viewer, e);
          };
          if (!in_time) {
            log::Printf("viewer {}: the cluster store did not answer in time", Quote(viewer_id));
            refuse(kStoreDown);
          } else if (!refusal->text.empty()) {
            refuse(refusal->text, refusal->retryAfter);
          } else if (!host || host->detached) {
            // The host may have ended while the store decided.
            refuse(fmt::format("host {} is offline", Quote(host ? host->id : std::string())));
          } else {
            startSession(viewer, host, viewer_id, sid);
          }
        }
        // Only a viewer's own link was waiting, so only it is resumed.
        if (resume) viewer->peer->Resume({}, false);
      });
  return resume;
}

// The host's side of forwardConnect. A missing or overlong session ID is dropped without an
// answer, and other oversize texts are refused. openSession's result is ignored, because a link
// between nodes is never paused.
void Hub::handleNodeConnect(const std::shared_ptr<Node>& from, const Msg& m) {
  auto refuse = [&](const std::string& text) {
    Msg e = TypedMsg("err", m.SessionID);
    e.Error = text;
    reply(*from, e);
  };
  if (m.SessionID.empty() || m.SessionID.size() > 255) return;
  if (m.ID.size() > kMaxIDBytes || m.Hostname.size() > kMaxHostnameBytes) return refuse("malformed connect");
  auto it = hosts_.find(m.Target);
  if (it == hosts_.end()) return refuse(fmt::format("host {} is offline", Quote(m.Target)));
  (void)openSession(from, it->second, m.Password, m.Hostname, m.ID, m.SessionID);
}

// Answers are matched by session ID and by the link the connect went out on, so a different node
// cannot answer for it.
void Hub::handleNodeReply(const std::shared_ptr<Node>& from, const Msg& m) {
  auto it = pending_.find(m.SessionID);
  if (it == pending_.end() || it->second.via != from) {
    // A late answer (the viewer was already refused): a session the host's node opened
    // for it ends at once, so the host is not left busy.
    if (m.Type == "connect" && !m.SessionID.empty() && sessions_.count(m.SessionID) == 0) {
      reply(*from, TypedMsg("close", m.SessionID));
    }
    return;
  }
  Pending p = std::move(it->second);
  pending_.erase(it);
  const std::string& sid = m.SessionID;
  if (m.Type == "err") {
    if (!p.viewer->detached) {
      // Sent without a session ID: the viewer has not yet been told this one.
      Msg e = TypedMsg("err");
      e.Error = m.Error;
      e.RetryAfter = m.RetryAfter;  // the host's node's lock-out, passed on
      reply(*p.viewer, e);
    }
    return;
  }
  // The viewer may have left, or the ID may already be in use here; either way the remote session
  // is closed.
  if (p.viewer->detached || sessions_.count(sid) != 0) {
    // The viewer left while the host's node was deciding: that session ends at once.
    reply(*from, TypedMsg("close", sid));
    return;
  }
  // The session's host side is the link to the other node. Both nodes record the ID, so detaching
  // either one ends it.
  sessions_[sid] = Session{from, p.viewer};
  from->sessions.insert(sid);
  p.viewer->sessions.insert(sid);
  from->peer->Send(OutFrame{nullptr, sid, false, OutFrame::SessionOp::kOpen});
  p.viewer->peer->Send(MsgFrame(TypedMsg("connect", sid), sid, OutFrame::SessionOp::kOpen));
  log::Printf("session {}: viewer {} -> host {} on node {}", sid, Quote(p.viewer->id), Quote(p.target), from->id);
}

// An entry whose deadline equals now counts as expired (now < deadline fails). Once it is erased,
// a late answer takes handleNodeReply's late path and is closed.
void Hub::ExpireForwards() {
  Lock lock(*this);
  const auto now = clock_.Now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now < it->second.deadline) {
      ++it;
      continue;
    }
    log::Printf("viewer {}: node {} did not answer the connect to {} in time", Quote(it->second.viewer->id),
                it->second.via->id, Quote(it->second.target));
    if (!it->second.viewer->detached) {
      replyErr(*it->second.viewer, fmt::format("host {} is offline", Quote(it->second.target)));
    }
    it = pending_.erase(it);
  }
}

// Compared by address, because only the Node is at hand; every connect still waiting on that link
// is refused as offline.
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
