// SPDX-License-Identifier: Apache-2.0
#include "input/input_linux.hpp"

#include <gtest/gtest.h>

#include "input/input_test_support.hpp"
#include "protocol/data_frame.hpp"
#include "util/log.hpp"

// The dispatch table leaves trailing fields (events, offset) at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tolvex {
namespace {

using tolvex::testing::Mouse;

using testing::FixedDisplays;
using testing::InstantClock;
using testing::RecordingRunner;
using testing::RecordingSys;

// Chooses the back ends a harness offers. Uinput and UinputXdotool let /dev/uinput open; the
// others make it fail with EACCES. UinputXdotool and Xdotool install xdotool, Xte installs xte,
// and None installs no program.
enum class Backend { Uinput, UinputXdotool, Xdotool, Xte, None };

// Keyboard descriptor 10 and pointer descriptor 11: the order the controller opens them.
struct Harness {
  // Records every open, ioctl, write and close the controller makes. openErrno, opensLeftOk and
  // writesLeftOk decide which of those calls fail.
  RecordingSys sys;
  // Pretends to run programs. installed lists the programs that are found, failing maps a program
  // to the error its run returns, and calls keeps each run's path, arguments and timeout.
  RecordingRunner runner;
  // Counts sleeps in sleeps and sums them in slept without waiting, so the 200 ms settle costs no
  // time.
  InstantClock clock;
  // Holds the display rectangles (left, top, right, bottom) in bounds. Tests edit them through the
  // reference below, before or after creating the controller.
  std::shared_ptr<FixedDisplays> displaysPtr = std::make_shared<FixedDisplays>();
  FixedDisplays& displays = *displaysPtr;
  // A per-harness flag, so the once-per-process Unicode warning of one test cannot silence it in
  // another.
  std::atomic<bool> unicodeWarned{false};
  // Collects the permission warning block, which would otherwise go to standard error.
  std::string warning;
  std::vector<std::string> logs;
  // Non-root by default; 0 selects the root variant of the warning.
  uid_t euid = 1000;
  // When true, the XTEST probe succeeds with a recording fake instead of failing.
  bool withXtest = false;
  std::vector<std::string> xtestLog;
  // The sink that was active before, put back by the destructor so later tests log normally.
  log::Sink previousSink;

  Harness() {
    // Strips the log prefix from each line, so expectations compare only the message.
    previousSink = log::SetSink([this](const std::string& line) {
      logs.push_back(line.substr(log::Prefix().size()));
    });
  }
  ~Harness() { log::SetSink(previousSink); }

  std::unique_ptr<InputController> Make() {
    // Wires every platform part to the harness. openKWin and openWayland stay empty and so take
    // their defaults.
    InputEnv env;
    env.sys = &sys;
    env.runner = &runner;
    env.clock = &clock;
    env.displays = &displays;
    env.euid = [this] { return euid; };
    env.warningOut = [this](std::string_view s) { warning += s; };
    env.unicodeWarningShown = &unicodeWarned;
    if (withXtest) {
      // The fake appends each injected action, such as "move 1930 20" or "key c down", to
      // xtestLog.
      env.openXTest = [this]() -> Result<std::unique_ptr<XTestInjector>> {
        return std::unique_ptr<XTestInjector>(std::make_unique<testing::RecordingXTest>(&xtestLog));
      };
    } else {
      // Makes the XTEST probe fail with "xtest: off in this test", which then appears in the
      // creation log line.
      env.openXTest = testing::NoXTest;
    }
    return NewInputController(std::move(env));
  }

  // Builds a controller with the chosen back ends.
  std::unique_ptr<InputController> Make(Backend b) {
    if (b == Backend::Uinput || b == Backend::UinputXdotool) {
      sys.openErrno = 0;
    } else {
      sys.openErrno = EACCES;
    }
    if (b == Backend::UinputXdotool || b == Backend::Xdotool) runner.installed = {"xdotool"};
    if (b == Backend::Xte) runner.installed = {"xte"};
    auto ic = Make();
    // Drops creation's own calls and log lines, so each case sees only what its frames cause.
    sys.calls.clear();
    logs.clear();
    return ic;
  }

