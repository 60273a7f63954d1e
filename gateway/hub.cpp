// SPDX-License-Identifier: Apache-2.0
#include "hub.hpp"

#include "host_list.hpp"
#include "jpeg_size.hpp"
#include "link_limits.hpp"
#include "state_file.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tolvex::gateway {

namespace {

// Endings kept per node: endSession appends each ended session ID to both sides' `ended` and drops
// the oldest once there are more than 8, so the ninth ending pushes out the first. sessionFor
// treats a message naming one of these as late and answers it with nothing.
constexpr size_t kEndedMemory = 8;  // sessions per link whose late frames are dropped quietly

// The message types handleRelay passes from one side of a session to the other. A registered
// link's message of a type not handled above and not in this list is ignored.
bool isRelayed(const std::string& type) {
  return type == "data" || type == "file_start" || type == "file_chunk" || type == "file_end" ||
         type == "clipboard" || type == "monitor_list" || type == "monitor_changed" ||
         type == "select_monitor" || type == "audio_start" || type == "audio_stop";
}

// Encodes once into an immutable shared string, so an OutFrame can hold the JSON without copying
// it again.
std::shared_ptr<const std::string> encoded(const Msg& m) {
  return std::make_shared<const std::string>(EncodeMsgJSON(m));
}

// An Outcome that carries only the refusal reason, with no peer to send on to.
Hub::Outcome fail(Error why) { return Hub::Outcome{std::move(why), nullptr}; }

// Bundles what a link needs to queue one message: the encoded text, the session it belongs to,
// whether it is a screen picture, and whether it opens or ends that session on the link.
OutFrame frameOf(std::shared_ptr<const std::string> json, std::string session = {}, bool screen = false,
                 OutFrame::SessionOp op = OutFrame::SessionOp::kNone) {
  return OutFrame{std::move(json), std::move(session), screen, op};
}

// 16 random bytes give 32 hex characters. A failing random source is passed up as an error, and
// startSession then refuses with "internal error".
Result<std::string> newSessionID() {
  auto bytes = SecureRandomBytes(16);  // 128 bits
  if (!bytes.ok()) return bytes.error();
  return HexEncode(*bytes);
}

// Both sides are lowercased first, so hex digests that differ only in letter case, such as "AB12"
// and "ab12", match. CRYPTO_memcmp takes the same time wherever the bytes differ; only a
// difference in length ends the comparison early.
bool passwordHashEqual(const std::string& a, const std::string& b) {
  std::string x = ToLower(a), y = ToLower(b);
  return x.size() == y.size() && CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

// The viewer sends the password itself. Its SHA-256 hex digest is compared with the hash the host
// gave in its hello.
bool passwordMatches(const std::string& password, const std::string& stored_hash) {
  return passwordHashEqual(Sha256Hex(password), stored_hash);
}

bool hasControl(const std::string& s) { return HasControlChar(s); }

// Upper bound for a password_hash in badTexts. A SHA-256 hex digest is 64 characters, so a real
// one always fits.
constexpr size_t kMaxHashBytes = 128;
// Files under opts_.stateDir: the wrong-password counters of the guard and the host ID
// reservations.
constexpr const char* kGuardFile = "guessing.json";
constexpr const char* kReservationsFile = "host-ids.json";

}  // namespace

// admission_ is built over guard_ and reservations_. loadState then fills those two from the state
// directory before the constructor returns, so the first hello already meets the kept records.
Hub::Hub(Options opts, Clock& clock)
    : opts_(std::move(opts)),
      clock_(clock),
      guard_(opts_.guessing, clock),
      reservations_(opts_.reservations, clock),
      admission_(std::make_unique<LocalAdmission>(guard_, reservations_)),
      newIds_(opts_.newIds),
      newIdLog_(clock, 20),
      storeLog_(clock),
      unknownPeerLog_(clock) {
  loadState();
}

// Writes any records still marked dirty, so changes since the last flush are not lost on shutdown.
Hub::~Hub() { FlushState(); }

// With no stateDir nothing is kept on disk. Each file goes through the same lambda: a read error
// is logged and that file skipped, an absent file leaves empty records, and a file the rule cannot
// load is renamed aside. The hub lock is held because guard_ and reservations_ are read under it
// everywhere else.
void Hub::loadState() {
  if (opts_.stateDir.empty()) return;
  auto load = [&](const char* name, auto& rule) {
    auto text = ReadStateFile(opts_.stateDir, name);
    if (!text.ok()) {
      log::Printf("state: {}", text.error());
      return;
    }
    // An empty optional means the file does not exist yet, as on a first start.
    if (!text->has_value()) return;
    if (Error e = rule.Load(**text); !e.ok()) {
      // Kept aside for a look; the gateway starts with empty records rather than not at all.
      std::string path = opts_.stateDir + "/" + name;
      // After the rename the next FlushState writes a fresh file under the original name, and the
      // damaged one stays for inspection.
      std::rename(path.c_str(), (path + ".damaged").c_str());
      log::Printf("state: {}: {}; set aside as {}.damaged", path, e, name);
    }
  };
  Lock lock(*this);
  load(kGuardFile, guard_);
  load(kReservationsFile, reservations_);
}

// writeMu_ keeps two flushes from writing the same files at once. The hub lock is held only to
// check the dirty flags and take the text or snapshot. Serializing and writing to disk happen
// without it, so HandleFrame on other links is not held up by disk I/O. Only records that changed
// are written.
void Hub::FlushState() {
  if (opts_.stateDir.empty()) return;
  MutexLock wlock(writeMu_);
  std::optional<std::string> guard, ids;
  std::optional<HostReservations::Snapshot> snapshot;
  {
    Lock lock(*this);
    if (guard_.dirty()) guard = guard_.Save();
    // Only a copy is taken under the lock; the text is made without it.
    if (reservations_.dirty()) snapshot = reservations_.TakeSnapshot();
  }
  if (snapshot) ids = HostReservations::Serialize(*snapshot);
  if (guard) {
    if (Error e = WriteStateFile(opts_.stateDir, kGuardFile, *guard); !e.ok()) log::Printf("state: {}", e);
  }
  if (ids) {
    if (Error e = WriteStateFile(opts_.stateDir, kReservationsFile, *ids); !e.ok()) log::Printf("state: {}", e);
  }
}

// Returns the first problem as a text the peer is told; an empty string means the hello's texts
// are acceptable. Lengths are checked before content, and the hash is limited in both length and
// characters.
std::string Hub::badTexts(const Msg& m) {
  if (m.ID.size() > kMaxIDBytes) return fmt::format("id longer than {} bytes", kMaxIDBytes);
  if (hasControl(m.ID)) return "id with control characters";
  if (m.Hostname.size() > kMaxHostnameBytes) return fmt::format("hostname longer than {} bytes", kMaxHostnameBytes);
  if (hasControl(m.Hostname)) return "hostname with control characters";
  if (m.PasswordHash.size() > kMaxHashBytes || hasControl(m.PasswordHash)) return "malformed password_hash";
  return {};
}

// A link that never registered is known only by its address.
std::string Hub::describe(const Node& n) const {
  if (!n.registered) return n.addr;
  return fmt::format("{} {} {}", n.role, Quote(n.id), n.addr);
}

// Screen flag false: only handleScreen marks picture frames.
OutFrame Hub::MsgFrame(const Msg& m, std::string session, OutFrame::SessionOp op) {
  return frameOf(encoded(m), std::move(session), false, op);
}

// Every reply goes out through the node's own peer. Callers hold the hub lock while calling this.
void Hub::reply(Node& to, const Msg& m) { to.peer->Send(MsgFrame(m)); }

void Hub::replyErr(Node& to, const std::string& text) {
  Msg m = TypedMsg("err");
  m.Error = text;
  reply(to, m);
}

// The inner object is the screen data message, base64-encoded again into payload_b64. For a
// 30,000-byte JPEG that is 40,000 base64 characters, about 40,050 bytes of inner JSON, and about
// 53,400 characters once encoded again, close to 1.78 times the picture. The session ID goes
// through nlohmann::json so it is quoted and escaped. An empty session leaves the field out.
std::string Hub::ScreenDataMessage(const std::string& session, std::string_view jpeg, int width, int height,
                                   int64_t ts_ms) {
  // Built by hand in DataFrame's key order: the picture is large and goes through base64
  // twice, so no JSON library gets to copy or scan it.
  std::string frame = fmt::format(R"({{"type":1,"ts":{},"data":")", ts_ms);
  frame += Base64Encode(jpeg);
  frame += fmt::format(R"(","w":{},"h":{}}})", width, height);
  std::string out = R"({"type":"data")";
  if (!session.empty()) {
    out += R"(,"session_id":)";
    out += nlohmann::json(session).dump();
  }
  out += R"(,"payload_b64":")";
  out += Base64Encode(frame);
  out += "\"}";
  return out;
}

