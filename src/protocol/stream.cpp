// SPDX-License-Identifier: Apache-2.0
// Streams over non-blocking sockets, plain or TLS, with poll-based deadlines.
//
// TLS: an SSL object must not be used by two threads at once, yet the link's reader and its
// writers run concurrently. Every SSL_* call therefore holds sslMu_, but only for the
// non-blocking call itself; waiting for the socket happens outside the lock, so a reader
// parked in poll() never holds up a writer. Close() touches no SSL state: it marks the stream
// closed and shuts the socket down, which wakes every poll(); the descriptor and the SSL
// object are freed only by the destructor, when no thread can be inside them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>

#include "protocol/stream.hpp"

#include "protocol/net.hpp"
#include "util/mutex.hpp"

namespace tolvex {
namespace net {

Error waitFd(int fd, short events, TimePoint deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != TimePoint{}) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return ErrIOTimeout;
      // Round up so a wait never ends just before the deadline and spins.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return ErrnoError("poll", errno);
  }
}

namespace {

std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "unix";
}

}  // namespace

std::string localAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return formatAddr(ss);
}

std::string remoteAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return formatAddr(ss);
}

std::string takeSSLError(const std::string& fallback) {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

namespace {

class SocketStream final : public Stream {
 public:
  SocketStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    std::string net = "tcp";
    std::string local = localAddr(fd_), remote = remoteAddr(fd_);
    if (local == "unix") {
      net = "unix";
      local = remote = "";
    }
    readPrefix_ = "read " + net + " " + local + (remote.empty() ? "" : "->" + remote) + ": %w";
    writePrefix_ = "write " + net + " " + local + (remote.empty() ? "" : "->" + remote) + ": %w";
  }

  ~SocketStream() override {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }

  void SetReadDeadline(TimePoint t) override { readDeadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(TimePoint t) override { writeDeadline_.store(t.time_since_epoch().count()); }

  Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (closed_.load()) return Wrap(ErrClosed, readPrefix_);
      short want = POLLIN;
      if (!ssl_) {
        ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
        if (r > 0) return static_cast<size_t>(r);
        if (r == 0) return closed_.load() ? Wrap(ErrClosed, readPrefix_) : ErrEOF;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(readPrefix_, errno);
      } else {
        int r, e;
        std::string sslErr;
        {
          MutexLock lock(sslMu_);
          ERR_clear_error();
          r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
          e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
          if (e == SSL_ERROR_SSL) sslErr = takeSSLError("tls error");
        }
        int savedErrno = errno;
        if (r > 0) return static_cast<size_t>(r);
        if (closed_.load()) return Wrap(ErrClosed, readPrefix_);
        switch (e) {
          case SSL_ERROR_WANT_READ: want = POLLIN; break;
          case SSL_ERROR_WANT_WRITE: want = POLLOUT; break;
          case SSL_ERROR_ZERO_RETURN: return ErrEOF;
          case SSL_ERROR_SYSCALL:
            if (savedErrno == 0 || savedErrno == EAGAIN) return ErrEOF;
            return fail(readPrefix_, savedErrno);
          default: return Wrap(Error::New(sslErr.empty() ? "tls error" : sslErr), readPrefix_);
        }
      }
      if (Error err = waitFd(fd_, want, deadline(readDeadline_)); !err.ok()) return Wrap(err, readPrefix_);
    }
  }

  Error Write(const uint8_t* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      if (closed_.load()) return Wrap(ErrClosed, writePrefix_);
      short want = POLLOUT;
      if (!ssl_) {
        ssize_t r = ::send(fd_, buf + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) {
          done += static_cast<size_t>(r);
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(writePrefix_, errno);
      } else {
        int r, e;
        std::string sslErr;
        {
          MutexLock lock(sslMu_);
          ERR_clear_error();
          r = SSL_write(ssl_, buf + done, static_cast<int>(std::min<size_t>(n - done, INT_MAX)));
          e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
          if (e == SSL_ERROR_SSL) sslErr = takeSSLError("tls error");
        }
        int savedErrno = errno;
        if (r > 0) {
          done += static_cast<size_t>(r);
          continue;
        }
        if (closed_.load()) return Wrap(ErrClosed, writePrefix_);
        switch (e) {
          case SSL_ERROR_WANT_WRITE: want = POLLOUT; break;
          case SSL_ERROR_WANT_READ: want = POLLIN; break;
          case SSL_ERROR_SYSCALL: return fail(writePrefix_, savedErrno ? savedErrno : EPIPE);
          default: return Wrap(Error::New(sslErr.empty() ? "tls error" : sslErr), writePrefix_);
        }
      }
      if (Error err = waitFd(fd_, want, deadline(writeDeadline_)); !err.ok()) return Wrap(err, writePrefix_);
    }
    return {};
  }

  Error Close() override {
    if (closed_.exchange(true)) return ErrClosed;
    // Wakes every thread waiting in poll() on this socket; see the comment at the top.
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  static TimePoint deadline(const std::atomic<TimePoint::rep>& d) {
    return TimePoint(TimePoint::duration(d.load()));
  }
  Error fail(const std::string& prefix, int errnum) {
    if (closed_.load()) return Wrap(ErrClosed, prefix);
    std::string text = ErrnoError("", errnum).text();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Wrap(Error::New(text), prefix);
  }

  const int fd_;
  SSL* const ssl_ PT_GUARDED_BY(sslMu_);  // OpenSSL objects are not thread-safe: one call at a time
  Mutex sslMu_;
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint::rep> readDeadline_{0};
  std::atomic<TimePoint::rep> writeDeadline_{0};
  std::string readPrefix_;
  std::string writePrefix_;
};

}  // namespace

std::unique_ptr<Stream> newTLSStream(int fd, SSL* ssl) { return std::make_unique<SocketStream>(fd, ssl); }

}  // namespace net

std::unique_ptr<Stream> NewSocketStream(int fd) { return std::make_unique<net::SocketStream>(fd, nullptr); }

}  // namespace tolvex
