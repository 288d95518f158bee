#pragma once
// TCP keep-alive for a socket whose peer may vanish without a word (power
// lost, a network gone, a NAT entry expired): the first probe after
// `idleSeconds` of silence, then one every `intervalSeconds` (default of
// [Server] KeepAliveIntervalSeconds: KEEPALIVE_INTERVAL_SEC); when
// KEEPALIVE_PROBES go unanswered the socket fails. The user timeout bounds
// data the peer never acknowledges the same way (the keep-alive waits while
// data is in flight). So a dead peer is found within about idleSeconds + 30 s.

namespace velmar {

inline constexpr int KEEPALIVE_INTERVAL_SEC = 10;
inline constexpr int KEEPALIVE_PROBES = 3;

// Sets the options on a TCP socket descriptor; failures are ignored (a
// socket without them still works, it only learns of a dead peer later).
void SetTcpKeepAlive(int fd, int idleSeconds, int intervalSeconds = KEEPALIVE_INTERVAL_SEC);

}  // namespace velmar
