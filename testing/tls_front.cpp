/*
 * Ends TLS on a loopback port and relays the decrypted bytes to a plain server behind it. One
 * thread accepts connections and gives each its own worker, which does the handshake, connects to
 * the backend and copies both ways until a side ends. mu_ guards the stop flag, the worker list
 * and the failure count. The destructor ends the accepting thread before it joins the workers, so
 * the list can no longer grow, and frees the SSL context last because workers use it.
 */
#include "testing/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace brantix::testing {
namespace {

int ListenLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    throw std::runtime_error("tls front: cannot listen");
  }
  return fd;
}

// Returns -1 on failure, in which case Carry skips its loop and the client sees the connection end
// without an answer.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TlsFront::TlsFront(int backend_port, const std::string& cert_file, const std::string& key_file,
                   const std::string& client_ca_file)
    : backend_port_(backend_port) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx_);
    throw std::runtime_error("tls front: cannot load the certificate");
  }
  if (!client_ca_file.empty()) {
    SSL_CTX_load_verify_locations(ctx_, client_ca_file.c_str(), nullptr);
    // SSL_VERIFY_PEER alone would still let in a client that sends no certificate; the second flag
    // makes that handshake fail.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // A client that resumes its session on a second connection needs this with verification.
    static const unsigned char kContext[] = "brantix-test";
    SSL_CTX_set_session_id_context(ctx_, kContext, sizeof kContext - 1);
  }
  listen_fd_ = ListenLoopback(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // The socket was bound to port 0, so the number the system chose has to be read back.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsFront::~TlsFront() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Wakes the accept4 call that the acceptor is blocked in. The flag is set first, so the acceptor
  // finds it on waking and returns.
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // The threads are taken out under the lock but joined without it: an idle worker needs mu_ to
    // see the flag, and joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  SSL_CTX_free(ctx_);
}

std::string TlsFront::Base() const { return "https://127.0.0.1:" + std::to_string(port_); }

int TlsFront::FailedHandshakes() {
  std::lock_guard lock(mu_);
  return failed_handshakes_;
}

void TlsFront::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken only after accept4 returns, so waiting for a client blocks nobody. Checking the flag
    // and adding the worker under one lock means no worker starts once stopping_ is set.
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd >= 0) workers_.emplace_back([this, fd] { Carry(fd); });
  }
}

void TlsFront::Carry(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  int backend = -1;
  if (SSL_accept(ssl) != 1) {
    std::lock_guard lock(mu_);
    ++failed_handshakes_;
  } else {
    backend = ConnectLoopback(backend_port_);
  }
  char buf[16384];
  // Each side until either ends; the server answers one request per connection and then closes.
  while (backend >= 0) {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling now
    // could wait while data is at hand.
    if (SSL_pending(ssl) == 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
      // The 200 ms limit lets a worker on an idle connection notice the stop.
      if (poll(p, 2, 200) <= 0) {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        continue;
      }
      // Any event counts, not just POLLIN: after a hangup the read returns 0 or an error and the
      // loop ends.
      if (p[1].revents != 0) {
        ssize_t n = read(backend, buf, sizeof buf);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
        continue;
      }
    }
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    // A short write is treated as the end of the connection, not continued.
    if (write(backend, buf, static_cast<size_t>(n)) != n) break;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  if (backend >= 0) close(backend);
  close(fd);
}

}  // namespace brantix::testing