// Screen and audio frames are binary and lock on their own, so they branch off before any JSON
// work. A JSON frame is decoded before the hub lock is taken, so parse costs stay outside it. An
// error Outcome carries why the frame was refused.
Hub::Outcome Hub::HandleFrame(const std::shared_ptr<Node>& from, uint8_t frameType,
                              const std::shared_ptr<const std::string>& payload) {
  if (frameType == FrameTypeBinaryScreen) return handleScreen(from, payload);
  if (frameType == FrameTypeBinaryAudio) return handleAudio(from, payload);
  if (frameType != FrameTypeJSON) return fail(Errorf("unsupported frame type {}", frameType));
  auto decoded = DecodeMsgJSON(*payload);
  if (!decoded.ok()) return fail(decoded.error());
  const Msg& m = *decoded;

  Lock lock(*this);
  // A frame read after Detach has no effect, even if the link still delivers it.
  if (from->detached) return {};
  // Every frame counts as a sign of life. handleHello compares lastHeard with replaceAfterSilence
  // before letting a new link take over this one's ID.
  from->lastHeard = clock_.Now();
  if (!from->registered) {
    // An unregistered link with a nonce set is partway through node authentication; all its
    // messages go there instead of the hello path.
    if (!from->nonce.empty()) return handleNodeAuth(from, m);
    if (m.Type != "hello") {
      replyErr(*from, "hello expected");
      return fail(Errorf("{} before hello", Quote(m.Type)));
    }
    return handleHello(from, m);
  }
  if (m.Type == "ping") {
    reply(*from, TypedMsg("pong"));
  } else if (m.Type == "hello") {
    replyErr(*from, "already registered");
  } else if (m.Type == "list_hosts") {
    // Only viewers may ask for the list; a host asking gets no answer at all.
    if (from->role != "client") return {};
    if (!opts_.listHosts) {
      replyErr(*from, "the host list is off");
      return {};
    }
    // In a cluster the list is gathered elsewhere and answered later, so wait tells the caller
    // that no reply has been sent yet.
    if (cluster_ != nullptr) {
      clusterList(from);
      Outcome later;
      later.wait = true;
      return later;
    }
    // Locally the list is base64 text inside a list_hosts reply.
    std::string list = listHosts();
    Msg r = TypedMsg("list_hosts");
    r.PayloadB64 = Base64Encode(list);
    reply(*from, r);
  } else if (m.Type == "connect") {
    // A viewer's connect may be answered later (forwarded or admitted through the store);
    // handleConnect reports whether it will be.
    if (from->role == "client") {
      Outcome out;
      out.wait = handleConnect(from, m);
      return out;
    } else if (from->role == "node") {
      from->outgoing ? handleNodeReply(from, m) : handleNodeConnect(from, m);
    } else {
      replyErr(*from, "only viewers can connect");
    }
  } else if (m.Type == "close") {
    // A close from either side ends the session that side names, or its only session.
    handleClose(from, m);
  } else if (m.Type == "err" && from->role == "node") {
    if (from->outgoing) handleNodeReply(from, m);
  } else if ((m.Type == "pause" || m.Type == "resume") && from->role == "node") {
    // The other gateway's side of this session reads slowly (or again): its messages wait.
    if (from->sessions.count(m.SessionID) != 0) from->peer->PauseSession(m.SessionID, m.Type == "pause");
  } else if (m.Type == "accept") {
    // The host confirms; the viewer already has its answer.
  } else if (isRelayed(m.Type)) {
    // The Outcome names the receiving peer and session for the caller.
    return handleRelay(from, m, payload);
  }
  // Any other type is ignored, as every node does.
  return {};
}

