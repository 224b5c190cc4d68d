// A listener whose accept queue is full, as a terminal too busy to take connections: the system
// drops further connection attempts, and a connect to it waits for the system's limit (minutes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "util/posix.h"

namespace qov_test {

// A socket listening on address and port with backlog, or an empty one.
inline qov_sys::UniqueFd listen_on(const char* address, uint16_t port, int backlog) {
  qov_sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, address, &at.sin_addr);
  // Earlier exchanges may leave the port in TIME_WAIT; a listener still holds it against all.
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return qov_sys::UniqueFd();
  }
  return fd;
}

class FullListener {
 public:
  // Listens on 127.0.0.1 port with the smallest queue and fills it; check ok() after.
  explicit FullListener(uint16_t port) : listener(listen_on("127.0.0.1", port, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    for (int i = 0; i < 2 && listener; ++i) {
      fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      (void)!::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
  }

  // True when the listener is up.
  bool ok() const { return static_cast<bool>(listener); }

 private:
  qov_sys::UniqueFd listener;
  std::vector<qov_sys::UniqueFd> fillers;
};

}  // namespace qov_test
