// SPDX-License-Identifier: Apache-2.0
// The player on the audio thread: a jitter buffer of decoded stereo chunks. Playback starts
// (and restarts after running dry) `target` after the first burst arrived, so the next chunk
// may come up to `target` late whatever the size of the bursts the host's chunks arrive in
// (the host sends 40 ms at a time; starting as soon as `target` is buffered would leave no
// margin at all after a burst larger than the target). The target grows by 20 ms on
// each underrun (up to 120 ms) and shrinks by 10 ms after 10 s without one (down to 20 ms),
// but only when the lowest level the buffer fell to in those 10 s shows that playing from a
// smaller start would still have kept 10 ms in hand: a target shrunk below what the link's
// jitter needs would only bring the next underrun.
// Running dry counts as an underrun only when the next chunk continues the one before (a
// gap in the frame numbers is the host's silence, not a glitch). About every 20 ms it
// reports the peak of what it played in the last 100 ms, whether it played anything in
// that time, the underruns and what is buffered.
const MIN_S = 0.02;
const MAX_S = 0.12;
const START_S = 0.03;
const BURST = Math.round(0.04 * sampleRate); // what the host sends at a time
const STEP_DOWN = Math.round(0.01 * sampleRate);
const SPARE = Math.round(0.01 * sampleRate); // kept in hand after a step down
const CATCH_UP = Math.round(0.06 * sampleRate); // buffered beyond the target: the oldest goes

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
    this.startTarget = this.target; // the target playback last started with
    this.lowWater = Infinity; // the lowest level while playing, since the last look
    this.peaks = new Float32Array(Math.ceil((0.1 * sampleRate) / 128)); // per render quantum
    this.played = new Uint8Array(this.peaks.length); // sound played in that quantum
    this.slot = 0;
    this.quanta = 0;
    this.reportedSound = false; // the last report told of sound being played
    this.port.onmessage = (e) => this.onChunk(e.data);
  }

  onChunk(d) {
    if (d.reset) {
      this.chunks = [];
      this.offset = 0;
      this.buffered = 0;
      this.playing = false;
      this.waited = 0;
      this.starved = false;
      return;
    }
    if (this.starved && d.contiguous) {
      this.underruns++;
      this.sinceUnderrun = 0;
      this.target = Math.min(this.target + Math.round(0.02 * sampleRate), Math.round(MAX_S * sampleRate));
    }
    this.starved = false;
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
        this.startTarget = this.target;
      } else {
        this.waited += n;
      }
    }
    let i = 0;
    if (this.playing) {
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
      if (i < n) {
        this.playing = false;
        this.starved = true;
      } else if (this.buffered < this.lowWater) {
        this.lowWater = this.buffered;
      }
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
    if (this.sinceUnderrun > 10 * sampleRate) {
      this.sinceUnderrun = 0;
      // What the low point would have been had playback started at the target less a step.
      const spare = this.lowWater - (this.startTarget - this.target) - STEP_DOWN;
      if (spare >= SPARE) {
        this.target = Math.max(this.target - STEP_DOWN, Math.round(MIN_S * sampleRate));
      }
      this.lowWater = Infinity;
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

registerProcessor('tolvex-player', TolvexPlayer);
