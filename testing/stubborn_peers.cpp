#include "testing/stubborn_peers.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace brantix::testing {

StubbornPeers::StubbornPeers(int port, int n, const std::string& path, const std::string& message,
                             bool frozen) {
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (frozen) {
      int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      continue;
    }
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (frozen) {
      out += Frame(0x4, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6));  // the widest window
      out += Frame(0x8, 0, 0, std::string("\x7f\xff\x00\x00", 4));          // and the connection's
    } else {
      out += Frame(0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));  // window 0
    }
    std::string headers;
    for (const auto& [k, v] :
         std::vector<std::pair<std::string, std::string>>{{":method", "POST"},
                                                          {":scheme", "http"},
                                                          {":path", path},
                                                          {":authority", "127.0.0.1"},
                                                          {"content-type", "application/grpc"},
                                                          {"te", "trailers"}}) {
      headers += '\0';  // a literal without indexing, its name given
      headers += static_cast<char>(k.size());
      headers += k;
      headers += static_cast<char>(v.size());
      headers += v;
    }
    out += Frame(0x1, 0x4, 1, headers);
    std::string grpc_message(5, '\0');
    grpc_message[4] = static_cast<char>(message.size());
    out += Frame(0x0, 0x1, 1, grpc_message + message);
    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    fds_.push_back(fd);
  }
  if (!frozen) responder_ = std::thread([this] { Respond(); });
}

StubbornPeers::~StubbornPeers() {
  stop_ = true;
  if (responder_.joinable()) responder_.join();
  for (int fd : fds_) close(fd);
}

// Builds the nine-byte header (24-bit length, type, flags, 32-bit stream, high bytes first) and
// appends the payload. Each cast keeps the low byte, so a length of 6 becomes 0 0 6.
std::string StubbornPeers::Frame(int type, int flags, int stream, const std::string& payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  return f + payload;
}

// Acknowledges SETTINGS and PING; takes nothing else.
void StubbornPeers::Respond() {
  // One buffer per connection, because a read can end in the middle of a frame.
  std::vector<std::string> buffers(fds_.size());
  while (!stop_) {
    std::vector<pollfd> polled;
    for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
    if (poll(polled.data(), polled.size(), 50) <= 0) continue;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (!(polled[i].revents & POLLIN)) continue;
      char chunk[16384];
      ssize_t n = recv(fds_[i], chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) continue;
      std::string& b = buffers[i];
      b.append(chunk, static_cast<size_t>(n));
      while (b.size() >= 9) {
        size_t len = (static_cast<uint8_t>(b[0]) << 16) | (static_cast<uint8_t>(b[1]) << 8) |
                     static_cast<uint8_t>(b[2]);
        // The rest of the frame is still to come: with a payload of 8 bytes, nothing is taken
        // until 17 are there.
        if (b.size() < 9 + len) break;
        int type = b[3], flags = b[4];
        std::string reply;
        // Flag 0x1 marks an acknowledgement, which must not be acknowledged in turn. A PING reply
        // has to carry the same payload back.
        if (type == 0x4 && !(flags & 0x1)) reply = Frame(0x4, 0x1, 0, "");
        if (type == 0x6 && !(flags & 0x1)) reply = Frame(0x6, 0x1, 0, b.substr(9, len));
        if (!reply.empty()) send(fds_[i], reply.data(), reply.size(), MSG_NOSIGNAL);
        b.erase(0, 9 + len);
      }
    }
  }
}

SilentPeers::SilentPeers(int port, int n) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The preface, then a frame header of length zero. sizeof also counts the literal's closing zero
  // byte, hence the - 1 when it is written.
  static const char kHello[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        write(fd, kHello, sizeof kHello - 1) != static_cast<ssize_t>(sizeof kHello - 1)) {
      close(fd);
      // Stops at the first failure, so size() tells how many connections were made before it.
      break;
    }
    fds_.push_back(fd);
  }
}

SilentPeers::~SilentPeers() {
  for (int fd : fds_) close(fd);
}

}  // namespace brantix::testing
