// SPDX-License-Identifier: Apache-2.0
#include "capture/jpeg_splice.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

// libjpeg's header needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

namespace tolvex {

// ---------------------------------------------------------------------------------------
// HelperThread

HelperThread::HelperThread() {
  // Runs the loop with mu_ held, except while a task runs, so that Start and Wait can take the
  // lock during the task. busy_ is cleared only after the task has returned, and the broadcast
  // then wakes any Wait.
  thread_ = std::jthread([this] {
    MutexLock lk(mu_);
    for (;;) {
      // quit_ is checked before task_, so the destructor's request ends the loop even when a task
      // is still queued.
      cv_.Wait(lk, [this]() REQUIRES(mu_) { return quit_ || task_; });
      if (quit_) return;
      // The task is moved out and task_ is cleared so that the next Start finds the slot empty and
      // can fill it while this one runs.
      std::function<void()> task = std::move(task_);
      task_ = nullptr;
      lk.Unlock();
      task();
      lk.Lock();
      // busy_ is cleared under the lock, so a Wait that sees it false also sees every write the
      // task made.
      busy_ = false;
      cv_.NotifyAll();
    }
  });
}

// quit_ is set under the lock so the loop cannot miss it between its check and its sleep. join
// then waits for the loop to return before any member it uses is destroyed.
HelperThread::~HelperThread() {
  {
    MutexLock lk(mu_);
    quit_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

// busy_ is raised together with the task, so a Wait called right after Start blocks until this
// task has run, even if the helper has not woken yet.
void HelperThread::Start(std::function<void()> task) {
  {
    MutexLock lk(mu_);
    busy_ = true;
    task_ = std::move(task);
  }
  cv_.NotifyAll();
}

// Returns once the last started task has finished; it returns at once when nothing was started.
void HelperThread::Wait() {
  MutexLock lk(mu_);
  cv_.Wait(lk, [this]() REQUIRES(mu_) { return !busy_; });
}

// ---------------------------------------------------------------------------------------
// One libjpeg compressor writing into a growable buffer of its own.

struct SplicedJpegEncoder::Compressor {
  // pub must stay the first member: cinfo.err points at pub, and onError casts that pointer back
  // to the whole ErrorMgr to reach jump and text.
  struct ErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
  };

  jpeg_compress_struct cinfo{};
  ErrorMgr err{};
  jpeg_destination_mgr dest{};
  // buf is this object's malloc block, kept and grown across encodes and freed in the destructor.
  // cap is its size and len is the length of the last finished JPEG.
  unsigned char* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;
  // One row pointer per pixel row of the current band, reused between calls.
  std::vector<JSAMPROW> rows;
  // True only once jpeg_create_compress has returned; the destructor and compress both depend on
  // it.
  bool created = false;

  // The error manager is installed before jpeg_create_compress. A failure inside create then
  // longjmps back to the setjmp below, and created stays false.
  Compressor() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    err.pub.output_message = [](j_common_ptr) {};  // warnings stay quiet
    // The static destination callbacks find this Compressor through client_data.
    cinfo.client_data = this;
    if (setjmp(err.jump)) return;
    jpeg_create_compress(&cinfo);
    created = true;
    // Allocates 64 KiB only on the first encode; later encodes start writing at the front of the
    // buffer, at whatever size it has grown to.
    dest.init_destination = [](j_compress_ptr ci) {
      auto* c = static_cast<Compressor*>(ci->client_data);
      if (!c->buf) {
        c->buf = static_cast<unsigned char*>(std::malloc(64 * 1024));
        if (!c->buf) ERREXIT(ci, JERR_OUT_OF_MEMORY);
        c->cap = 64 * 1024;
      }
      c->dest.next_output_byte = c->buf;
      c->dest.free_in_buffer = c->cap;
    };
    // The buffer doubles. For example, with 64 KiB full, realloc gives 128 KiB, writing resumes at
    // offset 65536, and 65536 bytes are free.
    dest.empty_output_buffer = [](j_compress_ptr ci) -> boolean {
      auto* c = static_cast<Compressor*>(ci->client_data);
      size_t grown = c->cap * 2;
      auto* nb = static_cast<unsigned char*>(std::realloc(c->buf, grown));
      if (!nb) ERREXIT(ci, JERR_OUT_OF_MEMORY);
      // The whole old buffer is full when libjpeg asks for more.
      c->buf = nb;
      c->dest.next_output_byte = nb + c->cap;
      c->dest.free_in_buffer = grown - c->cap;
      c->cap = grown;
      return TRUE;
    };
    // The JPEG length is capacity minus free space; with cap 131072 and 1000 bytes free, len is
    // 130072.
    dest.term_destination = [](j_compress_ptr ci) {
      auto* c = static_cast<Compressor*>(ci->client_data);
      c->len = c->cap - c->dest.free_in_buffer;
    };
    cinfo.dest = &dest;
  }
  ~Compressor() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buf);
  }

  // Stores libjpeg's formatted message, then jumps to the most recent setjmp (in the constructor
  // or compress). It never returns into libjpeg.
  static void onError(j_common_ptr ci) {
    auto* e = reinterpret_cast<ErrorMgr*>(ci->err);
    (*ci->err->format_message)(ci, e->text);
    std::longjmp(e->jump, 1);
  }

  // Encodes pixel rows [y0, y1) of img as one JPEG into buf/len; false on error (text in
  // err.text). Nothing with a destructor lives between setjmp and longjmp.
  bool compress(const Image& img, int quality, int y0, int y1) {
    if (!created) {
      std::snprintf(err.text, sizeof err.text, "cannot create encoder");
      return false;
    }
    // The row pointers address rows y0..y1-1 of img directly, so no pixel is copied. libjpeg only
    // reads them, which is why the const_cast is needed.
    const int h = y1 - y0;
    rows.resize(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
      rows[static_cast<size_t>(y)] = const_cast<JSAMPROW>(img.data() + static_cast<size_t>(y0 + y) * img.stride());
    // Armed after the row table is built. On a libjpeg error, jpeg_abort_compress puts cinfo back
    // into a state that the next compress can use.
    if (setjmp(err.jump)) {
      jpeg_abort_compress(&cinfo);
      return false;
    }
    cinfo.image_width = static_cast<JDIMENSION>(img.width());
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = 4;
    // libjpeg's extended colour spaces read the 4-byte pixels as they are and skip the padding
    // byte.
    cinfo.in_color_space = img.order() == PixelOrder::BGRX ? JCS_EXT_BGRX : JCS_EXT_RGBX;
    // jpeg_set_defaults resets every setting from in_color_space, so it must follow that line and
    // come before the overrides below. TRUE forces baseline quantisation tables.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // 4:2:0: luma sampled 2x2, chroma once per MCU of 16x16 pixels.
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    cinfo.optimize_coding = FALSE;  // the standard tables keep every row's segment alone
    // One restart interval per MCU row, which is 16 pixel rows because luma is sampled 2x2.
    cinfo.restart_in_rows = 1;
    jpeg_start_compress(&cinfo, TRUE);
    // This is a loop because jpeg_write_scanlines may take fewer rows than it is offered.
    while (cinfo.next_scanline < cinfo.image_height)
      jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
    // jpeg_finish_compress calls term_destination, which sets len.
    jpeg_finish_compress(&cinfo);
    return true;
  }
};

