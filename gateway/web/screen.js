// SPDX-License-Identifier: Apache-2.0
// The remote screen on a canvas, and the person's pointer and keyboard on it.
// Whole JPEG pictures (hosts that send no region updates) are decoded off the main thread
// (createImageBitmap); at most one waits while one decodes, and a newer one replaces it, so a
// slow browser skips to the newest picture. Region updates go to UpdateStream, which paints
// every one of them, in order.
// Pointer positions are mapped from the canvas's place on the page to the display's own
// pixels (the info frame), whatever the picture's scale and the page's zoom.
// Touch: a tap clicks, a long press right-clicks, one finger dragged drags with the left
// button, two fingers dragged scroll, two fingers pinched zoom (fit mode, up to 8x) and pan.

import { KIND_KEYBOARD, KIND_MOUSE } from './codec.js';
import { isUpdate } from './updates.js';
import { UpdateStream } from './update_stream.js';

const BUTTONS = { 0: 1, 1: 2, 2: 3 }; // left, middle, right
const LONG_PRESS_MS = 550;
const TAP_SLOP_PX = 10; // a finger that moves less than this still taps
const SCROLL_STEP_PX = 24; // two fingers moved this far: one wheel step
const MAX_ZOOM = 8;
const MODIFIERS = { ctrl: 17, alt: 18, super: 91 };

export class Screen {
  // send(dataFrame) delivers one pointer or keyboard frame to the host.
  constructor(canvas, viewport, send) {
    this.canvas = canvas;
    this.viewport = viewport;
    this.ctx = canvas.getContext('2d', { alpha: false });
    this.sendFrame = send;
    this.display = { w: 0, h: 0 }; // the display's own size, from the info frame
    this.mode = 'fit';
    this.decoding = 0; // decodes in flight
    this.seq = 0; // pictures handed to the decoder
    this.drawnSeq = 0; // the newest picture drawn
    this.waiting = null; // the newest picture not yet decoded
    this.painted = 0;
    this.skipped = 0;
    this.received = 0;
    this.onPaint = null;
    this.onAck = null; // (seq) an update was painted
    this.onFault = null; // (text, refresh) an update was refused
    this.updates = new UpdateStream(this, {
      onAck: (seq) => this.onAck?.(seq),
      onFault: (text, refresh) => this.onFault?.(text, refresh),
    });
    this.pendingMove = null;
    this.movePosted = false;
    this.last = { x: 0, y: 0 };
    this.held = new Map(); // key code -> the press frame
    this.viewOnly = false; // nothing goes to the host
    this.zoom = 1; // fit mode: the picture's size over the fitted size
    this.pos = { x: 0, y: 0 }; // fit mode: the canvas's corner in the viewport
    this.touches = new Map(); // pointerId -> {x, y} of the fingers down
    this.gesture = null;
    this.sticky = new Set(); // modifiers held for the next key (extra-keys bar)
    this.onSticky = null; // called when the sticky set changes
    this.swallowUp = new Set(); // key codes whose release was already sent
    this.bind();
  }

  send(df) {
    if (!this.viewOnly) this.sendFrame(df);
  }

  // The info frame: the display's own size.
  setDisplaySize(w, h) {
    this.display = { w, h };
    this.layout();
  }

  // A screen frame's body from the host: a region update or a whole JPEG (bytes may share a
  // larger buffer).
  push(body) {
    if (isUpdate(body)) this.updates.push(body);
    else this.pushJpeg(body);
  }

  pushJpeg(jpeg) {
    const blob = new Blob([jpeg], { type: 'image/jpeg' });
    this.received++;
    if (this.waiting) this.skipped++;
    this.waiting = blob;
    this.decodeNext();
  }

  // Up to two pictures decode at once (the browser decodes on its own threads); a picture
  // that finishes after a newer one was drawn is dropped, never drawn late.
  async decodeNext() {
    while (this.waiting && this.decoding < 2) {
      const blob = this.waiting;
      const seq = ++this.seq;
      this.waiting = null;
      this.decoding++;
      try {
        const bmp = await createImageBitmap(blob);
        if (seq > this.drawnSeq) {
          this.drawnSeq = seq;
          this.draw(bmp);
        } else {
          bmp.close();
          this.skipped++;
        }
      } catch {
        // A picture that does not decode is skipped; the next one replaces it.
      } finally {
        this.decoding--;
      }
    }
  }

