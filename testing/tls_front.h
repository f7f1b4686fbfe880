#pragma once

#include <openssl/ssl.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brantix::testing {

// HTTPS in front of a plain HTTP server on 127.0.0.1: each TLS connection is carried byte for byte
// to `backend_port`. With a client CA, a caller must present a certificate that chains to it.
class TlsFront {
 public:
  TlsFront(int backend_port, const std::string& cert_file, const std::string& key_file,
           const std::string& client_ca_file = "");
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::string Base() const;  // "https://127.0.0.1:PORT"
  int port() const { return port_; }
  // Connections whose handshake failed.
  int FailedHandshakes();

 private:
  void AcceptLoop();
  void Carry(int fd);

  const int backend_port_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  int failed_handshakes_ = 0;
  bool stopping_ = false;
};

}  // namespace brantix::testing
