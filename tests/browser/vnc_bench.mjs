// SPDX-License-Identifier: Apache-2.0
// Side-by-side figures of the viewer page against noVNC (not a test; run through
// bench/vnc_compare.sh). One Xvfb (1920x1080) carries the scene; on it run our host agent
// (-mode host, 30 fps, behind our gateway), TigerVNC's X0tigervnc and x11vnc (each behind
// websockify, which also serves noVNC's page). Every viewer is opened alone in headless
// Chromium, one after the other, for each workload:
//   line    an xterm appending a line every 100 ms
//   scroll  an xterm scrolling about 30 lines/s
//   movie   a 640x360 picture panning at 30 frames/s
//   still   nothing moves
// Per viewer: bytes/s on the page's WebSocket, the page's main-thread busy share, the CPU of
// the server (host agent or VNC server), of the X server and of the relay; then a probe square
// changes colour and the page's animation frames poll the canvas pixel (change -> canvas
// latency, share of changes painted); in the line and still workloads keys are typed into a
// second xterm through the page and the echo is timed the same way (on the still screen also
// the server's CPU per key echoed: one typing update). Finally each viewer goes through a
// shaping proxy (20 Mbit/s, 40 ms round trip): typing echo on a still screen, then 60 s of the
// moving picture with probes and keys, to see whether the latency grows.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { Desktop, Gateway, Host, chromiumPath, freePort, sleep, start, stopAll, waitFor, work } from './fixture.mjs';
import { report } from './vnc_report.mjs';

const SECS = Number(process.env.BENCH_SECONDS || 6);
const PROBES = Number(process.env.BENCH_PROBES || 10);
const KEYS = Number(process.env.BENCH_KEYS || 12);
const LONG = Number(process.env.BENCH_LONG_SECONDS || 60);
const WORKLOADS = (process.env.BENCH_WORKLOADS ?? 'line,scroll,movie,still').split(',').filter(Boolean);
const VIEWERS = (process.env.BENCH_VIEWERS || 'tolvex,tigervnc,x11vnc').split(',');
const SCENE = process.env.X_SCENE;
const NOVNC = process.env.NOVNC_DIR || '/usr/share/novnc';
const OUT = process.env.BENCH_OUT || path.join(work, 'vnc_bench.json');
const PASSWORD = '246824';
const HOST_ID = '402-517-093';

// Where things are on the 1920x1080 screen (no window manager: windows go where they are told).
const PROBE = { x: 1840, y: 40, size: 48 };
const TYPER = { x: 1400, y: 700 }; // xterm 20x6, font 6x13, 2 px inner border
const TYPE_CELL = { x: TYPER.x + 2 + 24, y: TYPER.y + 2 + 19 }; // inside the painted 8x3 cells
const POINTS = [[PROBE.x + PROBE.size / 2, PROBE.y + PROBE.size / 2], [TYPE_CELL.x, TYPE_CELL.y]];

// CPU of a process and all its descendants (websockify serves each link from a child): per
// thread, the run time from /proc/PID/task/TID/schedstat in nanoseconds (finer than the 10 ms
// ticks of /proc/PID/stat, which stay the fallback). cpuSpent takes two readings and counts
// the threads of the second (one that ended between them is left out, not subtracted), in ms.
function cpuThreads(pid) {
  const procs = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const f = readFileSync(`/proc/${d}/stat`, 'utf8').split(') ')[1].split(' ');
      let threads = new Map([[d, 10 * (Number(f[11]) + Number(f[12]))]]); // utime + stime
      try {
        threads = new Map(readdirSync(`/proc/${d}/task`).map((t) =>
          [`${d}/${t}`, Number(readFileSync(`/proc/${d}/task/${t}/schedstat`, 'utf8').split(' ')[0]) / 1e6]));
      } catch { /* no schedstat: ticks */ }
      procs.set(Number(d), { ppid: Number(f[1]), threads });
    } catch { /* gone */ }
  }
  const out = new Map();
  if (!procs.has(pid)) return out;
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    for (const [k, ms] of procs.get(p).threads) out.set(k, ms);
    for (const [c, s] of procs) if (s.ppid === p) todo.push(c);
  }
  return out;
}
// The busiest threads between two readings of cpuThreads: "name:ms of CPU per second".
function topThreads(a, b, wall, n = 3) {
  return [...b].map(([k, v]) => [k, v - (a.get(k) ?? 0)]).sort((x, y) => y[1] - x[1]).slice(0, n)
    .map(([k, ms]) => {
      let name = k;
      try {
        name = readFileSync(`/proc/${k.replace('/', '/task/')}/comm`, 'utf8').trim();
      } catch { /* gone */ }
      return `${name}:${(ms / wall).toFixed(2)}`;
    });
}
function cpuSpent(a, b) {
  if (!b.size) return NaN;
  let ms = 0;
  for (const [k, v] of b) ms += v - (a.get(k) ?? 0);
  return ms;
}

