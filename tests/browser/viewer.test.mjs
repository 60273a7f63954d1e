// SPDX-License-Identifier: Apache-2.0
// The viewer page in headless Chromium against a real gateway and real host agents on a
// two-monitor Xvfb: login, refusals and the lock, pixels on the canvas, pointer and keys
// reaching X, display switch, a file to the host, the host going away, and HTTP abuse.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  Desktop, Gateway, Host, LEFT, ProtocolHost, RIGHT, launchBrowser, noBrowser, openViewerPage, readFile, sleep, stopAll,
  waitFor, work,
} from './fixture.mjs';

const skip = noBrowser;

const PASSWORD = '246824';
let desktop;
let gateway;
let host;
let lockHost;
let browser;

function openPage(query = '') {
  return openViewerPage(browser, gateway.addr, query);
}

const state = (page) => page.evaluate(() => document.body.dataset.state);
const waitState = (page, s, timeout = 15000) =>
  page.waitForFunction((want) => document.body.dataset.state === want, { timeout }, s);

async function login(page, id, password) {
  await page.$eval('input[name=host]', (el, v) => { el.value = v; }, id);
  await page.$eval('input[name=password]', (el) => { el.value = ''; });
  await page.type('input[name=password]', password);
  await page.keyboard.press('Enter');
}

async function connected(query = '') {
  const page = await openPage(query);
  await login(page, host.id, PASSWORD);
  await waitState(page, 'connected');
  // The first picture is on the canvas.
  await page.waitForFunction(() => document.querySelector('#screen').width > 0, { timeout: 15000 });
  await sleep(300);
  return page;
}

// RGB of the canvas at picture pixel (x, y).
function pixel(page, x, y) {
  return page.evaluate((px, py) => {
    const c = document.querySelector('#screen');
    return Array.from(c.getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3));
  }, x, y);
}

function near(rgb, want, tol = 40) {
  return rgb.every((v, i) => Math.abs(v - want[i]) <= tol);
}

// Page coordinates of display pixel (x, y) on the canvas, as the page lays it out.
async function pagePoint(page, x, y) {
  return page.evaluate((dx, dy) => {
    const c = document.querySelector('#screen');
    const r = c.getBoundingClientRect();
    const d = window.tolvexViewer.screen.display;
    return { x: r.left + ((dx + 0.5) * r.width) / d.w, y: r.top + ((dy + 0.5) * r.height) / d.h };
  }, x, y);
}