// A host whose stored hash no longer matches may take back its reserved ID only if it ended
// recently, no host is online under that ID, the end lies within rekeyWindow, and the new link
// comes from the same address key. With a window of five minutes, a hello four minutes after the
// end from the same address key passes, and one six minutes after does not. Consuming the entry
// allows one rekey per recorded end.
bool Hub::mayRekey(const std::string& id, const Node& from, bool consume) {
  auto it = recentHostEnds_.find(id);
  if (it == recentHostEnds_.end() || hosts_.count(id) > 0) return false;
  if (clock_.Now() - it->second.at > opts_.rekeyWindow) return false;
  if (it->second.addrKey != AddressKey(from.addr)) return false;
  if (!consume) return true;
  log::Printf("host {} comes back from {} with a new password hash", Quote(id), from.addr);
  recentHostEnds_.erase(it);
  return true;
}

// The checks run from cheap to costly. Role, ID and texts come first, then the password rule,
// store health and any claim in flight. Then come the reservation and rekey checks, then the
// new-ID budget, and last the duplicate check. Placing the budget after the reservation checks
// means a refused hash spends none of the address's allowance.
Hub::Outcome Hub::handleHello(const std::shared_ptr<Node>& from, const Msg& m) {
  // In a cluster, gateways introduce themselves with the role "node" and take their own path.
  if (m.Role == "node" && cluster_ != nullptr) return handleNodeHello(from, m);
  if (m.Role != "host" && m.Role != "client") {
    replyErr(*from, fmt::format("unknown role {}", Quote(m.Role.substr(0, kMaxIDBytes))));
    return fail(Errorf("hello with unknown role {}", Quote(m.Role.substr(0, kMaxIDBytes))));
  }
  if (m.ID.empty()) {
    replyErr(*from, "missing id");
    return fail(Error::New("hello without id"));
  }
  if (std::string why = badTexts(m); !why.empty()) {
    replyErr(*from, why);
    return fail(Errorf("hello refused: {}", why));
  }
  const bool host = m.Role == "host";
  if (host && m.PasswordHash.empty() && !opts_.allowPasswordlessHosts) {
    replyErr(*from, "password required");
    return fail(Errorf("host {} without a password hash refused", Quote(m.ID)));
  }
  if (cluster_ != nullptr && !cluster_->StoreHealthy()) {
    replyErr(*from, kStoreDown);
    return fail(Errorf("{} {} refused: the cluster store is unreachable", m.Role, Quote(m.ID)));
  }
  // For these hosts the reservation check and claim happen in clusterHello, not here.
  const bool storeHost = host && cluster_ != nullptr;  // its reservation and claim are in the store
  if (storeHost && claiming_.count(m.ID) != 0) {
    replyErr(*from, fmt::format("id {} is already online", Quote(m.ID)));
    return fail(Errorf("host {}: another hello for its id is on its way", Quote(m.ID)));
  }
  // Viewers and store hosts skip local admission; an error from it means the records could not be
  // consulted, so the peer hears kStoreDown.
  auto permitted = host && !storeHost ? admission_->Permits(m.ID, m.PasswordHash) : Result<bool>(true);
  if (!permitted.ok()) {
    replyErr(*from, kStoreDown);
    return fail(Errorf("host {} refused: {}", Quote(m.ID), permitted.error()));
  }
  // A refused hash can still pass through mayRekey, called without consuming so a later refusal
  // leaves the record in place.
  if (host && !*permitted && !mayRekey(m.ID, *from)) {
    replyErr(*from, fmt::format("id {} is reserved for another host", Quote(m.ID)));
    return fail(Errorf("host {} with another password hash than the one its id is reserved for", Quote(m.ID)));
  }
  // An ID never seen here takes one of its address's registrations.
  const bool fresh = host && !storeHost && !m.PasswordHash.empty() && hosts_.count(m.ID) == 0 &&
                     !reservations_.Reserved(m.ID);
  if (fresh && !newIds_.Take(AddressKey(from->addr), clock_.Now())) {
    replyErr(*from, "too many new host ids from your address, try again later");
    return fail(Errorf("host {}: too many new host ids from {}", Quote(m.ID), AddressKey(from->addr)));
  }
  auto& registry = host ? hosts_ : clients_;
  // For viewers there is no replacement: sameHost below is false for them.
  if (auto it = registry.find(m.ID); it != registry.end()) {
    // A host whose link died without a word (a dropped network, a suspended laptop) comes
    // back before its old link times out. The same ID with the same password hash is that
    // host, and once the old link has missed a heartbeat the new one replaces it. Anyone
    // else, or a newcomer while the old link still talks, is refused.
    std::shared_ptr<Node> old = it->second;
    // A passwordless host can never replace an old link, because the hash must be non-empty.
    bool sameHost = host && !m.PasswordHash.empty() && passwordHashEqual(m.PasswordHash, old->passwordHash);
    bool silent = clock_.Now() - old->lastHeard > opts_.replaceAfterSilence;
    if (!sameHost || !silent) {
      replyErr(*from, fmt::format("id {} is already online", Quote(m.ID)));
      return fail(Errorf("{} {} is already online", m.Role, Quote(m.ID)));
    }
    log::Printf("host {} came back from {}; its old link from {} is closed", Quote(m.ID), from->addr, old->addr);
    // Detaching first ends the old link's sessions and removes it from the registry, so
    // registerNode below finds the ID free. Disconnect then closes the old link.
    detachLocked(old);
    old->peer->Disconnect("replaced by a new link of the same host");
  }
  if (storeHost) return clusterHello(from, m);
  registerNode(from, m, fresh);
  // A failure to record the reservation is only logged; the host stays online.
  if (host) {
    if (Error e = admission_->Seen(m.ID, m.PasswordHash); !e.ok()) log::Printf("host {}: reservation not kept: {}", Quote(m.ID), e);
  }
  return Outcome{Error(), nullptr, true};
}

