// SPDX-License-Identifier: Apache-2.0
// Link throughput on loopback: control messages per second through writeMsg + readMsg, and
// SendScreenFrame of a 200 KB image over plain TCP and over TLS (an in-process TLS server
// with a self-signed certificate drains the bytes).
#include "bench_main.hpp"
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "protocol/frame_io.hpp"
#include "protocol/gateway_conn.hpp"

namespace tolvex {
namespace {

int listenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) std::abort();
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A connected TCP pair on loopback, both ends with TCP_NODELAY.
std::pair<int, int> tcpPair() {
  int port = 0;
  int lfd = listenLoopback(&port);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // The connect completes against the listen queue before accept4 is called, so one thread can
  // build both ends; the listener is closed right after because only this one pair is needed.
  if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  close(lfd);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

// Each iteration is one write followed by one read on the same thread, so the timed round trip
// covers encoding, the loopback transfer and decoding of a single message, with nothing in flight
// between iterations.
void BM_WriteReadMsg(benchmark::State& state) {
  auto [a, b] = tcpPair();
  auto w = NewSocketStream(a);
  auto r = NewSocketStream(b);
  DataFrame df;
  df.Type = FrameTypeMouse;
  df.Timestamp = 1700000000000;
  df.MouseX = 640;
  df.MouseY = 480;
  Msg m;
  m.Type = "data";
  m.SessionID = "0123456789abcdef";
  // The mouse frame is base64-encoded once, before the loop, so the iterations time only writeMsg
  // and readMsg.
  m.PayloadB64 = EncodeDataFrame(df).value();
  for (auto _ : state) {
    if (Error err = writeMsg(*w, m); !err.ok()) state.SkipWithError(err.text().c_str());
    auto got = readMsg(*r);
    if (!got.ok()) state.SkipWithError(got.error().text().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time, because the work is split between the kernel and both socket ends rather than being
// this thread's CPU alone.
BENCHMARK(BM_WriteReadMsg)->UseRealTime();

// Pipelined: a writer thread streams messages while the benchmark thread reads them.
void BM_WriteReadMsgPipelined(benchmark::State& state) {
  auto [a, b] = tcpPair();
  auto w = NewSocketStream(a);
  auto r = NewSocketStream(b);
  Msg m;
  m.Type = "ping";
  std::atomic<bool> stop{false};
  // The writer thread keeps the socket filled with ping messages. It leaves at its next loop test
  // once stop is set, or as soon as writeMsg reports an error.
  std::jthread writer([&] {
    while (!stop.load() && writeMsg(*w, m).ok()) {
    }
  });
  for (auto _ : state) {
    auto got = readMsg(*r);
    if (!got.ok()) state.SkipWithError(got.error().text().c_str());
  }
  // stop is set before the streams are closed, so an error from the writer's last writeMsg happens
  // during shutdown only; join waits for that exit.
  stop = true;
  (void)r->Close();
  (void)w->Close();
  writer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteReadMsgPipelined)->UseRealTime();

// 200,000 bytes, a decimal 200 KB.
constexpr size_t kScreenFrameSize = 200 * 1000;

void BM_SendScreenFramePlain(benchmark::State& state) {
  auto [a, b] = tcpPair();
  GatewayConn conn(NewSocketStream(a), "host", "h");
  conn.SetSession("0123456789abcdef0123456789abcdef");
  // Reads the far end in 1 MiB pieces and discards them, so the sender never stalls on a full
  // receive buffer. read returns 0 after conn.Close(), which is why Close must come before
  // drain.join().
  std::jthread drain([fd = b] {
    std::vector<char> buf(1 << 20);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  });
  const std::string jpeg(kScreenFrameSize, '\x5a');
  for (auto _ : state) {
    if (Error err = conn.SendScreenFrame(jpeg); !err.ok()) state.SkipWithError(err.text().c_str());
  }
  (void)conn.Close();
  drain.join();
  // Counts only the picture bytes, not the framing that SendScreenFrame adds.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kScreenFrameSize));
}
BENCHMARK(BM_SendScreenFramePlain)->UseRealTime();

// A TLS gateway stand-in: answers the hello, then reads and discards everything.
class TLSDrain {
 public:
  // Builds a throwaway self-signed server identity: a P-256 key and an X.509 v3 certificate (the
  // version field value 2 means v3) with serial 1, valid from now for 86400 s (one day). Its
  // subject and issuer are both CN=bench, and it is signed with SHA-256.
  TLSDrain() {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, pkey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, pkey, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, pkey);
    // The SSL_CTX holds its own references after the two use calls, so the local certificate and
    // key are released here.
    X509_free(cert);
    EVP_PKEY_free(pkey);
    lfd_ = listenLoopback(&port_);
    // The thread starts last because serve reads ctx_ and lfd_, which must already be set.
    thread_ = std::jthread([this] { serve(); });
  }
  // The join comes first: serve uses lfd_ and ctx_ until its connection ends, so they can be
  // closed and freed only afterwards.
  ~TLSDrain() {
    thread_.join();
    close(lfd_);
    SSL_CTX_free(ctx_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Serves exactly one connection. A failed handshake or an empty first read goes straight to
  // cleanup.
  void serve() {
    int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buf(1 << 17);
      // The hello frame arrives in one write; answer it, then drain.
      if (SSL_read(ssl, buf.data(), int(buf.size())) > 0) {
        Msg hello;
        hello.Type = "hello";
        std::string frame = EncodeMsgFrame(hello);
        SSL_write(ssl, frame.data(), int(frame.size()));
        // Loops until SSL_read returns 0 or less, meaning the peer closed or an error occurred.
        while (SSL_read(ssl, buf.data(), int(buf.size())) > 0) {
        }
      }
    }
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

void BM_SendScreenFrameTLS(benchmark::State& state) {
  TLSDrain server;
  auto conn = NewGatewayConnTLS(server.addr(), "host", "h", "", "", TLSOptions{true, "", true});
  if (!conn.ok()) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  (*conn)->SetSession("0123456789abcdef0123456789abcdef");
  const std::string jpeg(kScreenFrameSize, '\x5a');
  for (auto _ : state) {
    if (Error err = (*conn)->SendScreenFrame(jpeg); !err.ok()) state.SkipWithError(err.text().c_str());
  }
  (void)(*conn)->Close();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kScreenFrameSize));
}
BENCHMARK(BM_SendScreenFrameTLS)->UseRealTime();

// Pure CPU work, so no real time is used. The keyboard frame is encoded once, and only
// DecodeDataFrame is timed.
void BM_DecodeDataFrame(benchmark::State& state) {
  DataFrame df;
  df.Type = FrameTypeKeyboard;
  df.Timestamp = 1700000000000;
  df.KeyCode = 65;
  df.KeyChar = "a";
  df.KeyAction = 1;
  df.KeyShift = true;
  std::string b64 = EncodeDataFrame(df).value();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeDataFrame(b64));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeDataFrame);

}  // namespace
}  // namespace tolvex

TOLVEX_BENCHMARK_MAIN()
