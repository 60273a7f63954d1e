// SPDX-License-Identifier: Apache-2.0
// The phone's keyboard and the extra-keys bar. The keyboard button focuses a hidden input
// (`[name=osk]`), which makes a phone raise its keyboard; what is typed there — letters,
// composed text (dead keys, an IME's word) and non-Latin characters — goes to the host as
// character events, and Enter, Backspace, Tab, Escape and the arrows as key events. The
// extra-keys bar holds keys a phone lacks, and Ctrl, Alt and Super as sticky modifiers that
// apply to the next key from anywhere (bar, phone keyboard or a real keyboard).

const NAMED = { Enter: 13, Backspace: 8, Tab: 9, Escape: 27, Delete: 46, ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40,
  Home: 36, End: 35, PageUp: 33, PageDown: 34 };
const BAR = { esc: 27, tab: 9, left: 37, up: 38, down: 40, right: 39 };

export class Keys {
  constructor(screen, input, bar) {
    this.screen = screen;
    this.input = input;
    this.bar = bar;
    input.addEventListener('keydown', (e) => {
      if (e.isComposing || e.keyCode === 229) return;
      const kc = NAMED[e.key];
      if (kc) {
        e.preventDefault();
        this.screen.tapKey(kc);
      } else if ((e.ctrlKey || e.altKey) && e.keyCode) {
        e.preventDefault();
        this.screen.sticky = new Set([...this.screen.sticky, ...(e.ctrlKey ? ['ctrl'] : []), ...(e.altKey ? ['alt'] : [])]);
        this.screen.tapKey(e.keyCode);
      }
      // Printable keys arrive as text (beforeinput), once, whatever the keyboard.
    });
    input.addEventListener('beforeinput', (e) => {
      switch (e.inputType) {
        case 'insertText':
        case 'insertReplacementText':
          e.preventDefault();
          if (e.data) this.screen.typeText(e.data);
          break;
        case 'insertLineBreak':
        case 'insertParagraph':
          e.preventDefault();
          this.screen.tapKey(13);
          break;
        case 'deleteContentBackward':
          e.preventDefault();
          this.screen.tapKey(8);
          break;
        case 'deleteContentForward':
          e.preventDefault();
          this.screen.tapKey(46);
          break;
        default: // composition: sent whole when it ends
      }
    });
    input.addEventListener('compositionend', (e) => {
      if (e.data) this.screen.typeText(e.data);
      input.value = '';
    });
    // A field that keeps nothing: one that is not empty was filled some way not seen above.
    input.addEventListener('input', (e) => {
      if (e.isComposing) return;
      if (input.value) {
        this.screen.typeText(input.value);
        input.value = '';
      }
    });
    bar.addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      if (b.dataset.mod) this.screen.toggleSticky(b.dataset.mod);
      else if (b.dataset.key === 'cad') this.screen.ctrlAltDel();
      else if (b.dataset.key === 'release') this.releaseAll();
      else if (BAR[b.dataset.key]) this.screen.tapKey(BAR[b.dataset.key]);
      // Keep the phone's keyboard up when it was.
      if (document.body.classList.contains('osk-open')) input.focus({ preventScroll: true });
    });
    // A press on a bar button must not take the focus from the keyboard input.
    bar.addEventListener('pointerdown', (e) => { if (e.pointerType !== 'mouse') e.preventDefault(); });
    screen.onSticky = () => this.showSticky();
  }

  showSticky() {
    for (const b of this.bar.querySelectorAll('[data-mod]')) {
      b.setAttribute('aria-pressed', String(this.screen.sticky.has(b.dataset.mod)));
    }
  }

  releaseAll() {
    this.screen.sticky.clear();
    this.showSticky();
    this.screen.releaseAll();
  }

  // Raise (or drop) the phone's keyboard.
  toggle() {
    if (document.activeElement === this.input) {
      this.input.blur();
      return false;
    }
    this.input.value = '';
    this.input.focus({ preventScroll: true });
    return true;
  }
}