// Fills in the node, puts it in the registry and confirms with a hello reply. A fresh host is
// logged through newIdLog_ rather than directly.
void Hub::registerNode(const std::shared_ptr<Node>& from, const Msg& m, bool fresh) {
  from->registered = true;
  from->role = m.Role;
  from->id = m.ID;
  from->hostname = m.Hostname;
  from->passwordHash = m.PasswordHash;
  const bool host = m.Role == "host";
  (host ? hosts_ : clients_)[m.ID] = from;
  reply(*from, TypedMsg("hello"));
  if (host && fresh) {
    newIdLog_.Printf("host {} ({}) online from {} (new id)", Quote(m.ID), Quote(m.Hostname), from->addr);
  } else if (host) {
    log::Printf("host {} ({}) online from {}{}", Quote(m.ID), Quote(m.Hostname), from->addr,
                m.PasswordHash.empty() ? ", no password" : "");
  } else {
    log::Printf("viewer {} online from {}", Quote(m.ID), from->addr);
  }
}

// HostList::Add returns false once the list is full, so the hosts after that point are left out.
// The cut is logged at most once a minute. A zero lastCutLog_ means it was never logged.
std::string Hub::listHosts() {
  HostList list;
  for (const auto& [id, node] : hosts_) {
    if (!list.Add(id, node->hostname)) break;
  }
  const size_t listed = list.Listed();
  if (listed < hosts_.size()) {
    auto now = clock_.Now();
    if (lastCutLog_ == Clock::TimePoint{} || now - lastCutLog_ >= std::chrono::minutes(1)) {
      lastCutLog_ = now;
      log::Printf("host list cut to {} of {} hosts to fit one frame", listed, hosts_.size());
    }
  }
  return list.Text();
}

