// SPDX-License-Identifier: Apache-2.0
// Region updates from the host onto the screen's canvas. Each update is checked as it
// arrives; one with JPEGs or large PNGs goes to the decode worker (several decode at once).
// One without images (fills and copies only), or whose images are only small PNGs (text: a
// typed word, a scrolled terminal's new line), is decoded here and skips the worker's round
// trip: handing a small strip over costs the main thread more than decoding it (each hand-over
// wakes a sleeping thread), and on a busy machine every hop between threads waits for a core. The results are painted
// strictly in arrival order, rect by rect (solid fills, copies of the canvas as it is at that
// point, images), and
// the host is told the last update painted right after painting: not on an animation frame,
// so a hidden tab still acknowledges and the host's window keeps moving. An update that is
// malformed, out of sequence or without a keyframe under it is not painted at all; the page
// shows why and asks for a keyframe (UpdateSequencer says when).

import { ENC_PNG, UpdateError, UpdateSequencer, parseUpdate } from './updates.js';
import { closeBitmaps, decodeImages, errorText } from './decode_worker.js';
import { decodePng } from './png.js';

const MAX_IN_FLIGHT = 32; // updates received and not yet painted
// PNG pixels an update may have for them to be decoded on the main thread (a scrolled line
// of a 1920-pixel terminal is 30,720).
const MAIN_THREAD_PNG_PIXELS = 65536;
const PAINT_TIMES_KEPT = 512;

export class UpdateStream {
  // screen: the Screen whose canvas is painted. onAck(seq) after painting; onFault(text,
  // refresh) when an update is refused (refresh: a keyframe must be asked for).
  constructor(screen, { onAck, onFault }) {
    this.screen = screen;
    this.onAck = onAck;
    this.onFault = onFault;
    this.sequencer = new UpdateSequencer();
    this.worker = null;
    this.workerFailed = false;
    this.nextId = 0; // the last job handed out
    this.doneId = 0; // the last job painted or dropped
    this.results = new Map(); // job id -> the worker's answer, until its turn
    this.stale = new Set(); // jobs of an earlier session: dropped in their turn
    this.arrivals = new Map(); // job id -> performance.now() when its update arrived
    this.stats = {
      received: 0, painted: 0, dropped: 0, refreshes: 0, bytes: 0, lastSeq: 0, paintMs: 0, decodeMs: 0,
      waitMs: 0, // summed over the painted updates: from arrival until painted
      decodedHere: 0, // updates whose PNGs were decoded on this thread
      lastError: '', paintTimes: new Map(), // seq -> performance.now() when painted
    };
  }

  // A new session: sequence numbers start again and what is still decoding is dropped.
  reset() {
    this.sequencer.reset();
    for (let id = this.doneId + 1; id <= this.nextId; id++) this.stale.add(id);
  }

  inFlight() {
    return this.nextId - this.doneId;
  }

  // One update's body (a view; copied here, so the caller's buffer stays its own).
  push(body) {
    this.stats.received++;
    this.stats.bytes += body.length;
    const id = ++this.nextId;
    this.arrivals.set(id, performance.now());
    if (this.inFlight() > MAX_IN_FLIGHT) {
      this.done(id, { error: `more than ${MAX_IN_FLIGHT} updates waiting to be painted` });
      return;
    }
    const copy = body.slice();
    let u;
    try {
      u = parseUpdate(copy);
    } catch (e) {
      this.done(id, { error: errorText(e) });
      return;
    }
    const started = performance.now();
    let error;
    try {
      if (decodeSmallPngs(u)) this.stats.decodedHere++;
    } catch (e) {
      error = errorText(e);
    }
    if (error || !u.rects.some((r) => r.data)) {
      this.done(id, error ? { error } : { update: u, decodeMs: performance.now() - started });
      return;
    }
    const w = this.startWorker();
    if (w) {
      // The parsed update goes as it is: its image rects are views on the transferred buffer.
      w.postMessage({ id, update: u }, [copy.buffer]);
      return;
    }
    decodeImages(u).then(
      (update) => this.done(id, { update, decodeMs: performance.now() - started }),
      (e) => this.done(id, { error: errorText(e) }),
    );
  }

  startWorker() {
    if (this.worker || this.workerFailed) return this.worker;
    try {
      this.worker = new Worker(new URL('./decode_worker.js', import.meta.url), { type: 'module' });
      this.worker.onmessage = (ev) => this.done(ev.data.id, ev.data);
      this.worker.onerror = () => {
        // The worker did not start: what it held is refused (a keyframe follows), and
        // decoding goes on here.
        this.worker = null;
        this.workerFailed = true;
        for (let id = this.doneId + 1; id <= this.nextId; id++) {
          if (!this.results.has(id)) this.done(id, { error: 'the decode worker failed' });
        }
      };
    } catch {
      this.workerFailed = true;
    }
    return this.worker;
  }