// CPU of the children pid has ended and reaped (cutime + cstime, 10 ms ticks), in ms: short
// helper programs such as a key typed through xdotool, which cpuThreads never sees.
function reapedMs(pid) {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return 10 * (Number(f[13]) + Number(f[14]));
  } catch {
    return NaN;
  }
}

const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

function percentile(xs, p) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

// What runs in every viewer page before its own scripts: count the WebSocket's bytes, note
// key presses, and poll the canvas pixels of the probe and the typing cell in every animation
// frame while asked to (a change is kept with its time).
function pageHook(points) {
  const B = { bytes: 0, msgs: 0, keys: [], marks: [], poll: false };
  window.benchHook = B;
  // A function that hands back the real socket (noVNC refuses a subclass), with a listener.
  const Base = window.WebSocket;
  function Counted(...a) {
    const ws = new Base(...a);
    ws.addEventListener('message', (e) => {
      const d = e.data;
      B.bytes += d.byteLength ?? d.size ?? d.length ?? 0;
      B.msgs++;
    });
    return ws;
  }
  Counted.prototype = Base.prototype;
  for (const k of ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED']) Counted[k] = Base[k];
  window.WebSocket = Counted;
  const now = () => performance.timeOrigin + performance.now();
  window.addEventListener('keydown', () => B.keys.push(now()), true);
  let ctx = null;
  const last = points.map(() => null);
  const frame = () => {
    if (B.poll) {
      if (!ctx) {
        const cs = [...document.querySelectorAll('canvas')].filter((c) => c.width >= 1000);
        cs.sort((a, b) => b.width * b.height - a.width * a.height);
        if (cs[0]) ctx = cs[0].getContext('2d');
      }
      if (ctx) {
        const t = now();
        points.forEach(([x, y], i) => {
          const d = ctx.getImageData(x, y, 1, 1).data;
          const l = last[i];
          if (!l || Math.abs(l[0] - d[0]) + Math.abs(l[1] - d[1]) + Math.abs(l[2] - d[2]) > 60) {
            last[i] = [d[0], d[1], d[2]];
            B.marks.push([t, i, d[0], d[1], d[2]]);
          }
        });
      }
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

const desktop = new Desktop();
const results = {
  started: new Date().toISOString(), rows: [], shaped: [],
  tree: execFileSync('git', ['log', '--oneline', '-1'], { cwd: '../..' }).toString().trim(),
};
let browser;
let x11vncPid = null;
// x11vnc keeps its screen and tile-row segments until it exits cleanly, and the bench
// ends it with SIGKILL: remove what it left, so a later process that gets its pid finds
// none of them.
function removeSegmentsOf(pid) {
  const lines = readFileSync('/proc/sysvipc/shm', 'utf8').trim().split('\n').slice(1);
  for (const l of lines) {
    const [, shmid, , , cpid, , nattch] = l.trim().split(/\s+/).map(Number);
    if (cpid === pid && nattch === 0) {
      try {
        execFileSync('ipcrm', ['-m', String(shmid)]);
      } catch { /* already gone */ }
    }
  }
}
try {
  await desktop.start(false);
  desktop.run('xsetroot', ['-solid', '#406080']);
  const xvfbPid = desktop.pid();
  const gateway = await new Gateway().start();
  const host = await new Host(desktop, gateway, HOST_ID, PASSWORD, ['-fps', '30']).start();
  const dispNum = desktop.display.slice(1);

  // The peers this run compares with, each behind its own websockify.
  const peers = {};
  const peerArgs = {
    tigervnc: (port) => ['X0tigervnc', ['-display', desktop.display, '-rfbport', String(port), '-SecurityTypes', 'None',
      '-localhost', '-AlwaysShared']],
    x11vnc: (port) => ['x11vnc', ['-display', desktop.display, '-rfbport', String(port), '-nopw', '-forever', '-shared',
      '-localhost', '-quiet']],
  };
  for (const name of VIEWERS.filter((v) => peerArgs[v])) {
    const port = await freePort();
    const [prog, args] = peerArgs[name](port);
    const server = start(prog, args, { env: desktop.env });
    if (name === 'x11vnc') x11vncPid = server.pid;
    const ws = await freePort();
    const relay = start('websockify', ['--web', NOVNC, `127.0.0.1:${ws}`, `127.0.0.1:${port}`]);
    peers[name] = { server, relay, ws };
  }
  if (Object.keys(peers).length) await sleep(1500);
  for (const { server, relay } of Object.values(peers)) {
    for (const c of [server, relay]) {
      if (c.exitCode !== null) throw new Error(`peer ${c.spawnfile} ended: ${c.output}`);
    }
  }

  const probe = start(SCENE, ['probe', String(PROBE.x), String(PROBE.y), String(PROBE.size)], { env: desktop.env,
    stdio: ['pipe', 'pipe', 'pipe'] });
  const typer = start('xterm', ['-geometry', `20x6+${TYPER.x}+${TYPER.y}`, '-bw', '0', '-bg', 'black', '-fg', 'white',
    '-e', 'bash', '-c', "stty raw -echo; printf '\\e[?25l'; i=0; while IFS= read -rsn1 c; do i=$((1-i)); " +
    "printf '\\e[H\\e[%dm        \\r\\n        \\r\\n        \\e[0m' $((i ? 41 : 44)); done"], { env: desktop.env });
  await sleep(1000);
  desktop.run('xdotool', ['mousemove', String(TYPER.x + 60), String(TYPER.y + 40)]);

  // Each change's time is taken just before its request: a viewer may show it before the probe,
  // preempted after the X server has done it, reads the clock again (the second time).
  let probeTimes = [];
  probe.stdout.on('data', (d) => {
    for (const l of d.toString().split('\n')) if (l.trim()) probeTimes.push(Number(l.split(' ')[0]));
  });
  const colours = ['ff0000', '00c000', '0000ff', 'ffff00', 'ff00ff', '00ffff', 'ffffff', '000000'];
  let colourIndex = 0;
  async function probeChange() {
    colourIndex = (colourIndex + 1) % colours.length;
    const c = colours[colourIndex];
    const before = probeTimes.length;
    probe.stdin.write(`${c}\n`);
    await waitFor('probe', () => probeTimes.length > before, 5000);
    return { t: probeTimes[before], rgb: [0, 2, 4].map((i) => parseInt(c.slice(i, i + 2), 16)) };
  }

  const servers = {
    tolvex: { pid: () => host.proc.pid, relay: () => gateway.proc.pid, port: gateway.port },
    ...Object.fromEntries(Object.entries(peers).map(([name, p]) =>
      [name, { pid: () => p.server.pid, relay: () => p.relay.pid, port: p.ws }])),
  };

  browser = await puppeteer.launch({
    executablePath: chromiumPath(), headless: true, acceptInsecureCerts: true,
    args: ['--no-sandbox', '--disable-gpu', '--lang=en-US', '--disable-dev-shm-usage'],
  });

  // Opens viewer `name` through port (the relay's own, or a shaping proxy's) and waits for the
  // first whole picture.
  async function openViewer(name, port) {
    const ctx = await browser.createBrowserContext();
    const page = await ctx.newPage();
    await page.setViewport({ width: 1920, height: 1080 });
    await page.evaluateOnNewDocument(pageHook, POINTS);
    if (name === 'tolvex') {
      await page.goto(`https://127.0.0.1:${port}/?host=${HOST_ID}`);
      await page.waitForSelector('input[name=password]');
      await page.type('input[name=password]', PASSWORD);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.body.dataset.state === 'connected' &&
        document.querySelector('#screen').width === 1920, { timeout: 30000 });
    } else {
      await page.goto(`http://127.0.0.1:${port}/vnc.html?autoconnect=1&reconnect=0&resize=off&view_only=0`);
      await page.waitForFunction(() => [...document.querySelectorAll('canvas')].some((c) => c.width === 1920),
        { timeout: 30000 });
    }
    await sleep(1500);
    return { ctx, page };
  }

  // Clicks the typing xterm on the page's canvas (gives the canvas the keyboard).
  async function focusTyper(page) {
    const box = await page.evaluate(() => {
      const c = [...document.querySelectorAll('canvas')].sort((a, b) => b.width * b.height - a.width * a.height)[0];
      const r = c.getBoundingClientRect();
      return { left: r.left, top: r.top, sx: r.width / c.width, sy: r.height / c.height };
    });
    await page.mouse.click(box.left + (TYPER.x + 60) * box.sx, box.top + (TYPER.y + 40) * box.sy);
    await sleep(300);
  }

  const hook = (page) => page.evaluate(() => {
    const B = window.benchHook;
    return { bytes: B.bytes, msgs: B.msgs, keys: B.keys.slice(), marks: B.marks.slice() };
  });
  // Our page's own counters: pictures (or region updates) received and painted.
  const pictureCounts = (page, vname) => (vname !== 'tolvex' ? null : page.evaluate(() => {
    const s = window.tolvexViewer.screen;
    const u = s.updates?.stats;
    if (u?.received > 0) return { r: u.received, p: u.painted, updates: u.received, wait: u.waitMs, decode: u.decodeMs };
    return { r: s.received, p: s.painted, updates: 0 };
  }));
  const setPoll = (page, on) => page.evaluate((v) => { window.benchHook.poll = v; }, on);

  // Probe changes every ~gap ms; returns [{t, latency|null}].
  async function probeRun(page, n, gap) {
    const changes = [];
    for (let i = 0; i < n; i++) {
      changes.push(await probeChange());
      await sleep(gap + Math.random() * 100);
    }
    await sleep(800);
    const marks = (await hook(page)).marks.filter((m) => m[1] === 0);
    return changes.map(({ t, rgb }, i) => {
      const until = i + 1 < changes.length ? changes[i + 1].t : Infinity;
      const m = marks.find((k) => k[0] >= t - 2 && k[0] < until + 2000 &&
        Math.abs(k[2] - rgb[0]) < 50 && Math.abs(k[3] - rgb[1]) < 50 && Math.abs(k[4] - rgb[2]) < 50);
      if (!m && process.env.BENCH_TRACE) {
        // What the page showed around a change it never painted.
        const near = marks.filter((k) => k[0] >= t - 1000 && k[0] < until + 2000).map((k) => [k[0] - t, ...k.slice(2)]);
        console.log(`probe ${i} (${rgb}) not seen; marks around it (ms from the change, colour): ${JSON.stringify(near)}`);
      }
      return { t, latency: m ? m[0] - t : null };
    });
  }

  // Types n keys into the typing xterm through the page; returns the echo latencies (null: none seen).
  async function typeRun(page, n, gap) {
    const k0 = (await hook(page)).keys.length;
    for (let i = 0; i < n; i++) {
      await page.keyboard.press('a');
      await sleep(gap + Math.random() * 100);
    }
    await sleep(800);
    const h = await hook(page);
    const keys = h.keys.slice(k0);
    const marks = h.marks.filter((m) => m[1] === 1);
    return keys.map((t, i) => {
      const until = i + 1 < keys.length ? keys[i + 1] : Infinity;
      const m = marks.find((k) => k[0] >= t && k[0] < until);
      return m ? m[0] - t : null;
    });
  }

  const workloads = {
    line: { per: 'line', start: () => termWorkload(0.1) },
    scroll: { per: 'line', start: () => termWorkload(0.033) },
    movie: { per: 'frame', start: () => ({ proc: desktop.spawn(SCENE, ['movie', '700', '300', '640', '360', '30']),
      events: () => Date.now() * 0.03 }) },
    still: { per: null, start: () => ({ proc: null, events: () => 0 }) },
  };
  function termWorkload(sleepSec) {
    const counter = path.join(work, `lines-${Date.now()}`);
    writeFileSync(counter, '0');
    const proc = desktop.spawn('xterm', ['-geometry', '80x30+40+40', '-bw', '0', '-e', 'bash', '-c',
      `i=0; while :; do i=$((i+1)); echo "line $i: the quick brown fox jumps over the lazy dog $RANDOM"; ` +
      `echo $i > ${counter}; sleep ${sleepSec}; done`]);
    // The shell rewrites the counter file in place: a read may catch it empty, so read again.
    const events = () => {
      for (let i = 0; i < 1000; i++) {
        const n = Number(readFileSync(counter, 'utf8'));
        if (n > 0) return n;
      }
      return NaN;
    };
    return { proc, events };
  }

  console.log(`display ${desktop.display}, load average at start ${loadavg()}`);
  for (const wname of WORKLOADS) {
    const w = workloads[wname];
    const running = w.start();
    await sleep(1500);
    for (const vname of VIEWERS) {
      const srv = servers[vname];
      const { ctx, page } = await openViewer(vname, srv.port);
      const load0 = loadavg();
      const painted0 = await pictureCounts(page, vname);
      const h0 = await hook(page);
      const m0 = await page.metrics();
      const cpu0 = [cpuThreads(srv.pid()), cpuThreads(xvfbPid), cpuThreads(srv.relay())];
      const reaped0 = reapedMs(srv.pid());
      const e0 = running.events();
      const w0 = Date.now();
      await sleep(SECS * 1000);
      const h1 = await hook(page);
      const m1 = await page.metrics();
      const cpu1 = [cpuThreads(srv.pid()), cpuThreads(xvfbPid), cpuThreads(srv.relay())];
      const cpu = cpu1.map((c, i) => cpuSpent(cpu0[i], c));
      const reaped = reapedMs(srv.pid()) - reaped0;
      const events = running.events() - e0;
      const wall = (Date.now() - w0) / 1000;
      const painted1 = await pictureCounts(page, vname);
      const painted = painted1 && { r: painted1.r - painted0.r, p: painted1.p - painted0.p };
      // Our page: the mean time from an update's arrival until it was painted, and its decode.
      const perPainted = (k) => (painted?.p > 0 && painted1[k] !== undefined ? (painted1[k] - painted0[k]) / painted.p : null);
      await setPoll(page, true);
      await sleep(300);
      const probes = await probeRun(page, PROBES, 350);
      let typing = [];
      let typeCpu = null;
      if (wname === 'line') {
        await focusTyper(page);
        typing = await typeRun(page, KEYS, 600);
      } else if (wname === 'still') {
        // Nothing else moves: the server's CPU (all threads) per key echoed is what one typing
        // update costs it, input to update sent; net of the still screen's own rate measured above.
        await focusTyper(page);
        await sleep(500);
        const c0 = [cpuThreads(srv.pid()), cpuThreads(xvfbPid)];
        const r0 = reapedMs(srv.pid());
        const n0 = (await hook(page)).msgs;
        const t0 = Date.now();
        typing = await typeRun(page, KEYS, 300);
        const c1 = [cpuThreads(srv.pid()), cpuThreads(xvfbPid)];
        const r1 = reapedMs(srv.pid());
        const n1 = (await hook(page)).msgs;
        const twall = (Date.now() - t0) / 1000;
        const echoed = typing.filter((x) => x !== null).length;
        const [sms, xms] = c1.map((c, i) => cpuSpent(c0[i], c));
        typeCpu = {
          keys: typing.length, echoed, seconds: twall, load: loadavg(),
          perKeyMs: echoed ? sms / echoed : null,
          netPerKeyMs: echoed ? (sms - cpu[0] / wall * twall) / echoed : null,
          xPerKeyMs: echoed ? xms / echoed : null,
          reapedPerKeyMs: echoed ? (r1 - r0) / echoed : null,
          reapedNetPerKeyMs: echoed ? (r1 - r0 - reaped / wall * twall) / echoed : null,
          msgsPerKey: echoed ? (n1 - n0) / echoed : null,
          threads: topThreads(c0[0], c1[0], twall),
        };
      }
      const lat = probes.filter((p) => p.latency !== null).map((p) => p.latency);
      const echo = typing.filter((x) => x !== null);
      const row = {
        workload: wname, viewer: vname, load: load0, seconds: wall,
        kBps: (h1.bytes - h0.bytes) / 1000 / wall,
        msgsPerSec: (h1.msgs - h0.msgs) / wall,
        busy: (m1.TaskDuration - m0.TaskDuration) / (m1.Timestamp - m0.Timestamp),
        serverCpu: cpu[0] / 1000 / wall,
        serverThreads: topThreads(cpu0[0], cpu1[0], wall),
        xCpu: cpu[1] / 1000 / wall,
        relayCpu: cpu[2] / 1000 / wall,
        events, per: w.per,
        cpuPerEventMs: w.per && events > 0 ? cpu[0] / events : null,
        cpuPerMessageMs: h1.msgs > h0.msgs ? cpu[0] / (h1.msgs - h0.msgs) : null,
        latMedian: percentile(lat, 50), latP95: percentile(lat, 95), seen: lat.length, probes: probes.length,
        echoMedian: percentile(echo, 50), echoP95: percentile(echo, 95), echoSeen: echo.length, keys: typing.length,
        framesReceived: painted?.r, framesPainted: painted?.p,
        pageWaitMs: perPainted('wait'), pageDecodeMs: perPainted('decode'), typeCpu,
        mode: painted1 ? (painted1.updates > 0 ? 'region updates' : 'whole pictures') : undefined,
      };
      results.rows.push(row);
      console.log(JSON.stringify(row));
      await ctx.close();
      await sleep(1000);
    }
    running.proc?.kill('SIGKILL');
    await sleep(500);
  }

  // Through the shaping proxy, in a process of its own at a higher priority (its timers are
  // the link's clock), and first the round trip it gives on this machine now.
  async function startProxy(target) {
    const proc = start('nice', ['-n', '-5', process.execPath, 'shaping_proxy.mjs', String(target), '20', '40']);
    const m = await waitFor('proxy', () => /port (\d+)/.exec(proc.output));
    return { proc, port: Number(m[1]) };
  }
  const echo = net.createServer((s) => s.pipe(s));
  await new Promise((r) => echo.listen(0, '127.0.0.1', r));
  const echoProxy = await startProxy(echo.address().port);
  const sock = net.connect(echoProxy.port, '127.0.0.1');
  await new Promise((r) => sock.once('connect', r));
  sock.setNoDelay(true);
  const rtts = [];
  for (let i = 0; i < 20; i++) {
    const t = performance.now();
    sock.write('x');
    await new Promise((r) => sock.once('data', r));
    rtts.push(performance.now() - t);
    await sleep(50);
  }
  sock.destroy();
  echoProxy.proc.kill('SIGKILL');
  echo.close();
  results.proxyRtt = { median: percentile(rtts, 50), p95: percentile(rtts, 95) };
  console.log(`proxy round trip: median ${results.proxyRtt.median.toFixed(1)} ms, p95 ${results.proxyRtt.p95.toFixed(1)} ms`);
  for (const vname of VIEWERS) {
    const srv = servers[vname];
    const proxy = await startProxy(srv.port);
    const { ctx, page } = await openViewer(vname, proxy.port);
    await setPoll(page, true);
    await sleep(300);
    await focusTyper(page);
    const stillEcho = (await typeRun(page, KEYS, 600)).filter((x) => x !== null);
    const movie = desktop.spawn(SCENE, ['movie', '700', '300', '640', '360', '30']);
    await sleep(1000);
    const load0 = loadavg();
    const h0 = await hook(page);
    const t0 = Date.now();
    const probeLat = [];
    const keyLat = [];
    while (Date.now() - t0 < LONG * 1000) {
      const p = await probeRun(page, 1, 400);
      probeLat.push({ at: (p[0].t - t0) / 1000, latency: p[0].latency });
      const k = await typeRun(page, 1, 300);
      keyLat.push({ at: (Date.now() - t0) / 1000, latency: k[0] ?? null });
    }
    const h1 = await hook(page);
    const wall = (Date.now() - t0) / 1000;
    movie.kill('SIGKILL');
    const third = (xs, i) => xs.filter((x) => x.at >= (i * LONG) / 3 && x.at < ((i + 1) * LONG) / 3 &&
      x.latency !== null).map((x) => x.latency);
    const row = {
      viewer: vname, load: load0, stillEchoMedian: percentile(stillEcho, 50), stillEchoSeen: stillEcho.length,
      keys: KEYS, movieKBps: (h1.bytes - h0.bytes) / 1000 / wall,
      probeThirds: [0, 1, 2].map((i) => percentile(third(probeLat, i), 50)),
      echoThirds: [0, 1, 2].map((i) => percentile(third(keyLat, i), 50)),
      probeSeen: probeLat.filter((x) => x.latency !== null).length, probeCount: probeLat.length,
      echoSeen: keyLat.filter((x) => x.latency !== null).length, echoCount: keyLat.length,
      echoMovieMedian: percentile(keyLat.filter((x) => x.latency !== null).map((x) => x.latency), 50),
    };
    results.shaped.push(row);
    console.log(JSON.stringify(row));
    await ctx.close();
    proxy.proc.kill('SIGKILL');
    await sleep(1000);
  }
  results.loadEnd = loadavg();
  writeFileSync(OUT, JSON.stringify(results, null, 2));
  // The host's own log (its stream and rate lines) beside the results.
  writeFileSync(OUT.replace(/(\.json)?$/, '-host.log'), host.proc.output);
  console.log(`\n${report(results)}\n\nresults in ${OUT}`);
} finally {
  await browser?.close().catch(() => {});
  stopAll();
  if (x11vncPid) {
    await sleep(500);
    removeSegmentsOf(x11vncPid);
  }
}
