// SPDX-License-Identifier: Apache-2.0
// Unit tests of the order in which the page paints and acknowledges region updates
// (node --test; decoding results are handed in directly, as the worker would).
import test from 'node:test';
import assert from 'node:assert/strict';
import { UpdateStream } from './update_stream.js';
import { encodeUpdate } from './test_update_encoder.mjs';
import { makePng } from './test_png_encoder.mjs';

function fixture() {
  const calls = [];
  const screen = {
    canvas: { width: 0, height: 0 },
    painted: 0,
    resize(w, h) { calls.push(`resize ${w}x${h}`); Object.assign(this.canvas, { width: w, height: h }); },
    ctx: {
      set fillStyle(v) { calls.push(`fill ${v}`); },
      fillRect(x, y, w, h) { calls.push(`rect ${x},${y} ${w}x${h}`); },
      drawImage(src, ...a) { calls.push(`image ${src.name} at ${a.join(',')}`); },
    },
    copy(sx, sy, w, h, x, y) { calls.push(`copy ${sx},${sy},${w},${h},${x},${y},${w},${h}`); },
    putPixels(rgba, x, y, w, h) { calls.push(`pixels ${x},${y} ${w}x${h} ${rgba.join(',')}`); },
  };
  const acks = [];
  const faults = [];
  const stream = new UpdateStream(screen, { onAck: (s) => acks.push(s), onFault: (t, r) => faults.push([t, r]) });
  return { screen, stream, calls, acks, faults };
}

const bitmap = (name) => ({ name, closed: false, close() { this.closed = true; } });
const update = (seq, keyframe, rects) => ({ update: { seq, keyframe, width: 64, height: 32, rects } });

test('results are painted in arrival order whatever order they decode in, with one ack for the batch', () => {
  const { stream, calls, acks, faults } = fixture();
  const img = bitmap('a');
  stream.nextId = 3;
  stream.done(3, update(3, false, [{ x: 0, y: 0, w: 64, h: 16, sx: 0, sy: 16 }]));
  stream.done(2, update(2, false, [{ x: 1, y: 2, w: 3, h: 4, bitmap: img }]));
  assert.deepEqual(calls, []); // the first has not decoded yet
  stream.done(1, update(1, true, [{ x: 0, y: 0, w: 64, h: 32, rgb: [1, 2, 3] }]));
  assert.deepEqual(calls, ['resize 64x32', 'fill rgb(1,2,3)', 'rect 0,0 64x32', 'image a at 1,2', 'copy 0,16,64,16,0,0,64,16']);
  assert.deepEqual(acks, [3]);
  assert.deepEqual(faults, []);
  assert.ok(img.closed);
  assert.equal(stream.stats.painted, 3);
  assert.deepEqual([...stream.stats.paintTimes.keys()], [1, 2, 3]);
});

test('refused updates paint nothing and close their bitmaps; a new session drops what was in flight', () => {
  const { stream, calls, acks, faults } = fixture();
  stream.nextId = 4;
  stream.done(1, update(1, true, [{ x: 0, y: 0, w: 64, h: 32, rgb: [0, 0, 0] }]));
  calls.length = 0;
  const late = bitmap('late');
  stream.done(2, { error: 'update rect 1 outside the picture' });
  stream.done(3, update(3, false, [{ x: 0, y: 0, w: 1, h: 1, bitmap: late }]));
  // A delta of another size than the picture is refused even in sequence.
  stream.done(4, { update: { seq: 9, keyframe: true, width: 10, height: 10, rects: [{ x: 0, y: 0, w: 1, h: 1, rgb: [5, 5, 5] }] } });
  assert.deepEqual(faults, [['update rect 1 outside the picture', true]]);
  assert.ok(late.closed);
  assert.deepEqual(calls, ['resize 10x10', 'fill rgb(5,5,5)', 'rect 0,0 1x1']);
  assert.deepEqual(acks, [1, 9]);
  stream.nextId = 5;
  stream.done(5, { update: { seq: 10, keyframe: false, width: 64, height: 32, rects: [{ x: 0, y: 0, w: 1, h: 1, rgb: [0, 0, 0] }] } });
  assert.match(faults.at(-1)[0], /update 10 is 64x32, the picture 10x10/);

  // Reconnected: what the old session still had decoding never paints.
  stream.nextId = 7;
  stream.reset();
  const old = bitmap('old');
  stream.done(7, update(1, true, [{ x: 0, y: 0, w: 1, h: 1, bitmap: old }]));
  stream.done(6, update(6, false, []));
  stream.nextId = 8;
  calls.length = 0;
  stream.done(8, update(1, true, [{ x: 0, y: 0, w: 64, h: 32, rgb: [7, 7, 7] }]));
  assert.ok(old.closed);
  assert.deepEqual(calls, ['resize 64x32', 'fill rgb(7,7,7)', 'rect 0,0 64x32']);
  assert.deepEqual(acks, [1, 9, 1]);
});

// An update with a PNG rect: decoded in the worker.
const bigImageUpdate = (seq) => encodeUpdate({ seq, width: 64, height: 32,
  rects: [{ x: 0, y: 0, w: 8, h: 8, enc: 1, data: new Uint8Array(20000) }] });

