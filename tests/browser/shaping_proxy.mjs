// SPDX-License-Identifier: Apache-2.0
// A TCP proxy that shapes a link like a slow network (for benches; this kernel has no netem):
// each direction is a serial line of `mbit` Mbit/s followed by half the round trip of delay,
// with a bounded router queue (the source is paused while the queue is over its limit, so
// the sender sees the link's pace as TCP back-pressure instead of an endless buffer here).
import net from 'node:net';
import { performance } from 'node:perf_hooks';
import { pathToFileURL } from 'node:url';

// One direction: src's bytes reach dst in order, paced and delayed.
function shapedPipe(src, dst, bitsPerMs, delayMs, queueLimit) {
  const queue = []; // {due, chunk}, due times non-decreasing
  let linkFree = 0; // when the line has sent everything queued so far
  let queued = 0;
  let timer = null;
  let ended = false;
  const pump = () => {
    timer = null;
    const now = performance.now();
    while (queue.length && queue[0].due <= now) {
      const { chunk } = queue.shift();
      queued -= chunk.length;
      if (!dst.destroyed) dst.write(chunk);
    }
    if (queued <= queueLimit / 2 && src.isPaused()) src.resume();
    if (queue.length) {
      timer = setTimeout(pump, Math.max(0, queue[0].due - now));
    } else if (ended && !dst.destroyed) {
      dst.end();
    }
  };
  src.on('data', (chunk) => {
    const now = performance.now();
    const startAt = Math.max(now, linkFree);
    linkFree = startAt + (chunk.length * 8) / bitsPerMs;
    queue.push({ due: linkFree + delayMs, chunk });
    queued += chunk.length;
    if (queued > queueLimit) src.pause();
    if (!timer) timer = setTimeout(pump, Math.max(0, queue[0].due - now));
  });
  src.on('end', () => {
    ended = true;
    if (!timer && !queue.length && !dst.destroyed) dst.end();
  });
  src.on('error', () => dst.destroy());
  src.on('close', () => {
    if (!queue.length) dst.destroy();
  });
}

export class ShapingProxy {
  // Forwards 127.0.0.1:<this.port> to 127.0.0.1:targetPort.
  constructor(targetPort, { mbit = 20, rttMs = 40, queueMs = 100 } = {}) {
    Object.assign(this, { targetPort, mbit, rttMs });
    this.bitsPerMs = mbit * 1000;
    this.queueLimit = Math.round((this.bitsPerMs * queueMs) / 8);
    this.sockets = new Set();
  }

  start() {
    this.server = net.createServer((client) => {
      const upstream = net.connect(this.targetPort, '127.0.0.1');
      for (const s of [client, upstream]) {
        s.setNoDelay(true);
        this.sockets.add(s);
        s.on('close', () => this.sockets.delete(s));
      }
      shapedPipe(client, upstream, this.bitsPerMs, this.rttMs / 2, this.queueLimit);
      shapedPipe(upstream, client, this.bitsPerMs, this.rttMs / 2, this.queueLimit);
    });
    return new Promise((resolve) => {
      this.server.listen(0, '127.0.0.1', () => {
        this.port = this.server.address().port;
        resolve(this);
      });
    });
  }

  stop() {
    for (const s of this.sockets) s.destroy();
    this.server.close();
  }
}

// On its own (a process of its own keeps the pacing away from a busy event loop):
//   node shaping_proxy.mjs TARGET_PORT [MBIT] [RTT_MS]   prints "port N" once listening
if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [target, mbit = '20', rtt = '40'] = process.argv.slice(2);
  const proxy = await new ShapingProxy(Number(target), { mbit: Number(mbit), rttMs: Number(rtt) }).start();
  console.log(`port ${proxy.port}`);
}
