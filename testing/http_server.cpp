/*
 * Serves canned HTTP/1.1 answers on loopback, including ones that break off, stall or go on
 * without end. One thread accepts connections and gives each a worker thread, which reads one
 * request head, records it, runs the hook, looks up the path and answers in the route's mode. mu_
 * guards the routes, records, hook, worker list and stop flag, and is not held while the hook runs
 * or bytes are sent. The destructor ends the accepting first, then joins the workers.
 */
#include "testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <stdexcept>

namespace brantix::testing {
namespace {

// send may take only part of the data, so the rest is offered again. With MSG_NOSIGNAL a closed
// peer gives false here instead of a SIGPIPE, which by default ends the process.
bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // 31 is zlib's largest window, 15, plus 16 for a gzip header and trailer. The output is sized
  // from deflateBound so that one Z_FINISH call can take the whole input.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < len; ++i) {
    snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// Binds to port 0, so the kernel picks a free port and getsockname reads it back. Listening starts
// before the thread does, so a client can connect as soon as the constructor returns.
HttpServer::HttpServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 128) != 0) {
    throw std::runtime_error("http server: cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  {
    // Set before the shutdown, so that AcceptLoop, woken by a failing accept, finds the flag and
    // returns instead of retrying.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> workers;
  {
    // The acceptor has ended, so no worker is added after this. The joins are done without the
    // lock because the workers take mu_ themselves.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void HttpServer::Set(const std::string& path, HttpResponse response) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(response);
}

void HttpServer::OnRequest(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::string HttpServer::Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

int HttpServer::Hits(const std::string& path) {
  std::lock_guard lock(mu_);
  return hits_[path];
}

std::vector<std::string> HttpServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool HttpServer::Stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

void HttpServer::HoldUntilClosed(int fd) {
  char buf[256];
  while (!Stopping()) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit brings the loop back to Stopping(). Bytes that arrive are read and dropped,
    // or poll would report them again at once.
    if (poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  close(fd);
}

void HttpServer::Serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      close(fd);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4: "/a".
  // A query string stays part of the path.
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  bool accepts_gzip = head.find("gzip") != std::string::npos;

  HttpResponse r;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
    ++hits_[path];
    hook = hook_;
  }
  // Called without the lock, so the hook may call Set. The route is looked up afterwards, so such
  // a change already applies to this request.
  if (hook) hook(path);
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      r.status = 404;
      r.body = "404 page not found\n";
    } else {
      r = it->second;
    }
  }

  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n";
  using Mode = HttpResponse::Mode;
  switch (r.mode) {
    case Mode::kNormal:
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
      break;
    case Mode::kGzip: {
      std::string body = accepts_gzip ? Gzip(r.body) : r.body;
      if (accepts_gzip) out += "Content-Encoding: gzip\r\n";
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      break;
    }
    case Mode::kCutWithLength:
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" +
             r.body.substr(0, r.body.size() / 2);
      break;
    case Mode::kCutChunked: {
      std::string half = r.body.substr(0, r.body.size() / 2);
      char size[32];
      // Chunk sizes are hexadecimal: a 20-byte body sends "a" and 10 bytes. The body needs at
      // least 2 bytes, since a chunk of size 0 would end the stream properly.
      snprintf(size, sizeof size, "%zx", half.size());
      out += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + half + "\r\n";
      break;
    }
    case Mode::kTruncatedGzip: {
      std::string gz = Gzip(r.body);
      out += "Content-Encoding: gzip\r\n\r\n" + gz.substr(0, gz.size() / 2);
      break;
    }
    case Mode::kStall:
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" +
             r.body.substr(0, r.body.size() / 2);
      SendAll(fd, out);
      HoldUntilClosed(fd);
      return;
    case Mode::kTrickle: {
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
      if (!SendAll(fd, out)) break;
      for (char c : r.body) {
        if (!SendAll(fd, std::string(1, c))) break;
        // Wait for the next byte's time, or the client to go away.
        pollfd p{fd, POLLIN, 0};
        // The poll is also the pause between bytes. Stopping() is checked only after it, so the
        // destructor may have to wait out one `trickle`.
        if (poll(&p, 1, static_cast<int>(r.trickle.count())) > 0 &&
            recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          break;
        }
        if (Stopping()) break;
      }
      close(fd);
      return;
    }
    case Mode::kEndless: {
      char size[32];
      snprintf(size, sizeof size, "%zx", r.body.size());
      std::string chunk = std::string(size) + "\r\n" + r.body + "\r\n";
      out += "Transfer-Encoding: chunked\r\n\r\n";
      timeval limit{5, 0};  // a client that stops reading ends the stream too
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (SendAll(fd, out)) {
        while (!Stopping() && SendAll(fd, chunk)) {
        }
      }
      close(fd);
      return;
    }
  }
  SendAll(fd, out);
  // Ends the answer but keeps reading until the client closes: closing with unread input can reset
  // the connection and cost the client the end of the answer.
  shutdown(fd, SHUT_WR);
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
}

}  // namespace brantix::testing
