#include "capture/src/hostCounter.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/src/bpfCounter.h"
#include "capture/src/bpfEmit.h"
#include "shared/src/common.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"

// Reads a host may go without traffic before its entry leaves the hash: a minute of passes.
#define IDLE_READS 60
// The room of one batch read's values; a hash of more is read in several.
#define READ_BUFFER_BYTES (4u << 20)

namespace {

// The remote address (IPv4 as ::ffff:a.b.c.d) and the direction, 1 for uploads.
using HostKey = std::array<uint8_t, 20>;

// An entry's bytes and the time it was made, which tells a host the hash evicted and made anew
// apart from one that counted on. Each CPU has its own, so packets of one host on several CPUs
// never contend for one counter; only the CPU that made the entry has its time.
struct HostValue {
  uint64_t bytes;
  uint64_t born;
};

// One entry of the hash, its bytes and birth time summed over the CPUs.
struct HostEntry {
  HostKey key;
  HostValue value;
};

struct Seen {
  uint64_t born;
  uint64_t bytes;
  uint64_t read;   // the read that last found the entry
  uint64_t moved;  // the read that last found its bytes grown
};

// The address part of a key: both directions of a host are one row.
using HostAddress = std::array<uint8_t, 16>;

// FNV-1a: tens of thousands of keys a pass are looked up without ordering them.
struct BytesHash {
  template <size_t N>
  size_t operator()(const std::array<uint8_t, N>& bytes) const {
    uint64_t h = 1469598103934665603ULL;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ULL;
    return static_cast<size_t>(h);
  }
};

// How a device is counted: by the adapter counter's own program (via), or by a packet socket of
// the host counter's own (sock) on a device without one.
struct HostDevice {
  const BpfCounter* via = nullptr;
  FdOwner sock;
};

}  // namespace

struct HostCounter {
  FdOwner hosts;
  FdOwner totals;
  int cpus = 0;
  std::map<std::string, HostDevice> devices;
  // Each entry's bytes and birth time at the previous read, and the read that last saw it.
  std::unordered_map<HostKey, Seen, BytesHash> last;
  uint64_t reads = 0;
  // The batch read's buffers, kept from read to read.
  std::vector<HostKey> keys;
  std::vector<HostValue> values;
  std::vector<HostEntry> now;
  std::vector<HostKey> idle;
  bool byKey = false;  // the kernel has no batch reads of the hash
  uint64_t lastTotal[2] = {0, 0};
  // What the previous reads gave hosts beyond the totals: a packet counted in the total just
  // after one read and in its host just before the next.
  int64_t carry[2] = {0, 0};
};

