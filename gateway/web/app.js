// SPDX-License-Identifier: Apache-2.0
// The viewer page: login, host list, one session with a host over the gateway's WebSocket
// (one frame per binary message), and the toolbar. document.body.dataset.state is `login`,
// `connecting`, `connected` or `closed`. The password stays in this page's memory only.
// In a session the picture takes the window; the toolbar (F8 hides and shows it), the
// extra-keys bar and one drawer at a time (clipboard, files, settings) share it. What is
// open and the settings are kept per browser (localStorage).

import {
  FRAME_AUDIO, FRAME_JSON, FRAME_SCREEN, KIND_INFO, KIND_SCREEN, base64ToBytes, decodeDataFrame, decodeHostList, decodeMsg,
  encodeDataFrame, encodeMsg, hostIdOf, parseFrame, parseScreen,
} from './codec.js';
import { KIND_REFRESH, KIND_UPDATE_ACK, KIND_UPDATES } from './codec.js';
import { Screen } from './screen.js';
import { Sound } from './audio.js';
import { Transfers } from './files.js';
import { Keys } from './keys.js';
import { language, refusalText, t, translatePage } from './i18n.js';

const $ = (sel) => document.querySelector(sel);
const HEARTBEAT_MS = 30000;
const RTT_PING_MS = 5000; // how often the round trip to the gateway is measured
const ERROR_SHOWN_MS = 10000; // an update error stays in the status bar this long
// A lost link is tried again after 1, 2, 4, 8 s and then every 15 s, for 75 s in all: long
// enough for a gateway to restart and its hosts to come back ("host offline" meanwhile is
// a reason to go on trying).
const RETRY_DELAYS_MS = [1000, 2000, 4000, 8000, 15000];
const RETRY_FOR_MS = 75000;
const DRAWERS = ['clipboard', 'transfers', 'settings'];
const STORE_KEY = 'tolvex.viewer';
const DEFAULTS = { scaling: 'fit', viewOnly: false, autoReconnect: true, cursorDot: false, toolbar: true, drawer: '',
  extraKeys: null, remoteQuality: 0, remoteFps: 0, remoteScale: 0 };
// The data frame that asks the host for another picture: q (quality), fps, sc (scale, per cent);
// 0 is the host's own value.
const KIND_VIEWER_SETTINGS = 9;
const REMOTE_PREFS = { 'remote-quality': 'remoteQuality', 'remote-fps': 'remoteFps', 'remote-scale': 'remoteScale' };

