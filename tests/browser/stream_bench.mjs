// SPDX-License-Identifier: Apache-2.0
// Stream figures of the viewer page (not a test): a host at 30 fps on a 1920x1080 Xvfb, the
// page in headless Chromium, then a TCP viewer on the same stream. Prints frames painted vs
// received, screen-change-to-canvas latency, the page's main-thread busy share, and the
// gateway's CPU time per relayed MB for both kinds of viewer.
// Run: cd tests/browser && TOLVEX_BUILD_DIR=../../build/release node stream_bench.mjs
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { Desktop, Gateway, Host, launchBrowser, onGatewayMessages, sleep, stopAll, waitFor } from './fixture.mjs';
import { decodeDataFrame, encodeMsg } from '../../gateway/web/codec.js';

const SECONDS = Number(process.env.BENCH_SECONDS || 15);
const PASSWORD = '246824';

function cpuSeconds(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100; // utime + stime, in ticks of 10 ms
}

function percentile(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

const desktop = new Desktop();
try {
  await desktop.start(false);
  desktop.run('xsetroot', ['-solid', '#406080']);
  desktop.spawn('xclock', ['-update', '1', '-geometry', '600x600+200+200']);
  desktop.spawn('xlogo', ['-geometry', '500x400+1000+300']);
  const gateway = await new Gateway().start();
  const host = await new Host(desktop, gateway, '402-517-093', PASSWORD, ['-fps', '30']).start();
  const browser = await launchBrowser();
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(`https://${gateway.addr}/?host=${host.id}`);
  await page.waitForSelector('input[name=password]');
  await page.type('input[name=password]', PASSWORD);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.body.dataset.state === 'connected' &&
    document.querySelector('#screen').width === 1920, { timeout: 30000 });
  await sleep(2000);

  // Phase 1: steady stream, no measuring hook in the page.
  const counters = () => page.evaluate(() => {
    const v = window.tolvexViewer;
    return { received: v.screen.received, painted: v.screen.painted, bytes: v.link.bytes };
  });
  const taskSeconds = async () => (await page.metrics()).TaskDuration;
  const c0 = await counters();
  const t0 = await taskSeconds();
  const g0 = cpuSeconds(gateway.proc.pid);
  const w0 = Date.now();
  await sleep(SECONDS * 1000);
  const c1 = await counters();
  const t1 = await taskSeconds();
  const g1 = cpuSeconds(gateway.proc.pid);
  const wall = (Date.now() - w0) / 1000;
  const received = c1.received - c0.received;
  const painted = c1.painted - c0.painted;
  const mb = (c1.bytes - c0.bytes) / 1e6;
  console.log(`browser: ${(received / wall).toFixed(1)} frames/s received, ${(painted / wall).toFixed(1)} painted ` +
    `(${((100 * painted) / Math.max(1, received)).toFixed(1)} %), ${(mb / wall).toFixed(2)} MB/s`);
  console.log(`browser: main thread busy ${((100 * (t1 - t0)) / wall).toFixed(1)} % of wall time`);
  const browserCpuPerMB = (g1 - g0) / mb;
  console.log(`gateway, browser link: ${(1000 * browserCpuPerMB).toFixed(1)} ms CPU per relayed MB`);

  // Phase 2: latency from a screen change on Xvfb to the canvas showing it.
  await page.evaluate(() => {
    const s = window.tolvexViewer.screen;
    window.paints = [];
    s.onPaint = () => {
      const d = s.ctx.getImageData(5, 5, 1, 1).data;
      window.paints.push([Date.now(), d[0], d[1], d[2]]);
    };
  });
  const changes = [];
  const colours = [[255, 0, 0], [0, 0, 255]];
  for (let i = 0; i < 20; i++) {
    const c = colours[i % 2];
    desktop.run('xsetroot', ['-solid', `rgb:${c.map((v) => v.toString(16).padStart(2, '0')).join('/')}`]);
    changes.push([Date.now(), c]);
    await sleep(400 + Math.random() * 100);
  }
  await sleep(1000);
  const paints = await page.evaluate(() => window.paints);
  const lat = [];
  for (const [t, c] of changes) {
    const p = paints.find(([pt, r, g, b]) => pt >= t - 50 && Math.abs(r - c[0]) < 40 && Math.abs(g - c[1]) < 40 &&
      Math.abs(b - c[2]) < 40);
    if (p) lat.push(p[0] - t);
  }
  console.log(`latency change -> canvas: median ${percentile(lat, 50)} ms, p95 ${percentile(lat, 95)} ms ` +
    `(${lat.length}/${changes.length} changes seen)`);
  await page.click('#disconnect');
  await browser.close();
  await sleep(1000);

  // Phase 3: the same stream to a TCP viewer (pictures as base64 "data" messages).
  const sock = net.connect(gateway.port, '127.0.0.1');
  let jpegBytes = 0;
  let frames = 0;
  let session = '';
  onGatewayMessages(sock, (m) => {
    if (m.type === 'connect') session = m.session_id;
    if (m.type === 'data') {
      const df = decodeDataFrame(m.payload_b64);
      if (df.type === 1) {
        frames++;
        jpegBytes += Buffer.from(df.data, 'base64').length;
      }
    }
  });
  await new Promise((r) => sock.once('connect', r));
  sock.write(encodeMsg({ type: 'hello', role: 'client', id: 'tcp-bench' }));
  sock.write(encodeMsg({ type: 'connect', target: host.id, password: PASSWORD }));
  await waitFor('tcp session', () => session);
  await sleep(2000);
  const f0 = frames;
  const b0 = jpegBytes;
  const h0 = cpuSeconds(gateway.proc.pid);
  const x0 = Date.now();
  await sleep(SECONDS * 1000);
  const tcpMB = (jpegBytes - b0) / 1e6;
  const tcpCpuPerMB = (cpuSeconds(gateway.proc.pid) - h0) / tcpMB;
  const tw = (Date.now() - x0) / 1000;
  console.log(`tcp viewer: ${((frames - f0) / tw).toFixed(1)} frames/s, ${(tcpMB / tw).toFixed(2)} MB/s of JPEG`);
  console.log(`gateway, TCP link: ${(1000 * tcpCpuPerMB).toFixed(1)} ms CPU per relayed MB`);
  console.log(`browser / TCP CPU per MB: ${(browserCpuPerMB / tcpCpuPerMB).toFixed(2)}x`);
  sock.destroy();
} finally {
  stopAll();
}