namespace {

// Where the IP header starts in the frames a packet socket sees on the device; -1 for a link
// type the counter does not know.
int linkHeaderLength(const char* device) {
  FdOwner sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  snprintf(request.ifr_name, sizeof request.ifr_name, "%s", device);
  if (sock.get() < 0 || ioctl(sock.get(), SIOCGIFHWADDR, &request) < 0) return -1;
  switch (request.ifr_hwaddr.sa_family) {
    case ARPHRD_ETHER:
      return ETH_HLEN;
    case ARPHRD_NONE:
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_IPGRE:
    case ARPHRD_SIT:
    case ARPHRD_RAWIP:
      return 0;
    default:
      return -1;
  }
}

// Copies the remote address (4 or 16 bytes) from the IP header at r10-80 into the key at to:
// the source at source for a download, the destination at destination for an upload (r8 is the
// direction).
void copyRemoteAddress(BpfEmit& e, int bytes, int16_t source, int16_t destination, int16_t to) {
  const uint8_t size = bytes == 4 ? BPF_W : BPF_DW;
  const int16_t step = bytes == 4 ? 4 : 8;
  auto copy = [&](int16_t from) {
    for (int16_t at = 0; at < bytes; at = static_cast<int16_t>(at + step)) {
      e.loadField(size, BPF_REG_1, BPF_REG_10, static_cast<int16_t>(from + at));
      e.store(size, BPF_REG_10, static_cast<int16_t>(to + at), BPF_REG_1);
    }
  };
  size_t upload = e.jump(BPF_JNE | BPF_K, BPF_REG_8, 0);
  copy(source);
  size_t copied = e.jump(BPF_JA, 0, 0);
  e.fix(upload);
  copy(destination);
  e.fix(copied);
}

// r1 = the 16-bit length field at off of the IP header at r10-80, in host order.
void loadLengthField(BpfEmit& e, int16_t off) {
  e.loadField(BPF_H, BPF_REG_1, BPF_REG_10, off);
  e.op(BPF_ALU | BPF_END | BPF_TO_BE, BPF_REG_1, 0, 0, 16);
}

// Stack: IP header at r10-80 (20 bytes of IPv4, 40 of IPv6), host value at r10-40, host key at
// r10-24 (address, then direction at r10-8); r7 holds the IP bytes, r8 the direction. A packet's
// IP bytes are the length its header gives, bounded by what the frame holds: an Ethernet frame
// shorter than 60 bytes carries padding past the packet's end. A length of 0 (a packet larger
// than the field can say, as the kernel builds for large offloads) leaves the frame's length.
// With a root array, the program then hands the packet to the chain in its slot 0, so that the
// adapter's filters and its hosts are counted on one tap.
int loadHostProgram(const HostCounter* counter, int link, int root) {
  BpfEmit e;
  e.movReg(BPF_REG_6, BPF_REG_1);
  e.loadField(BPF_W, BPF_REG_7, BPF_REG_6, offsetof(__sk_buff, len));
  size_t tooShort = e.jump(BPF_JLE | BPF_K, BPF_REG_7, link);
  e.addImm(BPF_REG_7, -link);
  e.loadField(BPF_W, BPF_REG_8, BPF_REG_6, offsetof(__sk_buff, pkt_type));
  size_t inbound = e.jump(BPF_JNE | BPF_K, BPF_REG_8, PACKET_OUTGOING);
  e.movImm(BPF_REG_8, 1);
  size_t outbound = e.jump(BPF_JA, 0, 0);
  e.fix(inbound);
  e.movImm(BPF_REG_8, 0);
  e.fix(outbound);
  e.store(BPF_W, BPF_REG_10, -4, BPF_REG_8);  // the totals' key
  e.store(BPF_W, BPF_REG_10, -8, BPF_REG_8);
  e.loadField(BPF_W, BPF_REG_9, BPF_REG_6, offsetof(__sk_buff, protocol));
  size_t v4 = e.jump(BPF_JEQ | BPF_K, BPF_REG_9, htons(ETH_P_IP));
  size_t notIp = e.jump(BPF_JNE | BPF_K, BPF_REG_9, htons(ETH_P_IPV6));
  e.movImm(BPF_REG_4, 40);
  size_t load = e.jump(BPF_JA, 0, 0);
  e.fix(v4);
  e.movImm(BPF_REG_4, 20);
  e.fix(load);
  e.movReg(BPF_REG_1, BPF_REG_6);
  e.movImm(BPF_REG_2, link);
  e.stackPtr(BPF_REG_3, -80);
  e.call(BPF_FUNC_skb_load_bytes);
  size_t truncated = e.jump(BPF_JNE | BPF_K, BPF_REG_0, 0);
  size_t isV4 = e.jump(BPF_JEQ | BPF_K, BPF_REG_9, htons(ETH_P_IP));
  // IPv6: the source at 8, the destination at 24; the payload's length at 4, after 40 bytes.
  copyRemoteAddress(e, 16, -72, -56, -24);
  loadLengthField(e, -76);
  size_t whole6 = e.jump(BPF_JEQ | BPF_K, BPF_REG_1, 0);
  e.addImm(BPF_REG_1, 40);
  size_t bound = e.jump(BPF_JA, 0, 0);
  // IPv4: the source at 12, the destination at 16, after ::ffff:; the total length at 2.
  e.fix(isV4);
  e.storeImm(BPF_DW, BPF_REG_10, -24, 0);
  e.storeImm(BPF_W, BPF_REG_10, -16, static_cast<int32_t>(htonl(0xffff)));
  copyRemoteAddress(e, 4, -68, -64, -12);
  loadLengthField(e, -78);
  size_t whole4 = e.jump(BPF_JEQ | BPF_K, BPF_REG_1, 0);
  e.fix(bound);
  size_t frameHolds = e.jump(BPF_JGE | BPF_X, BPF_REG_1, 0, BPF_REG_7);
  e.movReg(BPF_REG_7, BPF_REG_1);
  e.fix(frameHolds);
  e.fix(whole6);
  e.fix(whole4);
  e.loadMap(BPF_REG_1, counter->totals.get());
  e.stackPtr(BPF_REG_2, -4);
  e.call(BPF_FUNC_map_lookup_elem);
  size_t noTotal = e.jump(BPF_JEQ | BPF_K, BPF_REG_0, 0);
  e.atomicAdd(BPF_REG_0, 0, BPF_REG_7);
  e.fix(noTotal);
  e.store(BPF_DW, BPF_REG_10, -40, BPF_REG_7);
  emitHashAdd(e, counter->hosts.get(), -24, -40, -32);
  e.fix(tooShort);
  e.fix(notIp);
  e.fix(truncated);
  if (root >= 0) {
    e.movReg(BPF_REG_1, BPF_REG_6);
    e.loadMap(BPF_REG_2, root);
    e.movImm(BPF_REG_3, 0);
    e.call(BPF_FUNC_tail_call);
  }
  e.movImm(BPF_REG_0, 0);  // nothing is queued on the socket
  e.op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
  return bpf_prog_load(BPF_PROG_TYPE_SOCKET_FILTER, "kavrin_hosts", "GPL", e.insns().data(),
                       e.insns().size(), nullptr);
}

int readTotals(HostCounter* counter, uint64_t sums[2]) {
  std::vector<uint64_t> perCpu(static_cast<size_t>(counter->cpus));
  for (uint32_t dir = 0; dir < 2; dir++) {
    if (bpf_map_lookup_elem(counter->totals.get(), &dir, perCpu.data()) < 0) return 0;
    sums[dir] = 0;
    for (uint64_t v : perCpu) sums[dir] += v;
  }
  return 1;
}

void sumCpus(const HostValue* perCpu, size_t cpus, HostValue* sum) {
  *sum = {0, 0};
  for (size_t c = 0; c < cpus; c++) {
    sum->bytes += perCpu[c].bytes;
    sum->born = std::max(sum->born, perCpu[c].born);
  }
}

// Walks the hash one key at a time, for a kernel without batch reads.
int readHostsByKey(HostCounter* counter, std::vector<HostEntry>* out) {
  const size_t cpus = static_cast<size_t>(counter->cpus);
  HostKey key{}, next{};
  const HostKey* previous = nullptr;
  while (bpf_map_get_next_key(counter->hosts.get(), previous, &next) == 0) {
    key = next;
    previous = &key;
    // An entry the hash evicted since the key was taken is not counted.
    if (bpf_map_lookup_elem(counter->hosts.get(), &key, counter->values.data()) < 0) continue;
    HostEntry entry{key, {}};
    sumCpus(counter->values.data(), cpus, &entry.value);
    out->push_back(entry);
  }
  return errno == ENOENT;
}

// The whole hash in as few calls as the kernel allows: its batches end at a bucket's end, so a
// call may return fewer entries than there is room for.
int readHosts(HostCounter* counter, std::vector<HostEntry>* out) {
  const size_t cpus = static_cast<size_t>(counter->cpus);
  const uint32_t step = static_cast<uint32_t>(counter->keys.size());
  if (counter->byKey) return readHostsByKey(counter, out);
  HostKey batch{};
  bool first = true;
  for (;;) {
    uint32_t n = step;
    int rc = bpf_map_lookup_batch(counter->hosts.get(), first ? nullptr : &batch, &batch,
                                  counter->keys.data(), counter->values.data(), &n, nullptr);
    if (rc < 0 && first && (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP)) {
      counter->byKey = true;
      return readHostsByKey(counter, out);
    }
    if (rc < 0 && errno != ENOENT) return 0;
    for (uint32_t i = 0; i < n; i++) {
      HostEntry entry{counter->keys[i], {}};
      sumCpus(counter->values.data() + i * cpus, cpus, &entry.value);
      out->push_back(entry);
    }
    if (rc < 0) return 1;
    first = false;
  }
}

// Takes the hosts idle for IDLE_READS reads out of the hash, so that each read copies the hosts
// of the last minute and not every host the hash ever held. A packet of such a host counted
// while its entry goes is in other hosts: its total holds it.
void dropIdle(HostCounter* counter) {
  std::vector<HostKey>& idle = counter->idle;
  if (idle.empty()) return;
  uint32_t count = static_cast<uint32_t>(idle.size());
  if (counter->byKey ||
      bpf_map_delete_batch(counter->hosts.get(), idle.data(), &count, nullptr) < 0) {
    for (const HostKey& key : idle) bpf_map_delete_elem(counter->hosts.get(), &key);
  }
  for (const HostKey& key : idle) counter->last.erase(key);
  idle.clear();
}

std::string addressText(const HostAddress& key) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = "";
  if (memcmp(key.data(), mapped, sizeof mapped) == 0)
    inet_ntop(AF_INET, key.data() + 12, text, sizeof text);
  else
    inet_ntop(AF_INET6, key.data(), text, sizeof text);
  return text;
}

