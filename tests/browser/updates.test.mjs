// SPDX-License-Identifier: Apache-2.0
// Region updates in the viewer page (headless Chromium): updates written here painted in
// order (fills, copies of the canvas, PNG and JPEG rects decoded in the worker), refused ones
// painting nothing; then a real host agent on an Xvfb with an xterm typed into, scrolled and
// repainted: after each burst the canvas equals the X picture (JPEG areas within tolerance),
// no update was lost, and a TCP viewer of the same host still gets whole JPEGs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import {
  Gateway, Host, ProtocolHost, launchBrowser, noBrowser, onGatewayMessages, openViewerPage, sleep, start, stopAll,
  waitFor,
} from './fixture.mjs';
import { encodeUpdate } from '../../gateway/web/test_update_encoder.mjs';
import { FRAME_SCREEN, decodeDataFrame, encodeFrame, encodeMsg } from '../../gateway/web/codec.js';

const skip = noBrowser;
const PASSWORD = '246824';
const SOLID = 0;
const JPEG = 1;
const PNG = 2;
const COPY = 3;

async function openPage(browser, gateway) {
  const page = await openViewerPage(browser, gateway.addr);
  // The test's own record: acks and refusals, and which encoding last painted each canvas
  // pixel (a copy carries its source's), so a comparison knows where JPEG tolerance applies.
  await page.evaluate(() => {
    const scr = window.tolvexViewer.screen;
    const t = { acks: [], faults: [], enc: null, w: 0, h: 0 };
    window.updateTest = t;
    const ack = scr.onAck;
    const fault = scr.onFault;
    scr.onAck = (seq) => { t.acks.push(seq); ack?.(seq); };
    scr.onFault = (text, refresh) => { t.faults.push([text, refresh]); fault?.(text, refresh); };
    const stream = scr.updates;
    const paint = stream.paint.bind(stream);
    stream.paint = (u) => {
      if (u.keyframe || !t.enc) {
        t.w = u.width;
        t.h = u.height;
        t.enc = new Uint8Array(u.width * u.height);
      }
      for (const r of u.rects) {
        const src = r.enc === 3 ? t.enc.slice() : null;
        for (let y = 0; y < r.h; y++) {
          for (let x = 0; x < r.w; x++) {
            t.enc[(r.y + y) * t.w + r.x + x] = src ? src[(r.sy + y) * t.w + r.sx + x] : r.enc;
          }
        }
      }
      paint(u);
    };
  });
  return page;
}

// The canvas as RGBA bytes, with the encoding map.
async function canvasPicture(page) {
  const b64 = await page.evaluate(() => {
    const c = document.querySelector('#screen');
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const t = window.updateTest;
    const out = new Uint8Array(px.length + (t.enc ? t.enc.length : 0));
    out.set(px);
    if (t.enc) out.set(t.enc, px.length);
    let s = '';
    for (let i = 0; i < out.length; i += 0x8000) s += String.fromCharCode.apply(null, out.subarray(i, i + 0x8000));
    return JSON.stringify({ w: c.width, h: c.height, data: btoa(s) });
  });
  const { w, h, data } = JSON.parse(b64);
  const all = Buffer.from(data, 'base64');
  return { w, h, rgba: all.subarray(0, w * h * 4), enc: all.length > w * h * 4 ? all.subarray(w * h * 4) : null };
}

// Compares the canvas with an expected RGB picture (rgb(x, y) -> [r, g, b]): exact where a
// fill, a PNG or a copy of those painted, within JPEG tolerance where a JPEG did.
function compare(pic, rgb, what) {
  let exactBad = 0;
  let jpegN = 0;
  let jpegSum = 0;
  let jpegMax = 0;
  let firstBad = '';
  for (let y = 0; y < pic.h; y++) {
    for (let x = 0; x < pic.w; x++) {
      const i = y * pic.w + x;
      const want = rgb(x, y);
      const d = Math.max(...[0, 1, 2].map((k) => Math.abs(pic.rgba[i * 4 + k] - want[k])));
      if (pic.enc && pic.enc[i] === JPEG) {
        jpegN++;
        jpegSum += d;
        jpegMax = Math.max(jpegMax, d);
      } else if (d !== 0) {
        if (!exactBad) firstBad = `(${x},${y}) is ${[...pic.rgba.subarray(i * 4, i * 4 + 3)]}, X has ${want}`;
        exactBad++;
      }
    }
  }
  assert.equal(exactBad, 0, `${what}: ${exactBad} pixels of fills/PNG/copies differ, first ${firstBad}`);
  if (jpegN) {
    assert.ok(jpegSum / jpegN <= 8, `${what}: JPEG areas differ by ${(jpegSum / jpegN).toFixed(1)} on average`);
    assert.ok(jpegMax <= 120, `${what}: a JPEG pixel differs by ${jpegMax}`);
  }
  return { jpegN, exactN: pic.w * pic.h - jpegN };
}

