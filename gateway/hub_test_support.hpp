// SPDX-License-Identifier: Apache-2.0
// The hub without sockets: a Peer that records what the hub sends it, and a small world of
// links that speak to one hub frame by frame on a fake clock. Used by the hub's unit tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hub.hpp"
#include "protocol/frame.hpp"
#include "protocol/msg.hpp"
#include "util/clock.hpp"

namespace tolvex::gateway::testing {

// Records every frame the hub gives the link, as it gave it.
class RecordingPeer : public Peer {
 public:
  explicit RecordingPeer(bool binary_screens = false) : binaryScreens_(binary_screens) {}

  void Send(OutFrame f) override { frames.push_back(std::move(f)); }
  void Disconnect(const std::string& why) override {
    closed = true;
    reason = why;
  }
  size_t ControlBacklog() const override { return 0; }
  bool Closed() const override { return closed; }
  bool BinaryScreens() const override { return binaryScreens_; }

  // The control messages sent so far, decoded (a bare session end carries none).
  std::vector<Msg> messages() const {
    std::vector<Msg> out;
    for (const auto& f : frames) {
      if (!f.json || f.frameType != FrameTypeJSON) continue;
      auto m = DecodeMsgJSON(*f.json);
      out.push_back(m.ok() ? *m : Msg{"<undecodable>"});
    }
    return out;
  }
  Msg last() const {
    auto all = messages();
    return all.empty() ? Msg{} : all.back();
  }
  // Forgets what was recorded (the next step of a test looks at its own frames only).
  void clear() { frames.clear(); }

  std::vector<OutFrame> frames;
  bool closed = false;
  std::string reason;

 private:
  bool binaryScreens_;
};

// One hub with links that speak to it frame by frame.
class HubWorld {
 public:
  explicit HubWorld(Hub::Options opts = {}) : hub_(std::make_unique<Hub>(std::move(opts), clock)) {}
  ~HubWorld() {
    for (auto& n : nodes_) hub_->Detach(n);
  }

  struct Link {
    std::shared_ptr<Node> node;
    std::shared_ptr<RecordingPeer> peer;
  };

  Link open(const std::string& addr = "10.0.0.1:5000", bool binary_screens = false) {
    auto peer = std::make_shared<RecordingPeer>(binary_screens);
    auto node = std::make_shared<Node>(peer, addr);
    nodes_.push_back(node);
    return Link{node, peer};
  }
  Hub::Outcome send(const Link& l, const Msg& m) {
    return hub_->HandleFrame(l.node, FrameTypeJSON, std::make_shared<const std::string>(EncodeMsgJSON(m)));
  }
  // A binary screen frame: the session's name, then the picture.
  Hub::Outcome sendScreen(const Link& l, const std::string& session, const std::string& jpeg) {
    auto p = std::make_shared<std::string>(1, static_cast<char>(session.size()));
    *p += session;
    *p += jpeg;
    return hub_->HandleFrame(l.node, FrameTypeBinaryScreen, std::move(p));
  }
  Link host(const std::string& id, const std::string& hash, const std::string& addr = "10.9.9.9:1",
            Hub::Outcome* out = nullptr, const std::string& hostname = "box") {
    Link l = open(addr);
    Msg m;
    m.Type = "hello";
    m.Role = "host";
    m.ID = id;
    m.Hostname = hostname;
    m.PasswordHash = hash;
    auto o = send(l, m);
    if (out) *out = o;
    return l;
  }
  Link viewer(const std::string& id, const std::string& addr = "10.0.0.1:5000", bool binary_screens = false) {
    Link l = open(addr, binary_screens);
    Msg m;
    m.Type = "hello";
    m.Role = "client";
    m.ID = id;
    send(l, m);
    return l;
  }
  // "connect" with a password; returns the answer's type ("connect" or "err: text").
  // The session it opens is closed again.
  std::string connect(const Link& v, const std::string& target, const std::string& password) {
    Msg r = request(v, target, password);
    if (r.Type == "connect") {
      Msg c;
      c.Type = "close";
      c.SessionID = r.SessionID;
      send(v, c);
      return "connect";
    }
    return r.Type + ": " + r.Error;
  }
  // "connect" and the hub's answer to the viewer, the session left open.
  Msg request(const Link& v, const std::string& target, const std::string& password = "") {
    Msg m;
    m.Type = "connect";
    m.Target = target;
    m.Password = password;
    send(v, m);
    return v.peer->last();
  }
  void restart(Hub::Options opts) {
    for (auto& n : nodes_) hub_->Detach(n);
    nodes_.clear();
    hub_.reset();  // writes its state
    hub_ = std::make_unique<Hub>(std::move(opts), clock);
  }
  Hub& hub() { return *hub_; }

  FakeClock clock;

 private:
  std::unique_ptr<Hub> hub_;
  std::vector<std::shared_ptr<Node>> nodes_;
};

}  // namespace tolvex::gateway::testing
