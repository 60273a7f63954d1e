// SPDX-License-Identifier: Apache-2.0
// Sound figures of the viewer page (not a test): a host recording a PipeWire null sink of
// its own, the page in headless Chromium. Prints tone start -> audioPeak > 0.1 (the start is
// taken when pw-play was started plus the file's leading silence, so pw-play's own start-up
// counts against us), the host's CPU share with sound on vs. not asked for, the sound
// frames' bytes per second during a tone and during silence, and underruns per minute; then
// the same through a shaping proxy (20 Mbit/s, 40 ms round trip) with a busy screen.
// Run: cd tests/browser && TOLVEX_BUILD_DIR=../../build/release node audio_bench.mjs
import { readFileSync } from 'node:fs';
import net from 'node:net';
import puppeteer from 'puppeteer-core';
import { AudioServer } from './audio_fixture.mjs';
import { Desktop, Gateway, Host, chromiumPath, sleep, stopAll } from './fixture.mjs';

const PASSWORD = '246824';
const TRIALS = Number(process.env.BENCH_TRIALS || 15);
const MINUTE = Number(process.env.BENCH_UNDERRUN_SECONDS || 60);

function cpuSeconds(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;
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
    await sleep(1500);
    return { page, frames };
  }

  async function latency(page, frames, n) {
    const lead = 0.5;
    const file = sound.toneFile('lat.wav', { silence: lead, tone: 0.3 });
    const xs = [];
    const page2 = [];
    for (let i = 0; i < n; i++) {
      await page.waitForFunction(() => Number(document.body.dataset.audioPeak) < 0.05, { timeout: 5000 });
      frames.firstAt = 0;
      frames.armed = true;
      const t0 = Date.now() + lead * 1000;
      const done = sound.play(file);
      await page.waitForFunction(() => Number(document.body.dataset.audioPeak) > 0.1, { timeout: 5000, polling: 2 });
      const t1 = Date.now();
      xs.push(t1 - t0);
      if (frames.firstAt) page2.push(t1 - frames.firstAt);
      frames.armed = false;
      await done;
      await sleep(400);
    }
    xs.page = page2;
    return xs;
  }

  async function bytesPerSecond(frames, seconds, file) {
    const b0 = frames.audioBytes;
    const f0 = frames.audio;
    const done = file ? sound.play(file) : null;
    await sleep(seconds * 1000);
    const r = { bytes: (frames.audioBytes - b0) / seconds, frames: (frames.audio - f0) / seconds };
    if (done) await done;
    return r;
  }

  async function underrunsPerMinute(page, seconds) {
    const file = sound.toneFile('long.wav', { tone: seconds, hz: 330, level: 0.4 });
    const u0 = await page.evaluate(() => window.tolvexViewer.sound.underruns);
    await sound.play(file);
    const u1 = await page.evaluate(() => window.tolvexViewer.sound.underruns);
    const target = await page.evaluate(() => window.tolvexViewer.sound.targetMs);
    return { perMinute: ((u1 - u0) * 60) / seconds, target };
  }

  // Loopback.
  let { page, frames } = await session(gateway.addr, true);
  const lat = await latency(page, frames, TRIALS);
  console.log(`loopback: tone start -> audioPeak > 0.1: median ${percentile(lat, 50)} ms, p90 ${percentile(lat, 90)} ms, ` +
    `min ${Math.min(...lat)} ms (${lat.length} trials); first sound frame at the page -> audioPeak > 0.1: median ` +
    `${percentile(lat.page, 50)} ms, p90 ${percentile(lat.page, 90)} ms`);
  const tone10 = sound.toneFile('tone10.wav', { tone: 10 });
  const c0 = cpuSeconds(host.proc.pid);
  const during = await bytesPerSecond(frames, 10, tone10);
  const c1 = cpuSeconds(host.proc.pid);
  const silent = await bytesPerSecond(frames, 10, null);
  console.log(`loopback: sound frames during a tone ${during.frames.toFixed(0)}/s, ${during.bytes.toFixed(0)} B/s ` +
    `(${((during.bytes * 8) / 1000).toFixed(1)} kbit/s with frame headers); during silence ` +
    `${silent.frames.toFixed(1)}/s, ${silent.bytes.toFixed(0)} B/s`);
  const u = await underrunsPerMinute(page, MINUTE);
  console.log(`loopback: underruns ${u.perMinute.toFixed(2)}/min over ${MINUTE} s, jitter target ${u.target} ms`);
  await page.close();
  await sleep(1000);
  // The same tone with the page's sound never asked for: the host's CPU without sound.
  ({ page, frames } = await session(gateway.addr, false));
  const c2 = cpuSeconds(host.proc.pid);
  await sound.play(tone10);
  const c3 = cpuSeconds(host.proc.pid);
  console.log(`host CPU over 10 s of tone: ${(((c1 - c0) / 10) * 100).toFixed(2)} % of a core with sound on, ` +
    `${(((c3 - c2) / 10) * 100).toFixed(2)} % without (difference: the sound's share)`);
  await page.close();
  await sleep(1000);

  // Shaped: 20 Mbit/s, 20 ms each way, a busy screen.
  const proxy = await shapingProxy(gateway.port, 20, 20);
  const busy = desktop.spawn('ico', ['-faces', '-sleep', '0', '-geometry', '900x900+100+100']);
  ({ page, frames } = await session(`127.0.0.1:${proxy.address().port}`, true));
  const slat = await latency(page, frames, Math.min(TRIALS, 10));
  console.log(`shaped (20 Mbit/s, 40 ms RTT, busy screen): tone start -> audioPeak > 0.1: median ` +
    `${percentile(slat, 50)} ms, p90 ${percentile(slat, 90)} ms; first sound frame -> audioPeak > 0.1: median ` +
    `${percentile(slat.page, 50)} ms`);
  const su = await underrunsPerMinute(page, MINUTE);
  const kbps = await page.evaluate(() => document.querySelector('#st-kbps').textContent);
  console.log(`shaped: underruns ${su.perMinute.toFixed(2)}/min over ${MINUTE} s, jitter target ${su.target} ms, ` +
    `link ${kbps}`);
  busy.kill('SIGKILL');
  proxy.close();
} finally {
  await browser?.close().catch(() => {});
  stopAll();
}