describe('region updates on the page', { skip }, () => {
  let browser;
  let gateway;
  before(async () => {
    gateway = await new Gateway().start();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close().catch(() => {});
    stopAll();
  });

  test('updates paint in order, copies read the canvas as it was, refused updates paint nothing', async () => {
    const page = await openPage(browser, gateway);
    // A PNG with every pixel its own colour and a smooth JPEG, made by the browser's encoders.
    const imgs = await page.evaluate(async () => {
      const make = async (w, h, type, fill) => {
        const c = new OffscreenCanvas(w, h);
        const ctx = c.getContext('2d');
        const id = ctx.createImageData(w, h);
        for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) id.data.set([...fill(x, y), 255], (y * w + x) * 4);
        ctx.putImageData(id, 0, 0);
        const b = await c.convertToBlob({ type, quality: 0.9 });
        return Array.from(new Uint8Array(await b.arrayBuffer()));
      };
      return {
        png: await make(32, 16, 'image/png', (x, y) => [x * 8, y * 16, 255 - x * 4]),
        jpeg: await make(64, 32, 'image/jpeg', (x, y) => [x * 4, 128, y * 8]),
        badPng: await make(33, 16, 'image/png', () => [1, 2, 3]),
        // Noise: a PNG that takes the worker a while.
        noise: await make(96, 60, 'image/png', (x, y) => [1, 2, 3].map((c) => { let n = x * 4099 + y * 31 + c; n = Math.imul(n ^ (n >>> 16), 0x45d9f3b); n = Math.imul(n ^ (n >>> 16), 0x45d9f3b); return (n ^ (n >>> 16)) & 255; })),
      };
    });
    const png = Uint8Array.from(imgs.png);
    const pngRgb = (x, y) => [x * 8, y * 16, 255 - x * 4];
    // The picture as the page must show it: a model painted the same way.
    const W = 200;
    const H = 100;
    const model = Array.from({ length: W * H }, () => [10, 20, 30]);
    const fill = (x0, y0, w, h, f) => { for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + w; x++) model[y * W + x] = f(x - x0, y - y0); };
    fill(0, 40, 96, 60, (x, y) => [1, 2, 3].map((c) => { let n = x * 4099 + y * 31 + c; n = Math.imul(n ^ (n >>> 16), 0x45d9f3b); n = Math.imul(n ^ (n >>> 16), 0x45d9f3b); return (n ^ (n >>> 16)) & 255; }));
    fill(8, 8, 32, 16, pngRgb);
    fill(100, 50, 64, 32, (x, y) => [x * 4, 128, y * 8]);
    fill(150, 10, 20, 20, () => [200, 0, 0]);
    const u1 = encodeUpdate({ seq: 1, keyframe: true, width: W, height: H, rects: [
      { x: 0, y: 0, w: W, h: H, enc: SOLID, rgb: [10, 20, 30] },
      { x: 0, y: 40, w: 96, h: 60, enc: PNG, data: Uint8Array.from(imgs.noise) },
      { x: 100, y: 50, w: 64, h: 32, enc: JPEG, data: Uint8Array.from(imgs.jpeg) },
      { x: 8, y: 8, w: 32, h: 16, enc: PNG, data: png },
      { x: 150, y: 10, w: 20, h: 20, enc: SOLID, rgb: [200, 0, 0] },
    ] });
    // Scrolled up by 16 rows (source and target overlap), the exposed strip filled; a small
    // copy within the red square first, so the larger one needs more room than it had.
    const u2 = encodeUpdate({ seq: 2, width: W, height: H, rects: [
      { x: 150, y: 10, w: 4, h: 4, enc: COPY, sx: 160, sy: 20 },
      { x: 0, y: 0, w: W, h: H - 16, enc: COPY, sx: 0, sy: 16 },
      { x: 0, y: H - 16, w: W, h: 16, enc: SOLID, rgb: [0, 255, 0] },
    ] });
    const scrolled = model.map((_, i) => (i < W * (H - 16) ? model[i + W * 16] : [0, 255, 0]));
    const push = (...updates) => page.evaluate((list) => {
      for (const u of list) window.tolvexViewer.screen.push(Uint8Array.from(u));
    }, updates.map((u) => Array.from(u)));

    // Both in one burst: the first's images decode in the worker, the second (a copy and a
    // fill) needs no decoding, yet must not paint first.
    await push(u1, u2);
    await page.waitForFunction(() => window.updateTest.acks.at(-1) === 2);
    assert.ok(await page.evaluate(() => !!window.tolvexViewer.screen.updates.worker));
    let pic = await canvasPicture(page);
    assert.deepEqual([pic.w, pic.h], [W, H]);
    const counts = compare(pic, (x, y) => scrolled[y * W + x], 'after the scroll');
    assert.ok(counts.jpegN > 0 && counts.exactN > 0);

    // Refused: a PNG not of its rect's size (after a fill that must not show), a delta with no
    // keyframe under it (dropped without a second request), a gap after a new keyframe.
    const bad = encodeUpdate({ seq: 3, width: W, height: H, rects: [
      { x: 0, y: 0, w: W, h: H, enc: SOLID, rgb: [255, 255, 255] },
      { x: 0, y: 0, w: 32, h: 16, enc: PNG, data: Uint8Array.from(imgs.badPng) },
    ] });
    const after3 = encodeUpdate({ seq: 4, width: W, height: H, rects: [{ x: 0, y: 0, w: 5, h: 5, enc: SOLID, rgb: [255, 255, 255] }] });
    const truncated = encodeUpdate({ seq: 5, width: W, height: H, rects: [{ x: 0, y: 0, w: 5, h: 5, enc: SOLID, rgb: [255, 255, 255] }] });
    await push(bad, after3, truncated.subarray(0, truncated.length - 1));
    await page.waitForFunction(() => window.tolvexViewer.screen.updates.stats.dropped === 3);
    pic = await canvasPicture(page);
    compare(pic, (x, y) => scrolled[y * W + x], 'after the refused updates');
    let t = await page.evaluate(() => window.updateTest);
    assert.deepEqual(t.faults, [['update rect 2: the PNG is 33x16, not 32x16', true], ['update rect 1 colour past the end', false]]);
    assert.deepEqual(t.acks, [2]);

    const k = encodeUpdate({ seq: 9, keyframe: true, width: 120, height: 60, rects: [{ x: 0, y: 0, w: 120, h: 60, enc: SOLID, rgb: [1, 2, 3] }] });
    const gap = encodeUpdate({ seq: 11, width: 120, height: 60, rects: [{ x: 0, y: 0, w: 1, h: 1, enc: SOLID, rgb: [9, 9, 9] }] });
    await push(k, gap);
    await page.waitForFunction(() => window.updateTest.faults.length === 3);
    pic = await canvasPicture(page);
    assert.deepEqual([pic.w, pic.h], [120, 60]);
    compare(pic, () => [1, 2, 3], 'the new keyframe');
    t = await page.evaluate(() => window.updateTest);
    assert.deepEqual(t.acks, [2, 9]);
    assert.deepEqual(t.faults[2], ['update 11 came after 9: updates were lost', true]);
    // The error is in the status bar.
    assert.match(await page.$eval('#st-error', (e) => e.textContent), /came after 9/);

    // A tab in the background still paints and acknowledges (no animation frames there).
    const front = await browser.newPage();
    await front.bringToFront();
    if (await page.evaluate(() => document.hidden)) {
      await push(encodeUpdate({ seq: 20, keyframe: true, width: 120, height: 60, rects: [{ x: 0, y: 0, w: 120, h: 60, enc: SOLID, rgb: [4, 5, 6] }] }));
      await page.waitForFunction(() => window.updateTest.acks.at(-1) === 20, { timeout: 5000 });
    } else {
      console.log('the page did not become hidden: background acknowledgement not checked');
    }
    await front.close();

    // A whole JPEG (a host that does not send updates) still paints, at its own size.
    await page.evaluate((jpeg) => window.tolvexViewer.screen.push(Uint8Array.from(jpeg)), imgs.jpeg);
    await page.waitForFunction(() => document.querySelector('#screen').width === 64);
    await page.close();
  });

  test('through the gateway: the page asks for updates, acknowledges what it painted, asks for a keyframe after a gap', async () => {
    const ph = await new ProtocolHost(gateway, '555-000-222', PASSWORD).start();
    const page = await openPage(browser, gateway);
    await page.$eval('input[name=host]', (el, v) => { el.value = v; }, ph.id);
    await page.type('input[name=password]', PASSWORD);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.body.dataset.state === 'connected', { timeout: 15000 });
    const dataOf = (type) => ph.next('data', (m) => decodeDataFrame(m.payload_b64).type === type).then((m) => decodeDataFrame(m.payload_b64));
    const ask = await dataOf(6);
    assert.equal(ask.ver, 1);
    const screen = (body) => {
      const sid = new TextEncoder().encode(ph.session);
      ph.sock.write(encodeFrame(FRAME_SCREEN, Uint8Array.from([sid.length, ...sid, ...body])));
    };
    screen(encodeUpdate({ seq: 1, keyframe: true, width: 40, height: 30, rects: [{ x: 0, y: 0, w: 40, h: 30, enc: SOLID, rgb: [9, 8, 7] }] }));
    screen(encodeUpdate({ seq: 2, width: 40, height: 30, rects: [{ x: 5, y: 5, w: 2, h: 2, enc: SOLID, rgb: [1, 1, 1] }] }));
    await waitFor('the ack of update 2', () => ph.messages.some((m) => m.type === 'data' && decodeDataFrame(m.payload_b64).type === 7 &&
      decodeDataFrame(m.payload_b64).seq === 2));
    const pic = await canvasPicture(page);
    compare(pic, (x, y) => (x >= 5 && x < 7 && y >= 5 && y < 7 ? [1, 1, 1] : [9, 8, 7]), 'through the gateway');
    screen(encodeUpdate({ seq: 4, width: 40, height: 30, rects: [{ x: 0, y: 0, w: 1, h: 1, enc: SOLID, rgb: [0, 0, 0] }] }));
    await dataOf(8);
    await page.close();
    ph.stop();
  });
});