uint64_t takeOther(HostCounter* counter, int dir, uint64_t total, uint64_t hosts) {
  int64_t other = static_cast<int64_t>(total - hosts) + counter->carry[dir];
  counter->carry[dir] = other < 0 ? other : 0;
  return other < 0 ? 0 : static_cast<uint64_t>(other);
}

}  // namespace

HostCounter* openHostCounter(int slots) {
  auto counter = std::make_unique<HostCounter>();
  counter->cpus = libbpf_num_possible_cpus();
  counter->hosts.reset(bpf_map_create(BPF_MAP_TYPE_LRU_PERCPU_HASH, "kavrin_hosts", sizeof(HostKey),
                                      sizeof(HostValue), static_cast<uint32_t>(slots), nullptr));
  counter->totals.reset(bpf_map_create(BPF_MAP_TYPE_PERCPU_ARRAY, "kavrin_ip_bytes",
                                       sizeof(uint32_t), sizeof(uint64_t), 2, nullptr));
  if (counter->cpus <= 0 || counter->hosts.get() < 0 || counter->totals.get() < 0) {
    logMsg(LOG_INFO, "Unable to count per remote host in the kernel: %s", strerror(errno));
    return nullptr;
  }
  const size_t cpus = static_cast<size_t>(counter->cpus);
  const size_t step =
      std::min(std::max(READ_BUFFER_BYTES / (cpus * sizeof(HostValue)), size_t{256}),
               static_cast<size_t>(std::max(slots, 1)));
  counter->keys.resize(step);
  counter->values.resize(step * cpus);
  counter->last.reserve(static_cast<size_t>(slots));
  return counter.release();
}