namespace {

// The largest width or height that Encode accepts.
constexpr int kMaxJpegSide = 65500;

// Splits one band's JPEG into its header (through the SOS segment) and its row segments
// (the entropy-coded bytes between restart markers). Returns false when the stream does
// not have the expected shape.
bool splitBand(const uint8_t* p, size_t n, int expect_rows, Bytes* header, std::vector<Bytes>& rows, int row0) {
  // Walks the marker segments after SOI. Each is FF, a marker byte and a big-endian length that
  // counts itself, so a DQT segment with length 67 moves i forward by 69.
  size_t i = 2;  // after SOI
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  for (;;) {
    if (i + 4 > n || p[i] != 0xFF) return false;
    uint8_t m = p[i + 1];
    size_t len = (static_cast<size_t>(p[i + 2]) << 8) | p[i + 3];
    if (len < 2 || i + 2 + len > n) return false;
    i += 2 + len;
    if (m == 0xDA) break;  // SOS: the entropy-coded data follows
  }
  // The header is copied only when the caller asks for it; it ends just after the SOS segment.
  if (header) header->assign(p, p + i);
  int row = 0;
  size_t start = i;
  // In the entropy-coded data, FF 00 is a stuffed byte. FF D0..D7 closes one MCU row's segment and
  // FF D9 closes the last one. A segment is stored without its marker, so the band's own marker
  // numbers do not matter, and it goes into slot row0 + row, its place in the whole picture.
  while (i + 1 < n) {
    if (p[i] != 0xFF) {
      ++i;
      continue;
    }
    uint8_t m = p[i + 1];
    if (m == 0x00) {  // a stuffed data byte
      i += 2;
      continue;
    }
    bool rst = m >= 0xD0 && m <= 0xD7;
    if (!rst && m != 0xD9) return false;
    if (row >= expect_rows) return false;
    rows[static_cast<size_t>(row0 + row)].assign(p + start, p + i);
    ++row;
    i += 2;
    start = i;
    // EOI must close exactly expect_rows segments and be the last two bytes of the stream.
    if (m == 0xD9) return row == expect_rows && i == n;
  }
  return false;
}

// Writes the picture height into the header's frame (SOF0) segment.
bool patchHeight(Bytes& header, int height) {
  // Each band's header carries its own height. The spliced picture needs the full height, which
  // sits in SOF0 after FF C0, the two length bytes and the precision byte; 77 becomes 0x00 0x4D.
  size_t i = 2;
  while (i + 9 <= header.size() && header[i] == 0xFF) {
    uint8_t m = header[i + 1];
    size_t len = (static_cast<size_t>(header[i + 2]) << 8) | header[i + 3];
    if (m == 0xC0) {
      header[i + 5] = static_cast<uint8_t>(height >> 8);
      header[i + 6] = static_cast<uint8_t>(height & 0xFF);
      return true;
    }
    i += 2 + len;
  }
  return false;
}

// Counts MCU rows; the runs from mcuRuns are disjoint, so no row is counted twice.
int countRows(const std::vector<RowRange>& runs) {
  int n = 0;
  for (const RowRange& r : runs) n += r.end - r.begin;
  return n;
}

}  // namespace

