// SPDX-License-Identifier: Apache-2.0
// Figures for the viewer page on the phone profile (390x844, touch, DPR 2) against a real
// gateway and host agent (-fps 30) on Xvfb: the time from opening the page to the first
// picture drawn (login submitted by script as soon as the form is there), the page's weight
// (bytes over the wire of the page and every file it loads), and the main thread's busy share during a busy scene (the whole
// desktop changes colour every 50 ms) from Chromium's TaskDuration over 10 s.
//   cd tests/browser && node page_bench.mjs   (TOLVEX_BUILD_DIR for another build folder)
import { Desktop, Gateway, Host, chromiumPath, sleep, stopAll } from './fixture.mjs';

const puppeteer = (await import('puppeteer-core')).default;
const PASSWORD = '246824';
const RUNS = 5;

const desktop = new Desktop();
await desktop.start(false);
const gateway = await new Gateway().start();
const host = await new Host(desktop, gateway, '402-517-093', PASSWORD, ['-fps', '30']).start();
const browser = await puppeteer.launch({
  executablePath: chromiumPath(),
  headless: true,
  acceptInsecureCerts: true,
  args: ['--no-sandbox', '--disable-gpu', '--lang=en-US', '--disable-dev-shm-usage'],
});

async function open() {
  const ctx = await browser.createBrowserContext();
  const page = await ctx.newPage();
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  const t0 = Date.now();
  await page.goto(`https://${gateway.addr}/`);
  await page.waitForSelector('input[name=host]');
  await page.$eval('input[name=host]', (el, v) => { el.value = v; }, host.id);
  await page.$eval('input[name=password]', (el, v) => { el.value = v; }, PASSWORD);
  await page.$eval('#login-form', (f) => f.requestSubmit());
  await page.waitForFunction(() => window.tolvexViewer.screen.painted > 0, { timeout: 20000, polling: 'raf' });
  const firstPicture = Date.now() - t0;
  // Bytes over the wire for the page and everything it loaded (headers included).
  const bytes = await page.evaluate(() => [...performance.getEntriesByType('navigation'),
    ...performance.getEntriesByType('resource')].reduce((n, e) => n + e.transferSize, 0));
  return { ctx, page, firstPicture, bytes };
}

const times = [];
let weight = 0;
for (let i = 0; i < RUNS; i++) {
  const r = await open();
  times.push(r.firstPicture);
  await sleep(300);
  weight = r.bytes;
  await r.ctx.close();
  await sleep(1500); // the host is free again
}
times.sort((a, b) => a - b);

const r = await open();
let n = 0;
const busy = setInterval(() => {
  n++;
  desktop.run('xsetroot', ['-solid', n % 2 ? '#ff3355' : '#2255ff']);
}, 50);
await sleep(2000);
const cdp = await r.page.createCDPSession();
await cdp.send('Performance.enable');
const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
const a = await metric();
const p0 = await r.page.evaluate(() => window.tolvexViewer.screen.painted);
await sleep(10000);
const b = await metric();
const p1 = await r.page.evaluate(() => window.tolvexViewer.screen.painted);
clearInterval(busy);
const share = (b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp);

console.log(`page open -> first picture: median ${times[Math.floor(RUNS / 2)]} ms (min ${times[0]}, max ${times.at(-1)}, ${RUNS} runs)`);
console.log(`page weight: ${weight} bytes`);
console.log(`busy scene on the phone profile: main thread busy ${(share * 100).toFixed(1)} % of 10 s, ${((p1 - p0) / 10).toFixed(1)} pictures/s drawn`);
await browser.close();
stopAll();
