// SPDX-License-Identifier: Apache-2.0
#include "input/uinput.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "input/input_test_support.hpp"
#include "input/keytables.hpp"

namespace tolvex {
namespace {

using testing::RecordingSys;

// Little-endian readers for checking record bytes field by field.
uint16_t U16(const std::vector<uint8_t>& b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
// The bytes are widened to unsigned before shifting, so byte 3 shifted by 24 cannot overflow a
// signed int. For example, FB FF FF FF reads as -5.
int32_t I32(const std::vector<uint8_t>& b, size_t off) {
  return int32_t(uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
                 uint32_t(b[off + 3]) << 24);
}

// Checks the 92-byte setup record: id fields at offsets 0, 2, 4 and 6, the name padded with zeros
// through byte 87, and FFEffectsMax at 88.
void ExpectSetup(const std::vector<uint8_t>& b, uint16_t product, const std::string& name) {
  ASSERT_EQ(b.size(), 92u);
  EXPECT_EQ(U16(b, 0), 3);  // USB
  EXPECT_EQ(U16(b, 2), 0x1234);
  EXPECT_EQ(U16(b, 4), product);
  EXPECT_EQ(U16(b, 6), 1);
  std::vector<uint8_t> want_name(80, 0);
  std::memcpy(want_name.data(), name.data(), name.size());
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.begin() + 88), want_name);
  EXPECT_EQ(I32(b, 88), 0);  // no force-feedback effects
}

// Checks the 28-byte axis record: code at 0, zero padding at 2, then the six absInfo fields from
// offset 4.
void ExpectAbsSetup(const std::vector<uint8_t>& b, uint16_t axis, int32_t max) {
  ASSERT_EQ(b.size(), 28u);
  EXPECT_EQ(U16(b, 0), axis);
  EXPECT_EQ(U16(b, 2), 0);  // padding
  EXPECT_EQ(I32(b, 4), 0);  // value
  EXPECT_EQ(I32(b, 8), 0);  // minimum
  EXPECT_EQ(I32(b, 12), max);
  EXPECT_EQ(I32(b, 16), 0);  // fuzz
  EXPECT_EQ(I32(b, 20), 0);  // flat
  EXPECT_EQ(I32(b, 24), 1);  // resolution
}

// RecordingSys hands out descriptor 10. The total number of calls follows from open, EV_KEY, one
// KEYBIT per key, setup and create.
TEST(UinputDevices, KeyboardIoctlSequenceAndSetupRecord) {
  RecordingSys sys;
  DeviceResult kbd = createKeyboardDevice(sys);
  ASSERT_TRUE(kbd.err.ok()) << kbd.err.text();
  EXPECT_EQ(kbd.fd, 10);

  const auto& c = sys.calls;
  ASSERT_EQ(c.size(), 1 + 1 + allLinuxKeys.size() + 1 + 1);
  EXPECT_EQ(c[0].op, "open");
  EXPECT_EQ(std::string(c[0].bytes.begin(), c[0].bytes.end()), "/dev/uinput");
  EXPECT_EQ(c[1].op, "ioctl");
  EXPECT_EQ(c[1].request, 0x40045564u);
  EXPECT_EQ(c[1].value, 1u);  // EV_KEY
  // Key bits are requested in allLinuxKeys order, all on the opened descriptor.
  for (size_t i = 0; i < allLinuxKeys.size(); ++i) {
    EXPECT_EQ(c[2 + i].request, 0x40045565u);
    EXPECT_EQ(c[2 + i].value, allLinuxKeys[i]);
    EXPECT_EQ(c[2 + i].fd, 10);
  }
  const auto& setup = c[2 + allLinuxKeys.size()];
  EXPECT_EQ(setup.op, "ioctl_data");
  EXPECT_EQ(setup.request, 0x405C5503u);
  ExpectSetup(setup.bytes, 0x5678, "Tolvex Virtual Keyboard");
  EXPECT_EQ(c.back().op, "ioctl");
  EXPECT_EQ(c.back().request, 0x5501u);
}

// Only("ioctl") keeps the integer ioctls, including the final create, in call order. 3840x1080
// yields axis maxima 3839 and 1079.
TEST(UinputDevices, PointerIoctlSequenceAxesSpanTheDesktop) {
  RecordingSys sys;
  DeviceResult ptr = createPointerDevice(sys, 3840, 1080);
  ASSERT_TRUE(ptr.err.ok()) << ptr.err.text();

  std::vector<std::pair<unsigned long, unsigned long>> enabling;
  for (const auto& call : sys.Only("ioctl")) enabling.push_back({call.request, call.value});
  const std::vector<std::pair<unsigned long, unsigned long>> want = {
      {0x40045564, 1},   {0x40045565, 272}, {0x40045565, 273}, {0x40045565, 274},
      {0x40045564, 3},   {0x40045567, 0},   {0x40045567, 1},   {0x40045564, 2},
      {0x40045566, 8},   {0x5501, 0}};
  EXPECT_EQ(enabling, want);

  auto data = sys.Only("ioctl_data");
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].request, 0x405C5503u);
  ExpectSetup(data[0].bytes, 0x5679, "Tolvex Virtual Pointer");
  EXPECT_EQ(data[1].request, 0x401C5504u);
  ExpectAbsSetup(data[1].bytes, 0, 3839);
  EXPECT_EQ(data[2].request, 0x401C5504u);
  ExpectAbsSetup(data[2].bytes, 1, 1079);
  // Order: enabling ioctls, setup, X, Y, create.
  EXPECT_EQ(sys.calls[10].request, 0x405C5503u);
  EXPECT_EQ(sys.calls.back().request, 0x5501u);
}

