#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brantix::testing {

struct HttpResponse {
  enum class Mode {
    kNormal,
    kGzip,           // Content-Encoding: gzip when the client accepts it
    kCutWithLength,  // announces the whole body, sends half, closes
    kCutChunked,     // chunked, closes after the first half without the last chunk
    kTruncatedGzip,  // gzip, no Content-Length, the compressed stream cut in half
    kStall,          // announces the whole body, sends half, then sends nothing more
    kEndless,        // chunked, the body again and again until the client goes away
    kTrickle,        // announces the whole body, then sends one byte of it every `trickle`
  };
  int status = 200;
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  Mode mode = Mode::kNormal;
  std::chrono::milliseconds trickle{5000};
};

// A small HTTP/1.1 server on 127.0.0.1 with canned answers per path, one connection per request.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();

  void Set(const std::string& path, HttpResponse response);
  // Called for each request before answering (e.g. to change what the next request gets).
  void OnRequest(std::function<void(const std::string& path)> hook);
  std::string Base() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }
  int Hits(const std::string& path);
  // The raw request heads received, in order.
  std::vector<std::string> Requests();

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool Stopping();
  // Keeps the connection open, sending nothing, until the client closes it or the server stops.
  void HoldUntilClosed(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::map<std::string, HttpResponse> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::string> requests_;
  std::function<void(const std::string&)> hook_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

std::string Gzip(const std::string& data);
std::string Md5Hex(const std::string& data);

}  // namespace brantix::testing