  // The picture's size (a keyframe's, a whole picture's); a new size clears the canvas.
  resize(w, h) {
    if (this.canvas.width === w && this.canvas.height === h) return;
    this.canvas.width = w;
    this.canvas.height = h;
    if (!this.display.w) this.display = { w, h };
    this.layout();
  }

  // Copies a w x h rectangle of the canvas from (sx, sy) to (x, y); the two may overlap. It
  // goes through a scratch canvas of the rectangle's size: drawing the canvas onto itself
  // makes the browser copy all of it first (for 1920x1080 in software, tens of ms), and
  // reading the pixels out and writing them back (getImageData/putImageData) costs about
  // eight times what two draws do. Both canvases are opaque and nothing is scaled, so the
  // pixels arrive unchanged.
  copy(sx, sy, w, h, x, y) {
    const s = this.scratchOf('scratch', w, h);
    s.ctx.drawImage(this.canvas, sx, sy, w, h, 0, 0, w, h);
    this.ctx.drawImage(s.canvas, 0, 0, w, h, x, y, w, h);
  }

  // Paints w x h RGBA pixels (opaque) at (x, y). They go through a scratch canvas: writing
  // pixels straight into the screen's canvas makes the browser settle every drawing queued on
  // it first, while a draw from the scratch just joins the queue.
  putPixels(rgba, x, y, w, h) {
    const s = this.scratchOf('pixelScratch', w, h);
    s.ctx.putImageData(new ImageData(rgba, w, h), 0, 0);
    this.ctx.drawImage(s.canvas, 0, 0, w, h, x, y, w, h);
  }

  // A scratch canvas (by name) of at least w x h, grown when a larger one is needed.
  scratchOf(name, w, h) {
    let s = this[name];
    if (!s || s.canvas.width < w || s.canvas.height < h) {
      const cw = Math.max(w, s?.canvas.width ?? 0);
      const ch = Math.max(h, s?.canvas.height ?? 0);
      const c = typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(cw, ch) : document.createElement('canvas');
      c.width = cw;
      c.height = ch;
      s = { canvas: c, ctx: c.getContext('2d', { alpha: false }) };
      s.ctx.imageSmoothingEnabled = false;
      this[name] = s;
    }
    return s;
  }

  draw(bmp) {
    this.resize(bmp.width, bmp.height);
    this.ctx.drawImage(bmp, 0, 0);
    bmp.close();
    this.painted++;
    if (this.onPaint) this.onPaint(); // measurements hook here
  }

  setMode(mode) {
    this.mode = mode;
    this.zoom = 1;
    this.viewport.classList.toggle('actual', mode === 'actual');
    this.layout();
  }

  // CSS size and place of the canvas: the display's aspect fitted into the viewport (times the
  // pinch zoom, panned), or its own pixels.
  layout() {
    const dw = this.display.w || this.canvas.width;
    const dh = this.display.h || this.canvas.height;
    if (!dw || !dh) return;
    const st = this.canvas.style;
    if (this.mode === 'actual') {
      st.width = `${dw}px`;
      st.height = `${dh}px`;
      st.left = st.top = '';
      return;
    }
    const vw = this.viewport.clientWidth;
    const vh = this.viewport.clientHeight;
    const k = Math.min(vw / dw, vh / dh) * this.zoom;
    const w = Math.max(1, Math.floor(dw * k));
    const h = Math.max(1, Math.floor(dh * k));
    const place = (size, room, at) => (size <= room ? Math.floor((room - size) / 2) : Math.min(0, Math.max(room - size, at)));
    this.pos = { x: place(w, vw, this.pos.x), y: place(h, vh, this.pos.y) };
    st.width = `${w}px`;
    st.height = `${h}px`;
    st.left = `${this.pos.x}px`;
    st.top = `${this.pos.y}px`;
  }

