// SPDX-License-Identifier: Apache-2.0
#include "capture/pipewire_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "util/log.hpp"
#include "util/mutex.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>
#pragma GCC diagnostic pop

namespace tolvex {

namespace {

// Largest picture accepted from a producer (a 8K monitor, generously).
constexpr int kMaxSide = 16384;

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

bool orderOf(uint32_t fmt, PixelOrder* order) {
  switch (fmt) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      *order = PixelOrder::BGRX;
      return true;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      *order = PixelOrder::RGBX;
      return true;
    default:
      return false;
  }
}

}  // namespace

struct PipeWireStream::State {
  Options opts;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};

  Mutex mu;
  CondVar cv;
  Format format GUARDED_BY(mu);
  std::vector<uint8_t> picture GUARDED_BY(mu);  // rows of 4 × width bytes
  int picW GUARDED_BY(mu) = 0;
  int picH GUARDED_BY(mu) = 0;
  PixelOrder picOrder GUARDED_BY(mu) = PixelOrder::BGRX;
  uint64_t pictures GUARDED_BY(mu) = 0;
  Error lost GUARDED_BY(mu);

  void setLost(Error err) EXCLUDES(mu) {
    {
      MutexLock lk(mu);
      if (!lost.ok()) return;
      lost = std::move(err);
    }
    cv.NotifyAll();
  }

  // PipeWire thread.
  void onParamChanged(uint32_t id, const spa_pod* param);
  void onProcess();
  void onStateChanged(pw_stream_state old, pw_stream_state state, const char* error);
};

namespace {

void onCoreError(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
  auto* st = static_cast<PipeWireStream::State*>(data);
  if (id != PW_ID_CORE) return;
  st->setLost(Errorf("PipeWire bağlantısı koptu: {} ({})", message ? message : "", spa_strerror(res)));
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = onCoreError;
  return e;
}();

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = [](void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    static_cast<PipeWireStream::State*>(data)->onStateChanged(old, state, error);
  };
  e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
    static_cast<PipeWireStream::State*>(data)->onParamChanged(id, param);
  };
  e.process = [](void* data) { static_cast<PipeWireStream::State*>(data)->onProcess(); };
  return e;
}();

}  // namespace

void PipeWireStream::State::onStateChanged(pw_stream_state /*old*/, pw_stream_state state, const char* error) {
  if (state == PW_STREAM_STATE_ERROR) {
    setLost(Errorf("PipeWire akışı hata verdi: {}", error ? error : "?"));
  } else if (state == PW_STREAM_STATE_UNCONNECTED) {
    setLost(Error::New("PipeWire akışı kapandı"));
  }
}

void PipeWireStream::State::onParamChanged(uint32_t id, const spa_pod* param) {
  if (param == nullptr || id != SPA_PARAM_Format) return;
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    return;
  }
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  PixelOrder order;
  if (!orderOf(info.format, &order) || info.size.width == 0 || info.size.height == 0 ||
      info.size.width > kMaxSide || info.size.height > kMaxSide) {
    setLost(Errorf("PipeWire akışı kullanılamayan bir biçim seçti ({}, {}x{})", info.format, info.size.width,
                   info.size.height));
    return;
  }
  {
    MutexLock lk(mu);
    format = Format{static_cast<int>(info.size.width), static_cast<int>(info.size.height), order, info.format};
  }
  // Shared memory only: a DMA-BUF needs a GPU to read.
  uint8_t buf[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,                          //
      SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16),                //
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),                                    //
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  pw_stream_update_params(stream, params, 1);
}

void PipeWireStream::State::onProcess() {
  // Only the newest buffer counts: older ones go straight back.
  pw_buffer* b = nullptr;
  while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
    if (b) pw_stream_queue_buffer(stream, b);
    b = next;
  }
  if (b == nullptr) return;
  spa_buffer* buf = b->buffer;
  std::vector<RowRange> rows;
  bool whole = false;
  bool changed = false;
  if (buf->n_datas >= 1 && buf->datas[0].data != nullptr && buf->datas[0].chunk != nullptr) {
    const spa_data& d = buf->datas[0];
    const spa_chunk& c = *d.chunk;
    bool corrupted = (c.flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
    if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
        h && (h->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
      corrupted = true;
    }
    MutexLock lk(mu);
    const int w = format.width, h = format.height;
    const size_t rowBytes = static_cast<size_t>(w) * 4;
    size_t stride = c.stride > 0 ? static_cast<size_t>(c.stride) : rowBytes;
    size_t offset = d.maxsize > 0 ? c.offset % d.maxsize : 0;
    // A chunk of size 0 carries only metadata (a cursor move): no new picture.
    if (!corrupted && c.size > 0 && w > 0 && h > 0 && stride >= rowBytes &&
        offset + stride * static_cast<size_t>(h - 1) + rowBytes <= d.maxsize) {
      const auto* src = static_cast<const uint8_t*>(d.data) + offset;
      if (picW != w || picH != h || picOrder != format.order || picture.empty()) {
        picture.assign(rowBytes * static_cast<size_t>(h), 0);
        picW = w;
        picH = h;
        picOrder = format.order;
        whole = true;
      }
      for (int y = 0; y < h; ++y) {
        const uint8_t* s = src + stride * static_cast<size_t>(y);
        uint8_t* p = picture.data() + rowBytes * static_cast<size_t>(y);
        if (!whole && std::memcmp(s, p, rowBytes) == 0) continue;
        std::memcpy(p, s, rowBytes);
        if (!rows.empty() && rows.back().end == y) {
          rows.back().end = y + 1;
        } else {
          rows.push_back(RowRange{y, y + 1});
        }
      }
      ++pictures;
      changed = true;
    }
  }
  pw_stream_queue_buffer(stream, b);
  if (changed) {
    cv.NotifyAll();
    if (opts.onChange && (whole || !rows.empty())) opts.onChange(rows, whole);
  }
}