function loadPrefs() {
  try {
    return { ...DEFAULTS, ...JSON.parse(localStorage.getItem(STORE_KEY) || '{}') };
  } catch {
    return { ...DEFAULTS };
  }
}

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
          reject(new Error(m.type === 'err' ? refusalText(m.error, m.retry_after) : t('unreachable')));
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
    this.lostAt = 0; // when the link was lost (retrying since)
    this.hostNames = new Map(); // host ID -> the host list's text for it
    this.prefs = loadPrefs();
    this.pingSent = 0;
    this.rtt = -1;
    this.lastBytes = 0;
    this.lastPainted = 0;
    this.lastUpdates = 0;
    this.errorAt = 0;
    this.screen = new Screen($('#screen'), $('#viewport'), (df) => this.sendData(df));
    // Acknowledgements and refresh requests go even in view-only mode (they are not input).
    this.screen.onAck = (seq) => this.sendData({ type: KIND_UPDATE_ACK, seq });
    this.screen.onFault = (text, refresh) => {
      if (text) this.showError(text);
      if (refresh) this.sendData({ type: KIND_REFRESH });
    };
    this.keys = new Keys(this.screen, $('[name=osk]'), $('[name=extra-keys]'));
    this.transfers = new Transfers($('#transfers'), {
      send: (m) => (this.link ? this.link.send(m) : false),
      session: () => this.session,
      buffered: () => (this.link ? this.link.ws.bufferedAmount : 0),
    });
    this.sound = new Sound($('button[name=audio]'), $('#st-audio'), {
      send: (m) => this.send(m),
      session: () => this.session,
    });
    this.watchLongTasks();
    window.tolvexViewer = this; // for tests and measurements
  }

  start() {
    document.documentElement.lang = language();
    translatePage(document);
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
    $('#fullscreen').onclick = () => this.fullscreen();
    $('#pointer-lock').onclick = () => $('#screen').requestPointerLock?.();
    this.bindControls();
    $('select[name=display]').onchange = (e) => {
      this.send({ type: 'select_monitor', session_id: this.session, monitor_index: Number(e.target.value) });
    };
    $('#file-pick').onclick = () => $('#file').click();
    $('#file').onchange = (e) => {
      for (const f of e.target.files) this.transfers.send(f);
      e.target.value = '';
    };
    const vp = $('#viewport');
    vp.addEventListener('dragover', (e) => e.preventDefault());
    vp.addEventListener('drop', (e) => {
      e.preventDefault();
      if (e.dataTransfer.files.length && this.prefs.drawer !== 'transfers') this.setPref('drawer', 'transfers');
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
    this.applyPrefs();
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
    const name = this.hostNames.get(this.target);
    document.title = state === 'connected' ? `${name || this.target} — Tolvex` : t('title');
  }

  message(text) {
    $('#message').textContent = text;
  }

  async listHosts() {
    const ul = $('#hosts');
    let link;
    try {
      link = await openLink((m) => {
        if (m.type === 'err') {
          // The gateway does not list its hosts: the page asks for the ID only.
          $('#host-list').hidden = true;
          link.close();
          return;
        }
        if (m.type !== 'list_hosts') return;
        const hosts = decodeHostList(m.payload_b64);
        $('#host-list').hidden = false;
        ul.replaceChildren(...hosts.map((h) => {
          const li = document.createElement('li');
          const b = document.createElement('button');
          b.type = 'button';
          b.textContent = h;
          this.hostNames.set(hostIdOf(h), h);
          b.onclick = () => {
            this.form.host.value = hostIdOf(h);
            this.form.password.focus();
          };
          li.append(b);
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
    if (retryable && this.retries > 0) return this.scheduleRetry(text);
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
        this.lostAt = 0;
        this.pingSent = 0;
        this.setState('connected');
        // Region updates from hosts that know them; the others go on sending whole JPEGs.
        this.screen.updates.reset();
        this.sendData({ type: KIND_UPDATES, ver: 1 });
        this.sound.sessionStarted();
        this.sendViewerSettings(false);
        return;
      case 'err':
        if (document.body.dataset.state === 'connecting') {
          // While a lost session is being tried again, a host that is not back yet (the
          // gateway restarted, the host has not dialled in again) is worth waiting for.
          if (this.retries > 0 && /offline|busy/.test(String(m.error))) {
            return this.refused(t('offlineRetry', ''), true);
          }
          this.retries = 0;
          this.refused(refusalText(m.error, m.retry_after), false);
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
        // A file on its way in: its progress and, once checked, its link are in view.
        if (this.prefs.drawer !== 'transfers') this.setPref('drawer', 'transfers');
        this.transfers.onMessage(m);
        return;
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
    // The page's own words for the displays; the host's name for each is the detail.
    sel.replaceChildren(...list.map((mon) => {
      const o = document.createElement('option');
      const n = Number(mon.index || 0);
      o.value = String(n);
      const detail = [mon.name, mon.width && mon.height ? `${mon.width}x${mon.height}` : ''].filter(Boolean).join(', ');
      o.textContent = `${t('displayN', String(n + 1))}${detail ? ` (${detail})` : ''}`;
      return o;
    }));
    if (current) sel.value = current;
    // A picker with one display in it is no choice: shown with two or more only.
    $('#display-picker').hidden = list.length < 2;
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
    this.lostAt = 0;
    this.message(text);
    this.setState('closed');
    $('#display-picker').hidden = true;
  }

  onLost() {
    this.sound.sessionEnded();
    this.link = null;
    this.transfers.reset();
    this.screen.held.clear();
    if (this.prefs.autoReconnect) {
      this.lostAt = Date.now();
      return this.scheduleRetry();
    }
    this.endSession(t('lost'));
  }

  // Tries the lost session again after a growing delay, until RETRY_FOR_MS have passed since
  // the loss; then the page offers "Reconnect".
  scheduleRetry(why) {
    const delay = RETRY_DELAYS_MS[Math.min(this.retries, RETRY_DELAYS_MS.length - 1)];
    if (!this.lostAt || Date.now() + delay - this.lostAt > RETRY_FOR_MS) {
      return this.endSession(t('lost'));
    }
    this.retries++;
    this.session = '';
    this.setState('closed');
    this.message(why === t('offlineRetry', '') ? t('offlineRetry', String(delay / 1000)) : t('retrying', String(delay / 1000)));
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

  // The picture this viewer wants; at the start of a session only when it differs from the host's.
  sendViewerSettings(always) {
    const p = this.prefs;
    if (!always && !p.remoteQuality && !p.remoteFps && !p.remoteScale) return;
    this.sendData({ type: KIND_VIEWER_SETTINGS, q: p.remoteQuality, fps: p.remoteFps, sc: p.remoteScale });
  }

  sendClipboard(text) {
    if (!this.session || !text || text === this.lastClipboard || this.prefs.viewOnly) return;
    this.lastClipboard = text;
    this.send({ type: 'clipboard', session_id: this.session, clipboard_text: text, clipboard_type: 'text' });
  }

  setMode(mode) {
    this.screen.setMode(mode);
    $(`#mode-${mode}`).checked = true;
  }

  savePrefs() {
    try {
      localStorage.setItem(STORE_KEY, JSON.stringify(this.prefs));
    } catch { /* storage off: kept for this page only */ }
  }

  setPref(key, value) {
    this.prefs[key] = value;
    this.savePrefs();
    this.applyPrefs();
  }

  applyPrefs() {
    const p = this.prefs;
    const body = document.body.classList;
    this.setMode(p.scaling === 'actual' ? 'actual' : 'fit');
    $('input[name=view-only]').checked = p.viewOnly;
    $('input[name=auto-reconnect]').checked = p.autoReconnect;
    $('input[name=cursor-dot]').checked = p.cursorDot;
    for (const [name, key] of Object.entries(REMOTE_PREFS)) $(`select[name=${name}]`).value = String(p[key] || 0);
    if (p.viewOnly && !this.screen.viewOnly) this.keys.releaseAll();
    this.screen.viewOnly = p.viewOnly;
    body.toggle('view-only', p.viewOnly);
    body.toggle('cursor-dot', p.cursorDot);
    body.toggle('no-toolbar', !p.toolbar);
    // The extra keys show by themselves on touch screens, until the person says otherwise.
    const extra = p.extraKeys ?? matchMedia('(pointer: coarse)').matches;
    $('[name=extra-keys]').hidden = !extra;
    $('button[name=extra-keys-toggle]').setAttribute('aria-pressed', String(extra));
    for (const d of DRAWERS) {
      $(`#drawer-${d}`).hidden = p.drawer !== d;
      $(`button[name=${d}]`).setAttribute('aria-pressed', String(p.drawer === d));
    }
    // The picture's room changed: after the browser laid the page out again.
    requestAnimationFrame(() => this.screen.layout());
  }

  bindControls() {
    for (const d of DRAWERS) {
      $(`button[name=${d}]`).onclick = () => this.setPref('drawer', this.prefs.drawer === d ? '' : d);
    }
    for (const b of document.querySelectorAll('.drawer-close')) {
      b.onclick = () => {
        const d = this.prefs.drawer;
        this.setPref('drawer', '');
        if (d) $(`button[name=${d}]`).focus();
      };
    }
    $('button[name=extra-keys-toggle]').onclick = () =>
      this.setPref('extraKeys', $('[name=extra-keys]').hidden);
    const kb = $('button[name=keyboard]');
    kb.onclick = () => this.keys.toggle();
    // A press on the button must not take the focus first (that would drop the keyboard).
    kb.addEventListener('pointerdown', (e) => e.preventDefault());
    const osk = $('[name=osk]');
    osk.addEventListener('focus', () => {
      document.body.classList.add('osk-open');
      kb.setAttribute('aria-pressed', 'true');
    });
    osk.addEventListener('blur', () => {
      document.body.classList.remove('osk-open');
      kb.setAttribute('aria-pressed', 'false');
    });
    for (const r of document.querySelectorAll('input[name=scaling]')) {
      r.onchange = () => this.setPref('scaling', r.value);
    }
    $('input[name=view-only]').onchange = (e) => this.setPref('viewOnly', e.target.checked);
    $('input[name=auto-reconnect]').onchange = (e) => this.setPref('autoReconnect', e.target.checked);
    $('input[name=cursor-dot]').onchange = (e) => this.setPref('cursorDot', e.target.checked);
    for (const [name, key] of Object.entries(REMOTE_PREFS)) {
      $(`select[name=${name}]`).onchange = (e) => {
        const v = Number(e.target.value);
        this.setPref(key, Number.isInteger(v) && v > 0 ? v : 0);
        this.sendViewerSettings(true);
      };
    }
    $('#hide-toolbar').onclick = () => this.toggleToolbar();
    $('#show-toolbar').onclick = () => this.toggleToolbar();
    // F8 shows or hides the controls; Escape closes an open drawer.
    document.addEventListener('keydown', (e) => {
      if (document.body.dataset.state !== 'connected') return;
      if (e.key === 'F8' && !e.ctrlKey && !e.altKey && !e.metaKey) {
        e.preventDefault();
        e.stopPropagation();
        this.toggleToolbar();
      } else if (e.key === 'Escape' && this.prefs.drawer && e.target.closest?.('.drawer')) {
        e.preventDefault();
        const d = this.prefs.drawer;
        this.setPref('drawer', '');
        $(`button[name=${d}]`).focus();
      }
    }, true);
  }

  toggleToolbar() {
    this.setPref('toolbar', !this.prefs.toolbar);
    (this.prefs.toolbar ? $('#hide-toolbar') : $('#show-toolbar')).focus();
  }

  async fullscreen() {
    try {
      await $('#viewport').requestFullscreen();
      await navigator.keyboard?.lock?.();
    } catch { /* not allowed here */ }
    setTimeout(() => this.screen.layout(), 100);
  }

  showError(text) {
    this.errorAt = performance.now();
    $('#st-error').textContent = text;
    $('#st-error').hidden = false;
  }

  // What a measurement reads: updates received and painted, bytes, when each seq was painted
  // (performance.now()), main-thread time spent painting and in long tasks.
  stats() {
    const u = this.screen.updates.stats;
    return {
      updatesReceived: u.received, updatesPainted: u.painted, updatesDropped: u.dropped, refreshes: u.refreshes,
      updateBytes: u.bytes, lastSeq: u.lastSeq, lastError: u.lastError, paintMs: u.paintMs, decodeMs: u.decodeMs,
      updatesDecodedHere: u.decodedHere,
      paintTimes: Object.fromEntries(u.paintTimes), jpegsReceived: this.screen.received, picturesPainted: this.screen.painted,
      linkBytes: this.link ? this.link.bytes : 0, longTaskMs: this.longTaskMs, rtt: this.rtt,
    };
  }

  // Main-thread tasks over 50 ms, summed (where the browser reports them).
  watchLongTasks() {
    this.longTaskMs = 0;
    try {
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) this.longTaskMs += e.duration;
      }).observe({ type: 'longtask', buffered: false });
    } catch { /* not reported here */ }
  }

  tick() {
    if (this.errorAt && performance.now() - this.errorAt > ERROR_SHOWN_MS) {
      this.errorAt = 0;
      $('#st-error').hidden = true;
    }
    if (document.body.dataset.state !== 'connected' || !this.link) return;
    const now = performance.now();
    if (!this.pingSent || now - this.pingSent > HEARTBEAT_MS) {
      if (!this.lastPing || now - this.lastPing >= RTT_PING_MS) {
        this.lastPing = now;
        this.pingSent = now;
        this.send({ type: 'ping' });
      }
    }
    const bytes = this.link.bytes;
    const painted = this.screen.painted;
    const updates = this.screen.updates.stats.painted;
    // Counters start again at 0 on a new link: the first second after it counts from there.
    const since = (n, last) => (n >= last ? n - last : n);
    // Hosts that send region updates: updates painted per second; the others: pictures.
    $('#st-fps').textContent = updates
      ? `${since(updates, this.lastUpdates)} upd/s`
      : `${since(painted, this.lastPainted)} fps`;
    this.lastUpdates = updates;
    $('#st-kbps').textContent = `${Math.round((since(bytes, this.lastBytes) * 8) / 1000)} kbit/s`;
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