// Returns true when the answer comes later: a target not online here is forwarded to the cluster.
// Without a cluster the viewer hears that the host is offline.
bool Hub::handleConnect(const std::shared_ptr<Node>& from, const Msg& m) {
  if (m.Target.empty()) return replyErr(*from, "missing target"), false;
  auto it = hosts_.find(m.Target);
  if (it == hosts_.end()) {
    if (cluster_ != nullptr) {
      forwardConnect(from, m);
      return true;
    }
    return replyErr(*from, fmt::format("host {} is offline", Quote(m.Target))), false;
  }
  // A local viewer gets no session ID from outside, so startSession makes a fresh one.
  return openSession(from, it->second, m.Password, AddressKey(from->addr), from->id, {});
}

// Returns an empty string when the viewer is admitted; otherwise the text it is told. Blocked
// verdicts are returned before the password is compared, so a locked-out address learns nothing
// from further guesses. A wrong password counts as a failure and a right one as a success.
// Counters that fail to update are only logged.
std::string Hub::admitViewer(AdmissionRules& rules, const std::string& addr, const std::string& viewer_id,
                             const std::string& host_id, const std::string& host_hash, const std::string& password) {
  auto verdict = rules.Check(addr, host_id);
  if (!verdict.ok()) {
    log::Printf("viewer {} from {} refused for host {}: {}", Quote(viewer_id), addr, Quote(host_id), verdict.error());
    return kStoreDown;
  }
  switch (*verdict) {
    case GuessGuard::Verdict::kAddressBlocked:
      log::Printf("viewer {} from {} refused for host {}: too many wrong passwords from that address",
                  Quote(viewer_id), addr, Quote(host_id));
      return "too many wrong passwords, try again later";
    case GuessGuard::Verdict::kHostLocked:
      log::Printf("viewer {} from {} refused for host {}: too many wrong passwords for that host today",
                  Quote(viewer_id), addr, Quote(host_id));
      return "too many wrong passwords, try again later";
    case GuessGuard::Verdict::kAllowed:
      break;
  }
  if (!passwordMatches(password, host_hash)) {
    if (Error e = rules.RecordFailure(addr, host_id); !e.ok()) log::Printf("guessing counters: {}", e);
    log::Printf("viewer {} from {} gave a wrong password for host {}", Quote(viewer_id), addr, Quote(host_id));
    return "wrong password";
  }
  if (Error e = rules.RecordSuccess(addr, host_id); !e.ok()) log::Printf("guessing counters: {}", e);
  return {};
}

// Returns true only when the admission continues in the cluster and answers later. Every refusal
// here is an err reply that carries given_sid. A host already in a session is busy, because each
// host takes one viewer at a time.
bool Hub::openSession(const std::shared_ptr<Node>& from, const std::shared_ptr<Node>& host, const std::string& password,
                      const std::string& addr, const std::string& viewer_id, const std::string& given_sid) {
  auto refuse = [&](const std::string& text) {
    Msg e = TypedMsg("err", given_sid);
    e.Error = text;
    reply(*from, e);
    return false;
  };
  const std::string target = host->id;
  if (!host->sessions.empty()) return refuse(fmt::format("host {} is busy", Quote(target)));
  if (host->passwordHash.empty()) {
    if (!opts_.allowPasswordlessViewers) return refuse("host has no password");
  } else if (password.empty()) {
    if (!opts_.allowPasswordlessViewers) return refuse("password required");
  } else if (cluster_ != nullptr) {
    return admitInCluster(from, host, password, addr, viewer_id, given_sid);
  } else if (std::string no = admitViewer(*admission_, addr, viewer_id, host->id, host->passwordHash, password);
             !no.empty()) {
    return refuse(no);
  }
  startSession(from, host, viewer_id, given_sid);
  // The answer went out in startSession (or its refusal), so nothing is pending.
  return false;
}

