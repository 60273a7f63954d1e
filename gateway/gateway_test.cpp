// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hub.hpp"
#include "jpeg_size.hpp"
#include "out_queue.hpp"
#include "server.hpp"
#include "state_file.hpp"
#include "gateway/jpeg_test_support.hpp"
#include "tls_identity.hpp"
#include "support/child.hpp"
#include "protocol/data_frame.hpp"
#include "protocol/msg.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/process.hpp"

namespace tolvex::gateway {
namespace {

using namespace std::chrono_literals;
using testing::MakeJpeg;

// ---------------------------------------------------------------------------------------------
// JPEG size

TEST(ParseJpegSize, ReadsSizeOfRealImages) {
  // Each case asks MakeJpeg for a picture of the given size at quality 75. The last case asks for
  // a progressive encoding, so the parser must find the size in a frame header other than the
  // baseline one.
  struct Case {
    int w, h;
    bool progressive;
  } cases[] = {{1, 1, false}, {640, 480, false}, {1920, 1080, false}, {17, 3001, false}, {333, 77, true}};
  for (const auto& c : cases) {
    auto size = ParseJpegSize(MakeJpeg(c.w, c.h, 75, c.progressive));
    // ASSERT stops the test at the first case that cannot be read, and the streamed size names
    // that case.
    ASSERT_TRUE(size) << c.w << "x" << c.h;
    EXPECT_EQ(size->width, c.w);
    EXPECT_EQ(size->height, c.h);
  }
}

// Checks the parser against cjpeg, whose output does not come from the MakeJpeg helper. The test
// needs /usr/bin/cjpeg to be installed.
TEST(ParseJpegSize, ReadsImageFromAnIndependentEncoder) {
  ::tolvex::testing::TempDir dir;
  std::string ppm = dir.path() + "/in.ppm";
  {
    std::ofstream f(ppm, std::ios::binary);
    // Binary PPM: a P6 header with width 37, height 23 and maxval 255, then 37*23*3 = 2553 RGB
    // sample bytes, all set to 0x80.
    f << "P6\n37 23\n255\n" << std::string(37 * 23 * 3, '\x80');
  }
  auto r = RunProgram("/usr/bin/cjpeg", {"-quality", "50", "-outfile", dir.path() + "/out.jpg", ppm}, "");
  // If the encoder cannot run, the test fails and shows its error text rather than parsing a
  // missing file.
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto size = ParseJpegSize(::tolvex::testing::ReadFile(dir.path() + "/out.jpg"));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 37);
  EXPECT_EQ(size->height, 23);
}

TEST(ParseJpegSize, RefusesBrokenInputWithoutReadingPastIt) {
  std::string jpeg = MakeJpeg(64, 48);
  // Every cut before the SOF segment is complete must fail, and no cut may crash.
  size_t sof = 0;
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == 0xC0) {
      sof = i;
      break;
    }
  }
  ASSERT_GT(sof, 0u);
  // The big-endian length after the marker counts itself but not the two marker bytes. With three
  // components the length is 8 + 3*3 = 17 (0x0011), so the header ends at sof + 2 + 17.
  size_t sofEnd = sof + 2 + ((static_cast<uint8_t>(jpeg[sof + 2]) << 8) | static_cast<uint8_t>(jpeg[sof + 3]));
  // Every prefix shorter than the full frame header, starting with the empty string, must be
  // refused.
  for (size_t n = 0; n < sofEnd; ++n) {
    EXPECT_FALSE(ParseJpegSize(jpeg.substr(0, n))) << "prefix " << n;
  }
  // The exact prefix that ends with the frame header is enough, so the parser needs nothing after
  // it.
  EXPECT_TRUE(ParseJpegSize(jpeg.substr(0, sofEnd)));

  const std::string bad[] = {
      "", "\xFF", "\xFF\xD8", "not a jpeg at all",
      std::string("\xFF\xD8\xFF\xDA\x00\x02", 6),                    // scan before any SOF
      std::string("\xFF\xD8\xFF\xE0\x00\x01", 6),                    // segment length below 2
      std::string("\xFF\xD8\xFF\xE0\xFF\xFF", 6),                    // segment runs past the end
      std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x00\x00\x10", 11),  // height 0
      std::string("\xFF\xD8\x00\xC0", 4),                            // no marker where one belongs
  };
  // Only the size is streamed, because these inputs hold raw bytes; the size is enough to tell the
  // entries apart.
  for (const auto& b : bad) EXPECT_FALSE(ParseJpegSize(b)) << b.size();
}

