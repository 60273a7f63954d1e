// SPDX-License-Identifier: Apache-2.0
// The floor the capture benchmarks compare against: XShmGetImage of the whole screen into a
// shared-memory image and tjCompress2 of it at quality 70, 4:2:0, with nothing of ours in
// between. One display connection, image and compressor per object.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>

#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace tolvex::bench {

class BareCapture {
 public:
  BareCapture(const std::string& display, int width, int height) : w_(width), h_(height) {
    dpy_ = XOpenDisplay(display.c_str());
    int scr = DefaultScreen(dpy_);
    img_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, scr), DefaultDepth(dpy_, scr), ZPixmap, nullptr, &info_, w_, h_);
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img_->bytes_per_line) * h_, IPC_CREAT | 0600);
    info_.shmaddr = img_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    XShmAttach(dpy_, &info_);
    XSync(dpy_, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
    tj_ = tjInitCompress();
    cap_ = tjBufSize(w_, h_, TJSAMP_420);
    out_ = tjAlloc(static_cast<int>(cap_));
  }
  ~BareCapture() {
    tjFree(out_);
    tjDestroy(tj_);
    XShmDetach(dpy_, &info_);
    img_->data = nullptr;
    XDestroyImage(img_);
    shmdt(info_.shmaddr);
    XCloseDisplay(dpy_);
  }
  BareCapture(const BareCapture&) = delete;
  BareCapture& operator=(const BareCapture&) = delete;

  void Capture() { XShmGetImage(dpy_, DefaultRootWindow(dpy_), img_, 0, 0, AllPlanes); }
  // Compresses the last capture; its size in bytes.
  unsigned long Encode() {
    unsigned long size = cap_;
    tjCompress2(tj_, reinterpret_cast<unsigned char*>(img_->data), w_, img_->bytes_per_line, h_, TJPF_BGRX, &out_, &size,
                TJSAMP_420, 70, TJFLAG_NOREALLOC);
    return size;
  }

 private:
  int w_, h_;
  Display* dpy_ = nullptr;
  XShmSegmentInfo info_{};
  XImage* img_ = nullptr;
  tjhandle tj_ = nullptr;
  unsigned char* out_ = nullptr;
  unsigned long cap_ = 0;
};

}  // namespace tolvex::bench