test('updates beyond the in-flight cap are refused, not queued', async () => {
  const { stream, faults } = fixture();
  stream.startWorker = () => ({ postMessage() {} }); // a worker that never answers
  for (let i = 0; i < 33; i++) stream.push(bigImageUpdate(i + 1));
  assert.equal(stream.inFlight(), 33);
  assert.deepEqual(faults, []); // the refusal waits for its turn: the 32 before it are unanswered
  for (let id = 1; id <= 32; id++) stream.done(id, { error: `x${id}` });
  assert.equal(faults.length, 33);
  assert.match(faults.at(-1)[0], /more than 32 updates/);
});

test('updates without images skip the worker yet keep their turn; malformed ones are refused in turn', () => {
  const { stream, calls, acks, faults } = fixture();
  const posted = [];
  stream.startWorker = () => ({ postMessage(m) { posted.push(m.id); } });
  stream.push(encodeUpdate({ seq: 1, keyframe: true, width: 64, height: 32, rects: [{ x: 0, y: 0, w: 64, h: 32, enc: 0, rgb: [1, 1, 1] }] }));
  assert.deepEqual(calls, ['resize 64x32', 'fill rgb(1,1,1)', 'rect 0,0 64x32']);
  assert.deepEqual(acks, [1]);
  calls.length = 0;
  // An image goes to the worker; the fill and the copy after it wait for it.
  stream.push(bigImageUpdate(2));
  stream.push(encodeUpdate({ seq: 3, width: 64, height: 32, rects: [{ x: 0, y: 0, w: 8, h: 8, enc: 0, rgb: [2, 2, 2] }] }));
  stream.push(encodeUpdate({ seq: 4, width: 64, height: 32, rects: [{ x: 0, y: 0, w: 64, h: 16, enc: 3, sx: 0, sy: 16 }] }));
  assert.deepEqual(posted, [2]);
  assert.deepEqual(calls, []);
  stream.done(2, update(2, false, [{ x: 0, y: 0, w: 8, h: 8, bitmap: bitmap('big') }]));
  assert.deepEqual(calls, ['image big at 0,0', 'fill rgb(2,2,2)', 'rect 0,0 8x8', 'copy 0,16,64,16,0,0,64,16']);
  assert.deepEqual(acks, [1, 4]);
  // A malformed body is refused in its turn, without the worker.
  stream.push(new Uint8Array(16));
  assert.equal(faults.length, 1);
  assert.match(faults[0][0], /version 0 not supported|TUPD/);
  assert.deepEqual(posted, [2]);
});

test('updates whose only images are small PNGs are decoded here, in their turn, without the worker', () => {
  const { stream, calls, acks, faults } = fixture();
  const posted = [];
  stream.startWorker = () => ({ postMessage(m) { posted.push(m.id); } });
  const rgb = makePng({ w: 2, h: 1, depth: 8, colour: 2, rows: [Uint8Array.from([1, 2, 3, 4, 5, 6])] });
  const pal = makePng({ w: 3, h: 1, depth: 1, colour: 3, rows: [Uint8Array.from([0b10100000])], palette: [0, 0, 0, 9, 8, 7] });
  stream.push(encodeUpdate({ seq: 1, keyframe: true, width: 64, height: 32, rects: [{ x: 0, y: 0, w: 64, h: 32, enc: 0, rgb: [1, 1, 1] }] }));
  calls.length = 0;
  // A JPEG goes to the worker; the PNGs after it are decoded at once but wait for its turn.
  stream.push(bigImageUpdate(2));
  stream.push(encodeUpdate({ seq: 3, width: 64, height: 32, rects: [
    { x: 0, y: 0, w: 64, h: 16, enc: 3, sx: 0, sy: 16 },
    { x: 4, y: 16, w: 2, h: 1, enc: 2, data: rgb },
    { x: 8, y: 16, w: 3, h: 1, enc: 2, data: pal },
  ] }));
  assert.deepEqual(posted, [2]);
  assert.deepEqual(calls, []);
  stream.done(2, update(2, false, [{ x: 0, y: 0, w: 8, h: 8, bitmap: bitmap('big') }]));
  assert.deepEqual(calls, ['image big at 0,0', 'copy 0,16,64,16,0,0,64,16', 'pixels 4,16 2x1 1,2,3,255,4,5,6,255',
    'pixels 8,16 3x1 9,8,7,255,0,0,0,255,9,8,7,255']);
  assert.deepEqual(acks, [1, 3]);
  // A PNG not of its rect's size, or not a PNG at all, is refused as the worker would.
  stream.push(encodeUpdate({ seq: 4, width: 64, height: 32, rects: [{ x: 0, y: 0, w: 2, h: 2, enc: 2, data: rgb }] }));
  stream.push(encodeUpdate({ seq: 5, width: 64, height: 32, rects: [{ x: 0, y: 0, w: 2, h: 1, enc: 2, data: new Uint8Array(30) }] }));
  assert.deepEqual(faults, [['update rect 1: the PNG is 2x1, not 2x2', true], ['update rect 1: the PNG does not decode', false]]);
  assert.deepEqual(posted, [2]);
});