// ---------------------------------------------------------------------------------------------
// Outgoing queue

OutFrame control(std::string text, std::string session = {}) {
  // A frame that is not a picture and carries no session op. The empty default session is used for
  // link-wide messages such as "pong".
  return OutFrame{std::make_shared<const std::string>(std::move(text)), std::move(session), false,
                  OutFrame::SessionOp::kNone};
}
// The true flag marks a picture, which counts against its session's maxScreenFrames instead of the
// control byte budget.
OutFrame screen(std::string text, std::string session) {
  return OutFrame{std::make_shared<const std::string>(std::move(text)), std::move(session), true,
                  OutFrame::SessionOp::kNone};
}
// With no text, the frame carries only the op. The tests show such an end only purges, and such
// opens never show up in the drained output.
OutFrame sessionOp(OutFrame::SessionOp op, std::string session, std::string text = {}) {
  return OutFrame{text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text)), std::move(session),
                  false, op};
}
// Pops until the queue is empty and dereferences each json. This works because text-less session
// ops are never handed back by Pop in these tests.
std::vector<std::string> drain(OutQueue& q) {
  std::vector<std::string> out;
  while (!q.Empty()) out.push_back(*q.Pop().json);
  return out;
}

// Ten pictures under a cap of 2 leave pic8 and pic9, so 8 are dropped. The messages pushed at i =
// 0, 3, 6 and 9 are all kept.
TEST(OutQueue, SlowViewerKeepsTheNewestPicturesAndEveryControlMessage) {
  OutQueue q({.maxScreenFrames = 2, .maxControlBytes = 1000});
  q.Push(sessionOp(OutFrame::SessionOp::kOpen, "s", "connect"));
  for (int i = 0; i < 10; ++i) {
    // A picture push reports kQueued even when it pushes out an older picture of the same session.
    EXPECT_EQ(q.Push(screen("pic" + std::to_string(i), "s")), OutQueue::PushResult::kQueued);
    if (i % 3 == 0) q.Push(control("msg" + std::to_string(i), "s"));
  }
  EXPECT_EQ(q.screenFrames(), 2u);
  EXPECT_EQ(q.droppedScreens(), 8u);
  // The surviving pictures keep their place in the order of pushes: pic8 and pic9 were pushed
  // before msg9, so they drain before it.
  EXPECT_EQ(drain(q), (std::vector<std::string>{"connect", "msg0", "msg3", "msg6", "pic8", "pic9", "msg9"}));
  // Popping gives back the cost of each control message, so an empty queue counts zero bytes.
  EXPECT_EQ(q.controlBytes(), 0u);
}

// The cap of 2 applies per session. Of fast0..fast4 only fast3 and fast4 stay (3 dropped), while
// slow0 and slow1 both survive, for 4 pictures in all.
TEST(OutQueue, PicturesOfOneSessionNeverPushOutAnothersOnASharedLink) {
  // A link between two gateways carries the pictures of many sessions.
  OutQueue q({.maxScreenFrames = 2, .maxControlBytes = 1000});
  q.Push(sessionOp(OutFrame::SessionOp::kOpen, "fast"));
  q.Push(sessionOp(OutFrame::SessionOp::kOpen, "slow"));
  q.Push(screen("slow0", "slow"));
  for (int i = 0; i < 5; ++i) q.Push(screen("fast" + std::to_string(i), "fast"));
  q.Push(screen("slow1", "slow"));
  EXPECT_EQ(q.screenFrames(), 4u);
  EXPECT_EQ(q.droppedScreens(), 3u);
  EXPECT_EQ(drain(q), (std::vector<std::string>{"slow0", "fast3", "fast4", "slow1"}));
  // Ending a session forgets its count too.
  q.Push(screen("slow2", "slow"));
  q.Push(sessionOp(OutFrame::SessionOp::kEnd, "slow"));
  q.Push(sessionOp(OutFrame::SessionOp::kOpen, "slow"));
  q.Push(screen("a", "slow"));
  q.Push(screen("b", "slow"));
  EXPECT_EQ(drain(q), (std::vector<std::string>{"a", "b"}));
}

