// SPDX-License-Identifier: Apache-2.0
// The catalogue of operator texts: X(name, Turkish, English) per entry, grouped by who says
// it. Included by util/messages.hpp only; add an entry here and use it through msg::Log or
// msg::Format. Both texts take the same "{}" placeholders in the same order.
#pragma once

// clang-format off
#define TOLVEX_MESSAGES(X) \
  /* ---- entry point (host and client modes) ---- */ \
  X(kModeQuestion, \
    "Mode seçin:\n  1. Host (Bu bilgisayarı kontrol edilebilir yap)\n  2. Client (Başka bir bilgisayara bağlan)\nSeçim (1/2): ", \
    "Choose a mode:\n  1. Host (let this computer be controlled)\n  2. Client (connect to another computer)\nChoice (1/2): ") \
  X(kReconnectingIn, "⟳ Yeniden bağlanılıyor... {} sonra", "⟳ Reconnecting in {}...") \
  X(kShutdownSignal, "Kapatma sinyali alındı, temizleniyor...", "Shutdown signal received, cleaning up...") \
  X(kInvalidChoice, "Geçersiz seçim", "Invalid choice") \
  X(kInvalidMode, "Geçersiz mode: {}", "Invalid mode: {}") \
  X(kHostConfigFile, \
    "Ayarlar: {} (erişim parolası bu dosyada; host modu buradan use_tls, tls_fingerprint, tls_skip_verify, " \
    "password ve download_path değerlerini kullanır, gateway/ID/fps/kalite/ölçek komut satırından gelir)", \
    "Settings: {} (the access password is in this file; host mode uses its use_tls, tls_fingerprint, " \
    "tls_skip_verify, password and download_path; gateway, ID, fps, quality and scale come from the command line)") \
  /* ---- configuration ---- */ \
  X(kConfigLoadFailed, "Config yüklenemedi: {}, varsayılan kullanılıyor", "Could not load the config: {}; using defaults") \
  /* ---- test client ---- */ \
  X(kClientModeStarting, "CLIENT mode başlatılıyor: {}", "Starting CLIENT mode: {}") \
  X(kGatewayAddress, "Gateway: {}", "Gateway: {}") \
  X(kDownloadFolder, "Dosya indirme dizini: {}", "Download folder: {}") \
  X(kGatewayConnectError, "Gateway bağlantı hatası: {}", "Gateway connection error: {}") \
  X(kGatewayConnected, "Gateway'e bağlandı.", "Connected to the gateway.") \
  X(kClientMenu, \
    "\n--- Tolvex Remote Client ---\n1. Host listele\n2. Host'a bağlan\n3. Çıkış\nSeçim: ", \
    "\n--- Tolvex Remote Client ---\n1. List hosts\n2. Connect to a host\n3. Quit\nChoice: ") \
  X(kHostIDPrompt, "Host ID: ", "Host ID: ") \
  X(kQuitting, "Çıkış yapılıyor...", "Quitting...") \
  X(kListRequestFailed, "Liste isteği gönderilemedi: {}", "Could not send the list request: {}") \
  X(kListReplyFailed, "Liste yanıtı alınamadı: {}", "No answer to the list request: {}") \
  X(kUnexpectedReply, "Beklenmeyen yanıt: {}", "Unexpected reply: {}") \
  X(kDecodeError, "Decode hatası: {}", "Decode error: {}") \
  X(kJSONParseError, "JSON parse hatası: {}", "JSON parse error: {}") \
  X(kHostsOnline, "=== Çevrimiçi Hostlar ===", "=== Hosts online ===") \
  X(kNoHosts, "(yok)", "(none)") \
  X(kPeerError, "Hata: {}", "Error: {}") \
  X(kHostClosed, "Host bağlantıyı kapattı", "The host closed the connection") \
  X(kFrameReceived, "Frame #{} alındı ({} bytes, {}x{})", "Frame #{} received ({} bytes, {}x{})") \
  X(kHostScreenInfo, "Host ekran bilgisi: {}x{}", "Host screen: {}x{}") \
  X(kConnectingToHost, "Host'a bağlanılıyor: {}", "Connecting to host: {}") \
  X(kConnectRequestFailed, "Connect isteği gönderilemedi: {}", "Could not send the connect request: {}") \
  X(kConnectReplyFailed, "Connect yanıtı alınamadı: {}", "No answer to the connect request: {}") \
  X(kConnectionError, "Bağlantı hatası: {}", "Connection error: {}") \
  X(kSessionConnected, "Bağlantı kuruldu! Session: {}", "Connected! Session: {}") \
  X(kWaitingForHostData, "Host'tan veri bekleniyor...", "Waiting for data from the host...") \
  X(kSendFileHint, "Dosya göndermek için dosya yolunu yazıp Enter'a basın", "To send a file, type its path and press Enter") \
  X(kQuitHint, "Çıkmak için 'q' yazın", "Type 'q' to leave") \
  X(kClosingConnection, "Bağlantı kapatılıyor...", "Closing the connection...") \
  X(kClientFileNotFound, "[HATA] Dosya bulunamadı: {}", "[ERROR] File not found: {}") \
  X(kLinkLost, "Bağlantı koptu: {}", "Connection lost: {}") \
  X(kGatewayNotAnswering, "Gateway yanıt vermiyor, bağlantı kapatılıyor", "The gateway does not answer; closing the connection") \
  /* ---- the session (host and console) ---- */ \
  X(kPongTimeout, "Bağlantı kayboldu (pong timeout)", "Connection lost (pong timeout)") \
  X(kGatewayError, "Gateway hatası: {}", "Gateway error: {}") \
  X(kHeartbeatFailed, "Heartbeat gönderilemedi: {}", "Could not send the heartbeat: {}") \
  X(kStreamStarted, "[STREAM] Başladı", "[STREAM] Started") \
  X(kStreamEnded, "[STREAM] Sonlandı", "[STREAM] Ended") \
  X(kStreamSendError, "[STREAM] Gönderim hatası: {}", "[STREAM] Send error: {}") \
  X(kViewerSettings, "[STREAM] İzleyici ayarları: kalite {}, {} fps, ölçek %{}", "[STREAM] Viewer settings: quality {}, {} fps, scale {}%") \
  X(kViewerSettingsBadQuality, "[STREAM] İzleyici ayarları reddedildi: kalite {} (1..100 olmalı)", \
    "[STREAM] Viewer settings refused: quality {} (must be 1..100)") \
  X(kViewerSettingsBadFPS, "[STREAM] İzleyici ayarları reddedildi: {} fps (1..{} olmalı)", \
    "[STREAM] Viewer settings refused: {} fps (must be 1..{})") \
  X(kViewerSettingsBadScale, "[STREAM] İzleyici ayarları reddedildi: ölçek %{} (25..100 olmalı)", \
    "[STREAM] Viewer settings refused: scale {}% (must be 25..100)") \
  X(kLayoutChanged, "[MONITOR] Ekran düzeni değişti: {} ({}x{})", "[MONITOR] The display layout changed: {} ({}x{})") \
  X(kTofuNewFingerprint, "TOFU: Yeni sunucu parmak izi tespit edildi", "TOFU: a new server fingerprint was seen") \
  X(kTofuSaveFailed, "TOFU: Parmak izi kaydedilemedi: {}", "TOFU: could not save the fingerprint: {}") \
  X(kTofuSaved, "TOFU: Parmak izi kaydedildi", "TOFU: fingerprint saved") \
  /* ---- host mode ---- */ \
  X(kHostModeStarting, "HOST mode başlatılıyor: {}", "Starting HOST mode: {}") \
  X(kHostScreen, "Ekran: {}x{} → Gönderilen: {}x{} (scale: {}%)", "Screen: {}x{} → sent: {}x{} (scale: {}%)") \
  X(kCaptureTesting, "Ekran yakalama testi yapılıyor...", "Testing the screen capture...") \
  X(kCaptureTestFailed, "HATA: Ekran yakalanamıyor: {}", "ERROR: cannot capture the screen: {}") \
  X(kCaptureTestPassed, "Test başarılı! Yakalanan: {} bytes", "Test passed! Captured: {} bytes") \
  X(kNoInputInjection, "UYARI: Input enjeksiyonu mevcut değil!", "WARNING: input injection is not available!") \
  X(kNoInputCommands, "       Input komutları çalışmayacak.", "       Input commands will not work.") \
  X(kTLSActive, "TLS bağlantısı aktif", "TLS is on") \
  X(kHostRegistered, "Gateway'e bağlandı. Host ID: {} ({})", "Connected to the gateway. Host ID: {} ({})") \
  X(kWaitingForViewer, "Bağlantı bekleniyor...", "Waiting for a viewer...") \
  X(kHostConnectRequest, "Bağlantı isteği: session={}, client={}", "Connection request: session={}, client={}") \
  X(kAcceptFailed, "Accept gönderilemedi: {}", "Could not send the accept: {}") \
  X(kViewerAccepted, "Bağlantı kabul edildi, stream başlıyor...", "Connection accepted, the stream starts...") \
  X(kMonitorListSent, "Monitor listesi gönderildi: {} ekran", "Monitor list sent: {} display(s)") \
  X(kClientLeft, "Client bağlantıyı kapattı", "The client closed the connection") \
  X(kBadDataFrame, "DataFrame decode hatası: {}", "DataFrame decode error: {}") \
  X(kBadMonitorIndex, "[MONITOR] Geçersiz ekran index: {} (max: {})", "[MONITOR] Invalid display index: {} (max: {})") \
  X(kMonitorSwitched, "[MONITOR] Ekran değiştirildi: {} ({}x{})", "[MONITOR] Display switched: {} ({}x{})") \
  X(kResolutionUpdateError, "[MONITOR] Screen resolution update hatası: {}", "[MONITOR] Screen resolution update error: {}") \
  /* ---- file transfers (host, client, console) ---- */ \
  X(kFileStartError, "[DOSYA] Başlatma hatası: {}", "[FILE] Start error: {}") \
  X(kFileReceiving, "[DOSYA] ↓ Alınıyor: {} ({})", "[FILE] ↓ Receiving: {} ({})") \
  X(kFileChunkError, "[DOSYA] Chunk hatası: {}", "[FILE] Chunk error: {}") \
  X(kFileEndError, "[DOSYA] Tamamlama hatası: {}", "[FILE] Completion error: {}") \
  X(kFileSaved, "[DOSYA] ✓ Kaydedildi: {}", "[FILE] ✓ Saved: {}") \
  X(kFileSendError, "[DOSYA] Gönderme hatası: {}", "[FILE] Send error: {}") \
  X(kFileSending, "[DOSYA] ↑ Gönderiliyor: {} ({})", "[FILE] ↑ Sending: {} ({})") \
  X(kFileProgress, "[DOSYA] {}: %{}", "[FILE] {}: {}%") \
  X(kFileSent, "[DOSYA] ✓ {} tamamlandı → {}", "[FILE] ✓ {} sent → {}") \
  X(kErrFileOpen, "dosya açılamadı: %w", "cannot open the file: %w") \
  X(kErrFileStat, "dosya bilgisi alınamadı: %w", "cannot read the file's details: %w") \
  X(kErrSendDirectory, "dizin gönderilemez", "a folder cannot be sent") \
  X(kErrHash, "hash hesaplanamadı: %w", "cannot compute the hash: %w") \
  X(kErrSeek, "seek başarısız: %w", "seek failed: %w") \
  X(kErrFileSize, "geçersiz dosya boyutu", "invalid file size") \
  X(kErrChunkCount, "chunk sayısı dosya boyutuyla uyumsuz", "the chunk count does not fit the file size") \
  X(kErrFileCreate, "dosya oluşturulamadı: %w", "cannot create the file: %w") \
  X(kErrChunkDecode, "chunk decode hatası: %w", "chunk decode error: %w") \
  X(kErrChunkOverflow, "chunk duyurulan dosya boyutunu aşıyor: {} bayt duyuruldu, {} bayt geldi", \
    "the chunks exceed the announced file size: {} bytes announced, {} bytes came") \
  X(kErrFileGone, "dosya bulunamadı: %w", "file not found: %w") \
  /* ---- console ---- */ \
  X(kConsolePasswordLabel, "Parola:", "Password:") \
  X(kConsoleHostIDLabel, "Host ID:", "Host ID:") \
  X(kConsoleLinkLabel, "Bağlantı:", "Link:") \
  X(kConsoleLinkConnected, "{} ({}), {} izleyici", "{} ({}), {} viewer(s)") \
  X(kConsoleLinkDown, "bağlı değil (gateway {})", "not connected (gateway {})") \
  X(kConsoleLinkTLS, "TLS", "TLS") \
  X(kConsoleLinkPlain, "TLS yok", "no TLS") \
  X(kConsoleHelp, \
    "Komutlar:\n  s - Durum göster\n  p - Parolayı yenile\n  g - Gateway değiştir\n  t - TLS parmak izi ayarla\n" \
    "  f - Dosya gönder → Viewer'a\n  r - Yeniden bağlan\n  q - Çıkış\n", \
    "Commands:\n  s - Show the status\n  p - New password\n  g - Change the gateway\n  t - Set the TLS fingerprint\n" \
    "  f - Send a file → to the viewer\n  r - Reconnect\n  q - Quit\n") \
  X(kConsoleIncomingFiles, "  📁 Gelen dosyalar: {}", "  📁 Received files: {}") \
  X(kConsoleReconnecting, "Yeniden bağlanılıyor...", "Reconnecting...") \
  X(kConsoleClosing, "Kapatılıyor...", "Closing...") \
  X(kConsoleUnknownCommand, "Bilinmeyen komut: {} (h = yardım)", "Unknown command: {} (h = help)") \
  X(kConsoleNewPassword, "Yeni parola: {}", "New password: {}") \
  X(kConsoleReconnectForPassword, "Yeni parola için yeniden bağlanılıyor...", "Reconnecting for the new password...") \
  X(kConsoleNewGatewayPrompt, "Yeni gateway adresi [{}]: ", "New gateway address [{}]: ") \
  X(kConsoleCancelled, "İptal edildi", "Cancelled") \
  X(kConsoleGatewayChanged, "Gateway değiştirildi: {}", "Gateway changed: {}") \
  X(kConsoleReconnectForGateway, "Yeni gateway için yeniden bağlanılıyor...", "Reconnecting to the new gateway...") \
  X(kConsoleCurrentFingerprint, "Mevcut parmak izi: {}", "Current fingerprint: {}") \
  X(kConsoleFingerprintPrompt, "TLS parmak izini girin (boş = TOFU modu):\n> ", "Enter the TLS fingerprint (empty = trust on first use):\n> ") \
  X(kConsoleFingerprintSet, "TLS parmak izi ayarlandı: {}", "TLS fingerprint set: {}") \
  X(kConsoleFingerprintCleared, "TLS parmak izi temizlendi (TOFU modu aktif)", "TLS fingerprint cleared (trust on first use)") \
  X(kConsoleReconnectForSettings, "Yeni ayarlar için yeniden bağlanılıyor...", "Reconnecting with the new settings...") \
  X(kConsoleProgressIn, "[DOSYA] ↓ {}: %{} ({})", "[FILE] ↓ {}: {}% ({})") \
  X(kConsoleProgressOut, "[DOSYA] ↑ {}: %{} ({})", "[FILE] ↑ {}: {}% ({})") \
  X(kConsoleFileDone, " - Tamamlandı!", " - Done!") \
  X(kConsoleNoSession, "[DOSYA] Hata: Aktif oturum yok. Önce bir izleyici bağlanmalı.", "[FILE] Error: no active session. A viewer must connect first.") \
  X(kConsoleFilePathPrompt, "Dosya yolu (Viewer'a gönderilecek): ", "File path (sent to the viewer): ") \
  X(kConsoleFileNotFound, "[DOSYA] Hata: Dosya bulunamadı: {}", "[FILE] Error: file not found: {}") \
  X(kConsoleFileError, "[DOSYA] Hata: {}", "[FILE] Error: {}") \
  X(kConsoleFileSending, "[DOSYA] ↑ Viewer'a gönderiliyor: {} ({})", "[FILE] ↑ Sending to the viewer: {} ({})") \
  X(kTofuTitle, "           TOFU - İlk Bağlantı Doğrulaması", "           TOFU - first connection check") \
  X(kTofuFirstTime, "  Bu sunucuya ilk kez bağlanıyorsunuz.", "  You are connecting to this server for the first time.") \
  X(kTofuFingerprint, "  Sunucu sertifikası parmak izi:", "  The server certificate's fingerprint:") \
  X(kTofuQuestion, "  Bu sunucuya güveniyor musunuz?", "  Do you trust this server?") \
  X(kTofuAccept, "Kabul et (e/H): ", "Accept (y/N): ") \
  X(kConsoleGatewayPrompt, "Gateway adresi [{}]: ", "Gateway address [{}]: ") \
  X(kConsoleConnectRequest, "Bağlantı isteği: session={}", "Connection request: session={}") \
  X(kConsoleStreamStarted, "Stream başladı ({} izleyici)", "Stream started ({} viewer(s))") \
  X(kConsoleViewerLeft, "İzleyici ayrıldı ({} kaldı)", "The viewer left ({} remaining)") \
  X(kConsoleFileSavingTo, "[DOSYA] Kayıt yeri: {}", "[FILE] Saved to: {}") \
  X(kConsoleFileReceived, "[DOSYA] ✓ Tamamlandı: {}", "[FILE] ✓ Done: {}") \
  X(kConsoleMonitorSwitched, "Monitör değiştirildi: {} ({}x{})", "Display switched: {} ({}x{})") \
  X(kConsoleResolutionUpdateError, "Screen resolution update hatası: {}", "Screen resolution update error: {}") \
  X(kConsoleHeartbeatError, "Heartbeat hatası: {}", "Heartbeat error: {}") \
  X(kConfigSaveFailed, "config.json kaydedilemedi: {}", "Could not save config.json: {}") \
  X(kConsoleConnecting, "Bağlanıyor...", "Connecting...") \
  X(kConsoleScreen, "Ekran: {}x{}", "Screen: {}x{}") \
  X(kConsoleCaptureError, "Ekran yakalama hatası: {}", "Screen capture error: {}") \
  X(kTofuRejected, "TOFU: Bağlantı reddedildi", "TOFU: connection refused") \
  X(kConsoleConnectedTLS, "Bağlandı (TLS): {}", "Connected (TLS): {}") \
  X(kConsoleConnected, "Bağlandı: {}", "Connected: {}") \
  X(kConsoleReconnectAttempt, "Yeniden bağlanma denemesi #{}...", "Reconnect attempt #{}...") \
  X(kConsoleReconnected, "Yeniden bağlandı!", "Reconnected!") \
  X(kConsoleWorkersSlow, "Bağlantı işçileri 5 sn içinde durmadı, devam ediliyor", "The link's workers did not stop within 5 s; going on") \
  X(kConsoleDisconnected, "Bağlantı kesildi", "Disconnected") \
  /* ---- input ---- */ \
  X(kInputError, "Input hatası: {}", "Input error: {}") \
  X(kInputWarningTitle, "  ⚠  UYARI: KLAVYE/FARE KONTROLÜ ÇALIŞMAYACAK", "  ⚠  WARNING: KEYBOARD/MOUSE CONTROL WILL NOT WORK") \
  X(kInputWarningViewOnly, "  Görüntü aktarımı çalışır ama input injection devre dışı.", "  The picture is sent, but input injection is off.") \
  X(kInputWarningReason, "  Sebep: {}", "  Reason: {}") \
  X(kInputWarningUserFix, \
    "  ÇÖZÜM — 2 seçenekten biri:\n\n  [1] sudo ile çalıştır (en hızlı):\n      sudo tolvex-remote ...\n\n" \
    "  [2] Kullanıcıyı 'input' grubuna ekle (bir kere yap, unut):\n      sudo usermod -aG input $USER\n" \
    "      # sonra logout/login yap\n\n  Alternatif fallback (Wayland için zaten çalışmaz):\n      sudo apt install xdotool", \
    "  FIX — one of two:\n\n  [1] run it with sudo (quickest):\n      sudo tolvex-remote ...\n\n" \
    "  [2] add the user to the 'input' group (once):\n      sudo usermod -aG input $USER\n" \
    "      # then log out and in again\n\n  Other fallback (not for Wayland):\n      sudo apt install xdotool") \
  X(kInputWarningRootFix, \
    "  Root olarak çalışıyorsun ama /dev/uinput yok.\n\n  ÇÖZÜM:\n      sudo modprobe uinput\n" \
    "      # boot'ta otomatik yüklensin:\n      echo uinput | sudo tee /etc/modules-load.d/uinput.conf", \
    "  Running as root, but there is no /dev/uinput.\n\n  FIX:\n      sudo modprobe uinput\n" \
    "      # load it at every boot:\n      echo uinput | sudo tee /etc/modules-load.d/uinput.conf") \
  X(kInputXdotoolFound, "[INPUT] xdotool runtime'da tespit edildi, aktifleştiriliyor", "[INPUT] xdotool found at run time, now in use") \
  X(kInputXteFound, "[INPUT] xte runtime'da tespit edildi, aktifleştiriliyor", "[INPUT] xte found at run time, now in use") \
  X(kInputUnicodeError, "⚠ UNICODE HATASI: Türkçe karakter ({}) yazılamıyor — xdotool gerekli", "⚠ UNICODE ERROR: cannot type the character {}: xdotool is needed") \
  X(kInputUnicodeFix, "  Çözüm: sudo apt install xdotool", "  Fix: sudo apt install xdotool") \
  /* ---- screen capture and clipboard back ends ---- */ \
  X(kCaptureWayland, "Ekran yakalama: Wayland (wlr-screencopy, {}), {} ekran", "Screen capture: Wayland (wlr-screencopy, {}), {} display(s)") \
  X(kCaptureNoScreencopy, \
    "UYARI: Wayland bileşik yöneticisi ({}) ekran kopyalama (wlr-screencopy) sunmuyor (GNOME, KDE gibi): " \
    "yalnızca XWayland'deki X uygulamaları görünür, masaüstünün geri kalanı siyah kalır. Tam masaüstü " \
    "için X11 oturumu ya da wlroots tabanlı bir bileşik yönetici (sway, Hyprland, river, Wayfire, labwc) " \
    "kullanın.{} Ekran yakalama: X11", \
    "WARNING: the Wayland compositor ({}) offers no screen copy (wlr-screencopy), as GNOME and KDE: " \
    "only XWayland's X programs are visible, the rest of the desktop stays black. For the whole desktop " \
    "use an X11 session or a wlroots compositor (sway, Hyprland, river, Wayfire, labwc).{} Screen capture: X11") \
  X(kCaptureWaylandUnreachable, "Wayland bileşik yöneticisine ({}) bağlanılamadı: {}. Ekran yakalama: X11", \
    "Could not reach the Wayland compositor ({}): {}. Screen capture: X11") \
  X(kCaptureX11, "Ekran yakalama: X11", "Screen capture: X11") \
  X(kClipboardNoTool, "Pano: araç yok (xclip ya da xsel kurun), pano eşitlemesi kapalı", "Clipboard: no tool (install xclip or xsel); clipboard sync is off") \
  X(kClipboardX11, "Pano: X11 ({})", "Clipboard: X11 ({})") \
  X(kClipboardWayland, "Pano: Wayland (wlr-data-control, {})", "Clipboard: Wayland (wlr-data-control, {})") \
  X(kClipboardWaylandUnreachable, "Pano: Wayland bileşik yöneticisine ({}) bağlanılamadı: {}. ", "Clipboard: could not reach the Wayland compositor ({}): {}. ") \
  X(kClipboardNoDataControl, "Pano: Wayland bileşik yöneticisi ({}) pano erişimi (wlr-data-control) sunmuyor. ", "Clipboard: the Wayland compositor ({}) offers no clipboard access (wlr-data-control). ") \
  X(kClipboardNoWlClipboard, "wl-clipboard kurulu değil. ", "wl-clipboard is not installed. ") \
  X(kClipboardWlTools, "Pano: wl-paste/wl-copy", "Clipboard: wl-paste/wl-copy") \
  X(kClipboardNotSent, "Pano içeriği gönderilmedi: {} ({} bayt)", "Clipboard content not sent: {} ({} bytes)") \
  X(kClipboardTooLarge, "çok büyük", "too large") \
  X(kClipboardNotUTF8, "UTF-8 metin değil", "not UTF-8 text") \
  X(kClipboardWaylandLost, "Pano: Wayland bileşik yöneticisiyle bağlantı koptu, yeniden bağlanılacak", "Clipboard: lost the Wayland compositor; reconnecting")
// clang-format on