// given_sid comes from another gateway and must not collide with a session already open here. The
// session is recorded in sessions_ and in both nodes before the connect messages go out with
// kOpen, so each link sets up the session before any relayed traffic for it. The host is told the
// viewer's ID.
void Hub::startSession(const std::shared_ptr<Node>& from, const std::shared_ptr<Node>& host,
                       const std::string& viewer_id, const std::string& given_sid) {
  auto refuse = [&](const std::string& text) {
    Msg e = TypedMsg("err", given_sid);
    e.Error = text;
    reply(*from, e);
  };
  // Checked again: the admission may have waited on the store.
  if (!host->sessions.empty()) return refuse(fmt::format("host {} is busy", Quote(host->id)));
  std::string sid = given_sid;
  if (sid.empty()) {
    auto fresh = newSessionID();
    if (!fresh.ok()) {
      log::Printf("session id: {}", fresh.error());
      return refuse("internal error");
    }
    sid = *fresh;
  } else if (sessions_.count(sid) != 0) {
    return refuse("session id in use");
  }
  sessions_[sid] = Session{host, from};
  host->sessions.insert(sid);
  from->sessions.insert(sid);

  Msg toHost = TypedMsg("connect", sid);
  toHost.ID = viewer_id;
  host->peer->Send(MsgFrame(toHost, sid, OutFrame::SessionOp::kOpen));
  from->peer->Send(MsgFrame(TypedMsg("connect", sid), sid, OutFrame::SessionOp::kOpen));
  log::Printf("session {}: viewer {} -> host {}{}", sid, Quote(viewer_id), Quote(host->id),
              from->role == "node" ? fmt::format(" (viewer on node {})", from->id) : std::string());
}

// from is the leaver, so it gets no close of its own while the other side does.
void Hub::handleClose(const std::shared_ptr<Node>& from, const Msg& m) {
  bool quiet = false;
  std::string sid = sessionFor(*from, m.SessionID, &quiet);
  // A close for a session that is gone needs no answer: both sides may end at once.
  if (!sid.empty()) endSession(sid, from.get());
}

// An unnamed message resolves only when the node has exactly one session. A viewer with two
// sessions gets an empty result and is not quiet, so it hears "no session". quiet is set when the
// message probably belongs to a session that just ended: an unnamed one while nothing is open but
// something ended, or a named one still in `ended`.
std::string Hub::sessionFor(Node& from, const std::string& named, bool* quiet) {
  *quiet = false;
  if (named.empty()) {
    if (from.sessions.size() == 1) return *from.sessions.begin();
    *quiet = from.sessions.empty() && !from.ended.empty();
    return {};
  }
  if (from.sessions.count(named)) return named;
  for (const auto& e : from.ended) {
    if (e == named) *quiet = true;
  }
  return {};
}

// The other side of the session receives the message. Toward a node link without a named session
// the message is re-encoded with its session ID. Otherwise the original payload bytes go out
// untouched, with no second encoding.
Hub::Outcome Hub::handleRelay(const std::shared_ptr<Node>& from, const Msg& m,
                              const std::shared_ptr<const std::string>& payload) {
  bool quiet = false;
  std::string sid = sessionFor(*from, m.SessionID, &quiet);
  if (sid.empty()) {
    if (!quiet) {
      replyErr(*from, m.SessionID.empty() ? std::string("no session") : "unknown session " + Quote(m.SessionID));
    }
    return {};
  }
  const Session& s = sessions_.at(sid);
  const std::shared_ptr<Node>& to = s.host.get() == from.get() ? s.viewer : s.host;
  if (to->role == "node" && m.SessionID.empty()) {
    // A link between gateways carries many sessions: each message names its own.
    Msg named = m;
    named.SessionID = sid;
    to->peer->Send(frameOf(encoded(named), sid));
  } else {
    to->peer->Send(frameOf(payload, sid));
  }
  ++stats_.messagesRelayed;
  Outcome out{Error(), to->peer};
  out.session = sid;
  out.fromNode = from->role == "node";
  out.toNode = to->role == "node";
  return out;
}