TEST(OutQueue, ControlBacklogCountsRealCostAndReportsOverflowPastItsBound) {
  // The bound is set to exactly two five-byte messages, so the checks below land on its edge.
  const size_t c5 = OutQueue::Cost(5);
  OutQueue q({.maxScreenFrames = 2, .maxControlBytes = 2 * c5});
  EXPECT_EQ(q.Push(control("12345")), OutQueue::PushResult::kQueued);
  // Reaching the bound exactly still gives kQueued, so the limit is inclusive.
  EXPECT_EQ(q.Push(control("67890")), OutQueue::PushResult::kQueued);  // exactly at the bound
  // The message is still queued, as the byte count below shows, but the caller is told the bound
  // was passed.
  EXPECT_EQ(q.Push(control("x")), OutQueue::PushResult::kOverflow);
  EXPECT_EQ(q.controlBytes(), 2 * c5 + OutQueue::Cost(1));
  // Pop takes the oldest message, "12345", so only its cost is subtracted.
  q.Pop();
  EXPECT_EQ(q.controlBytes(), c5 + OutQueue::Cost(1));
  // A queued "pong" costs far more than its 15 bytes of JSON.
  EXPECT_GE(OutQueue::Cost(15), 180u);
  // Pictures are counted apart, by their own cost.
  q.Push(sessionOp(OutFrame::SessionOp::kOpen, "s", "connect"));
  // The picture is counted in screenBytes and leaves controlBytes untouched.
  q.Push(screen(std::string(1000, 'j'), "s"));
  EXPECT_EQ(q.screenBytes(), OutQueue::Cost(1000));
  drain(q);
  EXPECT_EQ(q.screenBytes(), 0u);
  EXPECT_EQ(q.controlBytes(), 0u);
}

TEST(OutQueue, QueuedCostMatchesWhatTheAllocatorReallyHolds) {
  // 100,000 queued "pong"s: the heap grows by about what the queue says it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep their own books";
#endif
  // On glibc, mallinfo2().uordblks is the total number of bytes in chunks that are currently
  // allocated.
  auto heap = [] { return mallinfo2().uordblks; };
  size_t before = heap();
  size_t counted = 0;
  {
    // With no practical byte bound, every push is kept and counted.
    OutQueue q({.maxScreenFrames = 2, .maxControlBytes = SIZE_MAX});
    for (int i = 0; i < 100000; ++i) q.Push(control(R"({"type":"pong"})"));
    counted = q.controlBytes();
    // This is measured inside the scope, while the queue still holds all 100,000 frames.
    size_t real = heap() - before;
    // The real heap growth must lie between half of the counted cost and all of it.
    EXPECT_LE(real, counted) << "queue undercounts its memory";
    EXPECT_GE(real, counted / 2) << "queue overcounts its memory";
  }
}