int addHostDevice(HostCounter* counter, const char* device, BpfCounter* via) {
  unsigned ifindex = if_nametoindex(device);
  int link = linkHeaderLength(device);
  if (ifindex == 0 || link < 0) {
    logMsg(LOG_INFO, "Unable to count per remote host on device %s: not an IP link", device);
    return 0;
  }
  FdOwner prog(loadHostProgram(counter, link, via ? bpfCounterRoot(via) : -1));
  HostDevice counted;
  counted.via = via;
  int fd = prog.get();
  if (via) {
    if (fd < 0 || !setBpfCounterEntry(via, fd)) {
      logMsg(LOG_INFO, "Unable to count per remote host on device %s: %s", device, strerror(errno));
      return 0;
    }
    counter->devices[device] = std::move(counted);
    return 1;
  }
  counted.sock.reset(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(ifindex);
  // The socket has no protocol until it is bound, with the program already attached.
  if (fd < 0 || counted.sock.get() < 0 ||
      setsockopt(counted.sock.get(), SOL_SOCKET, SO_ATTACH_BPF, &fd, sizeof fd) < 0 ||
      bind(counted.sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    logMsg(LOG_INFO, "Unable to count per remote host on device %s: %s", device, strerror(errno));
    return 0;
  }
  counter->devices[device] = std::move(counted);
  return 1;
}

// A device's adapter counter is freed with the adapter; only the record goes.
void closeHostDevice(HostCounter* counter, const char* device) { counter->devices.erase(device); }

int hasHostDevice(const HostCounter* counter, const char* device, const BpfCounter* via) {
  auto found = counter->devices.find(device);
  if (found == counter->devices.end() || found->second.via != via) return 0;
  // A counter made anew where a freed one was runs its own program again.
  return !via || hasBpfCounterEntry(via);
}

int readHostCounter(HostCounter* counter, WhoRow** hosts, uint64_t* down, uint64_t* up,
                    uint64_t* otherDown, uint64_t* otherUp) {
  *hosts = nullptr;
  std::vector<HostEntry>& now = counter->now;
  now.clear();
  uint64_t totals[2];
  // Totals first. A packet counted between the two reads is then in its host one read before
  // its total, and the carry takes it back out of the next read's other hosts. Read the other
  // way round it would be in other hosts at one read and in its host at the next, both for good
  // once the traffic stops.
  if (!readTotals(counter, totals) || !readHosts(counter, &now)) return 0;
  const uint64_t read = ++counter->reads;
  std::unordered_map<HostAddress, std::pair<uint64_t, uint64_t>, BytesHash> byHost(now.size());
  uint64_t hostSum[2] = {0, 0};
  for (const HostEntry& entry : now) {
    auto [at, made] = counter->last.try_emplace(entry.key, Seen{entry.value.born, 0, read, read});
    Seen& before = at->second;
    // An entry the hash evicted and made anew since the previous read counts from nothing.
    uint64_t delta = entry.value.bytes - (before.born == entry.value.born ? before.bytes : 0);
    before = {entry.value.born, entry.value.bytes, read, delta ? read : before.moved};
    if (delta == 0) {
      if (read - before.moved >= IDLE_READS) counter->idle.push_back(entry.key);
      continue;
    }
    int dir = entry.key[16] ? 1 : 0;  // the direction's first byte; it is 0 or 1
    HostAddress address;
    std::copy(entry.key.begin(), entry.key.begin() + 16, address.begin());
    auto& pair = byHost[address];
    (dir ? pair.second : pair.first) += delta;
    hostSum[dir] += delta;
  }
  // The entries the hash evicted since the previous read.
  std::erase_if(counter->last, [read](const auto& seen) { return seen.second.read != read; });
  dropIdle(counter);
  *down = totals[0] - counter->lastTotal[0];
  *up = totals[1] - counter->lastTotal[1];
  counter->lastTotal[0] = totals[0];
  counter->lastTotal[1] = totals[1];
  *otherDown = takeOther(counter, 0, *down, hostSum[0]);
  *otherUp = takeOther(counter, 1, *up, hostSum[1]);
  std::vector<WhoRow*> rows;
  rows.reserve(byHost.size());
  for (const auto& [address, pair] : byHost)
    rows.push_back(allocWhoRow(addressText(address).c_str(), nullptr, pair.first, pair.second));
  *hosts = chainLargestFirst(&rows);
  return 1;
}

void closeHostCounter(HostCounter* counter) { delete counter; }
