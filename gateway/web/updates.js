// SPDX-License-Identifier: Apache-2.0
// Region updates as the page reads them: a screen frame's body that starts with "TUPD" holds
// one update (a sequence number, the picture size, and rectangles painted in order onto one
// canvas: solid fills, JPEG and PNG images, and copies of what the canvas already shows).
// parseUpdate is strict: anything out of place throws an UpdateError naming what is wrong,
// and the update is not painted at all. UpdateSequencer decides, update by update, whether
// it is painted or a keyframe must be asked for. No DOM here: Node runs the tests, and the
// decode worker imports this module.

export const UPDATE_MAGIC = [0x54, 0x55, 0x50, 0x44]; // "TUPD"
export const UPDATE_VERSION = 1;
export const FLAG_KEYFRAME = 1;
export const ENC_SOLID = 0;
export const ENC_JPEG = 1;
export const ENC_PNG = 2;
export const ENC_COPY = 3;
export const MAX_SIDE = 16384;
export const MAX_RECTS = 4096;
const HEADER = 16;
const RECT_HEAD = 9; // x, y, w, h, enc

export class UpdateError extends Error {
  constructor(message) {
    super(message);
    this.name = 'UpdateError';
  }
}

// Whether a screen frame's body is an update (a JPEG starts FF D8 instead).
export function isUpdate(body) {
  return body.length >= 4 && UPDATE_MAGIC.every((b, i) => body[i] === b);
}

// Reads one update. Image rects keep their bytes as views into `body`.
// Rects are numbered from 1 in the error texts.
export function parseUpdate(body) {
  if (body.length < HEADER) throw new UpdateError(`update too short (${body.length} bytes)`);
  if (!isUpdate(body)) throw new UpdateError('update has no TUPD magic');
  const v = new DataView(body.buffer, body.byteOffset, body.byteLength);
  const version = body[4];
  if (version !== UPDATE_VERSION) throw new UpdateError(`update version ${version} not supported`);
  const keyframe = (body[5] & FLAG_KEYFRAME) !== 0;
  const seq = v.getUint32(6);
  const width = v.getUint16(10);
  const height = v.getUint16(12);
  const count = v.getUint16(14);
  if (width < 1 || width > MAX_SIDE || height < 1 || height > MAX_SIDE) {
    throw new UpdateError(`update picture size ${width}x${height} out of range`);
  }
  if (count < 1 || count > MAX_RECTS) throw new UpdateError(`update rect count ${count} out of range`);
  const rects = [];
  let at = HEADER;
  const need = (n, i, what) => {
    if (at + n > body.length) throw new UpdateError(`update rect ${i} ${what} past the end`);
  };
  for (let i = 1; i <= count; i++) {
    need(RECT_HEAD, i, 'header');
    const r = { x: v.getUint16(at), y: v.getUint16(at + 2), w: v.getUint16(at + 4), h: v.getUint16(at + 6), enc: body[at + 8] };
    at += RECT_HEAD;
    if (r.w < 1 || r.h < 1) throw new UpdateError(`update rect ${i} is empty (${r.w}x${r.h})`);
    if (r.x + r.w > width || r.y + r.h > height) throw new UpdateError(`update rect ${i} outside the picture`);
    switch (r.enc) {
      case ENC_SOLID:
        need(3, i, 'colour');
        r.rgb = [body[at], body[at + 1], body[at + 2]];
        at += 3;
        break;
      case ENC_JPEG:
      case ENC_PNG: {
        need(4, i, 'length');
        const len = v.getUint32(at);
        at += 4;
        if (len < 1) throw new UpdateError(`update rect ${i} has an empty image`);
        need(len, i, 'image');
        r.data = body.subarray(at, at + len);
        at += len;
        break;
      }
      case ENC_COPY:
        need(4, i, 'copy source');
        r.sx = v.getUint16(at);
        r.sy = v.getUint16(at + 2);
        at += 4;
        if (r.sx + r.w > width || r.sy + r.h > height) {
          throw new UpdateError(`update rect ${i} copies from outside the picture`);
        }
        break;
      default:
        throw new UpdateError(`update rect ${i} has unknown encoding ${r.enc}`);
    }
    rects.push(r);
  }
  if (at !== body.length) throw new UpdateError(`update has ${body.length - at} trailing bytes`);
  return { seq, keyframe, width, height, rects };
}

// Which updates are painted. The first update, and the first after any fault, must be a
// keyframe; after a keyframe every update must carry the next sequence number. A fault
// (a gap, a malformed update, a delta with no keyframe under it) asks for one refresh; the
// updates that still arrive before the keyframe are dropped without asking again, unless
// the keyframe has not come after `retryMs` (the request or the keyframe was lost).
export class UpdateSequencer {
  constructor(retryMs = 3000) {
    this.retryMs = retryMs;
    this.reset();
  }

  // A new session with the host: its numbers start again.
  reset() {
    this.expected = 0; // the next seq; 0 while a keyframe is needed
    this.refreshAt = -1; // when a refresh was asked for; -1: none pending
  }

  // Returns { paint: true } or { paint: false, refresh: bool, error: text or '' }.
  // `now` is in milliseconds.
  check(seq, keyframe, now) {
    if (keyframe) {
      this.expected = seq + 1;
      this.refreshAt = -1;
      return { paint: true };
    }
    if (this.expected !== 0 && seq === this.expected) {
      this.expected = seq + 1;
      return { paint: true };
    }
    const error = this.expected === 0
      ? (this.refreshAt < 0 ? `update ${seq} came before a keyframe` : '')
      : `update ${seq} came after ${this.expected - 1}: updates were lost`;
    return this.fail(error, now);
  }

  // An update that cannot be painted (malformed): a refresh unless one is pending.
  fault(error, now) {
    return this.fail(error, now);
  }

  fail(error, now) {
    this.expected = 0;
    const pending = this.refreshAt >= 0 && now - this.refreshAt < this.retryMs;
    if (!pending) this.refreshAt = now;
    return { paint: false, refresh: !pending, error: error || (pending ? '' : 'no keyframe came') };
  }
}
