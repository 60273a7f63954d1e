// SPDX-License-Identifier: Apache-2.0
// Unit tests of the page's SHA-256 (node --test), checked against Node's own.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createHash, webcrypto } from 'node:crypto';
import { Sha256, sha256OfBlob, sha256OfParts } from './sha256.js';

const ref = (b) => createHash('sha256').update(b).digest('hex');

test('known answers', () => {
  assert.equal(new Sha256().hex(), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  assert.equal(new Sha256().update(new TextEncoder().encode('abc')).hex(),
    'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
});

test('every length around the block and padding edges, fed in uneven steps', () => {
  const data = Uint8Array.from({ length: 300 }, (_, i) => (i * 31 + 7) & 255);
  for (const n of [1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 200, 300]) {
    const whole = data.subarray(0, n);
    assert.equal(new Sha256().update(whole).hex(), ref(whole), `length ${n}`);
    const h = new Sha256();
    for (let i = 0; i < n; i += 7) h.update(whole.subarray(i, Math.min(n, i + 7)));
    assert.equal(h.hex(), ref(whole), `length ${n} in steps`);
  }
});

test('blobs and parts, with and without crypto.subtle', async () => {
  const big = Uint8Array.from({ length: 5 * 1024 * 1024 + 3 }, (_, i) => (i * 13) & 255);
  const want = ref(big);
  assert.equal(await sha256OfBlob(new Blob([big]), () => {}, null), want);
  assert.equal(await sha256OfBlob(new Blob([big]), () => {}, webcrypto.subtle), want);
  const parts = [big.subarray(0, 1000), big.subarray(1000)];
  assert.equal(await sha256OfParts(parts, null), want);
  assert.equal(await sha256OfParts(parts, webcrypto.subtle), want);
});