  // Written events as "kbd 1 30 1" / "ptr 3 0 2020"; a sync reads "kbd sync".
  std::vector<std::string> Events() const {
    // Reads each written buffer as a Linux input_event: 16 bytes of time, then the type at bytes
    // 16–17, the code at 18–19 and the value at 20–23. Type, code and value all zero is a sync
    // report.
    std::vector<std::string> out;
    for (const auto& c : sys.Only("write")) {
      // Assembles a little-endian 16-bit field at byte offset o.
      auto u16 = [&](size_t o) { return c.bytes[o] | c.bytes[o + 1] << 8; };
      int32_t v;
      // The value is copied as a signed 32-bit integer, so a downward wheel step prints as -1.
      std::memcpy(&v, &c.bytes[20], 4);
      // Descriptors 10 and 11 are the keyboard and the pointer; a re-created pointer shows up
      // under its own number.
      std::string dev = c.fd == 10 ? "kbd" : c.fd == 11 ? "ptr" : std::to_string(c.fd);
      if (u16(16) == 0 && u16(18) == 0 && v == 0) {
        out.push_back(dev + " sync");
      } else {
        out.push_back(fmt::format("{} {} {} {}", dev, u16(16), u16(18), v));
      }
    }
    return out;
  }

  // Program runs as "xdotool|mousemove|1930|20".
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    for (const auto& c : runner.calls) {
      std::string s = c.path;
      // Each argument is joined with "|", so an xte argument that holds spaces stays one field.
      for (const auto& a : c.args) s += "|" + a;
      out.push_back(s);
    }
    return out;
  }
};

// Builds a keyboard frame. Action 1 is a press and 0 a release here, and ch is the character the
// viewer reported, empty for none.
DataFrame Key(int64_t code, int64_t action, std::string ch = "", bool ctrl = false,
              bool alt = false, bool shift = false) {
  DataFrame df;
  df.Type = FrameTypeKeyboard;
  df.KeyCode = code;
  df.KeyAction = action;
  df.KeyChar = std::move(ch);
  df.KeyCtrl = ctrl;
  df.KeyAlt = alt;
  df.KeyShift = shift;
  return df;
}

// The frame line of the warning block: 70 copies of one box-drawing character.
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 70; ++i) r += "═";
  return r;
}();

// ---- creation, warning, re-fit, close ----

TEST(InputController, UinputWithXdotoolLogsDevicesAndSettles) {
  Harness h;
  // Two side-by-side 1920x1080 displays span a 3840x1080 virtual desktop.
  h.displays.bounds = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  h.runner.installed = {"xdotool"};
  auto ic = h.Make();
  EXPECT_TRUE(ic->useUinput());
  EXPECT_TRUE(ic->useXdotool());
  EXPECT_FALSE(ic->useXte());
  EXPECT_TRUE(ic->IsAvailable());
  EXPECT_EQ(ic->kbdFd(), 10);
  EXPECT_EQ(ic->ptrFd(), 11);
  // Exactly one settle wait follows creating the devices.
  EXPECT_EQ(h.clock.slept, std::chrono::milliseconds(200));
  EXPECT_EQ(h.logs, std::vector<std::string>{
                        "[INPUT] uinput (kbd fd=10, ptr fd=11, virtual desktop=3840x1080); programs: xdotool"});
  EXPECT_EQ(h.warning, "");
  // The pointer's X axis spans the whole virtual desktop.
  auto abs = h.sys.Only("ioctl_data");
  // Byte 12 of the third data-carrying ioctl holds the axis maximum checked below.
  ASSERT_EQ(abs.size(), 4u);
  int32_t maxX;
  std::memcpy(&maxX, &abs[2].bytes[12], 4);
  // The maximum is the desktop width minus one: 3840 gives 3839.
  EXPECT_EQ(maxX, 3839);
}

TEST(InputController, VirtualDesktopSizeFromTheDisplays) {
  struct Case {
    std::vector<Rect> displays;
    int w, h;
  };
  // The size is the largest right edge and the largest bottom edge over all displays. With no
  // displays, or no positive edge, it falls back to 1920x1080. Case three: max(1920, 3200) = 3200
  // wide and max(1080, 1224) = 1224 high.
  const Case cases[] = {
      {{}, 1920, 1080},
      {{{0, 0, 1280, 1024}}, 1280, 1024},
      {{{0, 0, 1920, 1080}, {1920, 200, 3200, 1224}}, 3200, 1224},
      {{{-1920, -1080, 0, 0}}, 1920, 1080},  // only far edges count; none is positive
  };
  for (const auto& c : cases) {
    Harness h;
    h.displays.bounds = c.displays;
    auto ic = h.Make();
    EXPECT_EQ(ic->screenW(), c.w);
    EXPECT_EQ(ic->screenH(), c.h);
  }
}

