// SPDX-License-Identifier: Apache-2.0
// The PipeWire consumer against a real producer: GStreamer's videotestsrc into pipewiresink
// on a private pipewire (with wireplumber linking the nodes). pipewiresink sends a stride
// of 0 and offers one raw format; the stream must agree on it and read its pixels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "capture/pipewire_stream.hpp"
#include "support/gnome.hpp"
#include "support/unprivileged.hpp"
#include "util/process.hpp"

namespace tolvex {
namespace {

using testing::Child;
using testing::PipeWireSession;

struct Case {
  const char* gstFormat;
  PixelOrder order;
};

class PipeWireStreamTest : public ::testing::TestWithParam<Case> {};

TEST_P(PipeWireStreamTest, ReadsTheProducersPicture) {
  if (!LookPath("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
  PipeWireSession session;
  if (!session.ok()) GTEST_SKIP() << "no private pipewire: " << session.reason();
  const Case c = GetParam();
  // A solid colour, ARGB 0xff20c040: blue 0x40, green 0xc0, red 0x20.
  Child src = session.Start({"gst-launch-1.0", "videotestsrc", "pattern=solid-color", "foreground-color=0xff20c040",
                             "!", std::string("video/x-raw,format=") + c.gstFormat + ",width=320,height=240,framerate=10/1",
                             "!", "pipewiresink", "mode=provide",
                             "stream-properties=props,node.name=tolvex-test-src,media.class=Video/Source"},
                            session.dir() + "/gst.log");
  PipeWireStream::Options o;
  o.remote = session.pipeWireSocket();
  o.targetObject = "tolvex-test-src";
  std::atomic<int> wholes{0}, partial{0};
  o.onChange = [&](const std::vector<RowRange>&, bool whole) { ++(whole ? wholes : partial); };
  // The source node comes up a moment after gst-launch starts: try again until it links.
  std::unique_ptr<PipeWireStream> s;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = PipeWireStream::Start(o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    s = std::move(r).value();
    if (s->WaitForPicture(std::chrono::seconds(3))) break;
    s.reset();
  }
  ASSERT_TRUE(s) << "no picture; gst: " << testing::Tail(testing::ReadFile(session.dir() + "/gst.log"));
  auto f = s->format();
  EXPECT_EQ(f.width, 320);
  EXPECT_EQ(f.height, 240);
  EXPECT_EQ(f.order, c.order);
  EXPECT_TRUE(s->lost().ok());

  Image img;
  img.Allocate(100, 50, f.order);
  ASSERT_TRUE(s->CopyTo(250, 200, 100, 50, img).ok());  // clipped at the picture's corner
  const uint8_t* p = img.data() + 20 * img.stride() + 30 * 4;
  if (c.order == PixelOrder::BGRX) {
    EXPECT_EQ(p[0], 0x40);
    EXPECT_EQ(p[2], 0x20);
  } else {
    EXPECT_EQ(p[0], 0x20);
    EXPECT_EQ(p[2], 0x40);
  }
  EXPECT_EQ(p[1], 0xc0);
  // A solid colour does not change: only the first picture counts as a change.
  EXPECT_TRUE(testing::WaitUntil([&] { return s->pictures() >= 5; }, std::chrono::seconds(10)));
  EXPECT_EQ(wholes.load(), 1);
  EXPECT_EQ(partial.load(), 0);

  // The producer goes: the last picture stays readable (a still screen looks the same).
  src.Stop();
  EXPECT_TRUE(s->CopyTo(0, 0, 100, 50, img).ok());
}

INSTANTIATE_TEST_SUITE_P(Formats, PipeWireStreamTest,
                         ::testing::Values(Case{"BGRx", PixelOrder::BGRX}, Case{"RGBx", PixelOrder::RGBX},
                                           Case{"BGRA", PixelOrder::BGRX}),
                         [](const auto& info) { return std::string(info.param.gstFormat); });

}  // namespace
}  // namespace tolvex
