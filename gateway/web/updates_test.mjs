// SPDX-License-Identifier: Apache-2.0
// Unit tests of the page's region-update reader and of which updates it paints (node --test).
import test from 'node:test';
import assert from 'node:assert/strict';
import * as u from './updates.js';
import { encodeUpdate } from './test_update_encoder.mjs';

const IMG = Uint8Array.from([0xff, 0xd8, 1, 2, 3]);
const sample = () => ({
  seq: 7, keyframe: true, width: 640, height: 480, rects: [
    { x: 0, y: 0, w: 640, h: 480, enc: u.ENC_SOLID, rgb: [1, 2, 3] },
    { x: 10, y: 20, w: 30, h: 40, enc: u.ENC_JPEG, data: IMG },
    { x: 600, y: 470, w: 40, h: 10, enc: u.ENC_PNG, data: Uint8Array.from([0x89, 0x50]) },
    { x: 0, y: 0, w: 640, h: 464, enc: u.ENC_COPY, sx: 0, sy: 16 },
  ],
});

test('an update round-trips: header, every encoding, image bytes as views', () => {
  const bytes = encodeUpdate(sample());
  assert.ok(u.isUpdate(bytes));
  assert.ok(!u.isUpdate(IMG));
  const got = u.parseUpdate(bytes);
  assert.equal(got.seq, 7);
  assert.equal(got.keyframe, true);
  assert.deepEqual([got.width, got.height], [640, 480]);
  assert.deepEqual(got.rects.map((r) => r.enc), [0, 1, 2, 3]);
  assert.deepEqual(got.rects[0].rgb, [1, 2, 3]);
  assert.deepEqual([...got.rects[1].data], [...IMG]);
  assert.equal(got.rects[1].data.buffer, bytes.buffer);
  assert.deepEqual([got.rects[3].sx, got.rects[3].sy], [0, 16]);
  // Inside a larger buffer (a screen frame's body after the session ID), flags beyond the
  // keyframe bit ignored, the largest sizes accepted.
  const framed = Uint8Array.from([9, 9, 9, ...encodeUpdate({ ...sample(), keyframe: false })]);
  framed[3 + 5] = 0xfe;
  assert.equal(u.parseUpdate(framed.subarray(3)).keyframe, false);
  const big = encodeUpdate({ seq: 0xffffffff, width: 16384, height: 16384, rects: [
    { x: 16383, y: 16383, w: 1, h: 1, enc: u.ENC_COPY, sx: 0, sy: 0 }] });
  assert.equal(u.parseUpdate(big).seq, 0xffffffff);
});

test('malformed updates are refused with what is wrong', () => {
  const good = encodeUpdate(sample());
  const withRect = (r) => encodeUpdate({ ...sample(), rects: [r] });
  const patched = (at, bytes) => { const b = good.slice(); b.set(bytes, at); return b; };
  const manyRects = encodeUpdate({ ...sample(), rects: Array(4097).fill({ x: 0, y: 0, w: 1, h: 1, enc: 0, rgb: [0, 0, 0] }) });
  const cases = [
    ['short', good.subarray(0, 15), /too short/],
    ['magic', patched(0, [0x54, 0x55, 0x50, 0x45]), /magic/],
    ['version', patched(4, [2]), /version 2/],
    ['zero width', patched(10, [0, 0]), /size 0x480/],
    ['too high', patched(12, [0x40, 1]), /size 640x16385/],
    ['no rects', patched(14, [0, 0]), /count 0/],
    ['too many rects', manyRects, /count 4097/],
    ['count beyond the bytes', patched(14, [0, 5]), /rect 5 header past the end/],
    ['empty rect', withRect({ x: 0, y: 0, w: 0, h: 1, enc: 0, rgb: [0, 0, 0] }), /rect 1 is empty/],
    ['past the right edge', withRect({ x: 600, y: 0, w: 41, h: 1, enc: 0, rgb: [0, 0, 0] }), /rect 1 outside/],
    ['past the bottom', withRect({ x: 0, y: 480, w: 1, h: 1, enc: 0, rgb: [0, 0, 0] }), /rect 1 outside/],
    ['copy source outside', withRect({ x: 0, y: 0, w: 10, h: 10, enc: 3, sx: 631, sy: 0 }), /rect 1 copies from outside/],
    ['unknown encoding', withRect({ x: 0, y: 0, w: 1, h: 1, enc: 4, data: IMG }), /unknown encoding 4/],
    ['empty image', withRect({ x: 0, y: 0, w: 1, h: 1, enc: 1, data: new Uint8Array(0) }), /empty image/],
    ['image past the end', good.subarray(0, good.length - 14), /rect 3 image past the end/],
    ['colour cut', withRect({ x: 0, y: 0, w: 1, h: 1, enc: 0, rgb: [0, 0, 0] }).subarray(0, 27), /rect 1 colour past/],
    ['copy source cut', good.subarray(0, good.length - 2), /rect 4 copy source past/],
    ['trailing bytes', Uint8Array.from([...good, 0]), /1 trailing bytes/],
  ];
  for (const [name, bytes, err] of cases) {
    assert.throws(() => u.parseUpdate(bytes), (e) => e instanceof u.UpdateError && err.test(e.message), name);
  }
  // A length that overflows 32 bits when added to the offset is past the end, not a wrap.
  const huge = withRect({ x: 0, y: 0, w: 1, h: 1, enc: 1, data: IMG });
  new DataView(huge.buffer).setUint32(25, 0xffffffff);
  assert.throws(() => u.parseUpdate(huge), /image past the end/);
});

test('the sequencer paints a keyframe and its successors and asks once for a refresh after a fault', () => {
  const s = new u.UpdateSequencer(3000);
  // [seq, keyframe or 'fault', now, expected verdict]
  const steps = [
    [1, false, 0, { paint: false, refresh: true, error: 'update 1 came before a keyframe' }],
    [2, false, 10, { paint: false, refresh: false, error: '' }], // refresh pending: dropped quietly
    [3, true, 20, { paint: true }],
    [4, false, 30, { paint: true }],
    [6, false, 40, { paint: false, refresh: true, error: 'update 6 came after 4: updates were lost' }],
    [7, false, 50, { paint: false, refresh: false, error: '' }],
    [8, true, 60, { paint: true }],
    [9, 'fault', 70, { paint: false, refresh: true, error: 'update rect 2 outside the picture' }],
    [10, 'fault', 80, { paint: false, refresh: false, error: 'update rect 1 outside the picture' }],
    [11, false, 3100, { paint: false, refresh: true, error: 'no keyframe came' }], // asked again after retryMs
    [12, true, 3200, { paint: true }],
    [12, false, 3300, { paint: false, refresh: true, error: 'update 12 came after 12: updates were lost' }],
  ];
  for (const [seq, kind, now, want] of steps) {
    const got = kind === 'fault' ? s.fault(want.error, now) : s.check(seq, kind, now);
    assert.deepEqual(got, want, `seq ${seq} at ${now}`);
  }
  s.reset();
  assert.equal(s.check(5, false, 4000).refresh, true);
  assert.equal(s.check(1, true, 4010).paint, true);
  assert.equal(s.check(2, false, 4020).paint, true);
});