TEST(InputController, NoBackendLogsBothErrorsAndWarnsTheUser) {
  Harness h;
  // Both uinput opens fail and no program is installed, so no back end remains.
  h.sys.openErrno = EACCES;
  auto ic = h.Make();
  EXPECT_FALSE(ic->IsAvailable());
  EXPECT_FALSE(ic->useUinput());
  EXPECT_EQ(h.sys.Only("open").size(), 2u);  // the pointer is tried although the keyboard failed
  EXPECT_EQ(h.logs, std::vector<std::string>{
                        "[INPUT] none; uinput unavailable: open /dev/uinput: Permission denied; "
                        "XTest unavailable: xtest: off in this test; programs: none"});
  // The non-root block quotes the uinput error as the cause and lists the shell commands shown. It
  // is compared byte for byte, including its blank lines and frame lines.
  const std::string want = "\n" + kRule + "\n" +
                           "  ⚠  UYARI: KLAVYE/FARE KONTROLÜ ÇALIŞMAYACAK\n" + kRule + "\n\n" +
                           "  Görüntü aktarımı çalışır ama input injection devre dışı.\n"
                           "  Sebep: open /dev/uinput: Permission denied\n\n"
                           "  ÇÖZÜM — 2 seçenekten biri:\n\n"
                           "  [1] sudo ile çalıştır (en hızlı):\n"
                           "      sudo tolvex-remote ...\n\n"
                           "  [2] Kullanıcıyı 'input' grubuna ekle (bir kere yap, unut):\n"
                           "      sudo usermod -aG input $USER\n"
                           "      # sonra logout/login yap\n\n"
                           "  Alternatif fallback (Wayland için zaten çalışmaz):\n"
                           "      sudo apt install xdotool\n\n" +
                           kRule + "\n\n";
  EXPECT_EQ(h.warning, want);
}

TEST(InputController, RootWithoutUinputGetsTheModprobeAdvice) {
  Harness h;
  // Running as root with /dev/uinput absent gets advice to load the kernel module instead of
  // permission advice.
  h.sys.openErrno = ENOENT;
  h.euid = 0;
  auto ic = h.Make();
  const std::string want = "\n" + kRule + "\n" +
                           "  ⚠  UYARI: KLAVYE/FARE KONTROLÜ ÇALIŞMAYACAK\n" + kRule + "\n\n" +
                           "  Görüntü aktarımı çalışır ama input injection devre dışı.\n"
                           "  Sebep: open /dev/uinput: No such file or directory\n\n"
                           "  Root olarak çalışıyorsun ama /dev/uinput yok.\n\n"
                           "  ÇÖZÜM:\n"
                           "      sudo modprobe uinput\n"
                           "      # boot'ta otomatik yüklensin:\n"
                           "      echo uinput | sudo tee /etc/modules-load.d/uinput.conf\n\n" +
                           kRule + "\n\n";
  EXPECT_EQ(h.warning, want);
}

TEST(InputController, HalfCreatedDevicesAreRemovedAndProgramsTakeOver) {
  Harness h;
  // The keyboard device that did open is destroyed and closed once the pointer fails, and only
  // then do the programs take over.
  h.sys.opensLeftOk = 1;  // the keyboard opens, the pointer does not
  h.runner.installed = {"xte"};
  auto ic = h.Make();
  EXPECT_FALSE(ic->useUinput());
  EXPECT_TRUE(ic->useXte());
  EXPECT_TRUE(ic->IsAvailable());
  EXPECT_EQ(ic->kbdFd(), -1);
  // The last two calls are the destroy request on descriptor 10 followed by its close.
  auto destroy = h.sys.calls[h.sys.calls.size() - 2];
  EXPECT_EQ(destroy.request, 0x5502u);
  EXPECT_EQ(destroy.fd, 10);
  EXPECT_EQ(h.sys.calls.back().op, "close");
  EXPECT_EQ(h.logs, std::vector<std::string>{
                        "[INPUT] programs only; uinput unavailable: open /dev/uinput: Permission denied; "
                        "XTest unavailable: xtest: off in this test; programs: xte"});
  EXPECT_EQ(h.warning, "");
  // No settle wait happens, since no device pair survived.
  EXPECT_EQ(h.clock.sleeps, 0);
}

