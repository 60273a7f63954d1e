// SPDX-License-Identifier: Apache-2.0
// Real parts for the viewer page's tests: a two-monitor Xvfb with known pictures on it, the
// gateway, host agents with known passwords, and headless Chromium. Everything started here
// is stopped by stopAll().
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, mkdirSync, copyFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { HEADER_SIZE, decodeMsg, parseFrame } from '../../gateway/web/codec.js';

export const BUILD = process.env.TOLVEX_BUILD_DIR || path.resolve('../../build/release');
export const LEFT = { w: 1280, h: 1080, x: 0, y: 0 };
export const RIGHT = { w: 640, h: 480, x: 1280, y: 0 };

const children = [];
export const work = mkdtempSync(path.join(tmpdir(), 'tolvex-browser-'));

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function waitFor(what, fn, timeoutMs = 15000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export function start(cmd, args, opts = {}) {
  const log = path.join(work, `${path.basename(cmd)}-${children.length}.log`);
  const out = opts.stdio ?? ['ignore', 'pipe', 'pipe'];
  const child = spawn(cmd, args, { ...opts, stdio: out });
  child.logPath = log;
  child.output = '';
  const keep = (d) => {
    child.output += d.toString();
    if (child.output.length > 1 << 20) child.output = child.output.slice(-(1 << 19));
  };
  child.stdout?.on('data', keep);
  child.stderr?.on('data', keep);
  children.push(child);
  return child;
}

export function stopAll() {
  while (children.length) {
    const c = children.pop();
    try {
      c.kill('SIGKILL');
    } catch { /* gone */ }
  }
}

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export class Desktop {
  // twoMonitors false: one 1920x1080 monitor and a plain desktop (measurements).
  async start(twoMonitors = true) {
    const child = start('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-noreset', '-nolisten', 'tcp',
      '+extension', 'RANDR'], { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
    let fdText = '';
    child.stdio[3].on('data', (d) => { fdText += d.toString(); });
    await waitFor('Xvfb', () => /\n/.test(fdText));
    this.display = `:${fdText.trim()}`;
    this.env = { ...process.env, DISPLAY: this.display };
    if (!twoMonitors) return;
    this.run('xrandr', ['--setmonitor', 'LEFT', '1280/320x1080/270+0+0', 'screen']);
    this.run('xrandr', ['--setmonitor', 'RIGHT', '640/160x480/120+1280+0', 'none']);
    // Known pictures: a red desktop, a blue square on the left monitor at (200,200)-(400,400),
    // a green one on the right monitor at (100,100)-(300,300) of that monitor.
    this.run('xsetroot', ['-solid', '#ff0000']);
    start('xlogo', ['-geometry', '200x200+200+200', '-bg', '#0000ff', '-fg', '#0000ff', '-bw', '0'], { env: this.env });
    start('xlogo', ['-geometry', `200x200+${RIGHT.x + 100}+100`, '-bg', '#00ff00', '-fg', '#00ff00', '-bw', '0'],
      { env: this.env });
    await sleep(500);
  }

  run(cmd, args, input) {
    return execFileSync(cmd, args, { env: this.env, input, timeout: 10000 }).toString();
  }

  pointer() {
    const out = this.run('xdotool', ['getmouselocation']);
    const m = /x:(\d+) y:(\d+)/.exec(out);
    return { x: Number(m[1]), y: Number(m[2]) };
  }

  // An X client that prints the keys it gets, in a window at (x, y).
  keyRecorder(x, y) {
    return start('xev', ['-geometry', `300x200+${x}+${y}`, '-event', 'keyboard'], { env: this.env });
  }

  // An X client that prints the keys and mouse buttons it gets, in a window at (x, y).
  inputRecorder(x, y, w = 300, h = 200) {
    return start('xev', ['-geometry', `${w}x${h}+${x}+${y}`, '-event', 'keyboard', '-event', 'mouse'], { env: this.env });
  }

  spawn(cmd, args) {
    return start(cmd, args, { env: this.env });
  }

  pid() {
    return children[0].pid;
  }
}

export class Gateway {
  constructor(extra = []) {
    this.extra = extra;
  }

  // Again (after stop()): the same port and state folder.
  async start() {
    this.port ??= await freePort();
    this.state ??= mkdtempSync(path.join(work, 'gw-state-'));
    this.proc = start(path.join(BUILD, 'gateway/tolvex-gateway'), ['-listen', `127.0.0.1:${this.port}`, '-state',
      this.state, ...this.extra]);
    await waitFor('gateway', () => this.proc.output.includes('browser viewer:'));
    this.addr = `127.0.0.1:${this.port}`;
    return this;
  }

  stop() {
    this.proc.kill('SIGKILL');
  }
}

// A host agent run from a folder of its own (config.json with a known password, no TLS).
export class Host {
  constructor(desktop, gateway, id, password, extra = []) {
    Object.assign(this, { desktop, gateway, id, password, extra });
  }

  async start() {
    const dir = mkdtempSync(path.join(work, 'host-'));
    mkdirSync(path.join(dir, 'bin'));
    mkdirSync(path.join(dir, 'home/Downloads'), { recursive: true });
    copyFileSync(path.join(BUILD, 'src/app/tolvex-remote'), path.join(dir, 'bin/tolvex-remote'));
    execFileSync('chmod', ['+x', path.join(dir, 'bin/tolvex-remote')]);
    writeFileSync(path.join(dir, 'bin/config.json'), JSON.stringify({
      gateway: this.gateway.addr, name: this.id, host_id: this.id, password: this.password, fps: 10, quality: 80,
      scale: 1, delta: false, auto_connect: true, download_path: '', use_tls: false, tls_fingerprint: '',
      tls_skip_verify: false,
    }, null, 2));
    this.dir = dir;
    this.downloads = path.join(dir, 'home/Downloads/TolvexRemote');
    this.proc = start(path.join(dir, 'bin/tolvex-remote'), ['-mode', 'host', '-name', this.id, '-gateway',
      this.gateway.addr, ...this.extra], { env: { ...this.desktop.env, HOME: path.join(dir, 'home') }, cwd: dir });
    await waitFor(`host ${this.id} online`, () => this.gateway.proc.output.includes(`host "${this.id}"`));
    return this;
  }

  stop() {
    this.proc.kill('SIGKILL');
  }
}

export function chromiumPath() {
  for (const p of [process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (p && existsSync(p)) return p;
  }
  return '';
}

// puppeteer-core, or null where it is not installed.
export const puppeteer = await import('puppeteer-core').then((m) => m.default, () => null);
// Why the page cannot be tested here, or false.
export const noBrowser = !puppeteer || !chromiumPath() ? 'puppeteer-core or chromium is not installed' : false;

// Headless Chromium as the page tests run it, with `extraArgs` added to its command line.
export function launchBrowser(extraArgs = []) {
  return puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    acceptInsecureCerts: true,
    args: ['--no-sandbox', '--disable-gpu', '--lang=en-US', '--disable-dev-shm-usage', ...extraArgs],
  });
}

// The viewer page of `gatewayAddr` (with `query`) in a new 1000x700 tab, its login form
// shown; page errors go to the test's output.
export async function openViewerPage(browser, gatewayAddr, query = '') {
  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 700 });
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await page.goto(`https://${gatewayAddr}/${query}`);
  await page.waitForSelector('input[name=host]');
  return page;
}