// An X display of the test's own, 800x600, with a gray root window.
async function startX() {
  const x = start('Xvfb', ['-displayfd', '3', '-screen', '0', '800x600x24', '-noreset', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
  let fd = '';
  x.stdio[3].on('data', (d) => { fd += d.toString(); });
  await waitFor('Xvfb', () => /\n/.test(fd));
  const env = { ...process.env, DISPLAY: `:${fd.trim()}` };
  const run = (cmd, args) => execFileSync(cmd, args, { env, timeout: 10000, maxBuffer: 64 << 20 });
  run('xsetroot', ['-solid', '#404850']);
  return { env, run };
}

// The X screen's pixels (xwd of the root window, 24-bit TrueColor).
function xPicture(desk) {
  const b = desk.run('xwd', ['-root', '-silent']);
  const u32 = (i) => b.readUInt32BE(i * 4);
  const [headerSize, w, h, byteOrder, bpp, bpl, ncolors] = [u32(0), u32(4), u32(5), u32(7), u32(11), u32(12), u32(19)];
  assert.equal(bpp, 32);
  const masks = [u32(14), u32(15), u32(16)];
  const shifts = masks.map((m) => Math.log2(m & -m));
  const at = headerSize + ncolors * 12;
  return {
    w, h,
    rgb: (x, y) => {
      const i = at + y * bpl + x * 4;
      const p = byteOrder === 0 ? b.readUInt32LE(i) : b.readUInt32BE(i);
      return masks.map((m, k) => (p & m) >>> shifts[k]);
    },
  };
}

// A viewer on the gateway's TCP port, as the terminal test client speaks: screen pictures
// come as "data" messages.
function tcpViewer(gateway, target) {
  const v = { session: '', pictures: [] };
  const sock = net.connect(gateway.port, '127.0.0.1');
  onGatewayMessages(sock, (m) => {
    if (m.type === 'connect') v.session = m.session_id;
    if (m.type === 'data') {
      const df = decodeDataFrame(m.payload_b64);
      if (df.type === 1 && df.data) v.pictures.push(Buffer.from(df.data, 'base64'));
    }
  });
  sock.on('connect', () => {
    sock.write(encodeMsg({ type: 'hello', role: 'client', id: 'tcp-viewer' }));
    sock.write(encodeMsg({ type: 'connect', target, password: PASSWORD }));
  });
  v.close = () => sock.destroy();
  return v;
}

// A JPEG's size from its first SOF marker.
function jpegSize(b) {
  let i = 2;
  while (i + 9 < b.length) {
    if (b[i] !== 0xff) return null;
    const m = b[i + 1];
    const len = b.readUInt16BE(i + 2);
    if (m >= 0xc0 && m <= 0xc3) return { w: b.readUInt16BE(i + 7), h: b.readUInt16BE(i + 5) };
    i += 2 + len;
  }
  return null;
}

describe('region updates from a host agent', { skip }, () => {
  let browser;
  let gateway;
  let desk;
  let host;
  before(async () => {
    desk = await startX();
    gateway = await new Gateway().start();
    host = await new Host({ env: desk.env }, gateway, '402-517-094', PASSWORD).start();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close().catch(() => {});
    stopAll();
  });

  test('an xterm typed into, scrolled and repainted: the canvas is the X picture, no update lost', async () => {
    start('xterm', ['-geometry', '80x24+20+20', '-fa', 'Monospace', '-fs', '10', '-bg', 'white', '-fg', 'black'],
      { env: desk.env });
    await sleep(1000);
    desk.run('xdotool', ['mousemove', '200', '200']); // no window manager: the focus follows the pointer
    const page = await openPage(browser, gateway);
    await page.$eval('input[name=host]', (el, v) => { el.value = v; }, host.id);
    await page.type('input[name=password]', PASSWORD);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.body.dataset.state === 'connected', { timeout: 15000 });
    await page.waitForFunction(() => window.tolvexViewer.screen.updates.stats.painted > 0, { timeout: 15000 });

    // Quiet: nothing new painted for a second (a settled region's sharper repeat included).
    const settle = async () => {
      let last = -1;
      let since = Date.now();
      await waitFor('the updates to settle', async () => {
        const n = await page.evaluate(() => window.tolvexViewer.screen.updates.stats.painted);
        if (n !== last) {
          last = n;
          since = Date.now();
        }
        return Date.now() - since > 1200;
      }, 30000);
    };
    const check = async (what) => {
      await settle();
      const x = xPicture(desk);
      const pic = await canvasPicture(page);
      assert.deepEqual([pic.w, pic.h], [x.w, x.h], what);
      const n = compare(pic, x.rgb, what);
      const s = await page.evaluate(() => window.tolvexViewer.stats());
      console.log(`${what}: ${s.updatesPainted} updates painted, ${s.updateBytes} bytes; ` +
        `${n.exactN} pixels exact, ${n.jpegN} from JPEG rects`);
      assert.equal(s.refreshes, 0, `${what}: a refresh was asked for (${s.lastError})`);
      assert.equal(s.updatesDropped, 0, what);
      assert.equal(s.updatesPainted, s.updatesReceived, what);
      assert.equal(s.lastSeq, s.updatesPainted, `${what}: the painted updates are 1..${s.lastSeq} without gaps`);
      return s;
    };

    await check('the first picture');
    await page.focus('#screen');
    await page.keyboard.type('echo typed through the page', { delay: 30 });
    await page.keyboard.press('Enter');
    const typed = await check('typing');
    desk.run('xdotool', ['type', '--delay', '10', 'seq 1 200\n']);
    const scrolled = await check('scrolling');
    // Text comes as small PNGs, which the page decodes itself instead of in the worker.
    assert.ok(typed.updatesDecodedHere > 0 && scrolled.updatesDecodedHere > typed.updatesDecodedHere,
      `PNG updates decoded on the page's thread: ${typed.updatesDecodedHere}, then ${scrolled.updatesDecodedHere}`);
    // Repainted: the whole terminal cleared and filled again, and X's own repaint of everything.
    desk.run('xdotool', ['type', '--delay', '10', 'clear; ls -l /usr/bin | head -30\n']);
    desk.run('xrefresh', []);
    const s = await check('a repaint');
    assert.ok(s.updatesPainted >= 4, `only ${s.updatesPainted} updates`);

    await page.close();

    // A viewer that does not ask for updates gets whole pictures from the same host (once the
    // page's session is over: a host serves one viewer at a time).
    let v;
    await waitFor('a session for the TCP viewer', async () => {
      v?.close();
      v = tcpViewer(gateway, host.id);
      return waitFor('connect', () => v.session, 3000).catch(() => false);
    }, 20000);
    await waitFor('pictures for the TCP viewer', () => v.pictures.length >= 1);
    desk.run('xdotool', ['type', '--delay', '10', 'ls\n']);
    await waitFor('a picture after typing', () => v.pictures.length >= 2);
    for (const p of v.pictures) {
      assert.deepEqual([p[0], p[1]], [0xff, 0xd8]);
      assert.deepEqual(jpegSize(p), { w: 800, h: 600 });
    }
    v.close();
  });
});
