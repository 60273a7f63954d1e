// SPDX-License-Identifier: Apache-2.0
// The page's texts in Turkish and English, chosen by the browser's language.

const TEXTS = {
  tr: {
    title: 'Tolvex Uzak Masaüstü',
    host: 'Host kimliği',
    password: 'Erişim şifresi',
    connect: 'Bağlan',
    hosts: 'Çevrimiçi hostlar',
    refresh: 'Yenile',
    noHosts: 'Çevrimiçi host yok',
    connecting: 'Bağlanıyor…',
    wrongPassword: 'Şifre yanlış.',
    locked: 'Çok fazla yanlış şifre denendi. Bir süre sonra tekrar deneyin.',
    busy: 'Host meşgul: başka bir izleyiciye bağlı.',
    offline: 'Host çevrimdışı.',
    passwordRequired: 'Bu host şifre istiyor.',
    refused: 'Gateway bağlantıyı reddetti: %s',
    lost: 'Gateway bağlantısı koptu.',
    retrying: 'Gateway bağlantısı koptu; %s sn içinde yeniden denenecek…',
    unreachable: 'Gateway\'e ulaşılamıyor.',
    sessionClosed: 'Host oturumu kapattı.',
    reconnect: 'Yeniden bağlan',
    back: 'Geri',
    disconnect: 'Bağlantıyı kes',
    fit: 'Pencereye sığdır',
    actual: '1:1 (ekran pikselleri)',
    fullscreen: 'Tam ekran',
    pointerLock: 'İmleci kilitle',
    cad: 'Ctrl+Alt+Del',
    releaseKeys: 'Tuşları bırak',
    soundOn: 'Sesi aç',
    soundOff: 'Sesi kapat',
    soundStatus: 'Ses %s kbit/s',
    underruns: '%s kesinti',
    display: 'Ekran',
    clipboard: 'Pano',
    clipboardSend: 'Gönder',
    clipboardCopy: 'Kopyala',
    dismiss: 'Kaldır',
    downloaded: '%s indirildi',
    sendFile: 'Dosya gönder',
    cancel: 'İptal',
    received: '%s alındı',
    hashMismatch: '%s: SHA-256 uyuşmuyor, dosya atıldı.',
    sent: '%s gönderildi',
    sendFailed: '%s gönderilemedi',
    keyboard: 'Klavye',
    close: 'Kapat',
    extraKeys: 'Ek tuşlar',
    files: 'Dosyalar',
    settings: 'Ayarlar',
    hideControls: 'Denetimleri gizle (F8)',
    showControls: 'Denetimleri göster (F8)',
    session: 'Uzak oturum',
    controls: 'Denetimler',
    remoteScreen: 'Uzak ekran',
    left: 'Sol ok',
    up: 'Yukarı ok',
    down: 'Aşağı ok',
    right: 'Sağ ok',
    dropHint: 'Dosyaları ekranın üzerine bırakarak da gönderebilirsiniz.',
    scaling: 'Ölçek',
    viewOnly: 'Yalnızca izle (girdi gönderme)',
    autoReconnect: 'Bağlantı koparsa kendiliğinden yeniden bağlan',
    cursorDot: 'Yerel imleci nokta olarak göster',
    remoteQuality: 'Görüntü kalitesi',
    remoteFps: 'Kare hızı (fps)',
    remoteScale: 'Hostta küçült',
    hostValue: 'Hostun ayarı',
    qualityHint: 'Kalite, kare hızı ve ölçek hostta uygulanır (kare hızı hostun ayarını aşmaz); bağlantı yavaşsa host bunları kendiliğinden düşürebilir.',
    shortcutHint: 'F8 denetimleri gösterir ya da gizler.',
    displayN: 'Ekran %s',
    offlineRetry: 'Host henüz çevrimdışı; %s sn içinde yeniden denenecek…',
    lockedUntil: 'Çok fazla yanlış şifre denendi. %s sonrasında tekrar deneyin.',
    insecure: 'Uyarı: bu sayfa TLS olmadan açıldı; şifre ve ekran ağda açık gider. https:// kullanın.',
  },
  en: {
    title: 'Tolvex Remote Desktop',
    host: 'Host ID',
    password: 'Access password',
    connect: 'Connect',
    hosts: 'Hosts online',
    refresh: 'Refresh',
    noHosts: 'No host online',
    connecting: 'Connecting…',
    wrongPassword: 'Wrong password.',
    locked: 'Too many wrong passwords. Try again later.',
    busy: 'The host is busy with another viewer.',
    offline: 'The host is offline.',
    passwordRequired: 'This host needs a password.',
    refused: 'The gateway refused: %s',
    lost: 'The link to the gateway was lost.',
    retrying: 'The link to the gateway was lost; trying again in %s s…',
    unreachable: 'The gateway cannot be reached.',
    sessionClosed: 'The host ended the session.',
    reconnect: 'Reconnect',
    back: 'Back',
    disconnect: 'Disconnect',
    fit: 'Fit to the window',
    actual: '1:1 (display pixels)',
    fullscreen: 'Full screen',
    pointerLock: 'Lock pointer',
    cad: 'Ctrl+Alt+Del',
    releaseKeys: 'Release keys',
    soundOn: 'Sound on',
    soundOff: 'Sound off',
    soundStatus: 'Sound %s kbit/s',
    underruns: '%s underruns',
    display: 'Display',
    clipboard: 'Clipboard',
    clipboardSend: 'Send',
    clipboardCopy: 'Copy',
    dismiss: 'Remove',
    downloaded: '%s downloaded',
    sendFile: 'Send file',
    cancel: 'Cancel',
    received: '%s received',
    hashMismatch: '%s: SHA-256 does not match, file discarded.',
    sent: '%s sent',
    sendFailed: '%s could not be sent',
    keyboard: 'Keyboard',
    close: 'Close',
    extraKeys: 'Extra keys',
    files: 'Files',
    settings: 'Settings',
    hideControls: 'Hide controls (F8)',
    showControls: 'Show controls (F8)',
    session: 'Remote session',
    controls: 'Controls',
    remoteScreen: 'Remote screen',
    left: 'Left arrow',
    up: 'Up arrow',
    down: 'Down arrow',
    right: 'Right arrow',
    dropHint: 'Files dropped on the screen are sent too.',
    scaling: 'Scaling',
    viewOnly: 'View only (send no input)',
    autoReconnect: 'Reconnect by itself when the link is lost',
    cursorDot: 'Show the local cursor as a dot',
    remoteQuality: 'Picture quality',
    remoteFps: 'Frame rate (fps)',
    remoteScale: 'Shrink on the host',
    hostValue: "The host's setting",
    qualityHint: 'Quality, frame rate and scale are applied by the host (the frame rate never above its own); on a slow link the host may lower them by itself.',
    shortcutHint: 'F8 shows or hides the controls.',
    displayN: 'Display %s',
    offlineRetry: 'The host is not back yet; trying again in %s s…',
    lockedUntil: 'Too many wrong passwords. Try again after %s.',
    insecure: 'Warning: this page is not on TLS; the password and the screen cross the network in the clear. Use https://.',
  },
};

