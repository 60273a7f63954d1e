// SPDX-License-Identifier: Apache-2.0
// The viewer page at a desk and on a phone (390x844, touch, device pixel ratio 2) against a
// real gateway and host agent on a two-monitor Xvfb: the picture's share of the window,
// touch gestures arriving on X as clicks, right clicks and wheel steps at the right place,
// pinch zoom, the phone keyboard's text (non-Latin included), sticky modifiers, drawers,
// view only (counted at a protocol host), the gateway without a host list, recovery after
// a gateway restart, and screenshots in both languages checked by element boxes (kept in
// the build folder's browser-artefacts/).
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  BUILD, Desktop, Gateway, Host, LEFT, ProtocolHost, launchBrowser, noBrowser, sleep, stopAll, waitFor,
} from './fixture.mjs';

const skip = noBrowser;

const PASSWORD = '246824';
const PHONE = { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const DESK = { width: 1280, height: 800 };
const ARTEFACTS = path.join(BUILD, 'browser-artefacts');

let desktop;
let gateway;
let host;
let browser;

// A page in a fresh browser context (its own localStorage), in English or Turkish.
async function openPage(gw, viewport, lang = 'en') {
  const ctx = await browser.createBrowserContext();
  const page = await ctx.newPage();
  await page.setViewport(viewport);
  if (lang !== 'en') {
    await page.evaluateOnNewDocument((l) => {
      Object.defineProperty(navigator, 'languages', { get: () => [l] });
    }, lang);
  }
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await page.goto(`https://${gw.addr}/`);
  await page.waitForSelector('input[name=host]');
  page.ctx = ctx;
  return page;
}

async function closePage(page) {
  await page.ctx.close().catch(() => {});
}

const waitState = (page, s, timeout = 15000) =>
  page.waitForFunction((want) => document.body.dataset.state === want, { timeout }, s);

async function login(page, id) {
  await page.$eval('input[name=host]', (el, v) => { el.value = v; }, id);
  await page.$eval('input[name=password]', (el, v) => { el.value = v; }, PASSWORD);
  await page.$eval('#login-form', (f) => f.requestSubmit());
  await waitState(page, 'connected');
}

async function connected(viewport, lang = 'en') {
  const page = await openPage(gateway, viewport, lang);
  await login(page, host.id);
  await page.waitForFunction(() => document.querySelector('#screen').width > 0, { timeout: 15000 });
  await sleep(300);
  return page;
}

const box = (page, sel) => page.$eval(sel, (el) => {
  const r = el.getBoundingClientRect();
  return { x: r.left, y: r.top, w: r.width, h: r.height };
});

// Viewport coordinates of display pixel (x, y) on the canvas, as the page lays it out.
function pagePoint(page, x, y) {
  return page.evaluate((dx, dy) => {
    const r = document.querySelector('#screen').getBoundingClientRect();
    const d = window.tolvexViewer.screen.display;
    return { x: r.left + ((dx + 0.5) * r.width) / d.w, y: r.top + ((dy + 0.5) * r.height) / d.h };
  }, x, y);
}

// Touches through the DevTools protocol: each step is a list of finger positions.
async function touch(page, steps, holdMs = 0) {
  const cdp = page.cdp ?? (page.cdp = await page.createCDPSession());
  const points = (fingers) => fingers.map((p, i) => ({ x: p.x, y: p.y, id: i, radiusX: 1, radiusY: 1, force: 1 }));
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: points(steps[0]) });
  for (const s of steps.slice(1)) {
    await sleep(16);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: points(s) });
  }
  if (holdMs) await sleep(holdMs);
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

const tap = (page, p, holdMs = 0) => touch(page, [[p]], holdMs);

function nearPointer(x, y, tol = 4) {
  const at = desktop.pointer();
  return Math.abs(at.x - (LEFT.x + x)) <= tol && Math.abs(at.y - (LEFT.y + y)) <= tol;
}

// The buttons an xev window saw pressed, in order.
const buttons = (xev) => [...xev.output.matchAll(/ButtonPress event[\s\S]*?button (\d+)/g)].map((m) => Number(m[1]));

async function shot(page, name) {
  mkdirSync(ARTEFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTEFACTS, `${name}.png`) });
}

