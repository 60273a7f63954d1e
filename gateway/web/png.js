// SPDX-License-Identifier: Apache-2.0
// A small PNG decoder for the text strips of region updates, run on the page's main thread.
// Handing a strip of a few hundred bytes to the decode worker costs more than decoding it:
// each hand-over wakes a sleeping thread (about 0.3-0.7 ms of the main thread on a small
// machine), and so does the browser's own decoder (createImageBitmap) and DecompressionStream.
// Only what a host sends for text is taken here: 8-bit grey and RGB, and palettes of 1, 2, 4
// or 8 bits, not interlaced and without transparency; decodePng answers null for anything
// else (the worker decodes it). A malformed PNG throws an Error naming what is wrong, and nothing
// is ever written past the picture's own size.

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }; // by colour type
const OPAQUE = [0, 2, 3];

// Inflates a zlib stream (RFC 1950/1951) into exactly `size` bytes.
export function inflate(src, size) {
  if (src.length < 2 || (src[0] & 0x0f) !== 8 || ((src[0] << 8) | src[1]) % 31 !== 0 || (src[1] & 0x20)) {
    throw new Error('zlib header is wrong');
  }
  const out = new Uint8Array(size);
  let pos = 2; // byte position in src
  let bit = 0; // bit buffer
  let nbits = 0;
  let at = 0; // bytes written
  const need = (n) => {
    while (nbits < n) {
      if (pos >= src.length) throw new Error('deflate data ends early');
      bit |= src[pos++] << nbits;
      nbits += 8;
    }
  };
  const bits = (n) => {
    need(n);
    const v = bit & ((1 << n) - 1);
    bit >>>= n;
    nbits -= n;
    return v;
  };
  // A canonical Huffman code from code lengths: counts per length and symbols in order.
  const table = (lengths) => {
    const count = new Uint16Array(16);
    for (const l of lengths) count[l]++;
    count[0] = 0;
    const offs = new Uint16Array(16);
    for (let i = 1; i < 16; i++) offs[i] = offs[i - 1] + count[i - 1];
    const symbols = new Uint16Array(lengths.length);
    lengths.forEach((l, s) => { if (l) symbols[offs[l]++] = s; });
    return { count, symbols };
  };
  const decode = (t) => {
    let code = 0;
    let first = 0;
    let index = 0;
    for (let len = 1; len < 16; len++) {
      code |= bits(1);
      const c = t.count[len];
      if (code - first < c) return t.symbols[index + code - first];
      index += c;
      first = (first + c) << 1;
      code <<= 1;
    }
    throw new Error('deflate code is wrong');
  };
  const put = (b) => {
    if (at >= size) throw new Error('deflate data is longer than the picture');
    out[at++] = b;
  };
  let fixed = null;
  for (let last = 0; !last;) {
    last = bits(1);
    const type = bits(2);
    if (type === 0) {
      bit = 0;
      nbits = 0; // to a byte boundary
      if (pos + 4 > src.length) throw new Error('deflate data ends early');
      const len = src[pos] | (src[pos + 1] << 8);
      if ((len ^ (src[pos + 2] | (src[pos + 3] << 8))) !== 0xffff) throw new Error('deflate stored length is wrong');
      pos += 4;
      if (pos + len > src.length) throw new Error('deflate data ends early');
      if (at + len > size) throw new Error('deflate data is longer than the picture');
      out.set(src.subarray(pos, pos + len), at);
      at += len;
      pos += len;
      continue;
    }
    let lit;
    let dist;
    if (type === 1) {
      if (!fixed) {
        const l = new Uint8Array(288);
        l.fill(8, 0, 144);
        l.fill(9, 144, 256);
        l.fill(7, 256, 280);
        l.fill(8, 280, 288);
        fixed = { lit: table(l), dist: table(new Uint8Array(30).fill(5)) };
      }
      ({ lit, dist } = fixed);
    } else if (type === 2) {
      const nlen = bits(5) + 257;
      const ndist = bits(5) + 1;
      const ncode = bits(4) + 4;
      const order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];
      const cl = new Uint8Array(19);
      for (let i = 0; i < ncode; i++) cl[order[i]] = bits(3);
      const clt = table(cl);
      const lengths = new Uint8Array(nlen + ndist);
      for (let i = 0; i < nlen + ndist;) {
        const sym = decode(clt);
        if (sym < 16) {
          lengths[i++] = sym;
          continue;
        }
        let rep;
        let val = 0;
        if (sym === 16) {
          if (i === 0) throw new Error('deflate code lengths are wrong');
          val = lengths[i - 1];
          rep = 3 + bits(2);
        } else {
          rep = sym === 17 ? 3 + bits(3) : 11 + bits(7);
        }
        if (i + rep > nlen + ndist) throw new Error('deflate code lengths are wrong');
        lengths.fill(val, i, i + rep);
        i += rep;
      }
      lit = table(lengths.subarray(0, nlen));
      dist = table(lengths.subarray(nlen));
    } else {
      throw new Error('deflate block type is wrong');
    }
    for (;;) {
      const sym = decode(lit);
      if (sym < 256) {
        put(sym);
        continue;
      }
      if (sym === 256) break;
      const li = sym - 257;
      if (li >= 29) throw new Error('deflate length is wrong');
      const len = LEN_BASE[li] + bits(LEN_EXTRA[li]);
      const di = decode(dist);
      if (di >= 30) throw new Error('deflate distance is wrong');
      const d = DIST_BASE[di] + bits(DIST_EXTRA[di]);
      if (d > at) throw new Error('deflate distance is wrong');
      if (at + len > size) throw new Error('deflate data is longer than the picture');
      for (let k = 0; k < len; k++, at++) out[at] = out[at - d];
    }
  }
  if (at !== size) throw new Error('deflate data is shorter than the picture');
  return out;
}

const LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
const LEN_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073,
  4097, 6145, 8193, 12289, 16385, 24577];
const DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13];

// { width, height, rgba } (opaque), or null for a kind this
// decoder leaves to the browser. maxPixels bounds the picture before anything is inflated.
export function decodePng(bytes, maxPixels) {
  if (bytes.length < 8 || SIGNATURE.some((b, i) => bytes[i] !== b)) throw new Error('not a PNG');
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 8;
  let head = null;
  let palette = null;
  const idat = [];
  let idatLen = 0;
  for (;;) {
    if (at + 12 > bytes.length) throw new Error('PNG ends early');
    const start = at;
    const len = v.getUint32(start);
    const type = String.fromCharCode(bytes[start + 4], bytes[start + 5], bytes[start + 6], bytes[start + 7]);
    if (len > bytes.length - start - 12) throw new Error('PNG ends early');
    const data = bytes.subarray(start + 8, start + 8 + len);
    at += 12 + len;
    if (type === 'IHDR') {
      if (len !== 13) throw new Error('PNG header is wrong');
      head = { w: v.getUint32(start + 8), h: v.getUint32(start + 12), depth: data[8], colour: data[9], interlace: data[12] };
      if (head.w < 1 || head.h < 1) throw new Error('PNG size is wrong');
      if (head.w * head.h > maxPixels) return null;
      const ch = CHANNELS[head.colour];
      if (ch === undefined || data[10] !== 0 || data[11] !== 0 || head.interlace > 1) throw new Error('PNG header is wrong');
      const paletted = head.colour === 3;
      if (head.interlace || !OPAQUE.includes(head.colour)) return null;
      if (paletted ? ![1, 2, 4, 8].includes(head.depth) : head.depth !== 8) return null;
    } else if (!head) {
      throw new Error('PNG header is missing');
    } else if (type === 'PLTE') {
      if (len % 3 || len === 0 || len > 768) throw new Error('PNG palette is wrong');
      palette = data;
    } else if (type === 'IDAT') {
      idat.push(data);
      idatLen += len;
    } else if (type === 'IEND') {
      break;
    } else if (type === 'tRNS') {
      return null; // transparency: the browser's decoder
    } else if (!(bytes[start + 4] & 0x20)) {
      return null; // a critical chunk this decoder does not know
    }
  }
  if (!head) throw new Error('PNG header is missing');
  if (head.colour === 3 && !palette) throw new Error('PNG palette is missing');
  let z = idat[0] ?? new Uint8Array(0);
  if (idat.length > 1) {
    z = new Uint8Array(idatLen);
    let o = 0;
    for (const d of idat) {
      z.set(d, o);
      o += d.length;
    }
  }
  const { w, h, depth, colour } = head;
  const ch = CHANNELS[colour];
  const bpp = Math.max(1, (ch * depth) >> 3); // bytes between a byte and the one it is filtered against
  const stride = Math.ceil((w * ch * depth) / 8);
  const raw = inflate(z, (stride + 1) * h);
  // Unfilters in place: row y's bytes at (stride + 1) * y + 1.
  for (let y = 0; y < h; y++) {
    const row = (stride + 1) * y + 1;
    const prev = row - stride - 1; // the row above (y > 0)
    const f = raw[row - 1];
    if (f === 0) continue;
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? raw[row + i - bpp] : 0;
      const b = y > 0 ? raw[prev + i] : 0;
      let p;
      if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else if (f === 4) {
        const c = y > 0 && i >= bpp ? raw[prev + i - bpp] : 0;
        const pa = Math.abs(b - c);
        const pb = Math.abs(a - c);
        const pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else throw new Error('PNG filter is wrong');
      raw[row + i] = (raw[row + i] + p) & 0xff;
    }
  }
  const rgba = new Uint8ClampedArray(w * h * 4);
  const entries = palette ? palette.length / 3 : 0;
  for (let y = 0, o = 0; y < h; y++) {
    const row = (stride + 1) * y + 1;
    for (let x = 0; x < w; x++, o += 4) {
      if (colour === 3) {
        const bitAt = x * depth;
        const idx = (raw[row + (bitAt >> 3)] >> (8 - depth - (bitAt & 7))) & ((1 << depth) - 1);
        if (idx >= entries) throw new Error('PNG palette index is wrong');
        rgba[o] = palette[idx * 3];
        rgba[o + 1] = palette[idx * 3 + 1];
        rgba[o + 2] = palette[idx * 3 + 2];
        rgba[o + 3] = 255;
        continue;
      }
      const s = row + x * ch;
      if (ch === 1) {
        rgba[o] = rgba[o + 1] = rgba[o + 2] = raw[s];
      } else {
        rgba[o] = raw[s];
        rgba[o + 1] = raw[s + 1];
        rgba[o + 2] = raw[s + 2];
      }
      rgba[o + 3] = 255;
    }
  }
  return { width: w, height: h, rgba };
}