  // Zoom to z (fit mode), keeping the picture point that was under viewport point `from`
  // under viewport point `to` (a pinch both zooms and pans).
  zoomTo(z, from, to, base) {
    if (this.mode !== 'fit') return;
    const { zoom, pos } = base;
    this.zoom = Math.min(MAX_ZOOM, Math.max(1, z));
    const f = this.zoom / zoom;
    this.pos = { x: to.x - (from.x - pos.x) * f, y: to.y - (from.y - pos.y) * f };
    this.layout();
  }

  // Page coordinates of an event to display pixels.
  toDisplay(clientX, clientY) {
    const r = this.canvas.getBoundingClientRect();
    const dw = this.display.w || this.canvas.width;
    const dh = this.display.h || this.canvas.height;
    if (!r.width || !r.height) return { x: 0, y: 0 };
    const x = Math.floor(((clientX - r.left) / r.width) * dw);
    const y = Math.floor(((clientY - r.top) / r.height) * dh);
    return { x: Math.min(Math.max(x, 0), dw - 1), y: Math.min(Math.max(y, 0), dh - 1) };
  }

  pointerAt(e) {
    if (document.pointerLockElement === this.canvas) {
      const dw = this.display.w || this.canvas.width;
      const dh = this.display.h || this.canvas.height;
      this.last = {
        x: Math.min(Math.max(this.last.x + e.movementX, 0), dw - 1),
        y: Math.min(Math.max(this.last.y + e.movementY, 0), dh - 1),
      };
      return this.last;
    }
    this.last = this.toDisplay(e.clientX, e.clientY);
    return this.last;
  }

  flushMove() {
    if (this.pendingMove) {
      this.send({ type: KIND_MOUSE, mx: this.pendingMove.x, my: this.pendingMove.y, ma: 0 });
      this.pendingMove = null;
    }
  }

  bind() {
    const c = this.canvas;
    c.addEventListener('contextmenu', (e) => e.preventDefault());
    c.addEventListener('pointermove', (e) => {
      if (e.pointerType === 'touch') return this.touchMove(e);
      this.pendingMove = this.pointerAt(e);
      if (!this.movePosted) {
        // At most one move per animation frame.
        this.movePosted = true;
        requestAnimationFrame(() => {
          this.movePosted = false;
          this.flushMove();
        });
      }
    });
    c.addEventListener('pointerdown', (e) => {
      if (e.pointerType === 'touch') return this.touchDown(e);
      const b = BUTTONS[e.button];
      if (!b) return;
      e.preventDefault();
      c.focus();
      if (e.pointerType !== 'mouse' || document.pointerLockElement !== c) {
        try { c.setPointerCapture(e.pointerId); } catch { /* not capturable */ }
      }
      const p = this.pointerAt(e);
      this.pendingMove = null;
      this.send({ type: KIND_MOUSE, mx: p.x, my: p.y, ma: 0 });
      this.send({ type: KIND_MOUSE, mx: p.x, my: p.y, mb: b, ma: 1 });
    });
    c.addEventListener('pointerup', (e) => {
      if (e.pointerType === 'touch') return this.touchUp(e);
      const b = BUTTONS[e.button];
      if (!b) return;
      e.preventDefault();
      this.flushMove();
      const p = this.pointerAt(e);
      this.send({ type: KIND_MOUSE, mx: p.x, my: p.y, mb: b, ma: 2 });
    });
    c.addEventListener('pointercancel', (e) => {
      if (e.pointerType === 'touch') this.touchUp(e, true);
    });
    c.addEventListener('wheel', (e) => {
      e.preventDefault();
      if (e.deltaY === 0) return;
      const p = this.pointerAt(e);
      // Scroll direction: below 0 is down, 0 or more is up.
      this.send({ type: KIND_MOUSE, mx: p.x, my: p.y, mb: e.deltaY > 0 ? -1 : 1, ma: 3 });
    }, { passive: false });
    c.addEventListener('keydown', (e) => this.key(e, 1));
    c.addEventListener('keyup', (e) => this.key(e, 0));
    c.addEventListener('blur', () => this.releaseAll());
    window.addEventListener('blur', () => this.releaseAll());
    document.addEventListener('visibilitychange', () => { if (document.hidden) this.releaseAll(); });
    window.addEventListener('resize', () => this.layout());
  }

