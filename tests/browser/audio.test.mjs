// SPDX-License-Identifier: Apache-2.0
// The host's sound in the viewer page: a host recording the monitor of a real PipeWire null
// sink (the test's own server), a tone played into it, headless Chromium playing it back.
// Also: nothing is sent before the speaker is turned on or after it is turned off again, and
// a host without any sound server serves pictures as before.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, chmodSync } from 'node:fs';
import path from 'node:path';
import { AudioServer } from './audio_fixture.mjs';
import { Desktop, Gateway, Host, launchBrowser, noBrowser, sleep, stopAll, waitFor, work } from './fixture.mjs';

const PASSWORD = '246824';

let skip = noBrowser;
const sound = new AudioServer();
if (!skip) skip = (await sound.start()) || false;
if (skip) stopAll();

describe('desktop sound in the viewer page', { skip }, () => {
  let desktop;
  let gateway;
  let host;
  let quiet;
  let browser;

  before(async () => {
    desktop = new Desktop();
    await desktop.start(false);
    gateway = await new Gateway().start();
    host = await new Host({ env: { ...desktop.env, ...sound.env } }, gateway, '700-100-200', PASSWORD).start();
    // No sound server at all: an empty runtime folder and no server named.
    const empty = mkdtempSync(path.join(work, 'nosound-'));
    chmodSync(empty, 0o700);
    const env = { ...desktop.env, XDG_RUNTIME_DIR: empty };
    delete env.PULSE_SERVER;
    quiet = await new Host({ env }, gateway, '700-100-300', PASSWORD).start();
    browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
  });

  after(async () => {
    await browser?.close().catch(() => {});
    stopAll();
  });

  afterEach(async () => {
    for (const p of (await browser?.pages()) ?? []) {
      if (p.url().startsWith('https://')) await p.close().catch(() => {});
    }
  });

  // A page in session with `id`, counting the sound frames the gateway sends it; `stored`
  // is the speaker choice this browser remembers (left as it is when undefined).
  async function session(id, stored) {
    const page = await browser.newPage();
    if (stored !== undefined) await page.evaluateOnNewDocument((v) => localStorage.setItem('tolvex.audio', v), stored);
    page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
    const frames = { audio: 0, audioBytes: 0, screens: 0 };
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    cdp.on('Network.webSocketFrameReceived', ({ response }) => {
      if (response.opcode !== 2) return;
      const b = Buffer.from(response.payloadData, 'base64');
      if (b[6] === 3) {
        frames.audio++;
        frames.audioBytes += b.length;
      } else if (b[6] === 2) {
        frames.screens++;
      }
    });
    await page.goto(`https://${gateway.addr}/?host=${id}`);
    await page.waitForSelector('input[name=password]');
    await page.type('input[name=password]', PASSWORD);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.body.dataset.state === 'connected', { timeout: 15000 });
    return { page, frames };
  }
  const audioState = (page) => page.evaluate(() => document.body.dataset.audio);
  const peak = (page) => page.evaluate(() => Number(document.body.dataset.audioPeak));

  test('a tone on the host plays in the page, and turning the speaker off stops the frames', async () => {
    const tone = sound.toneFile('tone.wav', { tone: 1.5 });
    const { page, frames } = await session(host.id, 'off');
    // Off until the person turns it on: nothing is sent, even while the desktop plays.
    assert.equal(await audioState(page), 'off');
    await sound.play(tone);
    assert.equal(frames.audio, 0);

    await page.click('button[name="audio"]');
    assert.equal(await audioState(page), 'waiting');
    assert.equal(await page.evaluate(() => localStorage.getItem('tolvex.audio')), 'on');
    const playing = sound.play(tone);
    // The level and the state are two fields: an underrun between the reads may flip the state
    // back to waiting for a moment, so both are looked at together.
    await page.waitForFunction(
      () => Number(document.body.dataset.audioPeak) > 0.1 && document.body.dataset.audio === 'playing',
      { timeout: 5000, polling: 20 });
    // The tone's level (0.5) comes through, not clipped and not lost.
    assert.ok((await peak(page)) < 0.8);
    await playing;
    await page.waitForFunction(() => document.body.dataset.audioPeak === '0.00', { timeout: 3000, polling: 20 });
    await page.waitForFunction(() => document.body.dataset.audio === 'waiting', { timeout: 3000 });
    // The status bar shows the sound's bit rate and its underruns.
    assert.match(await page.$eval('#st-audio', (el) => el.textContent), /Sound \d+ kbit\/s, \d+ underruns/);
    // Silence after the tone costs next to nothing.
    const quietFrom = frames.audio;
    await sleep(1000);
    assert.ok(frames.audio - quietFrom <= 5, `${frames.audio - quietFrom} sound frames during silence`);

    // Off again: the host stops sending.
    await page.click('button[name="audio"]');
    assert.equal(await audioState(page), 'off');
    await sleep(300);
    const before = frames.audio;
    await sound.play(tone);
    assert.equal(frames.audio, before, 'sound frames after the speaker was turned off');
    assert.equal(await page.evaluate(() => localStorage.getItem('tolvex.audio')), 'off');
    await page.close();
  });

  test('the choice is kept: a new page asks for sound at once', async () => {
    const tone = sound.toneFile('tone2.wav', { tone: 1 });
    const first = await session(host.id, 'off');
    await first.page.click('button[name="audio"]');
    assert.equal(await audioState(first.page), 'waiting');
    const closes = host.proc.output.split('Client bağlantıyı kapattı').length;
    await first.page.close();
    await waitFor('the host free again', () => host.proc.output.split('Client bağlantıyı kapattı').length > closes, 5000);
    const { page, frames } = await session(host.id);
    assert.equal(await audioState(page), 'waiting');
    const playing = sound.play(tone);
    await page.waitForFunction(() => Number(document.body.dataset.audioPeak) > 0.1, { timeout: 5000, polling: 20 });
    await playing;
    assert.ok(frames.audio > 20);
    await page.click('button[name="audio"]');  // leave the browser's choice off for later tests
  });

  test('a host without a sound server says so once and still serves pictures', async () => {
    const { page, frames } = await session(quiet.id, 'off');
    await page.click('button[name="audio"]');
    await waitFor('the host\'s log line', () => quiet.proc.output.includes('[AUDIO] no audio server reachable'), 5000);
    const shown = frames.screens;
    await page.waitForFunction(() => document.querySelector('#screen').width > 0, { timeout: 10000 });
    await desktop.run('xsetroot', ['-solid', '#00ff00']);
    await waitFor('more pictures', () => frames.screens > shown, 5000);
    assert.equal(await audioState(page), 'waiting');
    assert.equal(frames.audio, 0);
    assert.equal(quiet.proc.output.split('[AUDIO]').length - 1, 1);
    await page.click('button[name="audio"]');
  });
});