TEST(InputController, UpdateScreenResolutionRefitsOnlyOnDesktopChange) {
  Harness h;
  h.displays.bounds = {{0, 0, 1920, 1080}};
  auto ic = h.Make(Backend::Uinput);
  // Creation's settle is forgotten, so only the re-fit's wait is counted.
  h.clock.sleeps = 0;

  // The selected display's size does not matter; the desktop did not change.
  EXPECT_TRUE(ic->UpdateScreenResolution(800, 600).ok());
  EXPECT_TRUE(h.sys.calls.empty());

  // The added display widens the desktop to 3840 and raises its bottom edge to 1200.
  h.displays.bounds.push_back({1920, 0, 3840, 1200});
  ASSERT_TRUE(ic->UpdateScreenResolution(1920, 1200).ok());
  EXPECT_EQ(h.sys.calls[0].request, 0x5502u);  // old pointer destroyed and closed
  EXPECT_EQ(h.sys.calls[0].fd, 11);
  EXPECT_EQ(h.sys.calls[1].op, "close");
  // The re-created pointer gets the next descriptor, 12.
  EXPECT_EQ(ic->ptrFd(), 12);
  EXPECT_EQ(ic->screenW(), 3840);
  EXPECT_EQ(ic->screenH(), 1200);
  EXPECT_EQ(h.clock.sleeps, 1);
  EXPECT_EQ(h.logs, std::vector<std::string>{
                        "[INPUT] pointer device updated: 3840x1200 (virtual desktop)"});
  auto abs = h.sys.Only("ioctl_data");
  int32_t maxY;
  std::memcpy(&maxY, &abs[2].bytes[12], 4);
  // A height of 1200 gives a maximum of 1199.
  EXPECT_EQ(maxY, 1199);
}

TEST(InputController, FailedRefitKeepsKeyboardAndRetriesOnlyOnNextChange) {
  Harness h;
  h.displays.bounds = {{0, 0, 1920, 1080}};
  auto ic = h.Make(Backend::Uinput);
  // From here every open fails, so the new pointer cannot be made once the old one is gone.
  h.sys.openErrno = EACCES;
  h.displays.bounds = {{0, 0, 2560, 1440}};
  Error err = ic->UpdateScreenResolution(2560, 1440);
  EXPECT_EQ(err.text(), "pointer device recreate failed: open /dev/uinput: Permission denied");
  EXPECT_EQ(ic->ptrFd(), -1);
  // uinput stays selected without a pointer device, so pointer frames fail with EBADF while the
  // keyboard still writes its events.
  EXPECT_TRUE(ic->useUinput());

  EXPECT_EQ(ic->ProcessDataFrame(Mouse(0, 5, 5)).text(), std::strerror(EBADF));
  EXPECT_TRUE(ic->ProcessDataFrame(Key(13, 1)).ok());
  EXPECT_EQ(h.Events(), (std::vector<std::string>{"kbd 1 28 1", "kbd sync"}));

  // The failed size was stored, so asking again for the same desktop opens nothing.
  size_t opens = h.sys.Only("open").size();
  EXPECT_TRUE(ic->UpdateScreenResolution(2560, 1440).ok());  // size already stored
  EXPECT_EQ(h.sys.Only("open").size(), opens);
}

TEST(InputController, UpdateScreenResolutionWithoutUinputDoesNothing) {
  Harness h;
  auto ic = h.Make(Backend::Xdotool);
  h.displays.bounds = {{0, 0, 640, 480}};
  EXPECT_TRUE(ic->UpdateScreenResolution(640, 480).ok());
  // Without uinput there is no device to fit, so no system call is made.
  EXPECT_TRUE(h.sys.calls.empty());
}

TEST(InputController, CloseRemovesBothDevicesAndKeepsPrograms) {
  Harness h;
  auto ic = h.Make(Backend::UinputXdotool);
  ic->Close();
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& c : h.sys.calls) seen.push_back({c.op, c.fd});
  // The keyboard goes first, then the pointer: each gets the destroy ioctl, then close.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                      {"ioctl", 10}, {"close", 10}, {"ioctl", 11}, {"close", 11}}));
  EXPECT_FALSE(ic->useUinput());
  EXPECT_EQ(ic->kbdFd(), -1);
  EXPECT_EQ(ic->ptrFd(), -1);
  EXPECT_TRUE(ic->useXdotool());
  // A second Close makes no system call but logs the same line again.
  ic->Close();  // nothing left to remove, still logged
  EXPECT_EQ(h.logs, (std::vector<std::string>{"[INPUT] uinput devices closed",
                                              "[INPUT] uinput devices closed"}));
  EXPECT_EQ(h.sys.calls.size(), 4u);
  // After Close the programs take the frames.
  ASSERT_TRUE(ic->ProcessDataFrame(Mouse(0, 1, 2)).ok());
  EXPECT_EQ(h.Runs(), std::vector<std::string>{"xdotool|mousemove|1|2"});
}

// ---- dispatch ----

struct DispatchCase {
  std::string name;
  Backend backend;
  std::vector<DataFrame> frames;
  std::vector<std::string> errors;  // one per frame, "" for success
  std::vector<std::string> runs;
  std::vector<std::string> events;
  // Passed to SetDisplayOffset before the frames are replayed.
  std::pair<int, int> offset{0, 0};
};