// The EVBIT and KEYBIT requests are refused, yet creation still succeeds.
TEST(UinputDevices, PointerIgnoresRefusedEnablingSteps) {
  RecordingSys sys;
  sys.failingIoctls = {{0x40045564, ~0UL}, {0x40045565, ~0UL}};
  DeviceResult ptr = createPointerDevice(sys, 100, 100);
  EXPECT_TRUE(ptr.err.ok());
  EXPECT_EQ(ptr.fd, 10);
}

// Each case fails one step. The expected text is the step name plus the failure text RecordingSys
// produces. The descriptor must be closed exactly once, as the last call.
TEST(UinputDevices, EveryFailingStepClosesTheDescriptorAndNamesTheStep) {
  struct Case {
    bool keyboard;
    std::pair<unsigned long, unsigned long> failing;
    std::string text;
  };
  const Case cases[] = {
      {true, {0x40045564, 1}, "UI_SET_EVBIT EV_KEY: Operation not permitted"},
      {true, {0x40045565, 99}, "UI_SET_KEYBIT 99: Operation not permitted"},
      {true, {0x405C5503, ~0UL}, "UI_DEV_SETUP: Operation not permitted"},
      {true, {0x5501, 0}, "UI_DEV_CREATE: Operation not permitted"},
      {false, {0x405C5503, ~0UL}, "UI_DEV_SETUP: Operation not permitted"},
      {false, {0x401C5504, ~0UL}, "UI_ABS_SETUP X: Operation not permitted"},
      {false, {0x5501, 0}, "UI_DEV_CREATE: Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RecordingSys sys;
    sys.failingIoctls = {c.failing};
    DeviceResult r = c.keyboard ? createKeyboardDevice(sys) : createPointerDevice(sys, 10, 10);
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.err.text(), c.text);
    ASSERT_EQ(sys.calls.back().op, "close");
    EXPECT_EQ(sys.calls.back().fd, 10);
    EXPECT_EQ(sys.Only("close").size(), 1u);
  }
}

// Runs only where /dev/uinput is not writable. Open then fails with EACCES if the file exists, or
// ENOENT if it does not.
TEST(UinputDevices, OpenFailuresOnTheRealSystem) {
  // No machine of ours has a usable /dev/uinput for this test user: the real open fails.
  if (::access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "/dev/uinput is usable here";
  DeviceResult kbd = createKeyboardDevice(RealUinputSys());
  DeviceResult ptr = createPointerDevice(RealUinputSys(), 1920, 1080);
  EXPECT_EQ(kbd.fd, -1);
  EXPECT_EQ(ptr.fd, -1);
  std::string sys_text = ::access("/dev/uinput", F_OK) == 0 ? std::strerror(EACCES)
                                                            : std::strerror(ENOENT);
  EXPECT_EQ(kbd.err.text(), "open /dev/uinput: " + sys_text);
  EXPECT_EQ(ptr.err.text(), "open /dev/uinput: " + sys_text);
}

// In the 24-byte event, type sits at offset 16, code at 18 and value at 20, little-endian, so -5
// is FB FF FF FF. The sync event is all zeros.
TEST(UinputDevices, EventBytesAndButtonMapping) {
  RecordingSys sys;
  ASSERT_TRUE(emitEvent(sys, 7, _EV_ABS, _ABS_Y, -5).ok());
  ASSERT_TRUE(syncEvent(sys, 7).ok());
  ASSERT_EQ(sys.calls.size(), 2u);
  std::vector<uint8_t> want(24, 0);
  want[16] = 3;                                       // EV_ABS
  want[18] = 1;                                       // ABS_Y
  want[20] = 0xFB, want[21] = want[22] = want[23] = 0xFF;  // -5
  EXPECT_EQ(sys.calls[0].bytes, want);
  EXPECT_EQ(sys.calls[0].fd, 7);
  EXPECT_EQ(sys.calls[1].bytes, std::vector<uint8_t>(24, 0));

  // A device that could not be created fails like a closed descriptor, without a write.
  Error err = emitEvent(sys, -1, _EV_KEY, 30, 1);
  EXPECT_EQ(err.text(), std::strerror(EBADF));
  // The call count is unchanged, so the -1 descriptor caused no write.
  EXPECT_EQ(sys.calls.size(), 2u);

  // Every number except 2 and 3 maps to left, including 0, negatives and large values.
  for (int64_t b : {0, 1, 4, -1, 99}) EXPECT_EQ(jsButtonToEvdev(b), _BTN_LEFT) << b;
  EXPECT_EQ(jsButtonToEvdev(2), _BTN_MIDDLE);
  EXPECT_EQ(jsButtonToEvdev(3), _BTN_RIGHT);
}

TEST(UinputDevices, DestroyIssuesDestroyThenClose) {
  RecordingSys sys;
  destroyDevice(sys, 12);
  destroyDevice(sys, -1);
  // Only two calls are recorded, because destroyDevice(-1) records nothing.
  ASSERT_EQ(sys.calls.size(), 2u);
  EXPECT_EQ(sys.calls[0].request, 0x5502u);
  EXPECT_EQ(sys.calls[0].fd, 12);
  EXPECT_EQ(sys.calls[1].op, "close");
}

}  // namespace
}  // namespace tolvex