// The payload is one length byte n, n bytes of session ID, then the picture. For "\x03abc"
// followed by a JPEG, sid is "abc". A 3-byte payload claiming n = 5 is malformed. The lock covers
// only the session lookup; the JPEG parsing and base64 work happen outside it.
Hub::Outcome Hub::handleScreen(const std::shared_ptr<Node>& from, const std::shared_ptr<const std::string>& payload) {
  const std::string& p = *payload;
  size_t n = p.empty() ? 0 : static_cast<uint8_t>(p[0]);
  if (p.empty() || 1 + n > p.size()) return fail(Error::New("malformed screen frame"));
  std::string sid = p.substr(1, n);
  std::string_view jpeg = std::string_view(p).substr(1 + n);

  std::shared_ptr<Peer> viewer;
  bool toNode = false;
  {
    Lock lock(*this);
    if (from->detached) return {};
    from->lastHeard = clock_.Now();
    // Screens come only from hosts or from outgoing node links.
    if (!from->registered || (from->role != "host" && !(from->role == "node" && from->outgoing))) {
      return fail(Error::New("screen frame from a link that is not a host"));
    }
    if (sid.empty() && from->sessions.size() == 1) sid = *from->sessions.begin();
    auto it = sessions_.find(sid);
    // The session must exist and belong to this host, so one host cannot send pictures into
    // another's session.
    if (it == sessions_.end() || it->second.host.get() != from.get()) {
      // Frames still in flight after a viewer left end up here; they belong to nobody.
      ++stats_.screensDropped;
      return {};
    }
    viewer = it->second.viewer->peer;
    toNode = it->second.viewer->role == "node";
  }
  // Sends the picture on (binary: a screen frame's payload) and counts it as relayed.
  auto relay = [&](std::shared_ptr<const std::string> frame, bool binary) EXCLUDES(mu_) {
    OutFrame f = frameOf(std::move(frame), sid, true);
    if (binary) f.frameType = FrameTypeBinaryScreen;
    viewer->Send(std::move(f));
    Lock lock(*this);
    ++stats_.screensRelayed;
    stats_.screenBytesRelayed += jpeg.size();
    return Outcome{};
  };
  // A node link needs the session named. If the host sent n = 0, the payload is rebuilt with the
  // resolved sid in front.
  if (toNode) {
    // To the viewer's gateway as it came (with its session named), checked there.
    auto named = payload;
    if (n == 0) {
      auto p2 = std::make_shared<std::string>();
      p2->push_back(static_cast<char>(sid.size()));
      *p2 += sid;
      p2->append(jpeg.data(), jpeg.size());
      named = std::move(p2);
    }
    return relay(std::move(named), true);
  }

  // A region update (it starts "TUPD", which no JPEG does) goes as it came to the viewer that
  // asked for it, a browser link; viewers on the "data" protocol never ask for them.
  if (jpeg.size() >= 4 && jpeg.substr(0, 4) == "TUPD") {
    if (viewer->BinaryScreens()) return relay(payload, true);
    Lock lock(*this);
    ++stats_.screensDropped;
    undeliverable(sid, "a region update for a viewer that takes none was dropped");
    return {};
  }
  // The width and height are needed for the data message, and a picture that does not parse as a
  // JPEG is dropped here.
  auto size = ParseJpegSize(jpeg);
  if (!size) {
    Lock lock(*this);
    ++stats_.screensDropped;
    undeliverable(sid, fmt::format("a screen frame of {} bytes that is no JPEG was dropped", jpeg.size()));
    return {};
  }
  // The host's frame goes on as it came to a viewer that takes binary frames: no copy, no base64.
  if (viewer->BinaryScreens()) return relay(payload, true);
  auto msg = std::make_shared<const std::string>(
      ScreenDataMessage(sid, jpeg, size->width, size->height, clock_.UnixMillis()));
  // The data form is about 1.78 times the picture, so a picture that fits as a binary frame may
  // exceed the limit here.
  if (msg->size() > MaxFrameSize) {
    Lock lock(*this);
    ++stats_.screensDropped;
    undeliverable(sid, fmt::format("screen image of {} bytes dropped, {} bytes as a data message is over the "
                                   "frame limit (logged once per session)",
                                   jpeg.size(), msg->size()));
    return {};
  }
  return relay(std::move(msg), false);
}

// The payload uses the same layout as a screen frame. body is what follows the session ID. An
// empty body or one over MaxAudioBody is dropped and counted, with no error sent back.
Hub::Outcome Hub::handleAudio(const std::shared_ptr<Node>& from, const std::shared_ptr<const std::string>& payload) {
  const std::string& p = *payload;
  size_t n = p.empty() ? 0 : static_cast<uint8_t>(p[0]);
  if (p.empty() || 1 + n > p.size()) return fail(Error::New("malformed sound frame"));
  std::string sid = p.substr(1, n);
  const size_t body = p.size() - 1 - n;

  Lock lock(*this);
  if (from->detached) return {};
  from->lastHeard = clock_.Now();
  if (!from->registered || (from->role != "host" && !(from->role == "node" && from->outgoing))) {
    return fail(Error::New("sound frame from a link that is not a host"));
  }
  if (sid.empty() && from->sessions.size() == 1) sid = *from->sessions.begin();
  auto it = sessions_.find(sid);
  if (it == sessions_.end() || it->second.host.get() != from.get() || body == 0 || body > MaxAudioBody) {
    ++stats_.audioDropped;
    return {};
  }
  Session& s = it->second;
  const bool toNode = s.viewer->role == "node";
  // Viewers on this protocol read only control messages; sound is for those that take frames.
  if (!toNode && !s.viewer->peer->BinaryScreens()) {
    ++stats_.audioDropped;
    return {};
  }
  // Each session has a token bucket refilled at kAudioFramesPerSecond and capped at kAudioBurst.
  // If 0.1 s passed at a rate of 50 per second, 5 tokens are added. The first frame starts the
  // clock at now and adds nothing. A frame with less than one token available is dropped.
  const auto now = clock_.Now();
  if (s.audioRefilled == Clock::TimePoint{}) s.audioRefilled = now;
  s.audioTokens = std::min(kAudioBurst, s.audioTokens + std::chrono::duration<double>(now - s.audioRefilled).count() *
                                                            kAudioFramesPerSecond);
  s.audioRefilled = now;
  if (s.audioTokens < 1) {
    ++stats_.audioDropped;
    return {};
  }
  s.audioTokens -= 1;
  auto frame = payload;
  if (n == 0) {  // named, so the viewer's gateway (or page) knows the session
    auto named = std::make_shared<std::string>();
    named->push_back(static_cast<char>(sid.size()));
    *named += sid;
    named->append(p, 1, std::string::npos);
    frame = std::move(named);
  }
  // The send time travels with the frame, and audio marks it as sound to the link.
  OutFrame f = frameOf(std::move(frame), sid);
  f.frameType = FrameTypeBinaryAudio;
  f.audio = true;
  f.at = now;
  // Peer::Send only posts to the link's strand: safe under the lock, as for every reply.
  s.viewer->peer->Send(std::move(f));
  ++stats_.audioRelayed;
  stats_.audioBytesRelayed += body;
  return {};
}