describe('viewer page', { skip }, () => {
  before(async () => {
    desktop = new Desktop();
    await desktop.start();
    gateway = await new Gateway().start();
    host = await new Host(desktop, gateway, '402-517-093', PASSWORD, ['-scale', '0.5']).start();
    lockHost = await new Host(desktop, gateway, '111-222-333', '975319').start();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close().catch(() => {});
    stopAll();
  });

  // A test that failed half-way leaves its page open, and with it a session that keeps the
  // host busy for every test after it: close what is still open.
  afterEach(async () => {
    for (const p of (await browser?.pages()) ?? []) {
      if (p.url().startsWith('https://')) await p.close().catch(() => {});
    }
  });

  test('the host list and ?host= fill the login form', async () => {
    const page = await openPage(`?host=${host.id}`);
    assert.equal(await page.$eval('input[name=host]', (el) => el.value), host.id);
    await page.waitForFunction(() => document.querySelectorAll('#hosts li').length >= 2);
    const hosts = await page.$$eval('#hosts li', (els) => els.map((e) => e.textContent));
    assert.ok(hosts.some((h) => h.startsWith(host.id)), hosts.join());
    assert.equal(await state(page), 'login');
    assert.ok(!page.url().includes(PASSWORD));
    await page.close();
  });

  test('the screen shows what Xvfb shows, at the picture\'s own size', async () => {
    const page = await connected();
    const size = await page.$eval('#screen', (c) => [c.width, c.height]);
    assert.deepEqual(size, [LEFT.w / 2, LEFT.h / 2]); // -scale 0.5
    await waitFor('blue square', async () => near(await pixel(page, 150, 150), [0, 0, 255]));
    assert.ok(near(await pixel(page, 50, 50), [255, 0, 0]), 'red desktop');
    assert.ok(near(await pixel(page, 300, 300), [255, 0, 0]), 'red desktop below the square');
    await page.close();
  });

  test('the settings drawer asks the host for a smaller picture, and for its own again', async () => {
    const page = await connected();
    await page.click('button[name=settings]');
    await page.select('select[name=remote-scale]', '25');
    await page.waitForFunction((w) => document.querySelector('#screen').width === w, { timeout: 10000 },
      Math.floor(LEFT.w / 4));
    await page.select('select[name=remote-scale]', '0');
    await page.waitForFunction((w) => document.querySelector('#screen').width === w, { timeout: 10000 }, LEFT.w / 2);
    await page.click('button[name=settings]');
    await page.close();
  });

  test('a click lands on the display pixel under it, at fit and at 1:1', async () => {
    const page = await connected();
    for (const mode of ['fit', 'actual']) {
      await page.evaluate((m) => window.tolvexViewer.setPref('scaling', m), mode);
      await sleep(200);
      for (const [x, y] of [[10, 20], [640, 500], [1000, 900]]) {
        if (mode === 'actual') {
          await page.$eval('#viewport', (vp, px, py) => vp.scrollTo(px - 200, py - 200), x, y);
        }
        const p = await pagePoint(page, x, y);
        await page.mouse.click(p.x, p.y);
        await waitFor(`pointer at ${x},${y} (${mode})`, () => {
          const at = desktop.pointer();
          return Math.abs(at.x - (LEFT.x + x)) <= 1 && Math.abs(at.y - (LEFT.y + y)) <= 1;
        }, 5000);
      }
    }
    await page.close();
  });

  test('typed text reaches an X client', async () => {
    const xev = desktop.keyRecorder(700, 100);
    await sleep(800);
    const page = await connected();
    const p = await pagePoint(page, 800, 200); // inside the recorder's window
    await page.mouse.click(p.x, p.y);
    await page.keyboard.type('hi');
    await waitFor('keys in xev', () => /keysym 0x68, h\)/.test(xev.output) && /keysym 0x69, i\)/.test(xev.output),
      8000);
    xev.kill('SIGKILL');
    await page.close();
  });

  test('choosing the second display shows it', async () => {
    const page = await connected();
    await page.waitForFunction(() => document.querySelectorAll('select[name=display] option').length === 2,
      { timeout: 10000 });
    await page.select('select[name=display]', '1');
    await page.waitForFunction((w) => document.querySelector('#screen').width === w, { timeout: 10000 }, RIGHT.w / 2);
    await waitFor('green square', async () => near(await pixel(page, 100, 100), [0, 255, 0]));
    // A click maps into the second display.
    const p = await pagePoint(page, 50, 60);
    await page.mouse.click(p.x, p.y);
    await waitFor('pointer on the right display', () => {
      const at = desktop.pointer();
      return Math.abs(at.x - (RIGHT.x + 50)) <= 1 && Math.abs(at.y - 60) <= 1;
    }, 5000);
    await page.close();
  });

  test('a file goes to the host byte for byte, with progress', async () => {
    const page = await connected();
    const file = path.join(work, 'upload.bin');
    const bytes = Buffer.alloc(300 * 1024 + 17);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 9)) & 255;
    writeFileSync(file, bytes);
    const input = await page.$('input[type=file]');
    await input.uploadFile(file);
    await page.waitForFunction(() => document.querySelector('#transfers li[data-state=done]'), { timeout: 20000 });
    assert.equal(await page.$eval('#transfers li progress', (p) => p.value), 100);
    const got = path.join(host.downloads, 'upload.bin');
    await waitFor('file on the host', () => existsSync(got) && readFile(got).length === bytes.length, 10000);
    const sha = (b) => createHash('sha256').update(b).digest('hex');
    assert.equal(sha(readFile(got)), sha(bytes), readdirSync(host.downloads).join());
    await page.close();
  });

  test('leaving sends close, and the host going away ends the session with a message', async () => {
    const page = await connected();
    await page.click('#disconnect');
    await waitState(page, 'login');
    await login(page, host.id, PASSWORD);
    await waitState(page, 'connected');
    host.stop();
    await waitState(page, 'closed');
    const msg = await page.$eval('#message', (el) => el.textContent);
    assert.match(msg, /ended the session/);
    await page.close();
  });

  test('HTTP abuse is refused', async () => {
    const raw = (text) => new Promise((resolve) => {
      const s = net.connect(gateway.port, '127.0.0.1', () => s.write(text));
      let out = '';
      s.on('data', (d) => { out += d; if (out.includes('\r\n\r\n')) { s.destroy(); resolve(out); } });
      s.on('close', () => resolve(out));
      s.on('error', () => resolve(out));
    });
    assert.match(await raw(`GET / HTTP/1.1\r\nHost: x\r\nX-A: ${'a'.repeat(10000)}\r\n\r\n`), /^HTTP\/1.1 431/);
    assert.match(await raw('GET /secret HTTP/1.1\r\nHost: x\r\n\r\n'), /^HTTP\/1.1 404/);
    assert.match(await raw('POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n'), /^HTTP\/1.1 405/);
    // A page on another site cannot open the gateway's WebSocket.
    const page = await browser.newPage();
    await page.goto('about:blank');
    const result = await page.evaluate((addr) => new Promise((resolve) => {
      const ws = new WebSocket(`ws://${addr}/ws`);
      ws.onopen = () => resolve('open');
      ws.onerror = () => resolve('refused');
    }), gateway.addr);
    assert.equal(result, 'refused');
    await page.close();
  });

  test('a wrong password is refused with a message, and repeated ones shut the address out for a while', async () => {
    const page = await openPage();
    // Last of this suite: the address (loopback) is then refused for a while, on every host.
    for (let i = 0; i < 4; i++) {
      await login(page, lockHost.id, '000000');
      await page.waitForFunction(() => /Wrong password/.test(document.querySelector('#message').textContent) &&
        document.body.dataset.state === 'login', { timeout: 10000 });
      await page.$eval('#message', (el) => { el.textContent = ''; });
    }
    await login(page, lockHost.id, '975319');
    // Until when: the gateway's wait as the page's local time of day.
    await page.waitForFunction(() => /Too many wrong passwords\. Try again after \d\d:\d\d\./.test(
      document.querySelector('#message').textContent), { timeout: 10000 });
    assert.equal(await state(page), 'login');
    await page.close();
  });
});