TEST(InputController, DispatchTable) {
  // The error every frame gets when neither uinput, XTEST nor any program is usable.
  const std::string noTool = "no input tool available";
  // Mouse(action, x, y, button) uses 0 for move, 1 for press, 2 for release and 3 for scroll,
  // where the button field gives the direction. A press or release first moves to its position.
  // Offset 1920 turns x 100 into 2020 on ABS_X (type 3, code 0). Button 2 is middle (274), 3 is
  // right (273), and any other value is left (272). A direction of 0 or above scrolls up:
  // REL_WHEEL +1 or click 4. Below zero scrolls down: -1 or click 5. INT64_MAX plus 1920 wraps to
  // INT64_MIN plus 1919.
  const DispatchCase cases[] = {
      // Pointer.
      {"move on second display, uinput", Backend::Uinput, {Mouse(0, 100, 50)}, {""}, {},
       {"ptr 3 0 2020", "ptr 3 1 50", "ptr sync"}, {1920, 0}},
      {"press right on second display, xdotool", Backend::Xdotool, {Mouse(1, 10, 20, 3)}, {""},
       {"xdotool|mousemove|1930|20", "xdotool|mousedown|3"}, {}, {1920, 0}},
      {"press right on second display, xte", Backend::Xte, {Mouse(1, 10, 20, 3)}, {""},
       {"xte|mousemove 1930 20", "xte|mousedown 3"}, {}, {1920, 0}},
      {"release middle, uinput", Backend::Uinput, {Mouse(2, 1, 2, 2)}, {""}, {},
       {"ptr 3 0 1", "ptr 3 1 2", "ptr sync", "ptr 1 274 0", "ptr sync"}},
      {"buttons 0, 4, -1 act as left", Backend::Xdotool,
       {Mouse(2, 0, 0, 0), Mouse(1, 0, 0, 4), Mouse(1, 0, 0, -1)}, {"", "", ""},
       {"xdotool|mousemove|0|0", "xdotool|mouseup|1", "xdotool|mousemove|0|0",
        "xdotool|mousedown|1", "xdotool|mousemove|0|0", "xdotool|mousedown|1"}},
      {"xte buttons", Backend::Xte, {Mouse(2, 3, 4, 2)}, {""},
       {"xte|mousemove 3 4", "xte|mouseup 2"}},
      {"uinput buttons", Backend::Uinput, {Mouse(1, 0, 0, 3), Mouse(1, 0, 0, 7)}, {"", ""}, {},
       {"ptr 3 0 0", "ptr 3 1 0", "ptr sync", "ptr 1 273 1", "ptr sync", "ptr 3 0 0",
        "ptr 3 1 0", "ptr sync", "ptr 1 272 1", "ptr sync"}},
      {"scroll up and down, uinput", Backend::Uinput,
       {Mouse(3, 99, 99, 0), Mouse(3, 0, 0, 1), Mouse(3, 0, 0, -1), Mouse(3, 0, 0, -5)},
       {"", "", "", ""}, {},
       {"ptr 2 8 1", "ptr sync", "ptr 2 8 1", "ptr sync", "ptr 2 8 -1", "ptr sync",
        "ptr 2 8 -1", "ptr sync"}},
      {"scroll, xdotool and xte", Backend::Xdotool, {Mouse(3, 0, 0, 0), Mouse(3, 0, 0, -2)},
       {"", ""}, {"xdotool|click|4", "xdotool|click|5"}},
      {"scroll, xte", Backend::Xte, {Mouse(3, 0, 0, -1)}, {""}, {"xte|mouseclick 5"}},
      {"unknown pointer action and other kinds ignored", Backend::Xdotool,
       {Mouse(7, 1, 1), [] { DataFrame d; d.Type = FrameTypeInfo; d.Width = 5; return d; }(),
        [] { DataFrame d; d.Type = 99; return d; }()},
       {"", "", ""}, {}},
      {"no tool at all", Backend::None, {Mouse(1, 1, 1, 1), Mouse(3, 0, 0, 0), Key(65, 1)},
       {noTool, noTool, noTool}, {}},
      {"huge coordinates do not trap", Backend::Xdotool,
       {Mouse(0, INT64_MAX, INT64_MIN)}, {""},
       {"xdotool|mousemove|-9223372036854773889|-9223372036854775808"}, {}, {1920, 0}},

      // Keys by code.
      {"printable key typed by xdotool even on uinput; release does nothing",
       Backend::UinputXdotool, {Key(65, 1, "a"), Key(65, 0, "a")}, {"", ""},
       {"xdotool|type|--clearmodifiers|--|a"}, {}},
      {"printable key without programs goes to the virtual keyboard", Backend::Uinput,
       {Key(65, 1, "a"), Key(65, 0, "a")}, {"", ""}, {},
       {"kbd 1 30 1", "kbd sync", "kbd 1 30 0", "kbd sync"}},
      {"xte types with str", Backend::Xte, {Key(83, 1, "S", false, false, true)}, {""},
       {"xte|str S"}},
      {"enter without a character, uinput", Backend::Uinput, {Key(13, 1), Key(13, 0)},
       {"", ""}, {}, {"kbd 1 28 1", "kbd sync", "kbd 1 28 0", "kbd sync"}},
      {"enter with a control character or several characters goes by code", Backend::Xdotool,
       {Key(13, 1, "\r"), Key(13, 0, "ab")}, {"", ""},
       {"xdotool|keydown|Return", "xdotool|keyup|Return"}},
      {"xte keys by name", Backend::Xte, {Key(112, 1), Key(112, 0)}, {"", ""},
       {"xte|keydown F1", "xte|keyup F1"}},
      {"unknown key codes", Backend::Uinput, {Key(173, 1), Key(44, 1)},
       {"unknown keycode: 173", ""}, {}, {"kbd 1 99 1", "kbd sync"}},
      {"print screen has no program name", Backend::Xdotool, {Key(44, 1), Key(0, 0)},
       {"unknown keycode: 44", "unknown keycode: 0"}, {}},
      {"key action 2 does nothing", Backend::Xdotool, {Key(65, 2), Key(65, 2, "a")}, {"", ""},
       {}},

      // Combinations.
      {"ctrl+c on uinput", Backend::Uinput,
       {Key(17, 1, "", true), Key(67, 1, "c", true), Key(67, 0, "c", true), Key(17, 0)},
       {"", "", "", ""}, {},
       {"kbd 1 29 1", "kbd sync", "kbd 1 46 1", "kbd sync", "kbd 1 46 0", "kbd sync",
        "kbd 1 29 0", "kbd sync"}},
      {"ctrl+c with xdotool on uinput still taps through uinput", Backend::UinputXdotool,
       {Key(67, 1, "c", true)}, {""}, {}, {"kbd 1 46 1", "kbd sync", "kbd 1 46 0", "kbd sync"}},
      {"ctrl+c with xdotool", Backend::Xdotool,
       {Key(17, 1, "", true), Key(67, 1, "c", true), Key(67, 0, "c", true), Key(17, 0)},
       {"", "", "", ""},
       {"xdotool|keydown|Control_L", "xdotool|key|c", "xdotool|keyup|Control_L"}},
      {"ctrl+c with only xte", Backend::Xte,
       {Key(17, 1, "", true), Key(67, 1, "c", true), Key(67, 0, "c", true), Key(17, 0)},
       {"", "xdotool not available for combo", "", ""},
       {"xte|keydown Control_L", "xte|keyup Control_L"}},
      {"alt+unknown: dropped on uinput, an error on xdotool", Backend::Uinput,
       {Key(173, 1, "", false, true)}, {""}, {}, {}},
      {"alt+unknown with xdotool", Backend::Xdotool, {Key(173, 1, "", false, true)},
       {"unknown keycode for combo: 173"}, {}},
      {"shift alone is no combination", Backend::Xdotool,
       {Key(16, 1, "", false, false, true), Key(65, 1, "A", false, false, true)}, {"", ""},
       {"xdotool|keydown|Shift_L", "xdotool|type|--clearmodifiers|--|A"}},
      {"alt held while alt itself is released goes by code", Backend::Uinput,
       {Key(18, 0, "", false, true)}, {""}, {}, {"kbd 1 56 0", "kbd sync"}},
      {"typed dash stays text", Backend::Xdotool, {Key(189, 1, "-")}, {""},
       {"xdotool|type|--clearmodifiers|--|-"}},
  };
  // A press carrying one printable character is typed as text by a program, and its release does
  // nothing. Other keys go by browser code, e.g. 13 becomes KEY_ENTER (28) or Return. With ctrl or
  // alt held, the key is tapped as a combination: through uinput when present, else with xdotool
  // key, and xte alone reports an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case keeps the calls, logs and held sets of one case out of the next.
    Harness h;
    auto ic = h.Make(c.backend);
    ic->SetDisplayOffset(c.offset.first, c.offset.second);
    std::vector<std::string> errors;
    for (const auto& f : c.frames) {
      Error err = ic->ProcessDataFrame(f);
      errors.push_back(err.ok() ? "" : err.text());
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(h.Runs(), c.runs);
    EXPECT_EQ(h.Events(), c.events);
    // Every program run carries the 5 s timeout.
    for (const auto& call : h.runner.calls) EXPECT_EQ(call.timeout, kInputProgramTimeout);
  }
}

