// SPDX-License-Identifier: Apache-2.0
// Markdown tables from vnc_bench.mjs's results (JSON). Also on its own:
//   node vnc_report.mjs RESULTS.json
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const f0 = (x) => (x === null || x === undefined || Number.isNaN(x) ? '–' : x.toFixed(0));
const f1 = (x) => (x === null || x === undefined || Number.isNaN(x) ? '–' : x.toFixed(1));
const f2 = (x) => (x === null || x === undefined || Number.isNaN(x) ? '–' : x.toFixed(2));
const pct = (x) => (x === null || x === undefined || Number.isNaN(x) ? '–' : `${(100 * x).toFixed(1)} %`);
const ratio = (a, b) => (a === null || b === null || !(b > 0) || Number.isNaN(a) ? '–' : `${(a / b).toFixed(2)}x`);
const kb = (x) => (x < 10 ? f2(x) : x < 100 ? f1(x) : f0(x));

export function report(r) {
  const out = [];
  out.push(`Tree: ${r.tree}; started ${r.started}; load average at the end ${r.loadEnd}.`, '');
  out.push('| workload | viewer | kB/s on the WebSocket | messages/s | change → canvas median / p95 | changes painted ' +
    '| main thread busy | server CPU | server CPU per line/frame | X server CPU | relay CPU | typing echo median / p95 ' +
    '| load |');
  out.push('|---|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const x of r.rows) {
    const frames = x.framesReceived !== undefined && x.framesReceived !== null
      ? ` (${x.mode === 'region updates' ? 'updates' : 'pictures'} painted ${x.framesPainted}/${x.framesReceived})` : '';
    out.push(`| ${x.workload} | ${x.viewer}${x.mode ? ` (${x.mode})` : ''} | ${kb(x.kBps)} | ${f1(x.msgsPerSec)} | ${f0(x.latMedian)} / ${f0(x.latP95)} ms ` +
      `| ${x.seen}/${x.probes}${frames} | ${pct(x.busy)} | ${pct(x.serverCpu)} | ` +
      `${x.cpuPerEventMs === null ? '–' : `${f2(x.cpuPerEventMs)} ms`} | ${pct(x.xCpu)} | ${pct(x.relayCpu)} | ` +
      `${x.keys ? `${f0(x.echoMedian)} / ${f0(x.echoP95)} ms (${x.echoSeen}/${x.keys})` : ''} | ${x.load} |`);
  }
  out.push('', '| workload | ours against | bytes/s | change → canvas median | main thread busy | server CPU | typing echo median |');
  out.push('|---|---|---|---|---|---|---|');
  const workloads = [...new Set(r.rows.map((x) => x.workload))];
  for (const w of workloads) {
    const ours = r.rows.find((x) => x.workload === w && x.viewer === 'tolvex');
    if (!ours) continue;
    for (const peer of ['tigervnc', 'x11vnc']) {
      const p = r.rows.find((x) => x.workload === w && x.viewer === peer);
      if (!p) continue;
      out.push(`| ${w} | ${peer} | ${p.kBps > 0 ? ratio(ours.kBps, p.kBps) : `${kb(ours.kBps)} kB/s against 0`} | ` +
        `${ratio(ours.latMedian, p.latMedian)} | ${ratio(ours.busy, p.busy)} | ${ratio(ours.serverCpu, p.serverCpu)} | ` +
        `${ours.keys ? ratio(ours.echoMedian, p.echoMedian) : ''} |`);
    }
  }
  const typed = r.rows.filter((x) => x.typeCpu);
  if (typed.length) {
    out.push('', '| typing on a still screen | keys echoed | server CPU per key, all threads | net of the still ' +
      'screen | its ended children per key | X server CPU per key | messages per key | busiest threads (ms/s) | load |');
    out.push('|---|---|---|---|---|---|---|---|---|');
    for (const x of typed) {
      const t = x.typeCpu;
      out.push(`| ${x.viewer} | ${t.echoed}/${t.keys} | ${f2(t.perKeyMs)} ms | ${f2(t.netPerKeyMs)} ms | ` +
        `${f2(t.reapedPerKeyMs)} ms (net ${f2(t.reapedNetPerKeyMs)}) | ${f2(t.xPerKeyMs)} ms | ${f1(t.msgsPerKey)} | ${t.threads.join(', ')} | ${t.load} |`);
    }
  }
  if (r.shaped.length) {
    if (r.proxyRtt) {
      out.push('', `Round trip through the proxy measured before (20 pings): median ${f1(r.proxyRtt.median)} ms, ` +
        `p95 ${f1(r.proxyRtt.p95)} ms (40 ms set; the rest is timer lateness on this loaded machine).`);
    }
    out.push('', '| through the proxy (20 Mbit/s, 40 ms) | typing echo median, still screen | moving picture: kB/s ' +
      '| change → canvas median, 1st / 2nd / 3rd third | typing echo median, 1st / 2nd / 3rd third | probes / keys seen | load |');
    out.push('|---|---|---|---|---|---|---|');
    for (const x of r.shaped) {
      out.push(`| ${x.viewer} | ${f0(x.stillEchoMedian)} ms (${x.stillEchoSeen}/${x.keys}) | ${kb(x.movieKBps)} | ` +
        `${x.probeThirds.map(f0).join(' / ')} ms | ${x.echoThirds.map(f0).join(' / ')} ms | ` +
        `${x.probeSeen}/${x.probeCount}, ${x.echoSeen}/${x.echoCount} | ${x.load} |`);
    }
  }
  return out.join('\n');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  console.log(report(JSON.parse(readFileSync(process.argv[2], 'utf8'))));
}