describe('clipboard and files from the host', { skip }, () => {
  let gw;
  let ph;
  let b;

  before(async () => {
    gw = await new Gateway().start();
    ph = await new ProtocolHost(gw, '555-000-111', PASSWORD).start();
    b = await launchBrowser();
  });

  after(async () => {
    await b?.close().catch(() => {});
    ph?.stop();
    stopAll();
  });

  async function session() {
    const ctx = b.defaultBrowserContext();
    await ctx.overridePermissions(`https://${gw.addr}`, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
    const page = await b.newPage();
    // The page's policy keeps fetch() off blob: URLs, so the test notes which it frees.
    await page.evaluateOnNewDocument(() => {
      const revoke = URL.revokeObjectURL.bind(URL);
      window.revokedForTest = [];
      URL.revokeObjectURL = (u) => {
        window.revokedForTest.push(u);
        revoke(u);
      };
    });
    await page.goto(`https://${gw.addr}/?host=${ph.id}`);
    await page.waitForSelector('input[name=password]');
    await page.type('input[name=password]', PASSWORD);
    await page.keyboard.press('Enter');
    await waitState(page, 'connected');
    return page;
  }

  test('clipboard text both ways, UTF-8 intact', async () => {
    const page = await session();
    const text = 'Merhaba dünya — ğüşiöç ✓';
    await page.evaluate(() => navigator.clipboard.writeText('önceki'));
    ph.send({ type: 'clipboard', session_id: ph.session, clipboard_text: text, clipboard_type: 'text' });
    await page.waitForFunction((t) => document.querySelector('#clipboard').value === t, { timeout: 5000 }, text);
    // The host's text waits in the panel: the system clipboard changes only on "Copy".
    await sleep(300);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'önceki');
    // The clipboard drawer may be open already: the page remembers it per browser.
    if (await page.$eval('#drawer-clipboard', (d) => d.hidden)) await page.click('button[name="clipboard"]');
    await page.click('#clipboard-copy');
    await waitFor('browser clipboard', async () => (await page.evaluate(() => navigator.clipboard.readText())) === text);

    await page.$eval('#clipboard', (el) => { el.value = ''; });
    await page.type('#clipboard', 'şapka 42');
    const got = await ph.next('clipboard', (m) => m.clipboard_text === 'şapka 42');
    assert.equal(got.clipboard_type, 'text');
    assert.equal(got.session_id, ph.session);
    await page.click('#disconnect');
    await ph.next('close');
    await page.close();
  });

  test('a file from the host is checked and offered byte for byte; a bad one is refused', async () => {
    const page = await session();
    const bytes = Buffer.alloc(200 * 1024 + 5);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 13) & 255;
    const sha = createHash('sha256').update(bytes).digest('hex');
    const sendFile = (id, name, data, hash) => {
      const total = Math.max(1, Math.ceil(data.length / (128 * 1024)));
      ph.send({ type: 'file_start', session_id: ph.session, file_id: id, file_name: name, file_size: data.length,
        file_hash: hash, chunk_total: total });
      for (let i = 0; i < total; i++) {
        ph.send({ type: 'file_chunk', session_id: ph.session, file_id: id, chunk_index: i, chunk_total: total,
          chunk_data: data.subarray(i * 128 * 1024, (i + 1) * 128 * 1024).toString('base64') });
      }
      ph.send({ type: 'file_end', session_id: ph.session, file_id: id, file_hash: hash });
    };
    sendFile('00000000000000a1', '../rapor.bin', bytes, sha);
    await page.waitForFunction(() => document.querySelector('#transfers li[data-direction=in][data-state=done] a'),
      { timeout: 10000 });
    const link = await page.$eval('#transfers li[data-state=done] a', (a) => ({ name: a.download, sha: a.dataset.sha256 }));
    assert.equal(link.name, 'rapor.bin');
    assert.equal(link.sha, sha);
    // The person saves it: the download holds the same bytes.
    const downloads = mkdtempSync(path.join(work, 'dl-'));
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await page.click('#transfers li[data-state=done] a');
    const saved = path.join(downloads, 'rapor.bin');
    await waitFor('download', () => existsSync(saved) && readFile(saved).length === bytes.length, 10000);
    assert.ok(readFile(saved).equals(bytes));
    // Once downloaded, its bytes are let go: the object URL no longer works.
    const first = '#transfers li[data-direction=in][data-state=saved]';
    await page.waitForSelector(first, { timeout: 5000 });
    const freed = (sel) => page.$eval(sel, (li) => window.revokedForTest.includes(li.dataset.url));
    assert.equal(await freed(first), true);

    sendFile('00000000000000a2', 'bozuk.bin', bytes, 'a'.repeat(64));
    await page.waitForFunction(() => document.querySelector('#transfers li[data-direction=in][data-state=failed]'),
      { timeout: 10000 });
    assert.equal(await page.$$eval('#transfers li[data-state=done] a', (as) => as.length), 0);
    await page.close();
  });

  test('a host\'s file name cannot reorder its label, and a removed file frees its bytes', async () => {
    const page = await session();
    const data = Buffer.from('MZ not really a program');
    const sha = createHash('sha256').update(data).digest('hex');
    const name = '\u202etxt.exe';
    ph.send({ type: 'file_start', session_id: ph.session, file_id: '00000000000000b1', file_name: name,
      file_size: data.length, file_hash: sha, chunk_total: 1 });
    ph.send({ type: 'file_chunk', session_id: ph.session, file_id: '00000000000000b1', chunk_index: 0, chunk_total: 1,
      chunk_data: data.toString('base64') });
    ph.send({ type: 'file_end', session_id: ph.session, file_id: '00000000000000b1', file_hash: sha });
    const row = '#transfers li[data-direction=in][data-state=done]';
    await page.waitForSelector(row, { timeout: 10000 });
    const shown = await page.$eval(`${row} a`, (a) => ({ text: a.textContent, name: a.download }));
    assert.ok(shown.text.includes('[U+202E]txt.exe'), shown.text);
    assert.ok(!/[\u202a-\u202e\u2066-\u2069]/.test(shown.text + shown.name), shown.text);
    const url = await page.$eval(row, (li) => li.dataset.url);
    assert.ok(url.startsWith('blob:'));
    assert.equal(await page.evaluate((u) => window.revokedForTest.includes(u), url), false);
    await page.click(`${row} button.dismiss`);
    assert.equal(await page.$$eval(row, (l) => l.length), 0);
    assert.equal(await page.evaluate((u) => window.revokedForTest.includes(u), url), true);
    await page.click('#disconnect');
    await ph.next('close');
    await page.close();
  });
});
