// SPDX-License-Identifier: Apache-2.0
// The host's sound: the speaker button (off until the person turns it on; the choice is kept
// in this browser), Opus decoding with WebCodecs and playback through an AudioWorklet
// (audio_worklet.js). The host sends sound only after "audio_start" and stops on
// "audio_stop". Test hooks: document.body.dataset.audio is `off`, `waiting` or `playing`;
// document.body.dataset.audioPeak is the peak of what was played in the last 100 ms.
import { AUDIO_CODEC_OPUS, parseAudio } from './codec.js';
import { t } from './i18n.js';

const STORE_KEY = 'tolvex.audio';
// The host's sound frames are 20 ms long; a chunk's timestamp is its place in the stream.
const FRAME_US = 20000;

export class Sound {
  // control: { send(msg), session() }
  constructor(button, status, control) {
    this.button = button;
    this.status = status;
    this.control = control;
    this.enabled = localStorage.getItem(STORE_KEY) === 'on';
    this.ctx = null;
    this.node = null;
    this.decoder = null;
    this.lastSeq = -1;
    this.pending = []; // "continues the previous frame", per chunk in decoding
    this.bytes = 0;
    this.lastBytes = 0;
    this.underruns = 0;
    this.playing = false;
    this.active = false; // a session is open
    button.onclick = () => this.toggle();
    // A stored "on" needs a user action before the browser lets sound out.
    const wake = () => this.ctx?.resume().catch(() => {});
    document.addEventListener('pointerdown', wake);
    document.addEventListener('keydown', wake);
    this.show();
  }

  supported() {
    return typeof AudioDecoder === 'function' && typeof AudioWorkletNode === 'function';
  }

  toggle() {
    this.enabled = !this.enabled;
    localStorage.setItem(STORE_KEY, this.enabled ? 'on' : 'off');
    if (this.active) this.enabled ? this.begin() : this.end(true);
    this.show();
  }

  // A session with a host opened / ended.
  sessionStarted() {
    this.active = true;
    if (this.enabled) this.begin();
    this.show();
  }

  sessionEnded() {
    this.active = false;
    this.end(false);
    this.show();
  }

  // The audio graph, made once per page.
  player() {
    if (!this.ready) {
      this.ready = (async () => {
        this.ctx = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
        await this.ctx.audioWorklet.addModule('/audio_worklet.js');
        this.node = new AudioWorkletNode(this.ctx, 'tolvex-player', { outputChannelCount: [2] });
        this.node.connect(this.ctx.destination);
        this.node.port.onmessage = (e) => this.onReport(e.data);
      })();
    }
    return this.ready;
  }

  async begin() {
    if (!this.supported()) return;
    try {
      await this.player();
    } catch {
      return; // no sound in this browser
    }
    this.ctx.resume().catch(() => {});
    this.newDecoder();
    if (this.enabled && this.active) this.control.send({ type: 'audio_start', session_id: this.control.session() });
  }

  end(tellHost) {
    if (tellHost && this.active) this.control.send({ type: 'audio_stop', session_id: this.control.session() });
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.node?.port.postMessage({ reset: true });
    this.playing = false;
    this.lastSeq = -1;
    this.pending = [];
    document.body.dataset.audioPeak = '0.00';
  }

  newDecoder() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.pending = [];
    this.lastSeq = -1;
    this.decoder = new AudioDecoder({
      output: (data) => this.onDecoded(data),
      error: () => { this.decoder = null; },
    });
    this.decoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2 });
  }

  // One sound frame from the link.
  push(payload) {
    if (!this.enabled || !this.active) return;
    this.bytes += payload.length;
    let f;
    try {
      f = parseAudio(payload);
    } catch {
      return;
    }
    if (f.codec !== AUDIO_CODEC_OPUS || !f.packet.length) return;
    if (!this.decoder) this.newDecoder();
    const contiguous = this.lastSeq >= 0 && ((this.lastSeq + 1) >>> 0) === f.seq;
    this.lastSeq = f.seq;
    this.pending.push(contiguous);
    try {
      this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: f.seq * FRAME_US, data: f.packet }));
    } catch {
      this.pending.pop();
    }
  }

  onDecoded(data) {
    const contiguous = this.pending.length ? this.pending.shift() : false;
    const frames = data.numberOfFrames;
    const l = new Float32Array(frames);
    const r = new Float32Array(frames);
    data.copyTo(l, { planeIndex: 0, format: 'f32-planar' });
    if (data.numberOfChannels > 1) data.copyTo(r, { planeIndex: 1, format: 'f32-planar' });
    else r.set(l);
    data.close();
    this.node?.port.postMessage({ l, r, contiguous }, [l.buffer, r.buffer]);
  }

  onReport(d) {
    if (d.underrunAt || d.level !== undefined) return this.onTrace?.(d);
    if (!this.enabled || !this.active) return;
    document.body.dataset.audioPeak = d.peak.toFixed(2);
    this.underruns = d.underruns;
    this.bufferedMs = d.bufferedMs;
    this.targetMs = d.targetMs;
    if (d.playing !== this.playing) {
      this.playing = d.playing;
      this.show();
    }
  }

  show() {
    const state = !this.enabled || !this.active ? 'off' : this.playing ? 'playing' : 'waiting';
    document.body.dataset.audio = state;
    if (document.body.dataset.audioPeak === undefined || state === 'off') document.body.dataset.audioPeak = '0.00';
    this.button.setAttribute('aria-pressed', String(this.enabled));
    this.button.textContent = this.enabled ? '🔊' : '🔈';
    this.button.title = t(this.enabled ? 'soundOff' : 'soundOn');
  }

  // Once a second from the page's status bar.
  tick() {
    const kbps = Math.round(((this.bytes - this.lastBytes) * 8) / 1000);
    this.lastBytes = this.bytes;
    this.status.textContent = this.enabled && this.active ? `${t('soundStatus', String(kbps))}, ${t('underruns', String(this.underruns))}` : '';
  }
}