TEST(InputController, FailedMoveStopsThePressOfTheSameFrame) {
  {
    Harness h;
    auto ic = h.Make(Backend::Xdotool);
    // The move fails, so the press in the same frame is never run.
    h.runner.failing["xdotool"] = Error::New("xdotool: timed out after 5s");
    EXPECT_EQ(ic->ProcessDataFrame(Mouse(1, 1, 1, 1)).text(), "xdotool: timed out after 5s");
    EXPECT_EQ(h.Runs(), std::vector<std::string>{"xdotool|mousemove|1|1"});
  }
  {
    Harness h;
    auto ic = h.Make(Backend::Uinput);
    h.sys.writesLeftOk = 1;  // ABS_X goes out, ABS_Y fails: no sync, no button
    EXPECT_EQ(ic->ProcessDataFrame(Mouse(1, 1, 1, 1)).text(), std::strerror(EIO));
    // Two writes were made: ABS_X succeeded and ABS_Y failed, with nothing after them.
    EXPECT_EQ(h.sys.Only("write").size(), 2u);
  }
}

TEST(InputController, NonAsciiWithoutProgramsWarnsOnceThenFallsBackToKeyCodes) {
  Harness h;
  auto ic = h.Make(Backend::Uinput);
  const std::string want = "cannot type Unicode character \"ş\": xdotool or xte needed";
  EXPECT_EQ(ic->ProcessDataFrame(Key(186, 1, "ş")).text(), want);
  // The repeated press returns the same error but logs nothing new, since the shared flag is
  // already set.
  EXPECT_EQ(ic->ProcessDataFrame(Key(186, 1, "ş")).text(), want);
  EXPECT_EQ(h.logs, (std::vector<std::string>{
                        "⚠ UNICODE HATASI: Türkçe karakter (\"ş\") yazılamıyor — xdotool gerekli",
                        "  Çözüm: sudo apt install xdotool"}));
  // The release goes by key code: 186 is the semicolon key; 0 is not in the table.
  EXPECT_TRUE(ic->ProcessDataFrame(Key(186, 0, "ş")).ok());
  EXPECT_EQ(ic->ProcessDataFrame(Key(0, 0, "ş")).text(), "unknown keycode: 0");
  EXPECT_EQ(h.Events(), (std::vector<std::string>{"kbd 1 39 0", "kbd sync"}));
  // An invalid byte reads as U+FFFD, which is typed only through a program.
  EXPECT_EQ(ic->ProcessDataFrame(Key(0, 1, "\xff")).text(),
            "cannot type Unicode character \"\xef\xbf\xbd\": xdotool or xte needed");
}

