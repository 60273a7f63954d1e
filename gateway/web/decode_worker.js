// SPDX-License-Identifier: Apache-2.0
// Decodes region updates off the page's main thread: checks the update (updates.js) and turns
// its JPEG and PNG rects into ImageBitmaps of exactly the rect's size, which go back to the
// page (transferred, not copied) for painting in order. As a worker it takes { id, update }
// (an update the page has parsed already, its image bytes in a transferred buffer) and answers
// { id, update } or { id, error }; the page decodes itself only where no worker can start.

import { ENC_JPEG, UpdateError } from './updates.js';

// A parsed update (parseUpdate) with a `bitmap` on each image rect (its bytes dropped).
// Throws an UpdateError for an image that does not decode to its rect's size; the bitmaps of
// a refused update are closed.
export async function decodeImages(u) {
  const jobs = u.rects.map((r) => {
    if (!r.data) return null;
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
    if (d.value.width !== r.w || d.value.height !== r.h) {
      error ||= `update rect ${i + 1}: the ${name} is ${d.value.width}x${d.value.height}, not ${r.w}x${r.h}`;
    }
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
    const { id, update: parsed } = ev.data;
    const started = performance.now();
    try {
      const update = await decodeImages(parsed);
      const bitmaps = update.rects.filter((r) => r.bitmap).map((r) => r.bitmap);
      self.postMessage({ id, update, decodeMs: performance.now() - started }, bitmaps);
    } catch (e) {
      self.postMessage({ id, error: errorText(e) });
    }
  };
}

export { errorText };