describe('viewer page on a phone and at a desk', { skip }, () => {
  before(async () => {
    desktop = new Desktop();
    await desktop.start();
    gateway = await new Gateway().start();
    host = await new Host(desktop, gateway, '402-517-093', PASSWORD, ['-scale', '0.5']).start();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close().catch(() => {});
    stopAll();
  });

  afterEach(async () => {
    for (const ctx of browser?.browserContexts() ?? []) {
      if (ctx !== browser.defaultBrowserContext()) await ctx.close().catch(() => {});
    }
  });

  test('phone: the picture fills the width; tap, long press and two-finger drag are click, right click and wheel', async () => {
    const xev = desktop.inputRecorder(700, 100, 400, 300);
    await sleep(800);
    const page = await connected(PHONE);
    const canvas = await box(page, '#screen');
    assert.ok(canvas.w >= 0.9 * PHONE.width, `canvas ${canvas.w} of ${PHONE.width}`);
    const bar = await box(page, '#toolbar');
    assert.ok(bar.h <= 56, `toolbar in one row: ${bar.h}`);
    assert.ok(bar.y + bar.h <= canvas.y + 1, 'the toolbar does not cover the picture');
    await shot(page, 'phone-connected-en');

    await tap(page, await pagePoint(page, 800, 200));
    await waitFor('pointer at the tap', () => nearPointer(800, 200), 5000);
    await waitFor('a left click', () => buttons(xev).includes(1), 5000);

    await tap(page, await pagePoint(page, 900, 300), 900);
    await waitFor('pointer at the long press', () => nearPointer(900, 300), 5000);
    await waitFor('a right click', () => buttons(xev).includes(3), 5000);

    const a = await pagePoint(page, 850, 300);
    const steps = [];
    for (let i = 0; i <= 10; i++) steps.push([{ x: a.x - 20, y: a.y + 40 - i * 8 }, { x: a.x + 20, y: a.y + 40 - i * 8 }]);
    await touch(page, steps);
    // Fingers moving up scroll down: button 5, at the fingers' place.
    await waitFor('wheel steps', () => buttons(xev).filter((b) => b === 5).length >= 2, 5000);
    assert.ok(!buttons(xev).includes(4), 'no step the other way');
    const at = desktop.pointer();
    assert.ok(at.x >= 700 && at.x < 1100 && at.y >= 100 && at.y < 400, `wheel inside the window: ${at.x},${at.y}`);
    xev.kill('SIGKILL');
  });

  test('phone: pinch zooms in about the fingers, and a tap then lands on the right pixel', async () => {
    const page = await connected(PHONE);
    const before = await box(page, '#screen');
    const c = await pagePoint(page, 640, 540);
    const steps = [];
    for (let i = 0; i <= 12; i++) steps.push([{ x: c.x - 20 - i * 10, y: c.y }, { x: c.x + 20 + i * 10, y: c.y }]);
    await touch(page, steps);
    const zoom = await page.evaluate(() => window.tolvexViewer.screen.zoom);
    assert.ok(zoom > 3, `zoom ${zoom}`);
    const after = await box(page, '#screen');
    assert.ok(after.w > 3 * before.w, `${after.w} > 3 x ${before.w}`);
    // The point between the fingers stayed under them.
    const p = await pagePoint(page, 640, 540);
    assert.ok(Math.abs(p.x - c.x) < 12 && Math.abs(p.y - c.y) < 12, `${p.x},${p.y} vs ${c.x},${c.y}`);
    for (const [x, y] of [[600, 500], [700, 580]]) {
      await tap(page, await pagePoint(page, x, y));
      await waitFor(`pointer at ${x},${y} zoomed`, () => nearPointer(x, y, 1), 5000);
    }
  });

  test('phone: the keyboard button raises the input; its text (ş, €) and sticky Ctrl reach an X client', async () => {
    const xev = desktop.inputRecorder(700, 100, 400, 300);
    await sleep(800);
    const page = await connected(PHONE);
    await tap(page, await pagePoint(page, 800, 200)); // X focus into the recorder
    await waitFor('pointer in the recorder', () => nearPointer(800, 200), 5000);
    const kb = await box(page, 'button[name="keyboard"]');
    await tap(page, { x: kb.x + kb.w / 2, y: kb.y + kb.h / 2 });
    await page.waitForFunction(() => document.activeElement === document.querySelector('[name="osk"]'));
    await page.keyboard.type('aş€');
    await waitFor('a, ş and € in xev', () => /keysym 0x61, a\)/.test(xev.output) && /U015F|scedilla/.test(xev.output) &&
      /U20AC|EuroSign/.test(xev.output), 8000);
    assert.ok(await page.$eval('[name="extra-keys"]', (el) => !el.hidden), 'extra keys shown on a touch screen');
    const ctrl = await box(page, '[name="extra-keys"] [data-mod=ctrl]');
    await tap(page, { x: ctrl.x + ctrl.w / 2, y: ctrl.y + ctrl.h / 2 });
    assert.equal(await page.$eval('[data-mod=ctrl]', (b) => b.getAttribute('aria-pressed')), 'true');
    await page.keyboard.type('b');
    await waitFor('Ctrl then b', () => /Control_L[\s\S]*keysym 0x62, b\)/.test(xev.output), 8000);
    assert.equal(await page.$eval('[data-mod=ctrl]', (b) => b.getAttribute('aria-pressed')), 'false');
    xev.kill('SIGKILL');
  });

  test('desk: drawers open beside the picture and close, the toolbar hides with F8, all remembered', async () => {
    const page = await connected(DESK);
    const full = await box(page, '#viewport');
    const bar = await box(page, '#toolbar');
    assert.ok(full.w === DESK.width && full.h >= DESK.height - bar.h - 30, `viewport ${full.w}x${full.h}`);
    assert.equal(await page.$eval('#display-picker', (el) => el.hidden), false, 'two displays: a picker');
    await shot(page, 'desk-connected-en');
    const canvas0 = await box(page, '#screen');
    for (const d of ['clipboard', 'transfers', 'settings']) {
      await page.click(`button[name="${d}"]`);
      await page.waitForFunction((n) => !document.querySelector(`#drawer-${n}`).hidden, {}, d);
      await sleep(100);
      const drawer = await box(page, `#drawer-${d}`);
      const vp = await box(page, '#viewport');
      const canvas = await box(page, '#screen');
      assert.ok(vp.x + vp.w <= drawer.x + 1, `${d}: the drawer is beside the picture`);
      // The picture moved (and shrank where the width limits it) to stay clear of the drawer.
      assert.ok(canvas.w <= canvas0.w && canvas.x < canvas0.x && canvas.x + canvas.w <= drawer.x + 1,
        `${d}: the canvas made room`);
      assert.equal(await page.$eval(`button[name="${d}"]`, (b) => b.getAttribute('aria-pressed')), 'true');
      await shot(page, `desk-drawer-${d}-en`);
    }
    await page.click('button[name="settings"]');
    await page.waitForFunction(() => document.querySelector('#drawer-settings').hidden);
    await sleep(100);
    assert.deepEqual(await box(page, '#screen'), canvas0, 'closed: the canvas as before');

    await page.focus('#screen');
    await page.keyboard.press('F8');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#toolbar')).display === 'none');
    await sleep(100);
    assert.ok((await box(page, '#viewport')).h > full.h, 'no toolbar: more room');
    await page.click('button[name="settings"]').catch(() => {}); // hidden: not clickable
    // Remembered per browser: another page of this browser opens the same way.
    await page.evaluate(() => window.tolvexViewer.setPref('drawer', 'clipboard'));
    const again = await page.ctx.newPage();
    await again.setViewport(DESK);
    await again.goto(page.url());
    await again.waitForSelector('input[name=host]');
    assert.equal(await again.$eval('#drawer-clipboard', (el) => el.hidden), false);
    assert.equal(await again.evaluate(() => document.body.classList.contains('no-toolbar')), true);
  });

  test('phone: a drawer is a sheet over the picture that closes again', async () => {
    const page = await connected(PHONE);
    const c0 = await box(page, '#screen');
    await page.tap('button[name="settings"]');
    await page.waitForFunction(() => !document.querySelector('#drawer-settings').hidden);
    const sheet = await box(page, '#drawer-settings');
    assert.ok(sheet.w >= PHONE.width - 1 && sheet.y + sheet.h >= PHONE.height - 1, 'a sheet at the bottom');
    await shot(page, 'phone-drawer-settings-en');
    await page.tap('#drawer-settings .drawer-close');
    await page.waitForFunction(() => document.querySelector('#drawer-settings').hidden);
    assert.deepEqual(await box(page, '#screen'), c0);
  });

  test('screenshots of login and session in Turkish: texts translated, boxes in place', async () => {
    for (const [name, vp] of [['desk', DESK], ['phone', PHONE]]) {
      const page = await openPage(gateway, vp, 'tr');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'tr');
      assert.match(await page.$eval('#login label span', (el) => el.textContent), /Host kimliği/);
      const form = await box(page, '#login-form');
      assert.ok(form.x >= 0 && form.x + form.w <= vp.width, 'the form fits');
      await page.waitForFunction(() => !document.querySelector('#host-list').hidden);
      await shot(page, `${name}-login-tr`);
      await login(page, host.id);
      await page.waitForFunction(() => document.querySelector('#screen').width > 0, { timeout: 15000 });
      assert.match(await page.title(), new RegExp(`^${host.id}`));
      if (name === 'desk') {
        await page.waitForFunction(() => document.querySelectorAll('select[name=display] option').length === 2);
        const opts = await page.$$eval('select[name=display] option', (os) => os.map((o) => o.textContent));
        assert.match(opts[0], /^Ekran 1 \(/);
        assert.match(await page.$eval('button[name="settings"]', (b) => b.textContent), /Ayarlar/);
      }
      await shot(page, `${name}-connected-tr`);
      await closePage(page);
      await sleep(500);
    }
    const en = await openPage(gateway, DESK);
    await shot(en, 'desk-login-en');
    assert.match(await en.$eval('#login label span', (el) => el.textContent), /Host ID/);
    // The favicon is served.
    const icon = await en.evaluate(async () => (await fetch('/favicon.svg')).headers.get('content-type'));
    assert.equal(icon, 'image/svg+xml');
  });

  test('every control is reachable by Tab and shows where the focus is', async () => {
    const page = await connected(DESK);
    await page.focus('#disconnect');
    const seen = new Set();
    for (let i = 0; i < 14; i++) {
      const f = await page.evaluate(() => {
        const el = document.activeElement;
        const cs = getComputedStyle(el);
        return { name: el.getAttribute('name') || el.id, outline: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0,
          label: (el.textContent || el.getAttribute('aria-label') || '').trim() };
      });
      seen.add(f.name);
      if (f.name !== 'screen') {
        assert.ok(f.label, `${f.name} has a name for screen readers`);
        assert.ok(f.outline, `${f.name} shows its focus`);
      }
      await page.keyboard.press('Tab');
    }
    for (const n of ['disconnect', 'keyboard', 'clipboard', 'transfers', 'settings', 'display']) assert.ok(seen.has(n), n);
 
    // Every visible text contrasts with what is behind it by 4.5:1 at least (WCAG AA), with
    // every drawer open in turn.
    for (const d of ['clipboard', 'transfers', 'settings']) {
      await page.evaluate((n) => window.tolvexViewer.setPref('drawer', n), d);
      await sleep(100);
      const low = await page.evaluate(() => {
        const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
        const lum = ([r, g, b]) => {
          const f = (v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        const bg = (el) => {
          for (let e = el; e; e = e.parentElement) {
            const c = rgb(getComputedStyle(e).backgroundColor);
            if (c.length === 3 || (c.length === 4 && c[3] > 0.9)) return c.slice(0, 3);
          }
          return [255, 255, 255];
        };
        const out = [];
        for (const el of document.querySelectorAll('body *')) {
          if (!el.getClientRects().length || ![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
          const l1 = lum(rgb(getComputedStyle(el).color));
          const l2 = lum(bg(el));
          const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
          if (ratio < 4.5) out.push(`${el.tagName}#${el.id} "${el.textContent.trim().slice(0, 20)}" ${ratio.toFixed(2)}`);
        }
        return out;
      });
      assert.deepEqual(low, [], `${d}: text below 4.5:1`);
    }
  });
});

describe('view only, the host list option and recovery', { skip }, () => {
  let gw;
  let ph;

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close().catch(() => {});
    ph?.stop();
    stopAll();
  });

  test('view only sends no input to the host', async () => {
    gw = await new Gateway().start();
    ph = await new ProtocolHost(gw, '555-000-111', PASSWORD).start();
    const page = await openPage(gw, DESK);
    await login(page, ph.id);
    // No picture from this host: give the canvas a size by an info frame's worth of layout.
    await page.evaluate(() => window.tolvexViewer.screen.setDisplaySize(800, 600));
    await page.evaluate(() => { const c = document.querySelector('#screen'); c.width = 800; c.height = 600; });
    await page.evaluate(() => window.tolvexViewer.screen.layout());
    const count = () => ph.messages.filter((m) => m.type === 'data').length;
    const c = await box(page, '#screen');
    await page.mouse.click(c.x + 50, c.y + 50);
    await waitFor('input reaches the host', () => count() >= 3, 5000);
    await page.click('button[name="settings"]');
    await page.click('input[name="view-only"]');
    await sleep(300);
    const before = count();
    await page.mouse.click(c.x + 60, c.y + 60);
    await page.focus('#screen');
    await page.keyboard.type('abc');
    await page.mouse.wheel({ deltaY: 100 });
    await sleep(1000);
    assert.equal(count(), before, 'nothing sent in view only');
    await closePage(page);
    ph.stop();
    ph = null;
    gw.stop();
  });

  test('with -list-hosts=false the login page asks for the host ID only', async () => {
    const quiet = await new Gateway(['-list-hosts=false']).start();
    const page = await openPage(quiet, DESK);
    await sleep(1000);
    assert.equal(await page.$eval('#host-list', (el) => el.hidden), true);
    assert.equal(await page.$$eval('#hosts li', (l) => l.length), 0);
    await closePage(page);
    quiet.stop();
  });

  test('after a gateway restart the page keeps trying and comes back by itself', async () => {
    const d = new Desktop();
    await d.start(false);
    const g = await new Gateway().start();
    const h = await new Host(d, g, '777-000-222', PASSWORD).start();
    const page = await openPage(g, DESK);
    await login(page, h.id);
    g.stop();
    await waitState(page, 'closed');
    await sleep(3000);
    await g.start();
    // The host dials in again after its own growing delay; meanwhile "host offline" is only a
    // reason to try again.
    await waitState(page, 'connected', 70000);
    await closePage(page);
  });
});
