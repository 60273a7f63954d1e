// SPDX-License-Identifier: Apache-2.0
// Virtual input devices through the kernel's uinput interface ("/dev/uinput"): a keyboard
// that can emit every key of allLinuxKeys, and a pointer with three buttons, a wheel and
// absolute X/Y axes spanning the virtual desktop.
//
// Every system call goes through UinputSys so that tests can check the exact ioctl
// sequence, request numbers and record bytes on machines without /dev/uinput.
// Thread-safety: the functions here keep no state; a descriptor must be written by one
// thread at a time (the session's message loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace tolvex {

// Kernel constants (linux/input.h, linux/input-event-codes.h, linux/uinput.h).
inline constexpr unsigned long _UI_SET_EVBIT = 0x40045564;
inline constexpr unsigned long _UI_SET_KEYBIT = 0x40045565;
inline constexpr unsigned long _UI_SET_RELBIT = 0x40045566;
inline constexpr unsigned long _UI_SET_ABSBIT = 0x40045567;
inline constexpr unsigned long _UI_DEV_SETUP = 0x405C5503;
inline constexpr unsigned long _UI_ABS_SETUP = 0x401C5504;
inline constexpr unsigned long _UI_DEV_CREATE = 0x5501;
inline constexpr unsigned long _UI_DEV_DESTROY = 0x5502;

inline constexpr uint16_t _EV_SYN = 0;
inline constexpr uint16_t _SYN_REPORT = 0;
inline constexpr uint16_t _EV_KEY = 1;
inline constexpr uint16_t _EV_REL = 2;
inline constexpr uint16_t _REL_WHEEL = 8;
inline constexpr uint16_t _EV_ABS = 3;
inline constexpr uint16_t _ABS_X = 0;
inline constexpr uint16_t _ABS_Y = 1;
inline constexpr uint16_t _BTN_LEFT = 272;
inline constexpr uint16_t _BTN_RIGHT = 273;
inline constexpr uint16_t _BTN_MIDDLE = 274;
inline constexpr uint16_t _BUS_USB = 3;

inline constexpr const char* kUinputPath = "/dev/uinput";

// Kernel record layouts (x86-64, little-endian).
struct inputID {
  uint16_t Bustype;
  uint16_t Vendor;
  uint16_t Product;
  uint16_t Version;
};
static_assert(sizeof(inputID) == 8);

struct uinputSetup {
  inputID ID;
  char Name[80];
  uint32_t FFEffectsMax;
};
static_assert(sizeof(uinputSetup) == 92 && offsetof(uinputSetup, Name) == 8 &&
              offsetof(uinputSetup, FFEffectsMax) == 88);

struct absInfo {
  int32_t Value;
  int32_t Minimum;
  int32_t Maximum;
  int32_t Fuzz;
  int32_t Flat;
  int32_t Resolution;
};
static_assert(sizeof(absInfo) == 24);

struct uinputAbsSetup {
  uint16_t Code;
  uint16_t Pad;  // always zero
  absInfo AbsInfo;
};
static_assert(sizeof(uinputAbsSetup) == 28 && offsetof(uinputAbsSetup, AbsInfo) == 4);

// One input event as written to a device; the time stamp is left zero.
struct inputEvent {
  int64_t Sec;
  int64_t Usec;
  uint16_t Type;
  uint16_t Code;
  int32_t Value;
};
static_assert(sizeof(inputEvent) == 24 && offsetof(inputEvent, Type) == 16 &&
              offsetof(inputEvent, Value) == 20);

// The system calls the devices need. Errors carry the system's error text (strerror).
class UinputSys {
 public:
  virtual ~UinputSys() = default;
  // Opens path write-only and non-blocking; returns the descriptor.
  virtual Result<int> Open(const std::string& path) = 0;
  // ioctl with an integer argument.
  virtual Error Ioctl(int fd, unsigned long request, unsigned long value) = 0;
  // ioctl whose argument is the address of a record of `size` bytes.
  virtual Error IoctlData(int fd, unsigned long request, const void* record, size_t size) = 0;
  // One write(2); a short write is not reported.
  virtual Error Write(int fd, const void* data, size_t size) = 0;
  virtual Error Close(int fd) = 0;
};

// The real system calls.
UinputSys& RealUinputSys();

// A created device: its descriptor (-1 on failure) and the creation error.
struct DeviceResult {
  int fd = -1;
  Error err;
};

// Creates the virtual keyboard ("Tolvex Virtual Keyboard", USB 1234:5678). On failure the
// descriptor is closed and the error names the failing step.
DeviceResult createKeyboardDevice(UinputSys& sys);

// Creates the virtual pointer ("Tolvex Virtual Pointer", USB 1234:5679) whose X axis spans
// 0..width-1 and Y axis 0..height-1. The enabling ioctls' results are ignored.
DeviceResult createPointerDevice(UinputSys& sys, int width, int height);

// UI_DEV_DESTROY then close; both results ignored. Does nothing for a negative descriptor.
void destroyDevice(UinputSys& sys, int fd);

// One ioctl with an integer argument / with a record.
Error uinputIoctl(UinputSys& sys, int fd, unsigned long request, unsigned long value);
Error uinputIoctlData(UinputSys& sys, int fd, unsigned long request, const void* record,
                      size_t size);

// Writes one 24-byte event in a single write. A negative descriptor (a device that could
// not be created) fails like the kernel would, with EBADF.
Error emitEvent(UinputSys& sys, int fd, uint16_t type, uint16_t code, int32_t value);
// EV_SYN / SYN_REPORT / 0.
Error syncEvent(UinputSys& sys, int fd);

// Viewer button number -> evdev button: 2 middle, 3 right, anything else left.
uint16_t jsButtonToEvdev(int64_t button);

}  // namespace tolvex