// Calls onMsg with each control message that arrives on `sock`, a TCP link to the gateway.
export function onGatewayMessages(sock, onMsg) {
  let buf = Buffer.alloc(0);
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= HEADER_SIZE) {
      const len = buf.readUInt32BE(7);
      if (buf.length < HEADER_SIZE + len) break;
      const m = decodeMsg(parseFrame(new Uint8Array(buf.subarray(0, HEADER_SIZE + len))).payload);
      buf = buf.subarray(HEADER_SIZE + len);
      onMsg(m);
    }
  });
}

export function readFile(p) {
  return readFileSync(p);
}

// A host node written against the protocol, for what the host agent does not do itself
// (clipboard text, sending files to the viewer: the console's jobs). Speaks plain TCP frames
// to the real gateway with the page's own codec.
export class ProtocolHost {
  constructor(gateway, id, password) {
    Object.assign(this, { gateway, id, password, messages: [], session: '' });
  }

  async start() {
    const { encodeMsg, parseFrame, decodeMsg, HEADER_SIZE } = await import('../../gateway/web/codec.js');
    this.encodeMsg = encodeMsg;
    const hash = (await import('node:crypto')).createHash('sha256').update(this.password).digest('hex');
    this.sock = net.connect(this.gateway.port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    this.sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= HEADER_SIZE) {
        const len = buf.readUInt32BE(7);
        if (buf.length < HEADER_SIZE + len) break;
        const f = parseFrame(new Uint8Array(buf.subarray(0, HEADER_SIZE + len)));
        buf = buf.subarray(HEADER_SIZE + len);
        const m = decodeMsg(f.payload);
        if (m.type === 'connect') {
          this.session = m.session_id;
          this.send({ type: 'accept', session_id: this.session });
        }
        this.messages.push(m);
      }
    });
    await new Promise((r) => this.sock.once('connect', r));
    this.send({ type: 'hello', role: 'host', id: this.id, hostname: 'protocol-host', password_hash: hash });
    await waitFor('hello', () => this.messages.some((m) => m.type === 'hello'));
    return this;
  }

  send(m) {
    this.sock.write(this.encodeMsg(m));
  }

  async next(type, pred = () => true) {
    return waitFor(type, () => this.messages.find((m) => m.type === type && pred(m)));
  }

  stop() {
    this.sock.destroy();
  }
}
