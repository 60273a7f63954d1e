// SPDX-License-Identifier: Apache-2.0
// The page's jitter buffer, driven quantum by quantum under Node with the worklet's globals
// stubbed: start-up level, underruns (a gap in the frame numbers is silence, not one), the
// growing target and the catch-up after a burst, and the peak it reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.sampleRate = 48000;
const reports = [];
globalThis.AudioWorkletProcessor = class {
  constructor() {
    this.port = { postMessage: (m) => reports.push(m) };
  }
};
let Player;
globalThis.registerProcessor = (name, cls) => { Player = cls; };
await import('./audio_worklet.js');

const Q = 128;
function chunk(value, contiguous, frames = 480) {
  return { l: new Float32Array(frames).fill(value), r: new Float32Array(frames).fill(value), contiguous };
}
// Runs n render quanta; returns the left samples played.
function run(p, n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const L = new Float32Array(Q);
    const R = new Float32Array(Q);
    p.process([], [[L, R]]);
    out.push(...L);
  }
  return out;
}

test('playback starts the target (30 ms) after a whole first burst, later by what a short one lacked; every sample plays in order', () => {
  // [frames in the first arrival, where the first sample plays]: the host sends 40 ms bursts.
  for (const [first, at] of [[1920, 1440], [960, 1440 + 960]]) {
    const p = new Player();
    p.onChunk(chunk(0.25, false, first));
    const out = run(p, 15); // 40 ms: the next burst is due
    p.onChunk(chunk(0.25, true, 960));
    p.onChunk(chunk(0.5, true, 960));
    out.push(...run(p, 40));
    const start = out.findIndex((v) => v !== 0);
    assert.ok(start >= at && start < at + Q, `first arrival of ${first}: first sample at ${start}`);
    const played = out.filter((v) => v !== 0);
    assert.equal(played.length, first + 1920);
    assert.equal(played[0], 0.25);
    assert.equal(played.at(-1), 0.5);
    assert.equal(p.underruns, 0);
  }
});

test('running dry mid-sound is an underrun and raises the target; silence is not', () => {
  const p = new Player();
  for (let i = 0; i < 3; i++) p.onChunk(chunk(0.1, i > 0));
  run(p, 20); // plays out, runs dry
  for (let i = 0; i < 3; i++) p.onChunk(chunk(0.1, i > 0)); // after the host's silence (a gap)
  assert.equal(p.underruns, 0);
  run(p, 20); // plays out, runs dry again
  p.onChunk(chunk(0.1, true)); // the next frame arrived late
  assert.equal(p.underruns, 1);
  assert.equal(p.target, 48000 * 0.05);
  for (let i = 0; i < 10; i++) p.onChunk(chunk(0.1, true)), run(p, 20);
  assert.ok(p.target <= 48000 * 0.12);
});

test('a burst after a stall is cut down to the target, and the peak is reported', () => {
  const p = new Player();
  for (let i = 0; i < 40; i++) p.onChunk(chunk(i === 39 ? 0.8 : 0.3, i > 0)); // 400 ms at once
  assert.ok(p.buffered <= p.target + 48000 * 0.06 + 480);
  reports.length = 0;
  run(p, 40);
  const last = reports.at(-1);
  assert.ok(last.peak >= 0.3 && last.peak < 0.81);
  run(p, 80); // dry and silent again
  assert.equal(reports.at(-1).peak, 0);
});

test('the first sound after silence is reported in the quantum it plays, not at the next interval', () => {
  const p = new Player();
  run(p, 37); // silence, reports every 8 quanta; the interval is part way through
  for (let i = 0; i < 3; i++) p.onChunk(chunk(0.5, i > 0, 960)); // 60 ms
  let before;
  do {
    before = reports.length;
  } while (!run(p, 1).some((v) => v !== 0)); // waits out the target
  assert.equal(reports.length, before + 1);
  assert.equal(reports.at(-1).peak, 0.5);
  run(p, 7);
  assert.equal(reports.length, before + 1); // then back to one report per 8 quanta
  run(p, 1);
  assert.equal(reports.length, before + 2);
});

test('40 ms bursts that come up to 20 ms late play without an underrun, the first one target after it came', () => {
  const p = new Player();
  const out = [];
  let q = 0; // render quanta so far
  let due = 0; // when the next pair is due, in frames
  for (let pair = 0; pair < 60; pair++) {
    const late = pair % 3 === 2 ? 960 : 0; // every third pair 20 ms late
    while (q * Q < due + late) out.push(...run(p, 1)), q++;
    p.onChunk(chunk(0.5, pair > 0, 960));
    p.onChunk(chunk(0.5, true, 960));
    due += 1920;
  }
  out.push(...run(p, 30));
  assert.equal(p.underruns, 0);
  assert.equal(p.target, 48000 * 0.03);
  // The first sample played 30 ms (to the quantum) after the first pair arrived, not at once.
  const first = out.findIndex((v) => v !== 0);
  assert.ok(first >= 1440 && first < 1440 + Q, `first sample at ${first}`);
  // Every frame plays; playing a little slower while the margin is short adds a few.
  const played = out.filter((v) => v !== 0).length;
  assert.ok(played >= 60 * 1920 && played < 60 * 1920 * 1.003, `${played} frames played`);
});

