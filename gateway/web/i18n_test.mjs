// SPDX-License-Identifier: Apache-2.0
// Unit tests of the page's refusal texts (node --test).
import test from 'node:test';
import assert from 'node:assert/strict';
import { refusalText } from './i18n.js';

const now = new Date(2026, 11, 16, 13, 30, 0); // local time

test('a lock-out says until when, in both languages', () => {
  const cases = [
    // seconds, language, text
    [900, 'en', 'Too many wrong passwords. Try again after 13:45.'],
    [900, 'tr', 'Çok fazla yanlış şifre denendi. 13:45 sonrasında tekrar deneyin.'],
    [24 * 3600 - 20 * 60, 'en', 'Too many wrong passwords. Try again after December 17 13:10.'],
    [24 * 3600 - 20 * 60, 'tr', 'Çok fazla yanlış şifre denendi. 17 Aralık 13:10 sonrasında tekrar deneyin.'],
  ];
  for (const [secs, lang, want] of cases) {
    assert.equal(refusalText('too many wrong passwords, try again later', secs, now, lang), want, `${secs} ${lang}`);
  }
});

test('a gateway that gives no usable wait gets the plain lock-out text', () => {
  for (const wait of [undefined, 0, -5, 'x', Infinity, 1e12]) {
    assert.equal(refusalText('too many wrong passwords, try again later', wait, now, 'en'),
      'Too many wrong passwords. Try again later.', String(wait));
  }
  assert.equal(refusalText('wrong password', 900, now, 'tr'), 'Şifre yanlış.');
});
