#pragma once
// A tiny WebDriver client: JSON over HTTP/1.1 on loopback, one connection per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "json.h"

namespace vorlen::test {

// A port on 127.0.0.1 that nothing listens on right now.
inline int free_port() {
  // addr is value-initialised, so sin_port is 0 and bind lets the kernel pick a free loopback
  // port. getsockname reads that port back.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket is closed before the port is returned, so the caller can hand the number to another
  // process, which binds it itself.
  close(fd);
  return ntohs(addr.sin_port);
}

inline bool port_open(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful connect counts as the port being open. The connection is dropped at once, so
  // nothing is sent.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class WebDriver {
 public:
  explicit WebDriver(int port) : port_(port) {}

  // The "value" member of the answer; throws with the driver's error text.
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    // A null body sends no payload, which is how the GET and DELETE calls here are made. Only POST
    // gets Content-Type and Content-Length headers.
    const std::string payload = body.is_null() ? "" : body.dump();
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (method == "POST") {
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
    }
    request += "\r\n" + payload;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      throw std::runtime_error("webdriver: cannot connect");
    }
    // write may send only part of the request, so the loop keeps going from the offset already
    // sent and stops on an error.
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = write(fd, request.data() + sent, request.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string response;
    char buffer[65536];
    // Reading until EOF ends the response only because the request asked for Connection: close.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, static_cast<size_t>(n));
    close(fd);
    const size_t head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("webdriver: no answer to " + path);
    std::string body_text = response.substr(head_end + 4);
    // The header check is case-sensitive and looks through the whole response text, body included.
    if (response.find("Transfer-Encoding: chunked") != std::string::npos) body_text = dechunk(body_text);
    const Json answer = Json::parse(body_text);
    // A missing "value" member gives a null Json. An object with an "error" member is thrown, with
    // the driver's whole answer as its text.
    const Json value = answer.value("value", Json());
    if (value.is_object() && value.contains("error"))
      throw std::runtime_error("webdriver " + path + ": " + value.dump());
    return value;
  }

 private:
  // Each chunk is a hex size line, the data, then CRLF. For "5\r\nhello\r\n0\r\n\r\n" the first
  // line ends at 1, so 5 bytes are taken from 3 and pos becomes 1+2+5+2 = 10. There the size line
  // reads 0, which ends the loop.
  static std::string dechunk(const std::string& in) {
    std::string out;
    size_t pos = 0;
    for (;;) {
      const size_t eol = in.find("\r\n", pos);
      if (eol == std::string::npos) break;
      const size_t size = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      out += in.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    return out;
  }
  int port_;
};

}  // namespace vorlen::test
