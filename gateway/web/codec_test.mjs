// SPDX-License-Identifier: Apache-2.0
// Unit tests of the page's frame codec (node --test).
import test from 'node:test';
import assert from 'node:assert/strict';
import * as c from './codec.js';

test('a ping is the frame the gateway expects', () => {
  const f = c.encodeMsg({ type: 'ping' });
  assert.deepEqual([...f.subarray(0, 11)], [0x54, 0x4f, 0x4c, 0x56, 0, 1, 1, 0, 0, 0, 15]);
  assert.equal(new TextDecoder().decode(f.subarray(11)), '{"type":"ping"}');
});

test('messages keep the key order and leave out empty keys', () => {
  const f = c.encodeMsg({ monitor_index: 0, target: 'h', type: 'connect', password: 'p', session_id: '', role: 'client' });
  assert.equal(new TextDecoder().decode(f.subarray(11)), '{"type":"connect","role":"client","target":"h","password":"p"}');
  const m = c.decodeMsg(c.parseFrame(f.buffer).payload);
  assert.equal(m.target, 'h');
});

test('parseFrame refuses what a reader of the protocol refuses', () => {
  const good = c.encodeMsg({ type: 'ping' });
  const cases = [
    ['short', good.subarray(0, 10), /short/],
    ['magic', Uint8Array.from([0x58, ...good.subarray(1)]), /magic/],
    ['version', Uint8Array.from([...good.subarray(0, 4), 0, 2, ...good.subarray(6)]), /version/],
    ['length differs', Uint8Array.from([...good, 0x20]), /size/],
    ['zero length', Uint8Array.from([...good.subarray(0, 7), 0, 0, 0, 0]), /size/],
  ];
  for (const [name, bytes, err] of cases) assert.throws(() => c.parseFrame(bytes), err, name);
  assert.throws(() => c.encodeFrame(1, new Uint8Array(0)), /size/);
  assert.throws(() => c.decodeMsg(new TextEncoder().encode('{"type":5}')), /JSON/);
  assert.throws(() => c.decodeMsg(new TextEncoder().encode('[1]')), /JSON/);
});

test('data frames: key order, empty keys left out, base64 round trip', () => {
  const b64 = c.encodeDataFrame({ type: c.KIND_KEYBOARD, ts: 7, kc: 65, ka: 0, ks: false, kch: '' });
  assert.equal(atob(b64), '{"type":3,"ts":7,"kc":65}');
  const move = c.decodeDataFrame(c.encodeDataFrame({ type: c.KIND_MOUSE, ts: 1, mx: 0, my: 0 }));
  assert.deepEqual(move, { type: 2, ts: 1 });
  const text = c.decodeDataFrame(c.encodeDataFrame({ type: 3, ts: 1, kch: 'ğ€' }));
  assert.equal(text.kch, 'ğ€');
  assert.throws(() => c.decodeDataFrame(''), /JSON|Unexpected/);
  assert.throws(() => c.decodeDataFrame('abc'), /base64/);
  assert.throws(() => c.decodeDataFrame(btoa('{"type":300,"ts":1}')), /data frame/);
});

test('base64 of bytes holds every byte value and large inputs', () => {
  const all = Uint8Array.from({ length: 256 * 300 }, (_, i) => i & 255);
  assert.deepEqual(c.base64ToBytes(c.bytesToBase64(all)), all);
  assert.equal(c.bytesToBase64(new Uint8Array([0xff, 0xfe])), '//4=');
  assert.throws(() => c.base64ToBytes('//4'), /base64/);
});

test('screen frames and host lists', () => {
  const payload = Uint8Array.from([2, 0x61, 0x62, 0xff, 0xd8, 0xff]);
  const s = c.parseScreen(payload);
  assert.equal(s.session, 'ab');
  assert.deepEqual([...s.jpeg], [0xff, 0xd8, 0xff]);
  assert.throws(() => c.parseScreen(Uint8Array.from([5, 1])), /malformed/);
  const list = c.decodeHostList(btoa('["402-517-093 (büro)","x"]'.replace('ü', 'u')));
  assert.deepEqual(list.map(c.hostIdOf), ['402-517-093', 'x']);
  assert.deepEqual(c.decodeHostList(''), []);
});

test('sound frames: session, codec, frame number and packet; short ones refused', () => {
  const payload = Uint8Array.from([1, 0x73, 1, 0x01, 0x02, 0x03, 0x04, 0xfc, 0xff]);
  const a = c.parseAudio(payload);
  assert.equal(a.session, 's');
  assert.equal(a.codec, c.AUDIO_CODEC_OPUS);
  assert.equal(a.seq, 0x01020304);
  assert.deepEqual([...a.packet], [0xfc, 0xff]);
  assert.throws(() => c.parseAudio(Uint8Array.from([1, 0x73, 1, 0, 0, 0, 1])), /malformed/);
  assert.throws(() => c.parseAudio(Uint8Array.from([9, 1])), /malformed/);
});