// Each range is clipped to [0, height); empty ones are dropped. The begin is floored to an MCU row
// and the end is rounded up, capped at total. Sorted runs that overlap or touch are merged. For
// example, {15,17} becomes {0,2}, and {0,1} plus {1,2} merge into {0,2}.
std::vector<RowRange> mcuRuns(const std::vector<RowRange>& dirty, int height) {
  const int total = (height + SplicedJpegEncoder::kMcuHeight - 1) / SplicedJpegEncoder::kMcuHeight;
  std::vector<RowRange> runs;
  for (const RowRange& r : dirty) {
    int b = std::max(0, r.begin), e = std::min(height, r.end);
    if (b >= e) continue;
    runs.push_back({b / SplicedJpegEncoder::kMcuHeight,
                    std::min(total, (e + SplicedJpegEncoder::kMcuHeight - 1) / SplicedJpegEncoder::kMcuHeight)});
  }
  std::sort(runs.begin(), runs.end(), [](const RowRange& a, const RowRange& b) { return a.begin < b.begin; });
  std::vector<RowRange> merged;
  for (const RowRange& r : runs) {
    if (!merged.empty() && r.begin <= merged.back().end) merged.back().end = std::max(merged.back().end, r.end);
    else merged.push_back(r);
  }
  return merged;
}

// The second compressor and the helper exist only with two_threads; Encode splits the work only
// when helper_ is set.
SplicedJpegEncoder::SplicedJpegEncoder(bool two_threads) {
  comp_[0] = std::make_unique<Compressor>();
  if (two_threads) {
    comp_[1] = std::make_unique<Compressor>();
    helper_ = std::make_unique<HelperThread>();
  }
}

SplicedJpegEncoder::~SplicedJpegEncoder() = default;

// After this, header_ is empty, so Encode's check re-encodes the whole picture.
void SplicedJpegEncoder::Drop() {
  header_.clear();
  rows_.clear();
}

// Each run is compressed as a JPEG of its own. The last run is clipped to the picture: at height
// 77, run {4,5} covers pixel rows 64..76. Its segments land in rows_[run.begin..run.end), which is
// already sized, so the two threads write disjoint slots.
Error SplicedJpegEncoder::encodeRuns(Compressor& c, const Image& img, int quality, const std::vector<RowRange>& runs,
                                     Bytes* header) {
  for (const RowRange& run : runs) {
    const int y0 = run.begin * kMcuHeight, y1 = std::min(img.height(), run.end * kMcuHeight);
    if (!c.compress(img, quality, y0, y1)) return Errorf("jpeg: {}", c.err.text);
    Bytes* wantHeader = header && header->empty() ? header : nullptr;
    if (!splitBand(c.buf, c.len, run.end - run.begin, wantHeader, rows_, run.begin))
      return Error::New("jpeg: unexpected encoder output");
  }
  return {};
}

