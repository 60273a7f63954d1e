// SPDX-License-Identifier: Apache-2.0
// Writes region updates, for the page's tests only (the host writes the real ones).
// rect: { x, y, w, h, enc, rgb: [r, g, b] | data: bytes | sx, sy }.
export function encodeUpdate({ seq, keyframe = false, width, height, rects, version = 1 }) {
  const parts = [];
  const head = new DataView(new ArrayBuffer(16));
  [0x54, 0x55, 0x50, 0x44].forEach((b, i) => head.setUint8(i, b));
  head.setUint8(4, version);
  head.setUint8(5, keyframe ? 1 : 0);
  head.setUint32(6, seq);
  head.setUint16(10, width);
  head.setUint16(12, height);
  head.setUint16(14, rects.length);
  parts.push(new Uint8Array(head.buffer));
  for (const r of rects) {
    const v = new DataView(new ArrayBuffer(13));
    v.setUint16(0, r.x);
    v.setUint16(2, r.y);
    v.setUint16(4, r.w);
    v.setUint16(6, r.h);
    v.setUint8(8, r.enc);
    if (r.enc === 0) {
      r.rgb.forEach((c, i) => v.setUint8(9 + i, c));
      parts.push(new Uint8Array(v.buffer, 0, 12));
    } else if (r.enc === 3) {
      v.setUint16(9, r.sx);
      v.setUint16(11, r.sy);
      parts.push(new Uint8Array(v.buffer, 0, 13));
    } else {
      v.setUint32(9, r.data.length);
      parts.push(new Uint8Array(v.buffer, 0, 13), r.data);
    }
  }
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
