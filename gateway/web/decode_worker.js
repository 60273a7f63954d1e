// SPDX-License-Identifier: Apache-2.0
// Decodes region updates off the page's main thread: checks the update (updates.js) and turns
// its JPEG and PNG rects into images of exactly the rect's size (ImageBitmaps, or VideoFrames
// from ImageDecoder for PNGs), which go back to the page (transferred, not copied) for
// painting in order. As a worker it answers
// { id, body } with { id, update } or { id, error }; the page imports decodeUpdate itself
// only where no worker can start.

import { ENC_JPEG, UpdateError, parseUpdate } from './updates.js';

// The update with a `bitmap` on each image rect (its bytes dropped). Throws an UpdateError
// for a malformed update or an image that does not decode to its rect's size; the bitmaps
// of a refused update are closed.
export async function decodeUpdate(body) {
  return decodeImages(parseUpdate(body));
}

// One PNG through ImageDecoder: its bytes go straight to the decoder, where createImageBitmap
// first passes them through a Blob (a round trip to the browser process, which a busy
// machine makes slow). The result is a VideoFrame, drawn, checked and closed like a bitmap;
// PNG pixels come out exact. JPEGs stay with createImageBitmap, whose colour conversion
// matches the host's.
async function decodePng(bytes) {
  const d = new ImageDecoder({ data: bytes, type: 'image/png', colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  try {
    return (await d.decode()).image;
  } finally {
    d.close();
  }
}

// decodeUpdate for an update already parsed (its image rects still hold their bytes).
export async function decodeImages(u) {
  const jobs = u.rects.map((r) => {
    if (!r.data) return null;
    if (r.enc !== ENC_JPEG && typeof ImageDecoder !== 'undefined') return decodePng(r.data);
    const type = r.enc === ENC_JPEG ? 'image/jpeg' : 'image/png';
    return createImageBitmap(new Blob([r.data], { type }), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  });
  const done = await Promise.allSettled(jobs);
  let error = '';
  done.forEach((d, i) => {
    const r = u.rects[i];
    if (!r.data) return;
    const name = r.enc === ENC_JPEG ? 'JPEG' : 'PNG';
    delete r.data;
    if (d.status !== 'fulfilled') {
      error ||= `update rect ${i + 1}: the ${name} does not decode`;
      return;
    }
    r.bitmap = d.value;
    const w = d.value.displayWidth ?? d.value.width; // a VideoFrame or an ImageBitmap
    const h = d.value.displayHeight ?? d.value.height;
    if (w !== r.w || h !== r.h) error ||= `update rect ${i + 1}: the ${name} is ${w}x${h}, not ${r.w}x${r.h}`;
  });
  if (error) {
    closeBitmaps(u);
    throw new UpdateError(error);
  }
  return u;
}

export function closeBitmaps(u) {
  for (const r of u.rects) r.bitmap?.close();
}

function errorText(e) {
  return e instanceof UpdateError ? e.message : `update does not decode: ${e?.message || e}`;
}

if (typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope) {
  self.onmessage = async (ev) => {
    const { id, body } = ev.data;
    const started = performance.now();
    try {
      const update = await decodeUpdate(new Uint8Array(body));
      const bitmaps = update.rects.filter((r) => r.bitmap).map((r) => r.bitmap);
      self.postMessage({ id, update, decodeMs: performance.now() - started }, bitmaps);
    } catch (e) {
      self.postMessage({ id, error: errorText(e) });
    }
  };
}

export { errorText };