TEST(InputController, ProgramsInstalledLaterAreFoundByTyping) {
  Harness h;
  auto ic = h.Make(Backend::None);
  EXPECT_FALSE(ic->IsAvailable());
  // Programs are looked up again when text must be typed, so an install after creation is picked
  // up.
  h.runner.installed = {"xte"};
  ASSERT_TRUE(ic->ProcessDataFrame(Key(186, 1, "ş")).ok());
  // Once found, xte becomes the active back end for the pointer as well.
  EXPECT_TRUE(ic->useXte());
  EXPECT_EQ(h.logs, std::vector<std::string>{
                        "[INPUT] xte runtime'da tespit edildi, aktifleştiriliyor"});
  // From now on xte serves every frame.
  ASSERT_TRUE(ic->ProcessDataFrame(Mouse(0, 4, 5)).ok());
  EXPECT_EQ(h.Runs(), (std::vector<std::string>{"xte|str ş", "xte|mousemove 4 5"}));

  Harness h2;
  auto ic2 = h2.Make(Backend::Uinput);
  // With both programs installed, xdotool is chosen and xte stays unused.
  h2.runner.installed = {"xdotool", "xte"};
  ASSERT_TRUE(ic2->ProcessDataFrame(Key(0, 1, "ü")).ok());
  EXPECT_TRUE(ic2->useXdotool());
  EXPECT_FALSE(ic2->useXte());
  EXPECT_EQ(h2.logs, std::vector<std::string>{
                         "[INPUT] xdotool runtime'da tespit edildi, aktifleştiriliyor"});
  EXPECT_EQ(h2.Runs(), std::vector<std::string>{"xdotool|type|--clearmodifiers|--|ü"});
  // The pointer stays on uinput.
  ASSERT_TRUE(ic2->ProcessDataFrame(Mouse(0, 1, 1)).ok());
  // Only the typing run was recorded, because the move went through the uinput pointer.
  EXPECT_EQ(h2.runner.calls.size(), 1u);
}

