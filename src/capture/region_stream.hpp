// SPDX-License-Identifier: Apache-2.0
// The two pieces of state behind one viewer's region updates, free of threads and I/O:
//
// UpdateBuilder keeps a model of what the viewer's canvas shows (the pictures it was sent)
// and turns each new picture into the next update: keyframes as full-width bands, otherwise
// the changed tiles of the rows a change report names (or of the whole picture), a scroll as
// a COPY plus the exposed strip, rects merged on the 16-pixel grid and each sent as SOLID,
// PNG or JPEG. Tiles last sent as a lossy JPEG that then stay unchanged for `settle` are sent
// once more losslessly (PNG) or at high quality, so blurred text becomes sharp.
//
// AckWindow is the flow control: at most 2 updates and 4 MiB unacknowledged; a cumulative
// ack frees the window and gives the round trip; a window that stays full for 2 s without an
// ack counts as lost (the caller clears it and sends a keyframe).
//
// Both are used by one viewer's update worker (AckWindow also from the message loop, under
// the worker's lock): neither is thread-safe itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "capture/display.hpp"
#include "capture/region_codec.hpp"
#include "capture/region_finder.hpp"
#include "util/clock.hpp"

namespace tolvex::updates {

class UpdateBuilder {
 public:
  struct Options {
    int highQuality = 90;                                  // re-send of a settled lossy region
    std::chrono::nanoseconds settle = std::chrono::milliseconds(300);
    int keyframeBand = 64;                                 // rows per band of a keyframe
  };
  UpdateBuilder();
  explicit UpdateBuilder(Options o);

  // The next update for cur (its seq left 0), or nullopt when nothing changed and nothing is
  // due. rows: the rows of cur that changed since the last call (null: unknown, everything is
  // compared); areas, when given and not empty: the rectangles inside those rows that changed
  // (only their tiles are compared). A keyframe is made when asked, first, and when the size
  // changed.
  Result<std::optional<Update>> Build(const Image& cur, const std::vector<RowRange>* rows, bool keyframe,
                                      int quality, Clock::TimePoint now, const std::vector<Rect>* areas = nullptr);
  // When the earliest settled-region re-send falls due (nullopt: none waits).
  std::optional<Clock::TimePoint> RefineDue() const;
  // The next Build makes a keyframe.
  void Reset() { haveModel_ = false; }

  // Tests: the model of the viewer's canvas.
  const Image& model() const { return model_; }

 private:
  void copyRows(const Image& cur, int y0, int y1);
  void setLossy(size_t tile, std::optional<Clock::TimePoint> since);
  Error encodeBoxes(const Image& cur, const std::vector<Box>& boxes, int quality, bool lossless,
                    Clock::TimePoint now, Update& u);

  Options opt_;
  RegionEncoder enc_;
  Image model_;
  bool haveModel_ = false;
  // Per tile: when it was last sent as lossy JPEG (nullopt: exact on the viewer).
  std::vector<std::optional<Clock::TimePoint>> lossy_;
  size_t lossyTiles_ = 0;  // tiles of lossy_ set: none, and no tile waits for a re-send
  int tilesX_ = 0;
  // Row hashes of the model (kept across updates, so a scrolling band is hashed once per
  // picture) and of the picture being built (valid while curHashed_).
  RowHashes modelHashes_, curHashes_;
  bool curHashed_ = false;
};

class AckWindow {
 public:
  static constexpr size_t kMaxUpdates = 2;
  static constexpr size_t kMaxBytes = 4u << 20;
  static constexpr std::chrono::nanoseconds kLossTimeout = std::chrono::seconds(2);

  // Room for another update (an empty window always has room, whatever the size).
  bool Full() const;
  // The seq the next update gets (1 for the first).
  uint32_t NextSeq() const { return nextSeq_; }
  void Sent(size_t bytes, Clock::TimePoint now);
  // Acknowledges every update up to seq; returns the round trip of the newest one acked
  // (nullopt when seq acks nothing new or was never sent).
  std::optional<std::chrono::nanoseconds> Ack(uint32_t seq, Clock::TimePoint now);
  // Full and nothing acked for kLossTimeout since it filled or since the last ack.
  bool Lost(Clock::TimePoint now) const;
  // When a full window counts as lost (meaningful while it is full).
  Clock::TimePoint LostAt() const { return progress_ + kLossTimeout; }
  // Forgets every update in flight (a refresh or a loss: the next update is a keyframe).
  void Clear();
  size_t BytesInFlight() const { return bytes_; }
  size_t UpdatesInFlight() const { return inFlight_.size(); }

 private:
  struct Entry {
    uint32_t seq;
    size_t bytes;
    Clock::TimePoint sent;
  };
  std::deque<Entry> inFlight_;
  size_t bytes_ = 0;
  uint32_t nextSeq_ = 1;
  Clock::TimePoint progress_{};  // last ack, or when the window filled
};

}  // namespace tolvex::updates
