// SPDX-License-Identifier: Apache-2.0
// Sound figures of the viewer page (not a test): a host recording a PipeWire null sink of its
// own, the page in headless Chromium. One long-running player (pacat, 10 ms sink latency) is
// fed silence from here at the pace it plays, and a tone is written into it at a known time,
// so no player start-up is counted. Tone start is taken two ways: when the tone's first
// sample was written to the player (an upper bound: the player's own buffer counts against
// us), and when an independent recorder of the sink's monitor (parec, 5 ms) saw it. The page
// stamps the moment audioPeak passes 0.1 itself. Then: the host's CPU per thread
// (/proc/PID/task/*/schedstat) over 30 s of tone with sound on, of silence with sound on,
// and of tone with sound not asked for; bytes per second during a tone and during silence;
// underruns per minute; then the same through a shaping proxy (20 Mbit/s, 40 ms round trip)
// with a busy screen. The load average is printed with every figure.
// Run: cd tests/browser && TOLVEX_BUILD_DIR=../../build/release node audio_bench.mjs
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import net from 'node:net';
import puppeteer from 'puppeteer-core';
import { AudioServer } from './audio_fixture.mjs';
import { Desktop, Gateway, Host, chromiumPath, sleep, stopAll, waitFor } from './fixture.mjs';

const PASSWORD = '246824';
const TRIALS = Number(process.env.BENCH_TRIALS || 15);
const MINUTE = Number(process.env.BENCH_UNDERRUN_SECONDS || 60);
const CPU_SECONDS = Number(process.env.BENCH_CPU_SECONDS || 30);
const RATE = 48000;
// BENCH_TRACE=1: during the underrun minute, log when each sound frame reached the page, when
// the decoder handed it out, the page's long tasks, the jitter buffer's level and the host's
// sends (strace on its sound thread), and print all of it around every underrun.
const TRACE = Boolean(process.env.BENCH_TRACE);

function load() {
  return readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

// Per thread of a process: name, ns on a core, context switches (voluntary + not).
function threads(pid) {
  const out = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const ns = Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      const st = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const cs = [...st.matchAll(/ctxt_switches:\s+(\d+)/g)].reduce((a, m) => a + Number(m[1]), 0);
      const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      out.set(tid, { name, ns, cs });
    } catch {
      // the thread ended meanwhile
    }
  }
  return out;
}

// CPU share and switches per second, whole process and per thread, over `seconds` of `fn`.
async function cpuOver(pid, seconds, fn) {
  const a = threads(pid);
  const t0 = performance.now();
  await fn();
  const b = threads(pid);
  const dt = (performance.now() - t0) / 1000;
  let ns = 0;
  let cs = 0;
  const per = [];
  for (const [tid, y] of b) {
    const x = a.get(tid) ?? { ns: 0, cs: 0 };
    ns += y.ns - x.ns;
    cs += y.cs - x.cs;
    if (y.ns - x.ns > 0) per.push({ tid, name: y.name, pct: ((y.ns - x.ns) / 1e9 / dt) * 100, cs: (y.cs - x.cs) / dt });
  }
  per.sort((p, q) => q.pct - p.pct);
  return { pct: (ns / 1e9 / dt) * 100, cs: cs / dt, per, seconds: dt, load: load() };
}

function showCpu(label, c) {
  const top = c.per.slice(0, 4).map((t) => `${t.name}/${t.tid} ${t.pct.toFixed(2)} % ${t.cs.toFixed(0)} cs/s`).join('; ');
  console.log(`host CPU, ${label}: ${c.pct.toFixed(2)} % of a core, ${c.cs.toFixed(0)} context switches/s over ` +
    `${c.seconds.toFixed(0)} s (load ${c.load}); threads: ${top}`);
}

