// SPDX-License-Identifier: Apache-2.0
// The wire format as the page speaks it: one frame per WebSocket message (11-byte header and
// payload), control messages as JSON with their keys in the fixed order, and data frames
// (pointer, keyboard, screen size) as JSON inside base64. No DOM here: Node runs the tests.

export const HEADER_SIZE = 11;
export const MAX_FRAME_SIZE = 8 * 1024 * 1024;
export const FRAME_JSON = 1;
export const FRAME_SCREEN = 2;
export const FRAME_AUDIO = 3;
export const AUDIO_CODEC_OPUS = 1;

export const KIND_SCREEN = 1;
export const KIND_MOUSE = 2;
export const KIND_KEYBOARD = 3;
export const KIND_INFO = 5;
export const KIND_UPDATES = 6; // the viewer takes region updates (ver 1)
export const KIND_UPDATE_ACK = 7; // seq: the last update painted
export const KIND_REFRESH = 8; // the viewer asks for a keyframe

const MAGIC = [0x54, 0x4f, 0x4c, 0x56]; // "TOLV"

const MSG_KEYS = [
  'type', 'role', 'id', 'hostname', 'session_id', 'target', 'password', 'password_hash', 'payload_b64',
  'error', 'clipboard_text', 'clipboard_type', 'file_id', 'file_name', 'file_size', 'file_hash',
  'chunk_index', 'chunk_total', 'chunk_data', 'monitors', 'monitor_index', 'monitor_changed',
];
const DATA_KEYS = ['type', 'ts', 'data', 'mx', 'my', 'mb', 'ma', 'kc', 'kch', 'ka', 'ks', 'kctrl', 'kalt', 'w', 'h', 'seq', 'ver'];

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

function isEmpty(v) {
  return v === undefined || v === null || v === '' || v === 0 || v === false || (Array.isArray(v) && v.length === 0);
}

// Copies `obj` with the keys in `order`, leaving out empty ones except those in `always`.
function ordered(obj, order, always) {
  const out = {};
  for (const k of order) {
    if (always.includes(k) || !isEmpty(obj[k])) out[k] = obj[k];
  }
  return out;
}

// One whole frame: header and payload.
export function encodeFrame(type, payload) {
  if (payload.length < 1 || payload.length > MAX_FRAME_SIZE) throw new Error('invalid frame size');
  const out = new Uint8Array(HEADER_SIZE + payload.length);
  out.set(MAGIC, 0);
  out[4] = 0;
  out[5] = 1;
  out[6] = type;
  new DataView(out.buffer).setUint32(7, payload.length);
  out.set(payload, HEADER_SIZE);
  return out;
}

// Checks one message holding one frame; returns { type, payload } (payload shares the buffer).
export function parseFrame(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  if (bytes.length < HEADER_SIZE) throw new Error('short frame');
  for (let i = 0; i < 4; i++) if (bytes[i] !== MAGIC[i]) throw new Error('invalid protocol magic');
  if (bytes[4] !== 0 || bytes[5] !== 1) throw new Error('unsupported protocol version');
  const length = new DataView(bytes.buffer, bytes.byteOffset, HEADER_SIZE).getUint32(7);
  if (length === 0 || length > MAX_FRAME_SIZE || length !== bytes.length - HEADER_SIZE) {
    throw new Error('invalid frame size');
  }
  return { type: bytes[6], payload: bytes.subarray(HEADER_SIZE) };
}

export function encodeMsg(msg) {
  const json = JSON.stringify(ordered(msg, MSG_KEYS, ['type']));
  return encodeFrame(FRAME_JSON, encoder.encode(json));
}

export function decodeMsg(payload) {
  const m = JSON.parse(decoder.decode(payload));
  if (m === null || typeof m !== 'object' || Array.isArray(m) || typeof m.type !== 'string') {
    throw new Error('invalid JSON payload');
  }
  return m;
}

// Standard base64 with padding, of bytes.
export function bytesToBase64(bytes) {
  let s = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  }
  return btoa(s);
}

export function base64ToBytes(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) {
    throw new Error('illegal base64 data');
  }
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export function encodeDataFrame(df) {
  const obj = ordered({ ts: Date.now(), ...df }, DATA_KEYS, ['type', 'ts']);
  return bytesToBase64(encoder.encode(JSON.stringify(obj)));
}

export function decodeDataFrame(b64) {
  const df = JSON.parse(decoder.decode(base64ToBytes(b64)));
  if (df === null || typeof df !== 'object' || !Number.isInteger(df.type) || df.type < 0 || df.type > 255) {
    throw new Error('invalid data frame');
  }
  return df;
}

// A binary screen frame's payload: the session it names and the JPEG bytes.
export function parseScreen(payload) {
  if (payload.length < 1 || 1 + payload[0] > payload.length) throw new Error('malformed screen frame');
  const n = payload[0];
  return { session: decoder.decode(payload.subarray(1, 1 + n)), jpeg: payload.subarray(1 + n) };
}

// A sound frame's payload: the session, then codec byte, 32-bit frame number, Opus packet.
export function parseAudio(payload) {
  if (payload.length < 1 || 1 + payload[0] + 6 > payload.length) throw new Error('malformed sound frame');
  const n = payload[0];
  const b = payload.subarray(1 + n);
  const seq = new DataView(b.buffer, b.byteOffset + 1, 4).getUint32(0);
  return { session: decoder.decode(payload.subarray(1, 1 + n)), codec: b[0], seq, packet: b.subarray(5) };
}

// The host list of "list_hosts": a JSON array of texts inside base64.
export function decodeHostList(b64) {
  if (!b64) return [];
  const list = JSON.parse(decoder.decode(base64ToBytes(b64)));
  return Array.isArray(list) ? list.filter((x) => typeof x === 'string') : [];
}

// The host ID in a list entry "ID (machine)".
export function hostIdOf(entry) {
  const p = entry.indexOf(' (');
  return p < 0 ? entry : entry.slice(0, p);
}