// Logs only the first undeliverable frame of a session, so a host sending frames a viewer cannot
// take does not flood the log.
void Hub::undeliverable(const std::string& sid, const std::string& why) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end() || it->second.undeliverableLogged) return;
  it->second.undeliverableLogged = true;
  log::Printf("session {}: {}", sid, why);
}

// The session is copied before erase, because its node pointers are used after the map entry is
// gone. Both sides remember the ID in `ended`. The leaver's frame has no JSON but still carries
// kEnd, so its link drops the session's state without sending anything.
void Hub::endSession(const std::string& sid, Node* leaver) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return;
  Session s = it->second;
  sessions_.erase(it);
  for (Node* n : {s.host.get(), s.viewer.get()}) {
    n->sessions.erase(sid);
    n->ended.push_back(sid);
    if (n->ended.size() > kEndedMemory) n->ended.pop_front();
    // The side that left gets no message; the other side hears "close".
    auto close = n == leaver ? nullptr : encoded(TypedMsg("close", sid));
    n->peer->Send(frameOf(close, sid, false, OutFrame::SessionOp::kEnd));
  }
  log::Printf("session {} closed (viewer {}, host {})", sid, Quote(s.viewer->id), Quote(s.host->id));
}

// Public entry; the replacement path in handleHello calls detachLocked directly because it already
// holds the lock.
void Hub::Detach(const std::shared_ptr<Node>& node) {
  Lock lock(*this);
  detachLocked(node);
}

// The detached flag makes a second call a no-op. sessions is copied because endSession erases from
// node->sessions while the loop runs. A node link fails the requests waiting on it and has no
// registry entry. A host releases its claim, records when it was last seen, and, if it had a hash,
// leaves a record that mayRekey can use.
void Hub::detachLocked(const std::shared_ptr<Node>& node) {
  if (node->detached) return;
  node->detached = true;
  auto sessions = node->sessions;
  for (const auto& sid : sessions) endSession(sid, node.get());
  if (node->registered && node->role == "node") {
    failPendingVia(*node);
    log::Printf("link with node {} ({}) ended", node->id, node->addr);
    return;
  }
  if (node->registered) {
    if (node->role == "host") {
      releaseClaim(*node);
      // Last online now.
      hostSeen(node->id, node->passwordHash);
      if (!node->passwordHash.empty()) {
        const auto now = clock_.Now();
        recentHostEnds_[node->id] = HostEnd{AddressKey(node->addr), now};
        hostEndOrder_.emplace_back(now, node->id);
        // Only the recent ones matter: the oldest go first, no walk over the rest.
        while (!hostEndOrder_.empty() && now - hostEndOrder_.front().first > opts_.rekeyWindow) {
          auto it = recentHostEnds_.find(hostEndOrder_.front().second);
          if (it != recentHostEnds_.end() && it->second.at == hostEndOrder_.front().first) recentHostEnds_.erase(it);
          hostEndOrder_.pop_front();
        }
      }
    }
    auto& registry = node->role == "host" ? hosts_ : clients_;
    auto it = registry.find(node->id);
    // The entry is removed only if it is this very node, so a newer link registered under the same
    // ID stays.
    if (it != registry.end() && it->second == node) registry.erase(it);
    log::Printf("{} {} offline", node->role == "host" ? "host" : "viewer", Quote(node->id));
  }
}

// Returned by value, so the caller reads a consistent copy after the lock is released.
Hub::Stats Hub::stats() {
  Lock lock(*this);
  return stats_;
}

size_t Hub::onlineHosts() {
  Lock lock(*this);
  return hosts_.size();
}

size_t Hub::sessions() {
  Lock lock(*this);
  return sessions_.size();
}

}  // namespace tolvex::gateway
