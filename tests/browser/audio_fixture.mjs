// SPDX-License-Identifier: Apache-2.0
// A desktop sound server of the tests' own: a session D-Bus, PipeWire, WirePlumber and
// pipewire-pulse under a private XDG_RUNTIME_DIR, which give a null sink `auto_null` whose
// monitor the host records. Only processes given `env` see it (Chromium does not, so the
// page's own playback never loops back into the host). Every wait is bounded; start()
// returns a reason instead of throwing when the server cannot start here.
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync } from 'node:fs';
import path from 'node:path';
import { start, waitFor, work } from './fixture.mjs';

function have(cmd) {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

export class AudioServer {
  async start() {
    for (const cmd of ['dbus-daemon', 'pipewire', 'wireplumber', 'pipewire-pulse', 'pactl', 'pw-play', 'sox']) {
      if (!have(cmd)) return `${cmd} is not installed`;
    }
    this.dir = mkdtempSync(path.join(work, 'audio-'));
    chmodSync(this.dir, 0o700);
    const bus = path.join(this.dir, 'bus');
    this.env = {
      ...process.env, XDG_RUNTIME_DIR: this.dir, DBUS_SESSION_BUS_ADDRESS: `unix:path=${bus}`,
      PULSE_SERVER: `unix:${path.join(this.dir, 'pulse/native')}`,
    };
    delete this.env.PIPEWIRE_REMOTE;
    try {
      this.dbus = start('dbus-daemon', ['--session', `--address=unix:path=${bus}`, '--nofork', '--nopidfile'],
        { env: this.env });
      await waitFor('session bus', () => existsSync(bus), 5000);
      this.pw = start('pipewire', [], { env: this.env });
      await waitFor('pipewire', () => existsSync(path.join(this.dir, 'pipewire-0')), 5000);
      this.wp = start('wireplumber', [], { env: this.env });
      this.pulse = start('pipewire-pulse', [], { env: this.env });
      await waitFor('the null sink', () => {
        try {
          return /Default Sink: auto_null/.test(this.run('pactl', ['info']));
        } catch {
          return false;
        }
      }, 15000);
    } catch (e) {
      return `the audio server did not start: ${e.message}`;
    }
    return '';
  }

  run(cmd, args) {
    return execFileSync(cmd, args, { env: this.env, timeout: 5000 }).toString();
  }

  // A WAV file of `seconds` of silence, then `tone` seconds of a sine at `hz` (peak `level`).
  toneFile(name, { silence = 0, tone = 1, hz = 440, level = 0.5 } = {}) {
    const f = path.join(this.dir, name);
    const parts = [];
    if (silence > 0) parts.push(['-n', '-r', '48000', '-c', '2', '-b', '16', path.join(this.dir, `${name}.s.wav`), 'trim', '0', String(silence)]);
    for (const p of parts) execFileSync('sox', p);
    const toneFile = path.join(this.dir, `${name}.t.wav`);
    execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', toneFile, 'synth', String(tone), 'sine', String(hz),
      'vol', String(level)]);
    if (silence > 0) execFileSync('sox', [path.join(this.dir, `${name}.s.wav`), toneFile, f]);
    else execFileSync('cp', [toneFile, f]);
    return f;
  }

  // Plays a file into the null sink; resolves when it has been played.
  play(file) {
    const p = start('pw-play', [file], { env: this.env });
    return new Promise((resolve) => p.on('exit', resolve));
  }
}