test('the target shrinks after 10 s only when the buffer kept enough in hand to play from less', () => {
  // 40 ms pairs for 25 s: on time, the target steps down to its floor; with every third
  // pair 20 ms late, stepping down would leave nothing in hand, so it stays where it started.
  for (const [late, target] of [[0, 0.02], [960, 0.03]]) {
    const p = new Player();
    let q = 0;
    let due = 0;
    for (let pair = 0; pair < 625; pair++) {
      const wait = pair % 3 === 2 ? late : 0;
      while (q * Q < due + wait) run(p, 1), q++;
      p.onChunk(chunk(0.5, pair > 0, 960));
      p.onChunk(chunk(0.5, true, 960));
      due += 1920;
    }
    assert.equal(p.underruns, 0, `late by ${late} frames`);
    assert.equal(p.target, 48000 * target, `late by ${late} frames`);
  }
});

test('a hold-up once every 40 s brings one underrun, not one each time: the target keeps what it needed', () => {
  // Sound for 8 s and 2 s of silence, over and over, for 200 s; every 40 s one pair comes 40 ms
  // late (and the next on time). Between hold-ups the bursts are punctual, so a short memory
  // would step the target back down to 20 ms and the next sound would start with too little.
  const p = new Player();
  let q = 0;
  let due = 0;
  const late = new Set([15, 55, 95, 135, 175].map((s) => Math.round((s * 48000) / 1920)));
  let after = false; // the previous pair was sent
  for (let pair = 0; pair < 5000; pair++) {
    const wait = late.has(pair) ? 1920 : 0;
    while (q * Q < due + wait) run(p, 1), q++;
    due += 1920;
    if (pair % 250 >= 200) { // silence: nothing sent, and the frame numbers jump
      after = false;
      continue;
    }
    p.onChunk(chunk(0.5, after, 960));
    p.onChunk(chunk(0.5, true, 960));
    after = true;
  }
  assert.equal(p.underruns, 1);
  // It covers the 40 ms with 10 ms in hand, not the most it could.
  assert.equal(p.target, 48000 * 0.05);
});

test("a host whose sound clock runs 0.1 % apart from the browser's: no underrun, no skip, the margin stays", () => {
  // 40 ms pairs for 180 s, sent 0.1 % slower or faster than the page plays them. Playing from a
  // fixed start, a slower host drains the margin 1 ms a second (an underrun after 30 s), and a
  // faster one piles up sound until the oldest is thrown away.
  for (const drift of [1.001, 0.999]) {
    const p = new Player();
    let q = 0;
    let t = 0; // when the next pair arrives, in frames of the page's clock
    let worst = Infinity;
    let most = 0;
    let skipped = 0;
    for (let pair = 0; pair < 4500; pair++) {
      while (q * Q < t) run(p, 1), q++;
      if (pair > 1000) { // after the first minute's steps down
        worst = Math.min(worst, p.buffered);
        most = Math.max(most, p.buffered);
      }
      for (const c of [chunk(0.5, pair > 0, 960), chunk(0.5, true, 960)]) {
        const before = p.buffered;
        p.onChunk(c);
        if (p.buffered < before + 960) skipped++;
      }
      t += 1920 * drift;
    }
    assert.equal(p.underruns, 0, `drift ${drift}`);
    assert.equal(skipped, 0, `drift ${drift}`);
    // The level before a pair came stayed near the target: not used up, not piled up.
    assert.ok(worst > p.target - 480 && most < p.target + 480, `drift ${drift}: ${worst}-${most}, target ${p.target}`);
  }
});

test('an underrun raises the target to cover the hold-up, by one step only when no target could', () => {
  // [how long the next chunk was late beyond the buffer, the target after]
  for (const [dryMs, target] of [[10, 0.05], [60, 0.1], [300, 0.05]]) {
    const p = new Player();
    p.onChunk(chunk(0.5, false, 1920));
    run(p, 26); // 30 ms to start, 40 ms played: dry in the quantum it ends
    run(p, Math.round((dryMs * 48) / Q));
    p.onChunk(chunk(0.5, true, 1920));
    assert.equal(p.underruns, 1, `${dryMs} ms`);
    assert.equal(p.target, 48000 * target, `${dryMs} ms`);
  }
});
