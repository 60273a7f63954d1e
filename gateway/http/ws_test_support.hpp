// SPDX-License-Identifier: Apache-2.0
// A browser-like WebSocket viewer for the gateway's tests: one frame per binary message,
// from a chosen loopback address and with a chosen Host header.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <string>
#include <utility>

#include "protocol/frame.hpp"
#include "protocol/msg.hpp"
#include "util/error.hpp"

namespace tolvex::gateway::testing {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// A browser-like WebSocket viewer speaking frames, one per binary message.
class WsViewer {
 public:
  // From the loopback address `from`; `host` is the Host header (default 127.0.0.1:PORT).
  // `receiveBuffer`: the socket's receive buffer in bytes (0: the system's default).
  WsViewer(uint16_t port, const std::string& origin = "", const std::string& from = "127.0.0.1",
           const std::string& host = "", int receiveBuffer = 0)
      : ws_(ioc_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    auto& sock = beast::get_lowest_layer(ws_);
    boost::system::error_code ec;
    sock.open(boost::asio::ip::tcp::v4(), ec);
    if (receiveBuffer > 0) sock.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    sock.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(from), 0), ec);
    sock.connect(ep, ec);
    host_ = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws_.read_message_max(64u << 20);
  }
  Error Handshake() {
    beast::error_code ec;
    ws_.handshake(host_, "/ws", ec);
    ws_.binary(true);
    return ec ? Error::New(ec.message()) : Error();
  }
  void SendRaw(const std::string& bytes, bool binary = true) {
    ws_.binary(binary);
    beast::error_code ec;
    ws_.write(boost::asio::buffer(bytes), ec);
    ws_.binary(true);
  }
  void Send(const Msg& m) { SendRaw(EncodeMsgFrame(m)); }
  // The next whole message: (frame type, payload); type 0 when the link ended.
  std::pair<int, std::string> Read() {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return {0, {}};
    std::string s = beast::buffers_to_string(b.data());
    if (s.size() < HeaderSize) return {-1, s};
    auto h = ParseHeader(reinterpret_cast<const uint8_t*>(s.data()));
    if (!h.ok() || h->length != s.size() - HeaderSize) return {-1, s};
    return {h->type, s.substr(HeaderSize)};
  }
  bool ok() { return beast::get_lowest_layer(ws_).is_open(); }
  // The receive buffer the system gave the socket (it may double what was asked).
  size_t ReceiveBuffer() {
    boost::asio::socket_base::receive_buffer_size size;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).get_option(size, ec);
    return ec ? 0 : static_cast<size_t>(size.value());
  }
  Msg ReadMsg() {
    for (;;) {
      auto [type, payload] = Read();
      if (type == 0) return Msg{"<closed>"};
      if (type != FrameTypeJSON) continue;
      auto m = DecodeMsgJSON(payload);
      return m.ok() ? *m : Msg{"<bad>"};
    }
  }

 private:
  boost::asio::io_context ioc_;
  websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::string host_;
};

}  // namespace tolvex::gateway::testing
