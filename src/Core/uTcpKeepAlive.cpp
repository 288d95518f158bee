/*
 * Turns on keep-alive probing and a matching limit on unacknowledged data for one socket, with
 * times below one second raised to one.
 */
#include "Core/uTcpKeepAlive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace velmar {

void SetTcpKeepAlive(int fd, int idleSeconds, int intervalSeconds) {
  const int on = 1;
  const int idle = std::max(1, idleSeconds);
  const int interval = std::max(1, intervalSeconds);
  const int probes = KEEPALIVE_PROBES;
  // Milliseconds, while the times above are seconds: idle 60, interval 10 and 3 probes give (60 +
  // 30) * 1000 = 90000.
  const unsigned userTimeoutMs = static_cast<unsigned>(idle + interval * probes) * 1000U;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

}  // namespace velmar