  // Viewport coordinates of a pointer event.
  local(e) {
    const r = this.viewport.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  click(p, b) {
    this.pendingMove = null;
    this.send({ type: KIND_MOUSE, mx: p.x, my: p.y, ma: 0 });
    this.send({ type: KIND_MOUSE, mx: p.x, my: p.y, mb: b, ma: 1 });
    this.send({ type: KIND_MOUSE, mx: p.x, my: p.y, mb: b, ma: 2 });
  }

  twoFingers() {
    const [a, b] = [...this.touches.values()];
    return { c: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 }, d: Math.hypot(a.x - b.x, a.y - b.y) };
  }

  touchDown(e) {
    e.preventDefault();
    this.canvas.focus({ preventScroll: true });
    try { this.canvas.setPointerCapture(e.pointerId); } catch { /* not capturable */ }
    this.touches.set(e.pointerId, this.local(e));
    const g = this.gesture;
    if (this.touches.size === 1) {
      const at = this.pointerAt(e);
      const start = { kind: 'tap', at, from: this.local(e) };
      start.timer = setTimeout(() => {
        if (this.gesture !== start) return;
        start.kind = 'done';
        this.click(start.at, 3); // a long press is a right click
      }, LONG_PRESS_MS);
      this.gesture = start;
    } else if (this.touches.size === 2) {
      if (g) clearTimeout(g.timer);
      if (g?.kind === 'drag') this.send({ type: KIND_MOUSE, mx: this.last.x, my: this.last.y, mb: 1, ma: 2 });
      const { c, d } = this.twoFingers();
      this.gesture = { kind: 'two', mode: '', c0: c, d0: d, lastY: c.y, base: { zoom: this.zoom, pos: { ...this.pos } } };
    }
  }

  touchMove(e) {
    if (!this.touches.has(e.pointerId)) return;
    e.preventDefault();
    this.touches.set(e.pointerId, this.local(e));
    const g = this.gesture;
    if (!g) return;
    if (g.kind === 'tap') {
      const p = this.local(e);
      if (Math.hypot(p.x - g.from.x, p.y - g.from.y) < TAP_SLOP_PX) return;
      clearTimeout(g.timer);
      g.kind = 'drag';
      this.send({ type: KIND_MOUSE, mx: g.at.x, my: g.at.y, ma: 0 });
      this.send({ type: KIND_MOUSE, mx: g.at.x, my: g.at.y, mb: 1, ma: 1 });
    }
    if (g.kind === 'drag') {
      const p = this.pointerAt(e);
      this.send({ type: KIND_MOUSE, mx: p.x, my: p.y, ma: 0 });
      return;
    }
    if (g.kind !== 'two' || this.touches.size !== 2) return;
    const { c, d } = this.twoFingers();
    if (!g.mode) {
      if (Math.abs(d - g.d0) > 24 && this.mode === 'fit') g.mode = 'pinch';
      else if (Math.abs(c.y - g.c0.y) > 12) g.mode = 'scroll';
      else return;
    }
    if (g.mode === 'pinch') {
      this.zoomTo((g.base.zoom * d) / Math.max(1, g.d0), g.c0, c, g.base);
      return;
    }
    // Fingers moving up scroll the page down, as on the phone itself.
    const r = this.viewport.getBoundingClientRect();
    const at = this.toDisplay(c.x + r.left, c.y + r.top);
    while (Math.abs(c.y - g.lastY) >= SCROLL_STEP_PX) {
      const up = c.y > g.lastY;
      g.lastY += up ? SCROLL_STEP_PX : -SCROLL_STEP_PX;
      this.send({ type: KIND_MOUSE, mx: at.x, my: at.y, mb: up ? 1 : -1, ma: 3 });
    }
  }

