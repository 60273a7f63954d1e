// SPDX-License-Identifier: Apache-2.0
// Files both ways with the host: 128 KiB chunks, the SHA-256 of the whole file announced at
// the start and checked at the end, a progress bar per transfer, and cancel for sending.
// Received files are held in memory until their hash is checked, then offered as downloads.

import { base64ToBytes, bytesToBase64 } from './codec.js';
import { sha256OfBlob, sha256OfParts } from './sha256.js';
import { t } from './i18n.js';

export const CHUNK_SIZE = 128 * 1024;
const MAX_RECEIVE = 2 * 1024 * 1024 * 1024; // what a page can reasonably hold in memory
const MAX_INCOMING = 8; // transfers at once from the host
const HIGH_WATER = 4 * 1024 * 1024; // bytes waiting in the WebSocket before sending pauses

function newFileID() {
  const b = new Uint8Array(8);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// Characters that reorder the text around them (embeddings, overrides, isolates, marks):
// in a file name they make "\u202etxt.exe" look like "exe.txt".
const BIDI = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

// A name safe to offer for download: no folders, no control characters, and every bidi
// control shown as its code ("[U+202E]") so the name reads as it really is.
export function safeName(name) {
  const base = String(name || '').split(/[\\/]/).pop().replace(/[\u0000-\u001f\u007f-\u009f]/g, '')
    .replace(BIDI, (c) => `[U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}]`).trim();
  return base && base !== '.' && base !== '..' ? base.slice(0, 200) : 'dosya';
}

export class Transfers {
  // link: { send(msg), session(), buffered() }
  constructor(list, link) {
    this.list = list;
    this.link = link;
    this.incoming = new Map();
    this.outgoing = new Set();
  }

  row(name) {
    const li = document.createElement('li');
    const label = document.createElement('div');
    label.textContent = name;
    const bar = document.createElement('progress');
    bar.max = 100;
    bar.value = 0;
    li.append(label, bar);
    this.list.prepend(li);
    return { li, label, bar };
  }

  async send(file) {
    const row = this.row(file.name);
    row.li.dataset.direction = 'out';
    const job = { cancelled: false };
    this.outgoing.add(job);
    const cancel = document.createElement('button');
    cancel.textContent = t('cancel');
    cancel.onclick = () => { job.cancelled = true; };
    row.li.append(cancel);
    const done = (text, state) => {
      cancel.remove();
      row.label.textContent = text;
      row.li.dataset.state = state;
      this.outgoing.delete(job);
    };
    try {
      const hash = await sha256OfBlob(file);
      const total = Math.max(1, Math.ceil(file.size / CHUNK_SIZE));
      const id = newFileID();
      const session = this.link.session();
      this.link.send({
        type: 'file_start', session_id: session, file_id: id, file_name: file.name, file_size: file.size,
        file_hash: hash, chunk_total: total,
      });
      for (let i = 0; i * CHUNK_SIZE < file.size; i++) {
        if (job.cancelled) return done(`${file.name}: ${t('cancel')}`, 'cancelled');
        while (this.link.buffered() > HIGH_WATER) await new Promise((r) => setTimeout(r, 20));
        const bytes = new Uint8Array(await file.slice(i * CHUNK_SIZE, (i + 1) * CHUNK_SIZE).arrayBuffer());
        if (!this.link.send({
          type: 'file_chunk', session_id: session, file_id: id, chunk_index: i, chunk_total: total,
          chunk_data: bytesToBase64(bytes),
        })) throw new Error('link closed');
        row.bar.value = Math.floor(((i + 1) / total) * 100);
      }
      this.link.send({ type: 'file_end', session_id: session, file_id: id, file_hash: hash });
      row.bar.value = 100;
      done(t('sent', file.name), 'done');
    } catch {
      done(t('sendFailed', file.name), 'failed');
    }
  }

  // "file_start", "file_chunk", "file_end" from the host.
  async onMessage(m) {
    if (m.type === 'file_start') {
      const size = Number(m.file_size || 0);
      const total = Number(m.chunk_total || 0);
      if (!m.file_id || this.incoming.has(m.file_id) || this.incoming.size >= MAX_INCOMING ||
          !(size >= 0 && size <= MAX_RECEIVE) || total < 1 || total > Math.ceil(size / CHUNK_SIZE) + 1 ||
          !/^[0-9a-f]{64}$/.test(m.file_hash || '')) {
        return;
      }
      const name = safeName(m.file_name);
      const row = this.row(name);
      row.li.dataset.direction = 'in';
      this.incoming.set(m.file_id, { name, size, total, hash: m.file_hash, parts: [], got: 0, next: 0, row });
      return;
    }
    const tr = this.incoming.get(m.file_id);
    if (!tr) return;
    if (m.type === 'file_chunk') {
      const index = Number(m.chunk_index || 0);
      let bytes;
      try {
        bytes = base64ToBytes(m.chunk_data || '');
      } catch {
        bytes = null;
      }
      if (index !== tr.next || !bytes || tr.got + bytes.length > tr.size) return this.fail(m.file_id, tr);
      tr.parts.push(bytes);
      tr.got += bytes.length;
      tr.next++;
      tr.row.bar.value = Math.floor((tr.next / tr.total) * 100);
    } else if (m.type === 'file_end') {
      this.incoming.delete(m.file_id);
      const hash = await sha256OfParts(tr.parts);
      if (tr.got !== tr.size || hash !== tr.hash || (m.file_hash && m.file_hash !== hash)) {
        tr.row.label.textContent = t('hashMismatch', tr.name);
        tr.row.li.dataset.state = 'failed';
        return;
      }
      this.offer(tr, hash);
    }
  }

  // A checked file as a download link. Its bytes are held (an object URL) until it has been
  // downloaded once or the person removes it; then they are freed.
  offer(tr, hash) {
    let url = URL.createObjectURL(new Blob(tr.parts));
    tr.parts = [];
    const a = document.createElement('a');
    a.href = url;
    a.download = tr.name;
    a.textContent = t('received', tr.name);
    a.dataset.sha256 = hash;
    const dismiss = document.createElement('button');
    dismiss.textContent = t('dismiss');
    dismiss.className = 'dismiss';
    const free = () => {
      if (!url) return;
      URL.revokeObjectURL(url);
      url = '';
      dismiss.remove();
    };
    a.addEventListener('click', () => {
      // The download has taken its URL once the click is handled.
      setTimeout(() => {
        free();
        a.replaceWith(document.createTextNode(t('downloaded', tr.name)));
        tr.row.li.dataset.state = 'saved';
      }, 1000);
    }, { once: true });
    dismiss.onclick = () => {
      free();
      tr.row.li.remove();
    };
    tr.row.label.replaceChildren(a);
    tr.row.li.append(dismiss);
    tr.row.bar.value = 100;
    tr.row.li.dataset.state = 'done';
    tr.row.li.dataset.url = url;
  }

  fail(id, tr) {
    this.incoming.delete(id);
    tr.row.label.textContent = t('hashMismatch', tr.name);
    tr.row.li.dataset.state = 'failed';
  }

  // The session ended: what was half received is dropped, sending stops.
  reset() {
    for (const tr of this.incoming.values()) tr.row.li.dataset.state = 'failed';
    this.incoming.clear();
    for (const job of this.outgoing) job.cancelled = true;
  }
}
