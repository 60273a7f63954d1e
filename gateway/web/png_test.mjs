// SPDX-License-Identifier: Apache-2.0
// Unit tests of the page's own PNG decoder (node --test): zlib streams of every block kind
// from Node's zlib, PNGs of every kind a host sends with every row filter, and what it must
// refuse or leave to the browser.
import test from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { decodePng, inflate } from './png.js';
import { chunk, makePng } from './test_png_encoder.mjs';

// A picture in each kind, with its expected RGBA.
function kind(colour, depth, w = 37, h = 7) {
  const ch = { 0: 1, 2: 3, 3: 1 }[colour];
  const stride = Math.ceil((w * ch * depth) / 8);
  const entries = colour === 3 ? Math.min(1 << depth, 200) : 0;
  const palette = colour === 3 ? Array.from({ length: entries * 3 }, (_, i) => (i * 47 + 11) & 0xff) : null;
  const rows = [];
  const rgba = [];
  for (let y = 0; y < h; y++) {
    const row = new Uint8Array(stride);
    for (let x = 0; x < w; x++) {
      if (colour === 3) {
        const idx = (x * 3 + y * 5) % entries;
        const bitAt = x * depth;
        row[bitAt >> 3] |= idx << (8 - depth - (bitAt & 7));
        rgba.push(palette[idx * 3], palette[idx * 3 + 1], palette[idx * 3 + 2], 255);
      } else {
        const px = [0, 1, 2].slice(0, ch).map((c) => (x * 13 + y * 29 + c * 71) & 0xff);
        row.set(px, x * ch);
        rgba.push(...(ch === 1 ? [px[0], px[0], px[0]] : px), 255);
      }
    }
    rows.push(row);
  }
  return { w, h, depth, colour, rows, palette, rgba: Uint8ClampedArray.from(rgba) };
}

test('inflate gives back what zlib compressed, in every block kind', () => {
  const text = Buffer.alloc(7680);
  for (let i = 0; i < text.length; i++) text[i] = (i * 7) % 11 < 3 ? 1 : 0;
  const noise = Buffer.alloc(5000);
  for (let i = 0, s = 1; i < noise.length; i++) noise[i] = (s = (s * 1103515245 + 12345) >>> 0) >>> 24;
  const inputs = { text, noise, zeros: Buffer.alloc(70000), one: Buffer.from([42]) };
  const options = {
    stored: { level: 0 }, fast: { level: 1 }, best: { level: 9 }, fixed: { strategy: zlib.constants.Z_FIXED },
    huffman: { strategy: zlib.constants.Z_HUFFMAN_ONLY }, rle: { strategy: zlib.constants.Z_RLE },
  };
  for (const [iname, input] of Object.entries(inputs)) {
    for (const [oname, opt] of Object.entries(options)) {
      const out = inflate(Uint8Array.from(zlib.deflateSync(input, opt)), input.length);
      assert.ok(Buffer.from(out).equals(input), `${iname}, ${oname}`);
    }
  }
});

test('inflate refuses malformed streams and never writes past the size it was given', () => {
  const z = Uint8Array.from(zlib.deflateSync(Buffer.alloc(1000, 7)));
  const cases = [
    ['header', Uint8Array.from([0x78, 0x9d, ...z.subarray(2)]), 1000, /zlib header/],
    ['preset dictionary', Uint8Array.from([0x78, 0xbb, ...z.subarray(2)]), 1000, /zlib header/],
    ['truncated', z.subarray(0, z.length - 6), 1000, /ends early|shorter/],
    ['larger than the picture', z, 999, /longer than the picture/],
    ['smaller than the picture', z, 1001, /shorter than the picture/],
    ['block type 3', Uint8Array.from([0x78, 0x9c, 0x07]), 10, /block type/],
    // A fixed block whose first code is a match 1 byte back with nothing written yet.
    ['distance before the start', Uint8Array.from([0x78, 0x9c, 0x03, 0x02, 0x00]), 10, /distance|ends early/],
  ];
  for (const [name, data, size, re] of cases) assert.throws(() => inflate(data, size), re, name);
});

test('decodePng paints every kind a host sends exactly, whatever the row filters', () => {
  const kinds = [[3, 1], [3, 2], [3, 4], [3, 8], [2, 8], [0, 8]];
  for (const [colour, depth] of kinds) {
    for (const filters of [[0], [1], [2], [3], [4], [4, 3, 2, 1, 0]]) {
      const k = kind(colour, depth);
      const got = decodePng(makePng({ ...k, filters }), 1e6);
      const what = `colour ${colour}, depth ${depth}, filters ${filters}`;
      assert.deepEqual([got.width, got.height], [k.w, k.h], what);
      assert.deepEqual(got.rgba, k.rgba, what);
    }
  }
});

test('decodePng leaves other kinds to the browser and refuses malformed ones', () => {
  const k = kind(3, 4);
  const rgba = { w: 2, h: 1, depth: 8, colour: 6, rows: [Uint8Array.from([1, 2, 3, 4, 5, 6, 7, 8])] };
  const sixteen = { w: 1, h: 1, depth: 16, colour: 2, rows: [new Uint8Array(6)] };
  for (const [name, png] of [
    ['RGBA', makePng(rgba)],
    ['16 bits', makePng(sixteen)],
    ['interlaced', makePng({ ...k, interlace: 1 })],
    ['transparent', makePng({ ...k, extra: [chunk('tRNS', [0])] })],
    ['larger than asked', makePng(k)],
  ]) {
    assert.equal(decodePng(png, name === 'larger than asked' ? 100 : 1e6), null, name);
  }
  const good = makePng(k);
  const badIndex = kind(3, 8);
  const cases = [
    ['signature', Uint8Array.from([0, ...good.subarray(1)]), /not a PNG/],
    ['truncated', good.subarray(0, good.length - 20), /ends early/],
    ['no palette', makePng({ ...k, palette: null }), /palette is missing/],
    ['index past the palette', makePng({ ...badIndex, palette: badIndex.palette.slice(0, 30) }), /palette index/],
    ['filter 5', makePng({ ...k, filters: [5] }), /filter/],
  ];
  for (const [name, png, re] of cases) assert.throws(() => decodePng(png, 1e6), re, name);
});
