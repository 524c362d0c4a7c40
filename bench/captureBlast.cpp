// Traffic source and sinks for the capture benchmark: paced UDP datagrams or one TCP bulk
// stream between two addresses, for a bounded time. Built by bench/capture-bench.sh.
//   captureBlast udp SRC DST PORT PAYLOAD RATE SECONDS   (RATE 0: as fast as the path takes)
//   captureBlast sink PORT                               (binds, never reads)
//   captureBlast tcp-sink PORT
//   captureBlast tcp SRC DST PORT SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// main picks one of four modes by name and argument count, and each mode gets its socket from
// boundSocket, which exits on failure. The two senders bind the source address to a port the
// kernel picks, connect to the destination and send until the monotonic clock passes the limit.
// They then print one line with the total and the rate per second, in datagrams for udp and bytes
// for tcp. The sinks report no totals.
static double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static sockaddr_in address(const char* text, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, text, &a.sin_addr) != 1) {
    fprintf(stderr, "bad address %s\n", text);
    exit(2);
  }
  return a;
}

static int boundSocket(int type, const char* src, int port) {
  int fd = socket(AF_INET, type, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = address(src, port);
  // A failed socket() is caught here together with a failed bind, so callers can use the
  // descriptor unchecked.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("bind");
    exit(1);
  }
  return fd;
}

static int udp(const char* src, const char* dst, int port, int payload, double rate,
               double seconds) {
  int fd = boundSocket(SOCK_DGRAM, src, 0);
  sockaddr_in to = address(dst, port);
  // Connecting fixes the destination, which is why the message headers below carry no address.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return perror("connect"), 1;
  const int batch = 32;
  std::vector<char> data(payload, 'b');
  // All 32 entries point at the one payload buffer, and msgs points into iov, so neither vector
  // may be resized while sending.
  std::vector<iovec> iov(batch, iovec{data.data(), data.size()});
  std::vector<mmsghdr> msgs(batch);
  for (int i = 0; i < batch; i++) {
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  unsigned long long sent = 0;
  const double start = now();
  for (double t = start; t - start < seconds; t = now()) {
    // At RATE 1000 a batch of 32 makes the next one due after 32 ms: the rate holds on average, in
    // bursts.
    if (rate > 0 && sent >= (t - start) * rate) continue;  // paced: spin until due
    int n = sendmmsg(fd, msgs.data(), batch, 0);
    if (n > 0) sent += n;
  }
  double took = now() - start;
  printf("%llu %.0f\n", sent, sent / took);
  return 0;
}

static int sink(int port) {
  // The open socket keeps the port bound, so the kernel drops excess datagrams instead of
  // answering that the port is unreachable.
  boundSocket(SOCK_DGRAM, "0.0.0.0", port);
  pause();
  return 0;
}

static int tcpSink(int port) {
  int fd = boundSocket(SOCK_STREAM, "0.0.0.0", port);
  listen(fd, 1);
  int conn = accept(fd, nullptr, nullptr);
  std::vector<char> buffer(1 << 16);
  while (read(conn, buffer.data(), buffer.size()) > 0) {
  }
  return 0;
}

static int tcp(const char* src, const char* dst, int port, double seconds) {
  int fd = boundSocket(SOCK_STREAM, src, 0);
  sockaddr_in to = address(dst, port);
  // Covers a sink that is not listening yet: 50 waits of 100 ms, so it gives up after about 5 s.
  for (int tries = 0; connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0; tries++) {
    if (tries == 50) return perror("connect"), 1;
    usleep(100000);
  }
  std::vector<char> buffer(1 << 16, 't');
  unsigned long long bytes = 0;
  const double start = now();
  while (now() - start < seconds) {
    // Blocks while the send buffer is full, so the path sets the pace; a short write counts only
    // what was accepted.
    ssize_t n = write(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    bytes += n;
  }
  double took = now() - start;
  close(fd);
  printf("%llu %.0f\n", bytes, bytes / took);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 8 && !strcmp(argv[1], "udp")) {
    return udp(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]), atof(argv[6]), atof(argv[7]));
  }
  if (argc == 3 && !strcmp(argv[1], "sink")) return sink(atoi(argv[2]));
  if (argc == 3 && !strcmp(argv[1], "tcp-sink")) return tcpSink(atoi(argv[2]));
  if (argc == 6 && !strcmp(argv[1], "tcp")) {
    return tcp(argv[2], argv[3], atoi(argv[4]), atof(argv[5]));
  }
  fprintf(stderr, "usage: see the head of captureBlast.cpp\n");
  return 2;
}