  touchUp(e, cancelled = false) {
    if (!this.touches.delete(e.pointerId)) return;
    e.preventDefault();
    const g = this.gesture;
    if (!g) return;
    if (g.kind === 'tap' || g.kind === 'drag') {
      clearTimeout(g.timer);
      if (g.kind === 'tap' && !cancelled) this.click(g.at, 1);
      if (g.kind === 'drag') {
        const p = this.pointerAt(e);
        this.send({ type: KIND_MOUSE, mx: p.x, my: p.y, mb: 1, ma: 2 });
      }
      this.gesture = null;
    } else if (!this.touches.size) {
      this.gesture = null;
    }
  }

  key(e, action) {
    if (e.isComposing) return;
    // Keep the desktop's shortcuts (Tab, Ctrl+W where allowed, F-keys...) from the browser.
    e.preventDefault();
    const kc = e.keyCode;
    if (!kc) return;
    if (action === 0 && this.swallowUp.delete(kc)) return;
    if (action === 1 && this.sticky.size && !Object.values(MODIFIERS).includes(kc)) {
      this.swallowUp.add(kc);
      return this.tapKey(kc, action === 1 && e.key && [...e.key].length === 1 ? e.key : '', e.shiftKey);
    }
    const df = {
      type: KIND_KEYBOARD,
      kc,
      kch: action === 1 && e.key && [...e.key].length === 1 ? e.key : '',
      ka: action,
      ks: e.shiftKey,
      kctrl: e.ctrlKey,
      kalt: e.altKey,
    };
    if (action === 1) {
      this.held.set(kc, df);
    } else {
      this.held.delete(kc);
    }
    this.send(df);
  }

  // Releases every key the host still thinks is down.
  releaseAll() {
    for (const kc of [...this.held.keys()].reverse()) {
      this.send({ type: KIND_KEYBOARD, kc, ka: 0 });
    }
    this.held.clear();
  }

  // Press and release one key, with the sticky modifiers around it (then cleared).
  tapKey(kc, ch = '', shift = false) {
    const mods = [...this.sticky].map((m) => MODIFIERS[m]);
    const ctrl = this.sticky.has('ctrl');
    const alt = this.sticky.has('alt');
    let flags = {};
    for (const m of mods) {
      flags = { ...flags, ...(m === 17 ? { kctrl: true } : m === 18 ? { kalt: true } : {}) };
      this.send({ type: KIND_KEYBOARD, kc: m, ka: 1, ...flags });
    }
    const base = { type: KIND_KEYBOARD, kc, ks: shift, kctrl: ctrl, kalt: alt };
    this.send({ ...base, kch: ctrl || alt ? '' : ch, ka: 1 });
    if (kc) this.send({ ...base, ka: 0 });
    for (const m of mods.reverse()) this.send({ type: KIND_KEYBOARD, kc: m, ka: 0 });
    if (this.sticky.size) {
      this.sticky.clear();
      if (this.onSticky) this.onSticky();
    }
  }

  // Text typed on a phone's keyboard (composed and non-Latin included): one character
  // event per character; letters, digits and space also carry their key code.
  typeText(text) {
    for (const ch of text) {
      if (ch === '\n') {
        this.tapKey(13);
        continue;
      }
      const up = ch.toUpperCase();
      const code = up.charCodeAt(0);
      const kc = (up.length === 1 && ((code >= 65 && code <= 90) || (code >= 48 && code <= 57))) || ch === ' ' ? code : 0;
      this.tapKey(this.sticky.size && !kc ? 0 : kc, ch, ch !== ch.toLowerCase());
    }
  }

  toggleSticky(mod) {
    if (this.sticky.has(mod)) this.sticky.delete(mod);
    else this.sticky.add(mod);
    if (this.onSticky) this.onSticky();
  }

  ctrlAltDel() {
    const seq = [
      { kc: 17, ka: 1, kctrl: true },
      { kc: 18, ka: 1, kctrl: true, kalt: true },
      { kc: 46, ka: 1, kctrl: true, kalt: true },
      { kc: 46, ka: 0, kctrl: true, kalt: true },
      { kc: 18, ka: 0, kctrl: true },
      { kc: 17, ka: 0 },
    ];
    for (const k of seq) this.send({ type: KIND_KEYBOARD, ...k });
  }
}