TEST(OutQueue, EndedSessionLeavesNothingBehindItsClose) {
  // Default options are used. The session rules here do not depend on the caps.
  OutQueue q({});
  q.Push(sessionOp(OutFrame::SessionOp::kOpen, "a", "connect a"));
  q.Push(sessionOp(OutFrame::SessionOp::kOpen, "b", "connect b"));
  q.Push(screen("pic a", "a"));
  q.Push(control("data a", "a"));
  q.Push(control("data b", "b"));
  q.Push(control("pong"));
  // An end that carries text is queued as the session's last message and purges the session's
  // pictures and data queued before it.
  EXPECT_EQ(q.Push(sessionOp(OutFrame::SessionOp::kEnd, "a", "close a")), OutQueue::PushResult::kQueued);
  // Late frames of the ended session, and of a session never opened, are refused.
  EXPECT_EQ(q.Push(screen("late pic", "a")), OutQueue::PushResult::kDropped);
  EXPECT_EQ(q.Push(control("late data", "a")), OutQueue::PushResult::kDropped);
  // A session id that was never opened is refused just like an ended one.
  EXPECT_EQ(q.Push(control("stranger", "zzz")), OutQueue::PushResult::kDropped);
  // Ending without a message (the side that left) only purges.
  EXPECT_EQ(q.Push(sessionOp(OutFrame::SessionOp::kEnd, "b")), OutQueue::PushResult::kDropped);
  // "connect b" survives b's end while "data b" is purged, so open messages already queued are
  // kept when a session ends.
  EXPECT_EQ(drain(q), (std::vector<std::string>{"connect a", "connect b", "pong", "close a"}));
  EXPECT_EQ(q.sessions(), 0u);
  EXPECT_EQ(q.screenFrames(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Screen picture as a data message

OutFrame sound(std::string text, std::string session, std::chrono::steady_clock::time_point at) {
  // The frame is stamped with the time it was made. DropStaleAudio judges its age from this stamp.
  OutFrame f{std::make_shared<const std::string>(std::move(text)), std::move(session)};
  f.audio = true;
  f.frameType = FrameTypeBinaryAudio;
  f.at = at;
  return f;
}

TEST(OutQueue, SoundGoesFirstAndIsDroppedWhenStaleOrTooMany) {
  // The queue holds at most three sound frames, each no older than 200 ms.
  OutQueue q({.maxScreenFrames = 2, .maxControlBytes = 1000, .maxAudioFrames = 3,
              .maxAudioAge = std::chrono::milliseconds(200)});
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  q.Push(sessionOp(OutFrame::SessionOp::kOpen, "s", "connect"));
  q.Push(screen("pic0", "s"));
  q.Push(control("msg0", "s"));
  // The sounds are stamped t0, t0+10, ..., t0+40 ms. A cap of 3 pushes out snd0 and snd1.
  for (int i = 0; i < 5; ++i) q.Push(sound("snd" + std::to_string(i), "s", t0 + std::chrono::milliseconds(10 * i)));
  EXPECT_EQ(q.audioFrames(), 3u);  // the oldest two gave way
  EXPECT_EQ(q.droppedAudio(), 2u);
  // At t0+225 ms snd2 (t0+20) is stale; snd3 and snd4 still go out, before the picture.
  q.DropStaleAudio(t0 + std::chrono::milliseconds(225));
  EXPECT_EQ(q.droppedAudio(), 3u);
  // Sound drains before everything else, even before "connect", which was pushed earlier.
  EXPECT_EQ(drain(q), (std::vector<std::string>{"snd3", "snd4", "connect", "pic0", "msg0"}));
  EXPECT_EQ(q.audioFrames(), 0u);
  EXPECT_EQ(q.controlBytes(), 0u);
  // A paused session's sound still passes; an ended session's sound is gone with it.
  q.Push(control("held", "s"));
  // While the session is paused, "held" stays queued, but the sound frame pushed after it is still
  // ready to pop.
  q.Pause("s");
  q.Push(sound("live", "s", t0));
  ASSERT_TRUE(q.Ready());
  EXPECT_EQ(*q.Pop().json, "live");
  q.Resume("s");
  q.Push(sound("late", "s", t0));
  q.Push(sessionOp(OutFrame::SessionOp::kEnd, "s", "close"));
  // The end purges both the pending sound "late" and the held control message, so only "close"
  // goes out.
  EXPECT_EQ(drain(q), (std::vector<std::string>{"close"}));
  EXPECT_EQ(q.Push(sound("after", "s", t0)), OutQueue::PushResult::kDropped);
}

TEST(ScreenDataMessage, IsTheDataMessageTheProtocolCodeWouldBuild) {
  std::string jpeg = MakeJpeg(48, 32);
  // The expected message is built by hand with the protocol encoders. Hub's shortcut must match it
  // byte for byte.
  DataFrame df;
  df.Type = FrameTypeScreen;
  df.Timestamp = 1741338331123;
  df.Data = jpeg;
  df.Width = 48;
  df.Height = 32;
  Msg m;
  m.Type = "data";
  m.SessionID = "0123abcd";
  m.PayloadB64 = *EncodeDataFrame(df);
  EXPECT_EQ(Hub::ScreenDataMessage("0123abcd", jpeg, 48, 32, 1741338331123), EncodeMsgJSON(m));

  // An empty session id round-trips as empty, and the frame keeps the JPEG bytes and the width
  // unchanged.
  auto back = DecodeMsgJSON(Hub::ScreenDataMessage("", jpeg, 48, 32, 5));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->SessionID, "");
  auto frame = DecodeDataFrame(back->PayloadB64);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  EXPECT_EQ(frame->Data, jpeg);
  EXPECT_EQ(frame->Width, 48);
}

// ---------------------------------------------------------------------------------------------
// TLS identity

std::string opensslFingerprint(const std::string& certPath) {
  // Converts the PEM certificate to DER and hashes the DER with SHA-256. On failure it returns the
  // error text, which then fails the comparison and shows why.
  auto der = RunProgram("/usr/bin/openssl", {"x509", "-in", certPath, "-outform", "DER"}, "");
  if (!der.ok()) return "openssl failed: " + der.error().text();
  return Sha256Hex(der->stdoutText);
}

TEST(TlsIdentity, FirstStartMakesAPrivatePairThatLaterStartsReuse) {
  ::tolvex::testing::TempDir dir;
  std::string state = dir.path() + "/state/gw";
  bool created = false;
  auto first = LoadOrCreateTlsIdentity(state, &created);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(created);
  // 64 lowercase hex digits encode the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(first->fingerprint.size(), 64u);
  EXPECT_EQ(first->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->fingerprint, opensslFingerprint(state + "/gateway-cert.pem"));

  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  // The state folder is created private to its owner, and the key file can be read and written
  // only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((state + "/gateway-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second start finds the saved pair and reuses it instead of making a new one.
  auto second = LoadOrCreateTlsIdentity(state, &created);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(created);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
}

// ---------------------------------------------------------------------------------------------
// State files against a planted link, a FIFO, a device, and a folder others can write

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StateFile, SavesNeverWriteThroughPlantedNamesAndReadsOnlyBoundedRegularFiles) {
  ::tolvex::testing::TempDir dir;
  std::string state = dir.path() + "/state";
  ASSERT_TRUE(PrepareStateDir(state).ok());
  // Another user's file, and a link to it where the old save put its temporary file.
  std::string victim = dir.path() + "/victim";
  { std::ofstream(victim) << "precious"; }
  for (const char* name : {"host-ids.json.tmp", "gateway-key.pem.tmp"}) {
    // Links planted at the temporary names the saves might use, pointing at the victim file.
    ASSERT_EQ(symlink(victim.c_str(), (state + "/" + name).c_str()), 0);
  }
  ASSERT_TRUE(WriteStateFile(state, "host-ids.json", "{}").ok());
  auto id = LoadOrCreateTlsIdentity(state);
  ASSERT_TRUE(id.ok()) << id.error().text();
  // The victim is unchanged, so neither save wrote through the planted links.
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(state + "/host-ids.json"), "{}");
  EXPECT_EQ(slurp(state + "/gateway-key.pem"), id->keyPem);
  // No temporary file is left behind.
  int files = 0;
  // Counts names containing ".tmp.", the form of the temporary names, and ignores the planted
  // ".tmp" links.
  for (const auto& e : std::filesystem::directory_iterator(state)) files += e.path().string().find(".tmp.") != std::string::npos;
  EXPECT_EQ(files, 0);

  // Reading: a FIFO does not hang the start, a device or a link is not read, a large file is refused.
  ASSERT_EQ(mkfifo((state + "/fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (state + "/zero.json").c_str()), 0);
  { std::ofstream(state + "/big.json") << std::string(5000, ' '); }
  for (const char* name : {"fifo.json", "zero.json", "big.json"}) {
    // The limit is 4096 bytes, so big.json, at 5000 bytes, is over it.
    auto r = ReadStateFile(state, name, 4096);
    EXPECT_FALSE(r.ok()) << name;
  }
  EXPECT_FALSE(ReadBoundedFile("/dev/zero", 4096, true).ok());
  // A missing file is not an error: the result is ok and holds no value.
  auto missing = ReadStateFile(state, "none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto fine = ReadStateFile(state, "host-ids.json");
  ASSERT_TRUE(fine.ok());
  // The first dereference unwraps the result and the second unwraps the optional.
  EXPECT_EQ(**fine, "{}");

  // A hub whose records are a FIFO starts (with empty records) instead of hanging.
  std::filesystem::remove(state + "/host-ids.json");
  ASSERT_EQ(mkfifo((state + "/host-ids.json").c_str(), 0600), 0);
  FakeClock clock;
  Hub::Options o;
  o.stateDir = state;
  // Constructing the hub reads its records. With a FIFO there, it must return with no hosts
  // instead of blocking.
  Hub hub(o, clock);
  EXPECT_EQ(hub.onlineHosts(), 0u);
}

TEST(StateFile, AFolderOthersCanWriteIsRefusedWithAClearError) {
  ::tolvex::testing::TempDir dir;
  std::string shared = dir.path() + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // chmod is used because the umask could clear bits requested through mkdir.
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  Error e = PrepareStateDir(shared);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.text().find("can be written by other users (mode 0777)"), std::string::npos) << e.text();
  EXPECT_FALSE(LoadOrCreateTlsIdentity(shared).ok());
  ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  opts.hub.stateDir = shared;
  auto s = Server::Start(opts);
  ASSERT_FALSE(s.ok());
  // The server refuses to start, and its message tells the user how to fix the mode.
  EXPECT_NE(s.error().text().find("chmod 700"), std::string::npos) << s.error().text();
  // 0750 gives the group read access but no write access, and is accepted.
  ASSERT_EQ(chmod(shared.c_str(), 0750), 0);
  EXPECT_TRUE(PrepareStateDir(shared).ok());
  // A missing one is made private.
  ASSERT_TRUE(PrepareStateDir(dir.path() + "/new").ok());
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TlsIdentity, RefusesAKeyOfAnotherCertificate) {
  ::tolvex::testing::TempDir dir;
  auto a = GenerateSelfSigned();
  auto b = GenerateSelfSigned();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->fingerprint, b->fingerprint);
  std::ofstream(dir.path() + "/cert.pem") << a->certPem;
  std::ofstream(dir.path() + "/key.pem") << b->keyPem;
  std::ofstream(dir.path() + "/own.pem") << a->keyPem;
  // A key that belongs to a different certificate is refused.
  EXPECT_FALSE(LoadTlsIdentity(dir.path() + "/cert.pem", dir.path() + "/key.pem").ok());
  EXPECT_FALSE(LoadTlsIdentity(dir.path() + "/missing.pem", dir.path() + "/own.pem").ok());
  // Only the matching key loads, and the fingerprint is the certificate's own.
  auto ok = LoadTlsIdentity(dir.path() + "/cert.pem", dir.path() + "/own.pem");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->fingerprint, a->fingerprint);
}

// ---------------------------------------------------------------------------------------------
// Listen address

TEST(ParseListenAddress, AcceptsTheUsualFormsOnly) {
  struct Case {
    const char* in;
    bool ok;
    const char* address;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:7070", true, "127.0.0.1", 7070}, {"localhost:0", true, "127.0.0.1", 0},
      {"[::1]:7070", true, "::1", 7070},           {":7070", true, "::", 7070},
      {"0.0.0.0:1", true, "0.0.0.0", 1},           {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},                {"127.0.0.1:70700", false, "", 0},
      {"127.0.0.1:7a", false, "", 0},              {"example.invalid:7070", false, "", 0},
  };
  for (const auto& c : cases) {
    auto ep = ParseListenAddress(c.in);
    EXPECT_EQ(ep.ok(), c.ok) << c.in;
    // The address and port are compared only when both the parse and the case expect success.
    if (ep.ok() && c.ok) {
      EXPECT_EQ(ep->address().to_string(), c.address) << c.in;
      EXPECT_EQ(ep->port(), c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace tolvex::gateway
