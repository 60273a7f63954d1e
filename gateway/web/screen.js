// The remote screen on a canvas, and the person's pointer and keyboard on it.
// Pictures are decoded off the main thread (createImageBitmap); at most one waits while one
// decodes, and a newer one replaces it, so a slow browser skips to the newest picture.
// Pointer positions are mapped from the canvas's place on the page to the display's own
// pixels (the info frame), whatever the picture's scale and the page's zoom.

import { KIND_KEYBOARD, KIND_MOUSE } from './codec.js';

const BUTTONS = { 0: 1, 1: 2, 2: 3 }; // left, middle, right

export class Screen {
  // send(dataFrame) delivers one pointer or keyboard frame to the host.
  constructor(canvas, viewport, send) {
    this.canvas = canvas;
    this.viewport = viewport;
    this.ctx = canvas.getContext('2d', { alpha: false });
    this.send = send;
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
    this.pendingMove = null;
    this.movePosted = false;
    this.last = { x: 0, y: 0 };
    this.held = new Map(); // key code -> the press frame
    this.bind();
  }

  // The info frame: the display's own size.
  setDisplaySize(w, h) {
    this.display = { w, h };
    this.layout();
  }

  // A JPEG from the host (bytes may share a larger buffer).
  push(jpeg) {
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

  draw(bmp) {
    if (this.canvas.width !== bmp.width || this.canvas.height !== bmp.height) {
      this.canvas.width = bmp.width;
      this.canvas.height = bmp.height;
      if (!this.display.w) this.display = { w: bmp.width, h: bmp.height };
      this.layout();
    }
    this.ctx.drawImage(bmp, 0, 0);
    bmp.close();
    this.painted++;
    if (this.onPaint) this.onPaint(); // measurements hook here
  }

  setMode(mode) {
    this.mode = mode;
    this.viewport.classList.toggle('actual', mode === 'actual');
    this.layout();
  }

  // CSS size of the canvas: the display's aspect fitted into the viewport, or its own pixels.
  layout() {
    const dw = this.display.w || this.canvas.width;
    const dh = this.display.h || this.canvas.height;
    if (!dw || !dh) return;
    if (this.mode === 'actual') {
      this.canvas.style.width = `${dw}px`;
      this.canvas.style.height = `${dh}px`;
      return;
    }
    const vw = this.viewport.clientWidth;
    const vh = this.viewport.clientHeight;
    const k = Math.min(vw / dw, vh / dh);
    this.canvas.style.width = `${Math.max(1, Math.floor(dw * k))}px`;
    this.canvas.style.height = `${Math.max(1, Math.floor(dh * k))}px`;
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
      const b = BUTTONS[e.button];
      if (!b) return;
      e.preventDefault();
      this.flushMove();
      const p = this.pointerAt(e);
      this.send({ type: KIND_MOUSE, mx: p.x, my: p.y, mb: b, ma: 2 });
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

  key(e, action) {
    if (e.isComposing) return;
    // Keep the desktop's shortcuts (Tab, Ctrl+W where allowed, F-keys...) from the browser.
    e.preventDefault();
    const kc = e.keyCode;
    if (!kc) return;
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