export function pickLanguage(languages) {
  for (const l of languages || []) {
    const base = String(l).toLowerCase().slice(0, 2);
    if (base === 'tr' || base === 'en') return base;
  }
  return 'en';
}

const lang = pickLanguage(globalThis.navigator?.languages || [globalThis.navigator?.language]);

// Every text of the page: data-t sets an element's text, data-t-label its aria-label.
export function translatePage(root) {
  for (const el of root.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const el of root.querySelectorAll('[data-t-label]')) el.setAttribute('aria-label', t(el.dataset.tLabel));
  for (const el of root.querySelectorAll('[aria-keyshortcuts]')) el.title = el.textContent || el.getAttribute('aria-label');
}

export function t(key, arg, language = lang) {
  const s = TEXTS[language]?.[key] ?? TEXTS.en[key] ?? key;
  return arg === undefined ? s : s.replace('%s', arg);
}

// When a wait ends, as a person reads it: the local time of day (24-hour), with the day and
// month when it is not today.
export function untilText(when, now = new Date(), language = lang) {
  const time = when.toLocaleTimeString(language, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  if (when.toDateString() === now.toDateString()) return time;
  return `${when.toLocaleDateString(language, { day: 'numeric', month: 'long' })} ${time}`;
}

export function language() {
  return lang;
}

// The gateway's refusal texts as a person should read them. retryAfter: the seconds a
// lock-out lasts, when the gateway said (older gateways do not).
export function refusalText(error, retryAfter = 0, now = new Date(), language = lang) {
  const e = String(error || '');
  if (e.includes('too many')) {
    const secs = Number(retryAfter);
    if (!Number.isFinite(secs) || secs <= 0 || secs > 400 * 86400) return t('locked', undefined, language);
    return t('lockedUntil', untilText(new Date(now.getTime() + secs * 1000), now, language), language);
  }
  if (e.includes('wrong password')) return t('wrongPassword', undefined, language);
  if (e.includes('busy')) return t('busy', undefined, language);
  if (e.includes('offline')) return t('offline', undefined, language);
  if (e.includes('password required')) return t('passwordRequired', undefined, language);
  return t('refused', e, language);
}