Result<std::unique_ptr<PipeWireStream>> PipeWireStream::Start(Options opts) {
  initPipeWire();
  auto st = std::make_unique<State>();
  st->opts = std::move(opts);
  std::unique_ptr<PipeWireStream> s(new PipeWireStream(std::move(st)));
  State& S = *s->st_;
  S.loop = pw_thread_loop_new("tolvex-pipewire", nullptr);
  if (!S.loop) {
    if (S.opts.remoteFd >= 0) ::close(S.opts.remoteFd);
    return Error::New("PipeWire döngüsü kurulamadı");
  }
  S.context = pw_context_new(pw_thread_loop_get_loop(S.loop), nullptr, 0);
  if (!S.context) {
    if (S.opts.remoteFd >= 0) ::close(S.opts.remoteFd);
    return Error::New("PipeWire bağlamı kurulamadı");
  }
  if (pw_thread_loop_start(S.loop) < 0) {
    if (S.opts.remoteFd >= 0) ::close(S.opts.remoteFd);
    return Error::New("PipeWire iş parçacığı başlatılamadı");
  }
  pw_thread_loop_lock(S.loop);
  if (S.opts.remoteFd >= 0) {
    S.core = pw_context_connect_fd(S.context, S.opts.remoteFd, nullptr, 0);  // takes the fd
    S.opts.remoteFd = -1;
  } else {
    pw_properties* props = nullptr;
    if (!S.opts.remote.empty()) props = pw_properties_new(PW_KEY_REMOTE_NAME, S.opts.remote.c_str(), nullptr);
    S.core = pw_context_connect(S.context, props, 0);
  }
  if (!S.core) {
    int e = errno;
    pw_thread_loop_unlock(S.loop);
    return Errorf("PipeWire'a bağlanılamadı ({}): {}", S.opts.remote.empty() ? "varsayılan" : S.opts.remote,
                  std::strerror(e));
  }
  pw_core_add_listener(S.core, &S.coreListener, &kCoreEvents, &S);

  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_ROLE, "Screen", nullptr);
  if (!S.opts.targetObject.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, S.opts.targetObject.c_str());
  S.stream = pw_stream_new(S.core, S.opts.name.c_str(), props);
  if (!S.stream) {
    pw_thread_loop_unlock(S.loop);
    return Error::New("PipeWire akışı oluşturulamadı");
  }
  pw_stream_add_listener(S.stream, &S.streamListener, &kStreamEvents, &S);

  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  spa_rectangle defSize{1920, 1080}, minSize{1, 1}, maxSize{kMaxSide, kMaxSide};
  spa_fraction defRate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
  const spa_pod* params[1];
  // Raw formats without a modifier property: producers fall back to shared memory.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,                                      //
      SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),                                //
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),                            //
      SPA_FORMAT_VIDEO_format,                                                               //
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  int res = pw_stream_connect(S.stream, PW_DIRECTION_INPUT, S.opts.nodeID, flags, params, 1);
  pw_thread_loop_unlock(S.loop);
  if (res < 0) return Errorf("PipeWire akışı bağlanamadı: {}", spa_strerror(res));
  return s;
}

PipeWireStream::PipeWireStream(std::unique_ptr<State> st) : st_(std::move(st)) {}

PipeWireStream::~PipeWireStream() {
  State& S = *st_;
  if (S.loop) pw_thread_loop_stop(S.loop);  // joins PipeWire's thread: no callback runs after this
  if (S.stream) pw_stream_destroy(S.stream);
  if (S.core) pw_core_disconnect(S.core);
  if (S.context) pw_context_destroy(S.context);
  if (S.loop) pw_thread_loop_destroy(S.loop);
}

bool PipeWireStream::WaitForPicture(std::chrono::milliseconds d) {
  MutexLock lk(st_->mu);
  return st_->cv.WaitFor(lk, d, [&]() REQUIRES(st_->mu) { return st_->pictures > 0 || !st_->lost.ok(); }) &&
         st_->pictures > 0;
}

Error PipeWireStream::CopyTo(int x, int y, int w, int h, Image& dst, int dst_x, int dst_y) {
  State& S = *st_;
  MutexLock lk(S.mu);
  if (S.picture.empty()) return S.lost.ok() ? Error::New("PipeWire akışından henüz görüntü gelmedi") : S.lost;
  // Clip to the picture, then to dst.
  int x0 = std::max({x, 0, x - dst_x}), y0 = std::max({y, 0, y - dst_y});
  int x1 = std::min({x + w, S.picW, x - dst_x + dst.width()}), y1 = std::min({y + h, S.picH, y - dst_y + dst.height()});
  if (x0 >= x1) return {};
  const size_t n = static_cast<size_t>(x1 - x0) * 4;
  for (int sy = y0; sy < y1; ++sy) {
    const size_t dy = static_cast<size_t>(dst_y + sy - y), dx = static_cast<size_t>(dst_x + x0 - x);
    std::memcpy(dst.data() + dy * static_cast<size_t>(dst.stride()) + dx * 4,
                S.picture.data() + (static_cast<size_t>(sy) * static_cast<size_t>(S.picW) + static_cast<size_t>(x0)) * 4,
                n);
  }
  return {};
}

PipeWireStream::Format PipeWireStream::format() {
  MutexLock lk(st_->mu);
  return st_->format;
}

uint64_t PipeWireStream::pictures() {
  MutexLock lk(st_->mu);
  return st_->pictures;
}

Error PipeWireStream::lost() {
  MutexLock lk(st_->mu);
  return st_->lost;
}

}  // namespace tolvex
