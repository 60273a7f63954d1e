// The page's texts in Turkish and English, chosen by the browser's language.

const TEXTS = {
  tr: {
    title: 'Tolvex Uzak Masaüstü',
    host: 'Host ID',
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
    fit: 'Sığdır',
    actual: '1:1',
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
    fit: 'Fit',
    actual: '1:1',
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

export function t(key, arg) {
  const s = TEXTS[lang][key] ?? TEXTS.en[key] ?? key;
  return arg === undefined ? s : s.replace('%s', arg);
}

export function language() {
  return lang;
}

// The gateway's refusal texts as a person should read them.
export function refusalText(error) {
  const e = String(error || '');
  if (e.includes('too many')) return t('locked');
  if (e.includes('wrong password')) return t('wrongPassword');
  if (e.includes('busy')) return t('busy');
  if (e.includes('offline')) return t('offline');
  if (e.includes('password required')) return t('passwordRequired');
  return t('refused', e);
}
