// SPDX-License-Identifier: Apache-2.0
#include "input/uinput.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "input/keytables.hpp"

namespace tolvex {
namespace {

// The system's error text alone, as the device errors quote it after their own prefix.
Error SysError(int errnum) { return Error::New(std::strerror(errnum)); }

// Each method is a single system call whose failure becomes an Error carrying only the strerror
// text. Open uses O_NONBLOCK, so a write to a busy device fails with EAGAIN instead of waiting.
class RealSys final : public UinputSys {
 public:
  Result<int> Open(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return SysError(errno);
    return fd;
  }
  Error Ioctl(int fd, unsigned long request, unsigned long value) override {
    if (::ioctl(fd, request, value) < 0) return SysError(errno);
    return {};
  }
  // The size is not passed to ioctl. It exists in the interface for implementations that record
  // the record's bytes.
  Error IoctlData(int fd, unsigned long request, const void* record, size_t) override {
    if (::ioctl(fd, request, record) < 0) return SysError(errno);
    return {};
  }
  Error Write(int fd, const void* data, size_t size) override {
    ssize_t n;
    // Only EINTR is retried. A partial write counts as success.
    do {
      n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return SysError(errno);
    return {};
  }
  Error Close(int fd) override {
    if (::close(fd) < 0) return SysError(errno);
    return {};
  }
};

// Zeroing first clears the padding and the unused name bytes. strncpy with size-1 keeps the final
// Name byte zero, so a name of 80 or more characters is cut to 79 and stays terminated. The
// version is always 1.
uinputSetup MakeSetup(uint16_t product, const char* name) {
  uinputSetup s;
  std::memset(&s, 0, sizeof s);
  s.ID = inputID{_BUS_USB, 0x1234, product, 1};
  std::strncpy(s.Name, name, sizeof s.Name - 1);
  s.FFEffectsMax = 0;
  return s;
}

// The axis spans 0..max, with fuzz and flat at zero and resolution 1.
uinputAbsSetup MakeAbsSetup(uint16_t code, int max) {
  uinputAbsSetup a;
  std::memset(&a, 0, sizeof a);
  a.Code = code;
  a.AbsInfo = absInfo{0, 0, max, 0, 0, 1};
  return a;
}

}  // namespace

// One instance, created on first use and shared by every caller.
UinputSys& RealUinputSys() {
  static RealSys sys;
  return sys;
}

Error uinputIoctl(UinputSys& sys, int fd, unsigned long request, unsigned long value) {
  return sys.Ioctl(fd, request, value);
}

Error uinputIoctlData(UinputSys& sys, int fd, unsigned long request, const void* record,
                      size_t size) {
  return sys.IoctlData(fd, request, record, size);
}

// Runs open, EV_KEY, one KEYBIT per allLinuxKeys entry in table order, DEV_SETUP, then DEV_CREATE.
// The first failure closes the descriptor and returns -1 with the step named, for example
// "UI_SET_KEYBIT 99: <system text>".
DeviceResult createKeyboardDevice(UinputSys& sys) {
  auto opened = sys.Open(kUinputPath);
  if (!opened.ok()) {
    // No hint here: the caller knows whether the user is root, and advises accordingly.
    return {-1, Wrap(opened.error(), fmt::format("open {}: %w", kUinputPath))};
  }
  int fd = *opened;
  // The close result is ignored so that the failing step's error is the one reported.
  auto fail = [&](Error err) {
    (void)sys.Close(fd);
    return DeviceResult{-1, std::move(err)};
  };
  // EV_KEY is enabled before any key bit.
  if (auto err = uinputIoctl(sys, fd, _UI_SET_EVBIT, _EV_KEY); !err.ok()) {
    return fail(Wrap(err, "UI_SET_EVBIT EV_KEY: %w"));
  }
  for (uint16_t key : allLinuxKeys) {
    if (auto err = uinputIoctl(sys, fd, _UI_SET_KEYBIT, key); !err.ok()) {
      return fail(Wrap(err, fmt::format("UI_SET_KEYBIT {}: %w", key)));
    }
  }
  const uinputSetup setup = MakeSetup(0x5678, "Tolvex Virtual Keyboard");
  if (auto err = uinputIoctlData(sys, fd, _UI_DEV_SETUP, &setup, sizeof setup); !err.ok()) {
    return fail(Wrap(err, "UI_DEV_SETUP: %w"));
  }
  if (auto err = uinputIoctl(sys, fd, _UI_DEV_CREATE, 0); !err.ok()) {
    return fail(Wrap(err, "UI_DEV_CREATE: %w"));
  }
  return {fd, {}};
}

// Each axis maximum is size-1, so 3840x1080 gives X 0..3839 and Y 0..1079. The axis setups come
// after UI_DEV_SETUP and before UI_DEV_CREATE. Only the setup and create steps can fail the call.
DeviceResult createPointerDevice(UinputSys& sys, int width, int height) {
  auto opened = sys.Open(kUinputPath);
  if (!opened.ok()) {
    return {-1, Wrap(opened.error(), fmt::format("open {}: %w", kUinputPath))};
  }
  int fd = *opened;
  auto fail = [&](Error err) {
    (void)sys.Close(fd);
    return DeviceResult{-1, std::move(err)};
  };
  // A refused enabling step does not stop the creation: the kernel reports the real
  // problem at UI_DEV_SETUP or UI_DEV_CREATE.
  (void)uinputIoctl(sys, fd, _UI_SET_EVBIT, _EV_KEY);
  (void)uinputIoctl(sys, fd, _UI_SET_KEYBIT, _BTN_LEFT);
  (void)uinputIoctl(sys, fd, _UI_SET_KEYBIT, _BTN_RIGHT);
  (void)uinputIoctl(sys, fd, _UI_SET_KEYBIT, _BTN_MIDDLE);
  (void)uinputIoctl(sys, fd, _UI_SET_EVBIT, _EV_ABS);
  (void)uinputIoctl(sys, fd, _UI_SET_ABSBIT, _ABS_X);
  (void)uinputIoctl(sys, fd, _UI_SET_ABSBIT, _ABS_Y);
  (void)uinputIoctl(sys, fd, _UI_SET_EVBIT, _EV_REL);
  (void)uinputIoctl(sys, fd, _UI_SET_RELBIT, _REL_WHEEL);

  const uinputSetup setup = MakeSetup(0x5679, "Tolvex Virtual Pointer");
  if (auto err = uinputIoctlData(sys, fd, _UI_DEV_SETUP, &setup, sizeof setup); !err.ok()) {
    return fail(Wrap(err, "UI_DEV_SETUP: %w"));
  }
  const uinputAbsSetup absX = MakeAbsSetup(_ABS_X, width - 1);
  if (auto err = uinputIoctlData(sys, fd, _UI_ABS_SETUP, &absX, sizeof absX); !err.ok()) {
    return fail(Wrap(err, "UI_ABS_SETUP X: %w"));
  }
  const uinputAbsSetup absY = MakeAbsSetup(_ABS_Y, height - 1);
  if (auto err = uinputIoctlData(sys, fd, _UI_ABS_SETUP, &absY, sizeof absY); !err.ok()) {
    return fail(Wrap(err, "UI_ABS_SETUP Y: %w"));
  }
  if (auto err = uinputIoctl(sys, fd, _UI_DEV_CREATE, 0); !err.ok()) {
    return fail(Wrap(err, "UI_DEV_CREATE: %w"));
  }
  return {fd, {}};
}

// A negative descriptor, such as one from a failed creation, makes this a no-op. So it can be
// called for any DeviceResult.
void destroyDevice(UinputSys& sys, int fd) {
  if (fd < 0) return;
  (void)uinputIoctl(sys, fd, _UI_DEV_DESTROY, 0);
  (void)sys.Close(fd);
}

// The event is zeroed, so both time fields are 0. A negative descriptor returns EBADF without
// calling Write.
Error emitEvent(UinputSys& sys, int fd, uint16_t type, uint16_t code, int32_t value) {
  if (fd < 0) return SysError(EBADF);
  inputEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.Type = type;
  ev.Code = code;
  ev.Value = value;
  return sys.Write(fd, &ev, sizeof ev);
}

// All three fields are zero, so the written event is 24 zero bytes.
Error syncEvent(UinputSys& sys, int fd) { return emitEvent(sys, fd, _EV_SYN, _SYN_REPORT, 0); }

uint16_t jsButtonToEvdev(int64_t button) {
  switch (button) {
    case 2:
      return _BTN_MIDDLE;
    case 3:
      return _BTN_RIGHT;
    default:
      return _BTN_LEFT;
  }
}

}  // namespace tolvex
