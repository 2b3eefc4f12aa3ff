// A WebSocket server on 127.0.0.1 that works at the byte level: it answers one upgrade by
// hand and then plays a script of writes, so a test decides how frames are cut into TCP
// segments (or, over TLS, into TLS records: each write is sealed in records of its own),
// and may send what a well-behaved server never would.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "one_connection_server.hpp"

namespace wirelet_test {

// One frame as the server sends it (unmasked unless asked).
inline std::string ws_frame(unsigned opcode, const std::string& payload, bool fin = true, bool masked = false,
                            unsigned rsv = 0) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
  const unsigned char mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(mask_bit | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  } else {
    f += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((std::uint64_t(payload.size()) >> (8 * i)) & 0xFF);
  }
  if (!masked) return f + payload;
  const char key[4] = {1, 2, 3, 4};
  f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}
inline std::string ws_text(const std::string& payload) { return ws_frame(1, payload); }
inline std::string ws_close(unsigned code, const std::string& reason) {
  std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return ws_frame(8, body + reason);
}

class RawPeer : public vornik::test_support::OneConnectionServer {
 public:
  struct Step {
    std::string bytes;
    int pause_ms = 0;  // after writing
  };
  // PEM files of a certificate for "localhost" and its key.
  struct ServerCert {
    std::string cert;
    std::string key;
  };
  // What the peer does once its script is played.
  enum class After {
    answer_close,  // read until the client goes, answering its close
    read_quietly,  // read until the client goes, answering nothing, never closing
    stop_reading,  // read nothing more until the peer is destroyed
    drop,          // end the connection at once (over TLS: close_notify first), reading nothing
  };
  // `glue_first`: the first step goes out in the same write as the upgrade response.
  // `tls`: speak TLS with this certificate (the client must trust its CA).
  // `answer_fields`: header lines ("Name: value\r\n") added to the upgrade answer.
  RawPeer(std::vector<Step> script, bool glue_first, After after = After::answer_close,
          std::optional<ServerCert> tls = std::nullopt, std::string answer_fields = "")
      : answer_fields_(std::move(answer_fields)) {
    if (tls) {
      tls_context_.emplace(boost::asio::ssl::context::tls_server);
      tls_context_->use_certificate_chain_file(tls->cert);
      tls_context_->use_private_key_file(tls->key, boost::asio::ssl::context::pem);
    }
    start([this, script = std::move(script), glue_first, after](boost::asio::ip::tcp::socket& socket) {
      socket_ = &socket;
      serve(script, glue_first, after);
    });
  }
  // The client must be gone by now (a reading peer waits for it to leave).
  ~RawPeer() { finish(); }

  std::string url(const std::string& path = "/agent") const {
    if (tls_context_) return "wss://localhost:" + port() + path;
    return "ws://127.0.0.1:" + port() + path;
  }
  // Opcodes of the frames the client sent (10 for a pong, 8 for a close, 1 for text).
  std::vector<unsigned> received_opcodes() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Status codes of the close frames the client sent (0 for one without a body).
  std::vector<unsigned> received_close_codes() {
    std::lock_guard lock(mutex_);
    return close_codes_;
  }

 private:
  static std::string accept_key(const std::string& key) {
    const std::string src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(src.data()), src.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  }

  void serve(const std::vector<Step>& script, bool glue_first, After after) {
    namespace asio = boost::asio;
    if (tls_context_) {
      tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(*socket_, *tls_context_);
      tls_->handshake(asio::ssl::stream_base::server);
    }
    asio::streambuf request;
    on_stream([&](auto& stream) { asio::read_until(stream, request, "\r\n\r\n"); });
    std::string head(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
    auto at = head.find("Sec-WebSocket-Key: ");
    std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n" + answer_fields_ + "\r\n";
    std::size_t first = 0;
    if (glue_first && !script.empty()) {
      response += script[0].bytes;
      first = 1;
    }
    on_stream([&](auto& stream) { asio::write(stream, asio::buffer(response)); });
    for (std::size_t i = first; i < script.size(); ++i) {
      on_stream([&](auto& stream) { asio::write(stream, asio::buffer(script[i].bytes)); });
      if (script[i].pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(script[i].pause_ms));
    }
    if (after == After::drop) {
      // close_notify only: the client's own close_notify is never waited for.
      if (tls_) ::SSL_shutdown(tls_->native_handle());
      boost::system::error_code ec;
      socket_->close(ec);
      return;
    }
    if (after == After::stop_reading) {
      while (!stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    read_frames(after == After::answer_close);
  }

  // Client frames are masked; only their opcodes matter here. A close is answered when asked.
  void read_frames(bool answer_close) {
    namespace asio = boost::asio;
    std::string buf;
    char chunk[65536];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = 0;
      on_stream([&](auto& stream) { n = stream.read_some(asio::buffer(chunk), ec); });
      if (ec) return;
      buf.append(chunk, n);
      for (;;) {
        if (buf.size() < 2) break;
        std::uint64_t len = buf[1] & 0x7F;
        std::size_t head = 2;
        if (len == 126) {
          if (buf.size() < 4) break;
          len = (std::uint64_t(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
          head = 4;
        } else if (len == 127) {
          if (buf.size() < 10) break;
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
          head = 10;
        }
        head += 4;  // the mask key
        if (buf.size() < head + len) break;
        const unsigned opcode = buf[0] & 0x0F;
        {
          std::lock_guard lock(mutex_);
          received_.push_back(opcode);
          if (opcode == 8) {
            auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buf[head + i] ^ buf[head - 4 + i % 4]); };
            close_codes_.push_back(len >= 2 ? (unsigned(byte(0)) << 8) | byte(1) : 0);
          }
        }
        buf.erase(0, head + len);
        if (opcode == 8 && answer_close) {
          on_stream([&](auto& stream) { asio::write(stream, asio::buffer(ws_close(1000, "")), ec); });
          if (tls_) tls_->shutdown(ec);
          socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
          socket_->close(ec);
          return;
        }
      }
    }
  }

  // Runs `io` on the TLS stream when there is one, else on the socket.
  template <class Io>
  void on_stream(Io&& io) {
    if (tls_)
      io(*tls_);
    else
      io(*socket_);
  }

  std::optional<boost::asio::ssl::context> tls_context_;
  boost::asio::ip::tcp::socket* socket_ = nullptr;  // the connection, while the script runs
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  std::string answer_fields_;
  std::mutex mutex_;
  std::vector<unsigned> received_;
  std::vector<unsigned> close_codes_;
};

}  // namespace wirelet_test
