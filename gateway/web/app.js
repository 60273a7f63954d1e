// The viewer page: login, host list, one session with a host over the gateway's WebSocket
// (one frame per binary message), and the toolbar. document.body.dataset.state is `login`,
// `connecting`, `connected` or `closed`. The password stays in this page's memory only.

import {
  FRAME_AUDIO, FRAME_JSON, FRAME_SCREEN, KIND_INFO, KIND_SCREEN, base64ToBytes, decodeDataFrame, decodeHostList, decodeMsg,
  encodeDataFrame, encodeMsg, hostIdOf, parseFrame, parseScreen,
} from './codec.js';
import { Screen } from './screen.js';
import { Sound } from './audio.js';
import { Transfers } from './files.js';
import { language, refusalText, t } from './i18n.js';

const $ = (sel) => document.querySelector(sel);
const HEARTBEAT_MS = 30000;
const RETRY_DELAYS_MS = [1000, 2000, 4000, 8000, 16000];

const clientId = `web-${Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) => b.toString(16).padStart(2, '0')).join('')}`;

function wsURL() {
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/ws`;
}

// One WebSocket to the gateway that has said "hello".
function openLink(onMessage, onScreen, onClose, onAudio = () => {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(wsURL());
    ws.binaryType = 'arraybuffer';
    let ready = false;
    const link = {
      ws,
      bytes: 0,
      send(msg) {
        if (ws.readyState !== WebSocket.OPEN) return false;
        ws.send(encodeMsg(msg));
        return true;
      },
      close() {
        ws.onclose = null;
        ws.close();
      },
    };
    ws.onopen = () => link.send({ type: 'hello', role: 'client', id: clientId });
    ws.onerror = () => {};
    ws.onclose = () => {
      if (!ready) reject(new Error(t('unreachable')));
      else onClose();
    };
    ws.onmessage = (ev) => {
      link.bytes += ev.data.byteLength;
      let f;
      try {
        f = parseFrame(ev.data);
      } catch {
        return; // a frame this page cannot read is skipped
      }
      if (f.type === FRAME_SCREEN) {
        if (ready) onScreen(f.payload);
        return;
      }
      if (f.type === FRAME_AUDIO) {
        if (ready) onAudio(f.payload);
        return;
      }
      if (f.type !== FRAME_JSON) return;
      let m;
      try {
        m = decodeMsg(f.payload);
      } catch {
        return;
      }
      if (!ready) {
        if (m.type === 'hello') {
          ready = true;
          resolve(link);
        } else {
          ws.onclose = null;
          ws.close();
          reject(new Error(m.type === 'err' ? refusalText(m.error) : t('unreachable')));
        }
        return;
      }
      onMessage(m);
    };
  });
}

class App {
  constructor() {
    this.form = $('#login-form');
    this.link = null;
    this.session = '';
    this.target = '';
    this.password = '';
    this.retries = 0;
    this.retryTimer = 0;
    this.pingSent = 0;
    this.rtt = -1;
    this.lastBytes = 0;
    this.lastPainted = 0;
    this.screen = new Screen($('#screen'), $('#viewport'), (df) => this.sendData(df));
    this.transfers = new Transfers($('#transfers'), {
      send: (m) => (this.link ? this.link.send(m) : false),
      session: () => this.session,
      buffered: () => (this.link ? this.link.ws.bufferedAmount : 0),
    });
    this.sound = new Sound($('button[name=audio]'), $('#st-audio'), {
      send: (m) => this.send(m),
      session: () => this.session,
    });
    window.tolvexViewer = this; // for tests and measurements
  }

  start() {
    document.documentElement.lang = language();
    for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
    // The footer names the gateway that serves this page.
    $('#st-gateway').textContent = `tolvex-gateway ${location.host}`;
    document.title = t('title');
    const loopback = /^(localhost|127\.\d+\.\d+\.\d+|\[::1\])$/.test(location.hostname);
    if (location.protocol !== 'https:' && !loopback) {
      $('#insecure').textContent = t('insecure');
      $('#insecure').hidden = false;
    }
    const host = new URLSearchParams(location.search).get('host');
    if (host) this.form.host.value = host;
    this.form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.connect(this.form.host.value.trim(), this.form.password.value);
    });
    $('#refresh').onclick = () => this.listHosts();
    $('#reconnect').onclick = () => this.connect(this.target, this.password);
    $('#back').onclick = () => this.setState('login');
    $('#disconnect').onclick = () => this.leave();
    $('#mode-fit').onclick = () => this.setMode('fit');
    $('#mode-actual').onclick = () => this.setMode('actual');
    $('#fullscreen').onclick = () => this.fullscreen();
    $('#pointer-lock').onclick = () => $('#screen').requestPointerLock?.();
    $('#cad').onclick = () => this.screen.ctrlAltDel();
    $('#release-keys').onclick = () => this.screen.releaseAll();
    $('select[name=display]').onchange = (e) => {
      this.send({ type: 'select_monitor', session_id: this.session, monitor_index: Number(e.target.value) });
    };
    $('#file').onchange = (e) => {
      for (const f of e.target.files) this.transfers.send(f);
      e.target.value = '';
    };
    const vp = $('#viewport');
    vp.addEventListener('dragover', (e) => e.preventDefault());
    vp.addEventListener('drop', (e) => {
      e.preventDefault();
      for (const f of e.dataTransfer.files) this.transfers.send(f);
    });
    const clip = $('#clipboard');
    $('#clipboard-send').onclick = () => this.sendClipboard(clip.value);
    // The host's text reaches the system clipboard only when the person asks for it.
    $('#clipboard-copy').onclick = () => navigator.clipboard?.writeText(clip.value).catch(() => {});
    clip.addEventListener('paste', () => setTimeout(() => this.sendClipboard(clip.value), 0));
    let typing = 0;
    clip.addEventListener('input', () => {
      clearTimeout(typing);
      typing = setTimeout(() => this.sendClipboard(clip.value), 600);
    });
    window.addEventListener('pagehide', () => this.leave(true));
    setInterval(() => this.tick(), 1000);
    this.setState('login');
    this.listHosts();
    (host ? this.form.password : this.form.host).focus();
  }

  setState(state) {
    document.body.dataset.state = state;
    $('#closed-actions').hidden = state !== 'closed';
    $('#connect').disabled = state === 'connecting';
    if (state === 'connected') {
      $('#message').textContent = '';
      this.screen.layout();
      $('#screen').focus();
    }
  }

  message(text) {
    $('#message').textContent = text;
  }

  async listHosts() {
    const ul = $('#hosts');
    let link;
    try {
      link = await openLink((m) => {
        if (m.type !== 'list_hosts') return;
        const hosts = decodeHostList(m.payload_b64);
        ul.replaceChildren(...hosts.map((h) => {
          const li = document.createElement('li');
          li.textContent = h;
          li.onclick = () => {
            this.form.host.value = hostIdOf(h);
            this.form.password.focus();
          };
          return li;
        }));
        if (!hosts.length) {
          const li = document.createElement('li');
          li.textContent = t('noHosts');
          li.className = 'empty';
          ul.replaceChildren(li);
        }
        link.close();
      }, () => {}, () => {});
      link.send({ type: 'list_hosts' });
    } catch (e) {
      ul.replaceChildren();
    }
  }

  async connect(target, password) {
    if (!target || document.body.dataset.state === 'connecting') return;
    clearTimeout(this.retryTimer);
    this.target = target;
    this.password = password;
    this.setState('connecting');
    this.message(t('connecting'));
    if (this.link) this.link.close();
    let link;
    try {
      link = await openLink((m) => this.onMessage(m), (p) => this.onScreen(p), () => this.onLost(),
        (p) => this.sound.push(p));
    } catch (e) {
      return this.refused(e.message, true);
    }
    this.link = link;
    link.send({ type: 'connect', target, password });
  }

  refused(text, retryable) {
    if (this.link) this.link.close();
    this.link = null;
    if (retryable && this.retries > 0) return this.scheduleRetry();
    this.retries = 0;
    this.message(text);
    this.setState(this.session || retryable ? 'closed' : 'login');
    this.session = '';
  }

  onMessage(m) {
    switch (m.type) {
      case 'connect':
        if (document.body.dataset.state !== 'connecting') return;
        this.session = m.session_id || '';
        this.retries = 0;
        this.pingSent = 0;
        this.setState('connected');
        this.sound.sessionStarted();
        return;
      case 'err':
        if (document.body.dataset.state === 'connecting') {
          this.retries = 0;
          this.refused(refusalText(m.error), false);
        }
        return;
      case 'close':
        this.endSession(t('sessionClosed'));
        return;
      case 'pong':
        if (this.pingSent) this.rtt = performance.now() - this.pingSent;
        this.pingSent = 0;
        return;
      case 'data':
        return this.onData(m);
      case 'monitor_list':
        return this.onMonitors(m.monitors || []);
      case 'monitor_changed':
        $('select[name=display]').value = String(m.monitor_index || 0);
        return;
      case 'clipboard':
        if (m.clipboard_type === 'text' && m.clipboard_text) {
          $('#clipboard').value = m.clipboard_text;
        }
        return;
      case 'file_start':
      case 'file_chunk':
      case 'file_end':
        this.transfers.onMessage(m);
        return;
      default:
    }
  }

  onData(m) {
    let df;
    try {
      df = decodeDataFrame(m.payload_b64 || '');
    } catch {
      return;
    }
    if (df.type === KIND_INFO && df.w > 0 && df.h > 0) {
      this.screen.setDisplaySize(df.w, df.h);
    } else if (df.type === KIND_SCREEN && df.data) {
      try {
        this.screen.push(base64ToBytes(df.data));
      } catch { /* not a picture */ }
    }
  }

  onScreen(payload) {
    try {
      this.screen.push(parseScreen(payload).jpeg);
    } catch { /* malformed: skipped */ }
  }

  onMonitors(list) {
    const sel = $('select[name=display]');
    const current = sel.value;
    sel.replaceChildren(...list.map((mon) => {
      const o = document.createElement('option');
      o.value = String(mon.index || 0);
      o.textContent = `${mon.name || mon.index} (${mon.width}x${mon.height})`;
      return o;
    }));
    if (current) sel.value = current;
  }

  // The host ended the session, or the gateway ended it for us.
  endSession(text) {
    this.sound.sessionEnded();
    this.screen.releaseAll();
    this.transfers.reset();
    if (this.link) this.link.close();
    this.link = null;
    this.session = '';
    this.retries = 0;
    this.message(text);
    this.setState('closed');
  }

  onLost() {
    this.sound.sessionEnded();
    this.link = null;
    this.transfers.reset();
    this.screen.held.clear();
    if (this.retries < RETRY_DELAYS_MS.length) return this.scheduleRetry();
    this.endSession(t('lost'));
  }

  scheduleRetry() {
    const delay = RETRY_DELAYS_MS[Math.min(this.retries, RETRY_DELAYS_MS.length - 1)];
    this.retries++;
    if (this.retries > RETRY_DELAYS_MS.length) {
      this.retries = 0;
      return this.endSession(t('lost'));
    }
    this.session = '';
    this.setState('closed');
    this.message(t('retrying', String(delay / 1000)));
    this.retryTimer = setTimeout(() => this.connect(this.target, this.password), delay);
  }

  leave(unloading = false) {
    clearTimeout(this.retryTimer);
    if (this.link && this.session) {
      this.screen.releaseAll();
      this.link.send({ type: 'close', session_id: this.session });
    }
    if (unloading) return;
    this.endSession('');
    this.setState('login');
  }

  send(msg) {
    return this.link ? this.link.send(msg) : false;
  }

  sendData(df) {
    if (!this.session) return;
    this.send({ type: 'data', session_id: this.session, payload_b64: encodeDataFrame(df) });
  }

  sendClipboard(text) {
    if (!this.session || !text || text === this.lastClipboard) return;
    this.lastClipboard = text;
    this.send({ type: 'clipboard', session_id: this.session, clipboard_text: text, clipboard_type: 'text' });
  }

  setMode(mode) {
    this.screen.setMode(mode);
    $('#mode-fit').setAttribute('aria-pressed', String(mode === 'fit'));
    $('#mode-actual').setAttribute('aria-pressed', String(mode === 'actual'));
  }

  async fullscreen() {
    try {
      await $('#viewport').requestFullscreen();
      await navigator.keyboard?.lock?.();
    } catch { /* not allowed here */ }
    setTimeout(() => this.screen.layout(), 100);
  }

  tick() {
    if (document.body.dataset.state !== 'connected' || !this.link) return;
    const now = performance.now();
    if (!this.pingSent || now - this.pingSent > HEARTBEAT_MS) {
      if (!this.lastPing || now - this.lastPing >= HEARTBEAT_MS) {
        this.lastPing = now;
        this.pingSent = now;
        this.send({ type: 'ping' });
      }
    }
    const bytes = this.link.bytes;
    const painted = this.screen.painted;
    $('#st-fps').textContent = `${painted - this.lastPainted} fps`;
    $('#st-kbps').textContent = `${Math.round(((bytes - this.lastBytes) * 8) / 1000)} kbit/s`;
    const c = $('#screen');
    const d = this.screen.display;
    $('#st-size').textContent = `${c.width}x${c.height}` + (d.w && (d.w !== c.width || d.h !== c.height) ? ` (${d.w}x${d.h})` : '');
    $('#st-rtt').textContent = this.rtt >= 0 ? `RTT ${Math.round(this.rtt)} ms` : '';
    this.lastBytes = bytes;
    this.lastPainted = painted;
    this.sound.tick();
  }
}

new App().start();
