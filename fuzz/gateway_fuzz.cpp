// SPDX-License-Identifier: Apache-2.0
// Fuzzes the gateway's handling of what links send: each input is cut into frames for three
// links (a host, a viewer and a newcomer, all registered or paired by a fixed prelude), read
// the way a link reads them (11-byte header, then the payload) and handed to the Hub; what
// the hub sends goes through each link's OutQueue. The gateway sources are compiled in here
// so that libFuzzer sees their branches.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../gateway/frame_reader.cpp"
#include "../gateway/guess_guard.cpp"
#include "../gateway/host_reservations.cpp"
#include "../gateway/hub.cpp"
#include "../gateway/link_limits.cpp"
#include "../gateway/state_file.cpp"
#include "../gateway/jpeg_size.cpp"
#include "../gateway/out_queue.cpp"

using namespace tolvex;
using namespace tolvex::gateway;

namespace {

class FuzzPeer : public Peer {
 public:
  void Send(OutFrame f) override {
    if (closed_) return;
    if (queue_.Push(std::move(f)) == OutQueue::PushResult::kOverflow) closed_ = true;
    // Write out every other frame, as a slow reader would.
    if (++sends_ % 2 == 0 && !queue_.Empty()) queue_.Pop();
  }
  void Disconnect(const std::string&) override { closed_ = true; }
  size_t ControlBacklog() const override { return queue_.controlBytes(); }
  bool Closed() const override { return closed_; }

 private:
  OutQueue queue_{OutQueue::Limits{2, 1 << 20}};
  bool closed_ = false;
  uint64_t sends_ = 0;
};

std::string frame(const std::string& json) {
  auto h = EncodeHeader(FrameTypeJSON, static_cast<uint32_t>(json.size()));
  return std::string(h.begin(), h.end()) + json;
}

struct World {
  FakeClock clock;
  Hub hub{Hub::Options{.allowPasswordlessViewers = true, .allowPasswordlessHosts = true}, clock};
  std::shared_ptr<Node> nodes[3];

  World() {
    for (auto& n : nodes) n = std::make_shared<Node>(std::make_shared<FuzzPeer>(), "fuzz");
    feed(0, R"({"type":"hello","role":"host","id":"h","hostname":"box","password_hash":"8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92"})");
    feed(1, R"({"type":"hello","role":"client","id":"v"})");
    feed(1, R"({"type":"connect","target":"h","password":"123456"})");
  }
  ~World() {
    for (auto& n : nodes) hub.Detach(n);
  }
  void feed(int link, const std::string& json) {
    hub.HandleFrame(nodes[link], FrameTypeJSON, std::make_shared<const std::string>(json));
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetSink([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World w;
  size_t pos = 0;
  // Each record: one byte choosing the link (and sometimes a clock step), then one frame.
  while (pos + 1 + HeaderSize <= size) {
    uint8_t sel = data[pos++];
    int link = sel % 3;
    if (sel & 0x80) w.clock.Advance(std::chrono::seconds(sel & 0x3F));
    auto h = ParseHeader(data + pos);
    pos += HeaderSize;
    if (!h.ok()) {
      w.hub.Detach(w.nodes[link]);
      w.nodes[link] = std::make_shared<Node>(std::make_shared<FuzzPeer>(), "fuzz");
      continue;
    }
    size_t n = std::min<size_t>(h->length, size - pos);
    auto payload = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    (void)ParseJpegSize(*payload);
    Hub::Outcome out = w.hub.HandleFrame(w.nodes[link], h->type, payload);
    if (!out.close.ok()) {
      w.hub.Detach(w.nodes[link]);
      w.nodes[link] = std::make_shared<Node>(std::make_shared<FuzzPeer>(), "fuzz");
    }
  }
  return 0;
}