  done(id, result) {
    if (id <= this.doneId || this.results.has(id)) {
      // Already refused (the worker failed before it answered).
      if (result.update) closeBitmaps(result.update);
      return;
    }
    this.results.set(id, result);
    let painted = 0;
    while (this.results.has(this.doneId + 1)) {
      const next = ++this.doneId;
      const r = this.results.get(next);
      this.results.delete(next);
      r.arrived = this.arrivals.get(next);
      this.arrivals.delete(next);
      if (this.stale.delete(next)) {
        if (r.update) closeBitmaps(r.update);
        continue;
      }
      const seq = this.apply(r);
      if (seq) painted = seq;
    }
    if (painted) this.onAck(painted);
  }

  // Paints one decoded update if its turn allows; returns its seq when painted.
  apply(r) {
    const now = performance.now();
    const u = r.update;
    let verdict;
    if (!u) {
      verdict = this.sequencer.fault(r.error, now);
    } else if (!u.keyframe && (u.width !== this.screen.canvas.width || u.height !== this.screen.canvas.height)) {
      verdict = this.sequencer.fault(`update ${u.seq} is ${u.width}x${u.height}, the picture ${this.screen.canvas.width}x${this.screen.canvas.height}`, now);
    } else {
      verdict = this.sequencer.check(u.seq, u.keyframe, now);
    }
    if (!verdict.paint) {
      if (u) closeBitmaps(u);
      this.stats.dropped++;
      if (verdict.refresh) this.stats.refreshes++;
      if (verdict.error) this.stats.lastError = verdict.error;
      if (verdict.error || verdict.refresh) this.onFault(verdict.error, verdict.refresh);
      return 0;
    }
    this.paint(u);
    const s = this.stats;
    s.decodeMs += r.decodeMs || 0;
    s.paintMs += performance.now() - now;
    if (r.arrived !== undefined) s.waitMs += performance.now() - r.arrived;
    s.painted++;
    s.lastSeq = u.seq;
    s.paintTimes.set(u.seq, performance.now());
    if (s.paintTimes.size > PAINT_TIMES_KEPT) s.paintTimes.delete(s.paintTimes.keys().next().value);
    return u.seq;
  }

  paint(u) {
    const scr = this.screen;
    if (u.keyframe) scr.resize(u.width, u.height);
    const ctx = scr.ctx;
    for (const r of u.rects) {
      if (r.bitmap) {
        ctx.drawImage(r.bitmap, r.x, r.y);
        r.bitmap.close();
      } else if (r.pixels) {
        scr.putPixels(r.pixels, r.x, r.y, r.w, r.h);
      } else if (r.rgb) {
        ctx.fillStyle = `rgb(${r.rgb[0]},${r.rgb[1]},${r.rgb[2]})`;
        ctx.fillRect(r.x, r.y, r.w, r.h);
      } else {
        scr.copy(r.sx, r.sy, r.w, r.h, r.x, r.y);
      }
    }
    scr.painted++;
    if (scr.onPaint) scr.onPaint();
  }
}

// When an update's only images are PNGs of few pixels in all, decodes them here: each such
// rect gets `pixels` (RGBA) in place of its bytes, and the answer is true. Leaves the update
// as it was when it has other images or a PNG of a kind only the browser decodes. Throws an UpdateError for a PNG
// that does not decode to its rect's size, in the worker's words.
function decodeSmallPngs(u) {
  let pixels = 0;
  for (const r of u.rects) {
    if (!r.data) continue;
    if (r.enc !== ENC_PNG) return false;
    pixels += r.w * r.h;
  }
  if (pixels === 0 || pixels > MAIN_THREAD_PNG_PIXELS) return false;
  const decoded = [];
  for (const [i, r] of u.rects.entries()) {
    if (!r.data) continue;
    let png;
    try {
      png = decodePng(r.data, MAIN_THREAD_PNG_PIXELS);
    } catch {
      throw new UpdateError(`update rect ${i + 1}: the PNG does not decode`);
    }
    if (!png) return false;
    if (png.width !== r.w || png.height !== r.h) {
      throw new UpdateError(`update rect ${i + 1}: the PNG is ${png.width}x${png.height}, not ${r.w}x${r.h}`);
    }
    decoded.push([r, png.rgba]);
  }
  for (const [r, rgba] of decoded) {
    r.pixels = rgba;
    delete r.data;
  }
  return true;
}
