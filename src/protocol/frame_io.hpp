// SPDX-License-Identifier: Apache-2.0
// Whole frames on a stream: exact reads, the header, and control messages under a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol/frame.hpp"
#include "protocol/msg.hpp"
#include "protocol/stream.hpp"

namespace tolvex {

// Reads exactly n bytes: ErrEOF if the stream ends before the first byte, ErrUnexpectedEOF
// after some.
Error readFull(Stream& s, uint8_t* buf, size_t n);
// The 11 header bytes in one write.
Error writeHeader(Stream& w, uint8_t frameType, uint32_t length);
// Reads and validates 11 header bytes (see ParseHeader).
Result<FrameHeader> readHeader(Stream& r);
// One type-1 frame; sets the write deadline to now + timeout first.
Error writeMsg(Stream& conn, const Msg& m, std::chrono::nanoseconds timeout = WriteTimeout);
// One frame read under one deadline (now + timeout). A frame type other than 1 or a payload
// that does not decode gives ErrInvalidJSON; the payload of a non-JSON frame stays unread.
Result<Msg> readMsg(Stream& conn, std::chrono::nanoseconds timeout = ReadTimeout);

}  // namespace tolvex