// Order of work: check the cache, turn dirty into MCU runs, encode the runs (perhaps on two
// threads), fix the header once, then splice every kept segment.
Result<Bytes> SplicedJpegEncoder::Encode(const Image& img, int quality, const std::vector<RowRange>* dirty) {
  if (img.empty() || img.width() <= 0 || img.height() <= 0) return Error::New("jpeg: empty image");
  if (img.width() > kMaxJpegSide || img.height() > kMaxJpegSide) return Error::New("jpeg: image too large");
  quality = std::clamp(quality, 1, 100);
  const int total = (img.height() + kMcuHeight - 1) / kMcuHeight;
  // A change to anything that alters the bytes resets the cache. Setting dirty to null then forces
  // a whole encode.
  if (img.width() != width_ || img.height() != height_ || img.order() != order_ || quality != quality_ ||
      static_cast<int>(rows_.size()) != total || header_.empty()) {
    Drop();
    dirty = nullptr;
    width_ = img.width();
    height_ = img.height();
    order_ = img.order();
    quality_ = quality;
    rows_.resize(static_cast<size_t>(total));
  }
  // With null dirty, one run covers every MCU row. An empty list gives no runs, so count is 0 and
  // only the kept segments are spliced.
  std::vector<RowRange> runs = dirty ? mcuRuns(*dirty, img.height()) : std::vector<RowRange>{{0, total}};
  const int count = countRows(runs);
  lastEncodedRows_ = count;

  // Two bands of about equal rows: the first here, the second on the helper thread.
  std::vector<RowRange> first, second;
  // The first half of the dirty MCU rows, count / 2, goes to this thread; a run that straddles the
  // cut is split. For example, run {0,12} has count 12, so first gets {0,6} and second gets
  // {6,12}.
  if (helper_ && count >= kTwoThreadMinRows) {
    int left = count / 2;
    for (const RowRange& r : runs) {
      int n = r.end - r.begin;
      if (left >= n) {
        first.push_back(r);
        left -= n;
      } else if (left > 0) {
        first.push_back({r.begin, r.begin + left});
        second.push_back({r.begin + left, r.end});
        left = 0;
      } else {
        second.push_back(r);
      }
    }
  } else {
    first = std::move(runs);
  }

  Bytes header;
  Error errSecond;
  if (!second.empty()) {
    // The task captures locals by reference; Wait runs before they go out of scope. Exceptions are
    // caught because one escaping on the helper thread would end the process.
    helper_->Start([&] {
      try {
        errSecond = encodeRuns(*comp_[1], img, quality, second, nullptr);
      } catch (const std::exception& e) {
        errSecond = Errorf("jpeg: {}", e.what());
      }
    });
  }
  Error err = encodeRuns(*comp_[0], img, quality, first, &header);
  // The helper must finish even when the first band failed, since it is still writing rows_ and
  // errSecond.
  if (!second.empty()) helper_->Wait();
  // The first band's error wins when both bands fail.
  if (err.ok()) err = errSecond;
  // After a failure, some kept segments may belong to the new picture and some to the old one, so
  // everything is dropped.
  if (!err.ok()) {
    Drop();
    return err;
  }
  // header_ is empty only after a reset, and a reset forces a whole encode whose first band
  // supplies a header.
  if (header_.empty()) {
    if (header.empty() || !patchHeight(header, img.height())) {
      Drop();
      return Error::New("jpeg: unexpected encoder output");
    }
    header_ = std::move(header);
  }

  // The reservation covers the header and, for each row, its segment plus a two-byte marker.
  size_t size = header_.size() + 2;
  for (const Bytes& r : rows_) size += r.size() + 2;
  Bytes out;
  out.reserve(size);
  out.insert(out.end(), header_.begin(), header_.end());
  for (int i = 0; i < total; ++i) {
    const Bytes& r = rows_[static_cast<size_t>(i)];
    out.insert(out.end(), r.begin(), r.end());
    out.push_back(0xFF);
    // Restart markers cycle D0..D7 by picture row index, and the last row is followed by EOI. With
    // 20 rows, rows 0..18 get D0+i%8 and row 19 gets D9.
    out.push_back(i + 1 < total ? static_cast<uint8_t>(0xD0 + i % 8) : 0xD9);
  }
  return out;
}

}  // namespace tolvex
