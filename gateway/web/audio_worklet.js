// SPDX-License-Identifier: Apache-2.0
// The player on the audio thread: a jitter buffer of decoded stereo chunks. Playback starts
// (and restarts after running dry) `target` after the first burst arrived, so the next chunk
// may come up to `target` late whatever the size of the bursts the host's chunks arrive in
// (the host sends 40 ms at a time; starting as soon as `target` is buffered would leave no
// margin at all after a burst larger than the target).
// The target follows how much of that margin the sound actually needed: while playing, the
// player notes how far below the target the level was when the next chunk came (a late
// burst, the host's or this machine's hold-ups, the audio thread catching up), and running
// dry counts as the target plus the time it stayed dry. The target is the most that was needed
// in the last two minutes plus 10 ms in hand, between 20 and 120 ms; it goes up at once
// after an underrun (by 20 ms only when the hold-up was longer than 120 ms could cover) and
// at most 10 ms per 10 s down. Hold-ups on a shared machine come every
// minute or so: a memory shorter than that lets the target shrink between them, and each
// one brings an underrun.
// Running dry counts as an underrun only when the next chunk continues the one before (a
// gap in the frame numbers is the host's silence, not a glitch). About every 20 ms it
// reports the peak of what it played in the last 100 ms, whether it played anything in
// that time, the underruns and what is buffered.
const MIN = Math.round(0.02 * sampleRate); // the jitter target's range, in frames
const MAX = Math.round(0.12 * sampleRate);
const START_S = 0.03;
const BURST = Math.round(0.04 * sampleRate); // what the host sends at a time
const STEP_UP = Math.round(0.02 * sampleRate); // at least, after an underrun
const STEP_DOWN = Math.round(0.01 * sampleRate);
const SPARE = Math.round(0.01 * sampleRate); // kept in hand beyond what was needed
const CATCH_UP = Math.round(0.06 * sampleRate); // buffered beyond the target: the oldest goes
const SLACK = Math.round(0.005 * sampleRate); // the margin may stray this far from the target
const RATE_STEP = 0.002; // 2 ms a second, 3.5 cents of pitch: not heard
const WINDOW = 10 * sampleRate; // the target is looked at once per window
const MEMORY = 12; // windows: what was needed in the last two minutes counts

class TolvexPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.chunks = [];
    this.offset = 0; // into chunks[0]
    this.buffered = 0; // frames
    this.target = Math.round(START_S * sampleRate);
    this.playing = false;
    this.waited = 0; // frames since the first chunk arrived while not playing
    this.shortfall = 0; // how much less than a whole burst that first arrival held
    this.starved = false;
    this.underruns = 0;
    this.sinceUnderrun = 0;
    this.rate = 1; // frames of sound per frame played
    this.frac = 0; // between chunks[0][offset] and the next frame
    this.low = Infinity; // the lowest level a chunk found on arrival, since the last look
    this.sinceLook = 0;
    this.dry = 0; // frames played as silence since running dry
    this.needed = -Infinity; // the most of the margin needed in this window (frames)
    this.history = new Array(MEMORY).fill(-Infinity); // the same for the windows before
    this.peaks = new Float32Array(Math.ceil((0.1 * sampleRate) / 128)); // per render quantum
    this.played = new Uint8Array(this.peaks.length); // sound played in that quantum
    this.slot = 0;
    this.quanta = 0;
    this.reportedSound = false; // the last report told of sound being played
    this.port.onmessage = (e) => this.onChunk(e.data);
  }

  onChunk(d) {
    if (d.trace !== undefined) {
      this.trace = d.trace; // measurements: tell of every underrun as it happens
      return;
    }
    if (d.reset) {
      this.chunks = [];
      this.offset = 0;
      this.frac = 0;
      this.buffered = 0;
      this.playing = false;
      this.waited = 0;
      this.starved = false;
      return;
    }
    if (this.starved && d.contiguous) {
      if (this.trace) this.port.postMessage({ underrunAt: Date.now(), dryAt: this.dryAt, targetMs: (this.target * 1000) / sampleRate });
      this.underruns++;
      this.sinceUnderrun = 0;
      // This chunk came `dry` later than the margin allowed: the margin needed was that much
      // more than the target. A hold-up longer than the largest target is not covered by any;
      // it raises the target by a step only, not to the top for the next two minutes.
      const needed = this.target + this.dry;
      let want = this.target + STEP_UP;
      if (needed + SPARE <= MAX) {
        if (needed > this.needed) this.needed = needed;
        want = Math.max(want, roundUp(needed + SPARE));
      }
      this.target = Math.min(want, MAX);
    }
    this.starved = false;
    // The level as the next part of the sound comes is what was left of the margin (not while
    // the last of a sound plays out: the host's silence follows).
    if (this.playing && d.contiguous) {
      if (this.target - this.buffered > this.needed) this.needed = this.target - this.buffered;
      if (this.buffered < this.low) this.low = this.buffered;
    }
    if (this.trace) this.port.postMessage({ level: this.buffered, frame: currentFrame, at: Date.now(), playing: this.playing });
    this.chunks.push(d);
    this.buffered += d.l.length;
    // Far behind (a burst after a stall): skip the oldest sound down to the target.
    const limit = this.target + CATCH_UP;
    while (this.buffered > limit && this.chunks.length > 1) {
      const c = this.chunks.shift();
      this.buffered -= c.l.length - this.offset;
      this.offset = 0;
    }
  }

  // Plays up to n frames as they are; returns how many.
  copy(L, R, n) {
    let i = 0;
    while (i < n && this.chunks.length) {
      const c = this.chunks[0];
      const take = Math.min(n - i, c.l.length - this.offset);
      L.set(c.l.subarray(this.offset, this.offset + take), i);
      R.set(c.r.subarray(this.offset, this.offset + take), i);
      i += take;
      this.offset += take;
      this.buffered -= take;
      if (this.offset >= c.l.length) {
        this.chunks.shift();
        this.offset = 0;
      }
    }
    return i;
  }

  // The same at `rate` frames of sound per frame played, between neighbouring frames by
  // linear interpolation; returns how many it played.
  resample(L, R, n) {
    let i = 0;
    while (i < n && this.chunks.length) {
      const c = this.chunks[0];
      const k = this.offset;
      let nl = c.l[k];
      let nr = c.r[k];
      if (k + 1 < c.l.length) {
        nl = c.l[k + 1];
        nr = c.r[k + 1];
      } else if (this.chunks.length > 1) {
        nl = this.chunks[1].l[0];
        nr = this.chunks[1].r[0];
      }
      L[i] = c.l[k] + (nl - c.l[k]) * this.frac;
      R[i] = c.r[k] + (nr - c.r[k]) * this.frac;
      i++;
      this.frac += this.rate;
      while (this.frac >= 1 && this.chunks.length) {
        this.frac -= 1;
        this.offset++;
        this.buffered--;
        if (this.offset >= this.chunks[0].l.length) {
          this.chunks.shift();
          this.offset = 0;
        }
      }
    }
    return i;
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const L = out[0];
    const R = out[1] || out[0];
    const n = L.length;
    if (!this.playing && this.buffered > 0) {
      // The host sends 40 ms at a time. When sound begins part way through its fragment the
      // first arrival is shorter, and the next one still comes a whole fragment after it: the
      // start waits for the difference too, so the margin is the target either way.
      if (this.waited === 0) this.shortfall = Math.max(0, BURST - this.buffered);
      if (this.waited >= this.target + this.shortfall || this.buffered >= this.target + CATCH_UP) {
        this.playing = true;
        this.waited = 0;
      } else {
        this.waited += n;
      }
    }
    let i = 0;
    if (this.playing) {
      i = this.rate === 1 && this.frac === 0 ? this.copy(L, R, n) : this.resample(L, R, n);
      if (i < n) {
        this.playing = false;
        this.starved = true;
        this.dry = 0;
        this.frac = 0;
        if (this.trace) this.dryAt = Date.now();
      }
    }
    if (this.starved) this.dry += n - i;
    // Once a second: the level's low point steers the playback rate a little, so the margin
    // stays near the target whichever of the two sound clocks (the host's, this browser's)
    // runs faster, and a margin grown by a burst or a raised target shrinks back.
    this.sinceLook += n;
    if (this.sinceLook >= sampleRate) {
      this.sinceLook = 0;
      if (!this.playing || this.low === Infinity) this.rate = 1;
      else if (this.low < this.target - SLACK) this.rate = 1 - RATE_STEP;
      else if (this.low > this.target + SLACK) this.rate = 1 + RATE_STEP;
      else this.rate = 1;
      this.low = Infinity;
    }
    let p = 0;
    for (let k = 0; k < i; k++) {
      const a = Math.max(Math.abs(L[k]), Math.abs(R[k]));
      if (a > p) p = a;
    }
    this.peaks[this.slot] = p;
    this.played[this.slot] = i > 0 ? 1 : 0;
    this.slot = (this.slot + 1) % this.peaks.length;
    L.fill(0, i);
    if (R !== L) R.fill(0, i);
    this.quanta++;
    this.sinceUnderrun += n;
    if (this.sinceUnderrun > WINDOW) {
      this.sinceUnderrun = 0;
      this.history.shift();
      this.history.push(this.needed);
      this.needed = -Infinity;
      const want = roundUp(Math.max(...this.history) + SPARE);
      if (want > this.target) {
        this.target = Math.min(want, MAX);
      } else if (this.target - STEP_DOWN >= want) {
        this.target = Math.max(this.target - STEP_DOWN, MIN);
      }
    }
    // Every 8 quanta (about 20 ms), and at once when sound starts, so the page hears of
    // it without waiting out the interval.
    if (this.quanta >= 8 || (p > 0.05 && !this.reportedSound)) {
      let peak = 0;
      for (const v of this.peaks) if (v > peak) peak = v;
      this.reportedSound = peak > 0.05;
      this.port.postMessage({
        peak, underruns: this.underruns, playing: this.played.includes(1),
        bufferedMs: (this.buffered * 1000) / sampleRate, targetMs: (this.target * 1000) / sampleRate,
      });
      this.quanta = 0;
    }
    return true;
  }
}

// Up to a whole 10 ms, so the target reads as a round figure.
function roundUp(frames) {
  return Math.ceil(frames / STEP_DOWN) * STEP_DOWN;
}

registerProcessor('tolvex-player', TolvexPlayer);