// One long-running player fed from here: silence at the pace it plays (kept LEAD_MS ahead),
// tones when asked. The sink latency is 10 ms, so what is written plays within ~30 ms.
const LEAD_MS = 20;
class Player {
  constructor(env) {
    this.proc = spawn('pacat', ['--playback', '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=2',
      '--latency-msec=10', '--client-name=bench-player'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    this.proc.stdin.on('error', () => {});
    this.queue = [];
    this.written = 0;
    this.base = 0;
  }
  // Starts the pace once pacat is up (nothing written before, so nothing piles up in the pipe).
  begin() {
    this.base = performance.now();
    this.timer = setInterval(() => this.pump(), 4);
  }
  pump() {
    const due = Math.floor(((performance.now() - this.base + LEAD_MS) * RATE) / 1000);
    let n = due - this.written;
    if (n <= 0) return;
    if (n > RATE / 5) { // this process was held up: start the pace again rather than burst
      this.base = performance.now();
      this.written = 0;
      n = Math.floor((LEAD_MS * RATE) / 1000);
    }
    const buf = Buffer.alloc(n * 4);
    let i = 0;
    while (i < n && this.queue.length) {
      const q = this.queue[0];
      if (q.pos === 0 && q.onStart) q.onStart(Date.now());
      const take = Math.min(n - i, q.frames - q.pos);
      for (let k = 0; k < take; k++) {
        const v = Math.round(q.level * 32767 * Math.sin((2 * Math.PI * q.hz * (q.pos + k)) / RATE));
        buf.writeInt16LE(v, (i + k) * 4);
        buf.writeInt16LE(v, (i + k) * 4 + 2);
      }
      i += take;
      q.pos += take;
      if (q.pos >= q.frames) {
        this.queue.shift();
        q.done();
      }
    }
    this.proc.stdin.write(buf);
    this.written += n;
  }
  // Plays a tone; resolves when it has been written. onStart gets the time its first sample
  // was written.
  tone(seconds, { hz = 440, level = 0.5, onStart } = {}) {
    return new Promise((done) => this.queue.push({ frames: Math.round(seconds * RATE), pos: 0, hz, level, onStart, done }));
  }
  // Writes nothing for `ms`: what the player holds beyond its latency plays out meanwhile.
  hold(ms) {
    this.base += ms;
  }
  stop() {
    clearInterval(this.timer);
    this.proc.kill();
  }
}

// Records the sink's monitor with 5 ms fragments and notes when a sample above `level`
// first arrives after arm().
class MonitorWatch {
  constructor(env) {
    this.proc = spawn('parec', ['--raw', '--format=s16le', `--rate=${RATE}`, '--channels=2', '--latency-msec=5',
      '-d', 'auto_null.monitor', '--client-name=bench-watch'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    this.armed = false;
    this.at = 0;
    this.proc.stdout.on('data', (d) => {
      if (!this.armed || this.at) return;
      const now = Date.now();
      const frames = Math.floor(d.length / 4);
      for (let k = 0; k < frames; k++) {
        if (Math.abs(d.readInt16LE(k * 4)) > 0.05 * 32767) {
          this.at = now - ((frames - k) * 1000) / RATE; // when that sample was in the sink
          return;
        }
      }
    });
  }
  arm() {
    this.at = 0;
    this.armed = true;
  }
  stop() {
    this.proc.kill();
  }
}
// Starts the trace of one underrun minute (BENCH_TRACE); finish() prints it.
async function startTrace(page, hostPid, gatewayPid) {
  const tid = readdirSync(`/proc/${hostPid}/task`).find((t) => {
    try {
      return readFileSync(`/proc/${hostPid}/task/${t}/comm`, 'utf8').trim() === 'tolvex-audio';
    } catch {
      return false;
    }
  });
  const straceLog = `${process.env.TMPDIR || '/tmp'}/audio-trace-${process.pid}.strace`;
  const strace = tid ? spawn('strace', ['-ttt', '-p', tid, '-o', straceLog], { stdio: 'ignore' }) : null;
  // The gateway's writes of sound-sized records (all its threads).
  const gwLog = `${straceLog}.gw`;
  const gwStrace = spawn('strace', ['-f', '-ttt', '-e', 'trace=write,writev,sendto,sendmsg', '-p', String(gatewayPid), '-o', gwLog],
    { stdio: 'ignore' });
  await sleep(300);
  await page.evaluate(() => {
    const s = window.tolvexViewer.sound;
    const now = () => performance.timeOrigin + performance.now();
    const tr = { arrivals: [], decoded: [], reports: [], underruns: [], long: [] };
    window.benchTrace = tr;
    const push = s.push.bind(s);
    s.push = (p) => {
      const n = p[0];
      const seq = new DataView(p.buffer, p.byteOffset + 1 + n + 1, 4).getUint32(0);
      tr.arrivals.push([now(), seq]);
      push(p);
    };
    const onDecoded = s.onDecoded.bind(s);
    s.onDecoded = (d) => {
      tr.decoded.push([now(), d.timestamp / 20000]);
      onDecoded(d);
    };
    const onReport = s.onReport.bind(s);
    s.onReport = (d) => {
      if (d.bufferedMs !== undefined) tr.reports.push([now(), d.bufferedMs, d.targetMs]);
      onReport(d);
    };
    tr.levels = [];
    s.onTrace = (d) => (d.underrunAt ? tr.underruns.push(d) : tr.levels.push([d.at, d.frame, d.level / 48, d.playing]));
    s.node.port.postMessage({ trace: true });
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) tr.long.push([performance.timeOrigin + e.startTime, e.duration]);
    }).observe({ type: 'longtask' });
  });
  return {
    async finish() {
      strace?.kill('SIGINT');
      gwStrace.kill('SIGINT');
      await sleep(500);
      const tr = await page.evaluate(() => window.benchTrace);
      let sends = [];
      try {
        // Writes of more than a few bytes from the sound thread: its sends (the main loop's
        // wake-up pipe takes 8-byte writes).
        sends = readFileSync(straceLog, 'utf8').split('\n').map((l) => l.match(/^(\d+\.\d+) (\w+)\(.*= (\d+)$/))
          .filter((m) => m && /write|send/.test(m[2]) && Number(m[3]) > 64).map((m) => Number(m[1]) * 1000);
      } catch {
        // no strace
      }
      let gw = [];
      try {
        gw = readFileSync(gwLog, 'utf8').split('\n').map((l) => l.match(/^\d+ +(\d+\.\d+) (\w+)\(.*= (\d+)$/))
          .filter((m) => m && Number(m[3]) > 64 && Number(m[3]) < 4000).map((m) => Number(m[1]) * 1000);
      } catch {
        // no strace
      }
      // The clocks: frames the page played against wall time, frames the host sent against it.
      const lv = tr.levels;
      if (lv.length > 2) {
        const [a, b] = [lv[0], lv.at(-1)];
        console.log(`trace: the page's output clock ${(((b[1] - a[1]) / ((b[0] - a[0]) * 48) - 1) * 1e6).toFixed(0)} ppm`);
      }
      const ar = tr.arrivals;
      if (ar.length > 2) {
        const [a, b] = [ar[0], ar.at(-1)];
        console.log(`trace: the host's frames ${((((b[1] - a[1]) * 20) / (b[0] - a[0]) - 1) * 1e6).toFixed(0)} ppm (gaps included)`);
      }
      // Each frame's arrival against its place in the stream (20 ms a frame), the earliest per
      // 10 s: a steady trend is the host's sound clock running apart from this machine's.
      if (ar.length > 2) {
        const blocks = new Map();
        for (const [t, seq] of ar) {
          const k = Math.floor((t - ar[0][0]) / 10000);
          const v = t - ar[0][0] - (seq - ar[0][1]) * 20;
          blocks.set(k, Math.min(blocks.get(k) ?? Infinity, v));
        }
        console.log(`trace: earliest arrival against the stream's clock per 10 s (ms): ${[...blocks.values()].map((v) => v.toFixed(1)).join(' ')}`);
      }
      // The level just before each arrival, lowest per second while playing.
      const perSecond = new Map();
      for (const [at, , level, playing] of lv) {
        if (!playing) continue;
        const k = Math.floor(at / 1000);
        perSecond.set(k, Math.min(perSecond.get(k) ?? Infinity, level));
      }
      console.log(`trace: lowest level before an arrival, per second: ${[...perSecond.values()].map((v) => v.toFixed(0)).join(' ')}`);
      const gaps = (xs) => xs.slice(1).map((x, i) => x - xs[i]);
      const st = (xs) => (xs.length ? `p50 ${percentile(xs, 50).toFixed(1)} p99 ${percentile(xs, 99).toFixed(1)} max ${Math.max(...xs).toFixed(1)} ms` : '-');
      const bursts = tr.arrivals.filter((a, i) => i === 0 || a[0] - tr.arrivals[i - 1][0] > 5).map((a) => a[0]);
      const transit = tr.arrivals.map(([t]) => {
        const w = sends.findLast((x) => x <= t + 1);
        return w === undefined ? NaN : t - w;
      }).filter((x) => x >= 0 && x < 1000);
      // The decoder hands chunks out in the order they went in; all are out by now.
      const skew = tr.arrivals.length - tr.decoded.length;
      const decodeDelay = tr.decoded.map(([t], i) => t - (tr.arrivals[i + skew]?.[0] ?? NaN)).filter((x) => x >= 0);
      console.log(`trace: host sends ${sends.length}, gaps ${st(gaps(sends))}; page arrivals (bursts) gaps ` +
        `${st(gaps(bursts))}; host send -> page ${st(transit)}; page -> decoded ${st(decodeDelay)}; long tasks ` +
        `${tr.long.length} (${st(tr.long.map((l) => l[1]))})`);
      const causes = new Map();
      for (const u of tr.underruns) {
        const from = u.dryAt - 250;
        const to = u.underrunAt + 20;
        const rel = (t) => (t - u.dryAt).toFixed(1);
        // Where the time went: the longest pause between the host's sends before the late chunk,
        // and how long that chunk took from the host's send to the page.
        const before = sends.filter((t) => t >= u.dryAt - u.targetMs - 150 && t <= u.underrunAt);
        const hostGap = Math.max(0, ...gaps(before));
        const late = tr.arrivals.find(([t]) => t >= u.underrunAt - 5);
        const sent = late ? sends.findLast((x) => x <= late[0] + 1) : undefined;
        const transit = late && sent !== undefined ? late[0] - sent : NaN;
        const cause = hostGap > transit ? 'the host sent late' : 'late from the host to the page';
        causes.set(cause, (causes.get(cause) ?? 0) + 1);
        console.log(`underrun: ran dry at ${new Date(u.dryAt).toISOString()}, next chunk +${(u.underrunAt - u.dryAt).toFixed(0)} ms, ` +
          `target ${u.targetMs} ms; the host's longest pause ${hostGap.toFixed(0)} ms, that chunk's way to the page ` +
          `${transit.toFixed(0)} ms: ${cause}`);
        console.log(`  host sends: ${sends.filter((t) => t >= from && t <= to).map(rel).join(' ')}`);
        console.log(`  gateway writes: ${gw.filter((t) => t >= from && t <= to).map(rel).join(' ')}`);
        console.log(`  page arrivals: ${tr.arrivals.filter(([t]) => t >= from && t <= to).map(([t, q]) => `${rel(t)}#${q}`).join(' ')}`);
        console.log(`  decoded: ${tr.decoded.filter(([t]) => t >= from && t <= to).map(([t]) => rel(t)).join(' ')}`);
        console.log(`  long tasks: ${tr.long.filter(([t, d]) => t + d >= from && t <= to).map(([t, d]) => `${rel(t)}+${d.toFixed(0)}`).join(' ')}`);
        console.log(`  buffered/target: ${tr.reports.filter(([t]) => t >= from - 500 && t <= to).map(([t, b, g]) => `${rel(t)}:${b.toFixed(0)}/${g}`).join(' ')}`);
      }
      console.log(`trace: ${tr.underruns.length} underruns: ${[...causes].map(([c, k]) => `${k} ${c}`).join(', ') || '-'}`);
    },
  };
}

function percentile(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

// A TCP proxy: each direction a token bucket of `mbit` and a one-way delay of `delayMs`, with
// a bottleneck buffer of 100 ms at that rate (beyond it the sender is held back, as TCP
// over a real link would be).
function shapingProxy(targetPort, mbit, delayMs) {
  return new Promise((resolve) => {
    const server = net.createServer((client) => {
      const upstream = net.connect(targetPort, '127.0.0.1');
      const pipe = (from, to) => {
        const rate = (mbit * 1e6) / 8 / 1000; // bytes per ms
        let free = 0; // when the link is free again (ms)
        from.on('data', (d) => {
          const now = performance.now();
          free = Math.max(free, now) + d.length / rate;
          if (free - now > 100) from.pause();
          setTimeout(() => {
            to.write(d);
            if (from.isPaused() && free - performance.now() < 50) from.resume();
          }, free - now + delayMs);
        });
        from.on('close', () => setTimeout(() => to.destroy(), delayMs + 50));
        from.on('error', () => {});
      };
      pipe(client, upstream);
      pipe(upstream, client);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const sound = new AudioServer();
const why = await sound.start();
if (why) {
  console.log(`skipped: ${why}`);
  stopAll();
  process.exit(0);
}
const player = new Player(sound.env);
const watch = new MonitorWatch(sound.env);
// Both clients up before the pace starts (nothing written before, so nothing piles up in
// the pipe ahead of what the player plays).
await waitFor('the player and the recorder', () => {
  // Nothing else plays or records yet: one stream each is theirs.
  return sound.run('pactl', ['list', 'short', 'sink-inputs']).trim() !== '' &&
    sound.run('pactl', ['list', 'short', 'source-outputs']).trim() !== '';
}, 15000);
await sleep(500);
player.begin();
// The sound server may start the player's stream only once it holds far more than asked for
// (here about a second); let that play out so a tone written now plays within ~30 ms.
for (let i = 0; i < 3; i++) {
  await sleep(300);
  watch.arm();
  let wrote = 0;
  await player.tone(0.05, { onStart: (t) => { wrote = t; } });
  await waitFor('the calibration click', () => watch.at > 0, 5000);
  const own = watch.at - wrote;
  console.log(`the player's own delay: ${own.toFixed(0)} ms${own > 60 ? ', holding back' : ''}`);
  if (own <= 60) break;
  player.hold(own - 30);
  await sleep(own + 200);
}
watch.armed = false;
const desktop = new Desktop();
let browser;
try {
  await desktop.start(false);
  desktop.run('xsetroot', ['-solid', '#406080']);
  const gateway = await new Gateway().start();
  const host = await new Host({ env: { ...desktop.env, ...sound.env } }, gateway, '700-100-200', PASSWORD).start();
  browser = await puppeteer.launch({
    executablePath: chromiumPath(), headless: true, acceptInsecureCerts: true,
    args: ['--no-sandbox', '--disable-gpu', '--lang=en-US', '--disable-dev-shm-usage',
      '--autoplay-policy=no-user-gesture-required'],
  });

  async function session(addr, withSound) {
    const page = await browser.newPage();
    const frames = { audio: 0, audioBytes: 0 };
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    cdp.on('Network.webSocketFrameReceived', ({ response }) => {
      if (response.opcode !== 2) return;
      const b = Buffer.from(response.payloadData, 'base64');
      if (b[6] === 3) {
        frames.audio++;
        frames.audioBytes += b.length;
        if (frames.armed && !frames.firstAt) frames.firstAt = Date.now();
      }
    });
    await page.goto(`https://${addr}/?host=${host.id}`);
    await page.evaluate((on) => localStorage.setItem('tolvex.audio', on ? 'on' : 'off'), withSound);
    await page.reload();
    await page.waitForSelector('input[name=password]');
    await page.type('input[name=password]', PASSWORD);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.body.dataset.state === 'connected', { timeout: 15000 });
    // The page stamps the moment the peak passes 0.1 itself (no polling delay).
    await page.evaluate(() => {
      window.benchPeak = { armed: false, at: 0 };
      new MutationObserver(() => {
        const w = window.benchPeak;
        if (w.armed && !w.at && Number(document.body.dataset.audioPeak) > 0.1) w.at = Date.now();
      }).observe(document.body, { attributes: true, attributeFilter: ['data-audio-peak'] });
    });
    await sleep(1500);
    return { page, frames };
  }

  async function latency(page, frames, n) {
    const written = [];
    const atSink = [];
    const fromFrame = [];
    const own = [];
    let missed = 0;
    for (let i = 0; i < n; i++) {
      await page.waitForFunction(() => Number(document.body.dataset.audioPeak) < 0.05, { timeout: 15000 });
      await sleep(300 + Math.random() * 100); // a random phase against the host's 20 ms frames
      await page.evaluate(() => Object.assign(window.benchPeak, { armed: true, at: 0 }));
      frames.firstAt = 0;
      frames.armed = true;
      watch.arm();
      let wrote = 0;
      const done = player.tone(0.3, { onStart: (t) => { wrote = t; } });
      try {
        await page.waitForFunction(() => window.benchPeak.at > 0, { timeout: 5000, polling: 10 });
      } catch {
        missed++; // never heard within 5 s
        frames.armed = false;
        await done;
        continue;
      }
      const at = await page.evaluate(() => window.benchPeak.at);
      written.push(at - wrote);
      if (watch.at) atSink.push(Math.round(at - watch.at));
      if (watch.at) own.push(Math.round(watch.at - wrote));
      if (frames.firstAt) fromFrame.push(at - frames.firstAt);
      frames.armed = false;
      await done;
    }
    return { written, atSink, fromFrame, own, missed, load: load() };
  }
  const stats = (xs) => `median ${percentile(xs, 50)} ms, p90 ${percentile(xs, 90)} ms, min ${Math.min(...xs)} ms`;
  function showLatency(label, l) {
    console.log(`${label}: tone written to the player -> audioPeak > 0.1: ${stats(l.written)} (${l.written.length} trials, ` +
      `${l.missed} not heard within 5 s); ` +
      `tone seen on the sink's monitor -> peak: ${stats(l.atSink)}; first sound frame at the page -> peak: ` +
      `${stats(l.fromFrame)}; the player's own delay (written -> on the monitor): ${stats(l.own)} (load ${l.load})`);
  }

  function bytes(frames, seconds, b0, f0) {
    return { bytes: (frames.audioBytes - b0) / seconds, frames: (frames.audio - f0) / seconds };
  }

  async function underrunsPerMinute(page, seconds) {
    const u0 = await page.evaluate(() => window.tolvexViewer.sound.underruns);
    const tracer = TRACE ? await startTrace(page, host.proc.pid, gateway.proc.pid) : null;
    await player.tone(seconds, { hz: 330, level: 0.4 });
    await sleep(300);
    if (tracer) await tracer.finish();
    const u1 = await page.evaluate(() => window.tolvexViewer.sound.underruns);
    const target = await page.evaluate(() => window.tolvexViewer.sound.targetMs);
    return { perMinute: ((u1 - u0) * 60) / seconds, target, load: load() };
  }

  // Loopback.
  let { page, frames } = await session(gateway.addr, true);
  showLatency('loopback', await latency(page, frames, TRIALS));
  let b0 = frames.audioBytes;
  let f0 = frames.audio;
  const onTone = await cpuOver(host.proc.pid, CPU_SECONDS, () => player.tone(CPU_SECONDS));
  const during = bytes(frames, onTone.seconds, b0, f0);
  await sleep(1000); // the tone's end has played
  b0 = frames.audioBytes;
  f0 = frames.audio;
  const onSilence = await cpuOver(host.proc.pid, CPU_SECONDS, () => sleep(CPU_SECONDS * 1000));
  const silent = bytes(frames, onSilence.seconds, b0, f0);
  console.log(`loopback: sound frames during a tone ${during.frames.toFixed(1)}/s, ${during.bytes.toFixed(0)} B/s ` +
    `(${((during.bytes * 8) / 1000).toFixed(1)} kbit/s with frame headers); during silence ` +
    `${silent.frames.toFixed(1)}/s, ${silent.bytes.toFixed(0)} B/s`);
  const u = await underrunsPerMinute(page, MINUTE);
  console.log(`loopback: underruns ${u.perMinute.toFixed(2)}/min over ${MINUTE} s, jitter target ${u.target} ms ` +
    `(load ${u.load})`);
  await page.close();
  await sleep(1000);
  // The same tone with the page's sound never asked for: the host's CPU without sound.
  ({ page, frames } = await session(gateway.addr, false));
  const offTone = await cpuOver(host.proc.pid, CPU_SECONDS, () => player.tone(CPU_SECONDS));
  showCpu('tone, sound on', onTone);
  showCpu('silence, sound on', onSilence);
  showCpu('tone, sound not asked for', offTone);
  await page.close();
  await sleep(1000);

  if (!process.env.BENCH_NO_PROXY) {
    // Shaped: 20 Mbit/s, 20 ms each way, a busy screen.
    const proxy = await shapingProxy(gateway.port, 20, 20);
    const busy = desktop.spawn('ico', ['-faces', '-sleep', '0', '-geometry', '900x900+100+100']);
    ({ page, frames } = await session(`127.0.0.1:${proxy.address().port}`, true));
    showLatency('shaped (20 Mbit/s, 40 ms RTT, busy screen)', await latency(page, frames, Math.min(TRIALS, 10)));
    b0 = frames.audioBytes;
    f0 = frames.audio;
    const su = await underrunsPerMinute(page, MINUTE);
    const sb = bytes(frames, MINUTE, b0, f0);
    const kbps = await page.evaluate(() => document.querySelector('#st-kbps').textContent);
    console.log(`shaped: underruns ${su.perMinute.toFixed(2)}/min over ${MINUTE} s, jitter target ${su.target} ms, ` +
      `sound frames ${sb.frames.toFixed(1)}/s, ${sb.bytes.toFixed(0)} B/s, link ${kbps} (load ${su.load})`);
    busy.kill('SIGKILL');
    proxy.close();
  }
} finally {
  player.stop();
  watch.stop();
  await browser?.close().catch(() => {});
  stopAll();
}