TEST(InputController, XTestComesBeforeTheProgramsAndServesPointerAndKeys) {
  Harness h;
  h.withXtest = true;
  auto ic = h.Make(Backend::Xdotool);
  ASSERT_TRUE(ic->useXTest());
  EXPECT_TRUE(ic->IsAvailable());
  ic->SetDisplayOffset(1920, 0);
  // The display offset applies on XTEST too: 10 + 1920 = 1930. A scroll of -1 is button 5 pressed
  // and then released.
  for (const DataFrame& df : {Mouse(1, 10, 20, 3), Mouse(2, 10, 20, 3), Mouse(3, 0, 0, -1), Key(13, 1), Key(13, 0),
                              Key(17, 1), Key(67, 1, "c", /*ctrl=*/true), Key(17, 0)}) {
    ASSERT_TRUE(ic->ProcessDataFrame(df).ok());
  }
  EXPECT_EQ(h.xtestLog, (std::vector<std::string>{
                             "move 1930 20", "button 3 down", "move 1930 20", "button 3 up",
                             "button 5 down", "button 5 up", "key Return down", "key Return up",
                             "key Control_L down", "key c down", "key c up", "key Control_L up"}));
  // Characters the keymap has are typed through XTEST on the press (no program run); the
  // others, and any character while the keymap refuses it, by the program.
  EXPECT_TRUE(h.runner.calls.empty());
  // Cleared so that only the typing frames below are checked.
  h.xtestLog.clear();
  for (const DataFrame& df : {Key(65, 1, "a"), Key(65, 0, "a"), Key(66, 1, "B"), Key(66, 0, "B"), Key(192, 1, "~"),
                              Key(192, 0, "~"), Key(0, 1, "ü"), Key(0, 0, "ü")}) {
    ASSERT_TRUE(ic->ProcessDataFrame(df).ok());
  }
  // Only "a" and "B" went through the keymap. "~" and "ü" fell to xdotool, and no release produced
  // an action.
  EXPECT_EQ(h.xtestLog, (std::vector<std::string>{"type a", "type B"}));
  EXPECT_EQ(h.Runs(), (std::vector<std::string>{"xdotool|type|--clearmodifiers|--|~",
                                                "xdotool|type|--clearmodifiers|--|ü"}));
}

TEST(InputController, ReleaseHeldLetsGoOfWhatTheViewerStillHolds) {
  // Both a device back end and a program back end must track and release the same things.
  for (Backend b : {Backend::Uinput, Backend::Xdotool}) {
    Harness h;
    auto ic = h.Make(b);
    for (const DataFrame& df : {Key(16, 1), Key(17, 1), Key(17, 0), Mouse(1, 5, 5, 1), Mouse(1, 5, 5, 7),
                                Mouse(1, 5, 5, 3), Mouse(2, 5, 5, 3)}) {
      ASSERT_TRUE(ic->ProcessDataFrame(df).ok());
    }
    // Shift (16) is still held because ctrl was released. Buttons 1 and 7 both count as left, one
    // entry, and 3 was pressed and released.
    EXPECT_EQ(ic->heldKeys(), std::set<int64_t>{16});
    EXPECT_EQ(ic->heldButtons(), std::set<int64_t>{1});  // 7 acts as left
    h.sys.calls.clear();
    h.runner.calls.clear();
    ASSERT_TRUE(ic->ReleaseHeld().ok());
    if (b == Backend::Uinput) {
      // Releasing Shift is KEY_LEFTSHIFT (42) going to 0, and releasing left is BTN_LEFT (272)
      // going to 0, each followed by a sync.
      EXPECT_EQ(h.Events(), (std::vector<std::string>{"kbd 1 42 0", "kbd sync", "ptr 1 272 0", "ptr sync"}));
    } else {
      EXPECT_EQ(h.Runs(), (std::vector<std::string>{"xdotool|keyup|Shift_L", "xdotool|mouseup|1"}));
    }
    EXPECT_TRUE(ic->heldKeys().empty());
    EXPECT_TRUE(ic->heldButtons().empty());
    h.runner.calls.clear();
    // Both sets are now empty, so a second call runs nothing.
    ASSERT_TRUE(ic->ReleaseHeld().ok());  // nothing left to release
    EXPECT_TRUE(h.runner.calls.empty());
  }
}

}  // namespace
}  // namespace tolvex
