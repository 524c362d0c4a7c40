#include "capture/src/appCounter.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/src/bpfEmit.h"
#include "shared/src/common.h"
#include "shared/src/platform.h"

// Cgroups, devices and directions the kernel keeps apart; a cgroup beyond them is counted as
// not attributed until the map is pruned of those that are gone.
#define APP_MAP_ENTRIES 16384

namespace {

struct AppKey {
  uint64_t cgroup;
  uint32_t ifindex;
  uint32_t up;
  bool operator==(const AppKey&) const = default;
};

struct AppKeyHash {
  size_t operator()(const AppKey& k) const {
    return std::hash<uint64_t>()(k.cgroup * 31 + (static_cast<uint64_t>(k.ifindex) << 1 | k.up));
  }
};

// Each entry's sum over all CPUs.
using Sums = std::unordered_map<AppKey, uint64_t, AppKeyHash>;

struct Named {
  std::string key;
  std::string name;
};

}  // namespace

struct AppCounter {
  FdOwner root;  // the cgroup v2 root directory
  FdOwner map;
  FdOwner programs[2];
  FdOwner links[2];
  uint64_t rootId = 0;
  int cpus = 0;
  bool batched = true;                        // the kernel reads the map in batches
  Sums last;                                  // at the previous read
  std::unordered_map<uint64_t, Named> names;  // a cgroup keeps its last name once it is gone
};

namespace {

// The mount point of the cgroup v2 hierarchy in /proc/self/mountinfo; empty for none.
std::string findCgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    char point[4096];
    if (sscanf(line.c_str(), "%*s %*s %*s %*s %4095s", point) == 1) return point;
  }
  return "";
}

// Inside `ip netns exec` the hierarchy is hidden with /sys: the counter mounts it in a private
// directory, keeps the root open and detaches the mount at once, so nothing stays behind.
int openPrivateRoot() {
  char dir[] = "/tmp/kavrin-cgroup.XXXXXX";
  if (!mkdtemp(dir)) return -1;
  int fd = -1;
  if (mount("cgroup2", dir, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
    fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    umount2(dir, MNT_DETACH);
  }
  rmdir(dir);
  return fd;
}

int openCgroupRoot() {
  std::string point = findCgroup2Mount();
  if (!point.empty()) {
    int fd = open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return openPrivateRoot();
}

// The id the kernel gives a cgroup: its directory's file handle; 0 when unknown.
uint64_t cgroupIdAt(int dirFd, const char* name) {
  struct {
    file_handle handle;
    uint64_t id;
  } h{};
  h.handle.handle_bytes = sizeof(uint64_t);
  int mountId = 0;
  int flags = name[0] ? 0 : AT_EMPTY_PATH;
  if (name_to_handle_at(dirFd, name, &h.handle, &mountId, flags) < 0) return 0;
  uint64_t id = 0;
  memcpy(&id, h.handle.f_handle, sizeof id);
  return id;
}

uint64_t ownNetnsCookie() {
  FdOwner sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  if (sock.get() < 0 || getsockopt(sock.get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) < 0)
    return 0;
  return cookie;
}

// Key at r10-16 (cgroup id, ifindex, direction), the first value at r10-24; r7 holds the
// packet's length, which at a cgroup hook starts at the IP header.
int loadAppProgram(int mapFd, uint64_t netnsCookie, int up) {
  BpfEmit e;
  e.movReg(BPF_REG_6, BPF_REG_1);
  e.call(BPF_FUNC_get_netns_cookie);
  e.load64(BPF_REG_1, netnsCookie);
  size_t other = e.jump(BPF_JNE | BPF_X, BPF_REG_0, 0, BPF_REG_1);
  e.movReg(BPF_REG_1, BPF_REG_6);
  e.call(BPF_FUNC_skb_cgroup_id);
  e.store(BPF_DW, BPF_REG_10, -16, BPF_REG_0);
  e.loadField(BPF_W, BPF_REG_1, BPF_REG_6, offsetof(__sk_buff, ifindex));
  e.store(BPF_W, BPF_REG_10, -8, BPF_REG_1);
  e.storeImm(BPF_W, BPF_REG_10, -4, up);
  e.loadField(BPF_W, BPF_REG_7, BPF_REG_6, offsetof(__sk_buff, len));
  e.store(BPF_DW, BPF_REG_10, -24, BPF_REG_7);
  emitHashAdd(e, mapFd, -16, -24);
  e.fix(other);
  e.movImm(BPF_REG_0, 1);  // the packet goes on
  e.op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
  return bpf_prog_load(BPF_PROG_TYPE_CGROUP_SKB, up ? "kavrin_app_up" : "kavrin_app_down", "GPL",
                       e.insns().data(), e.insns().size(), nullptr);
}

void tell(char* why, size_t size, const char* text) { snprintf(why, size, "%s", text); }

uint64_t sumOfCpus(const uint64_t* values, int cpus) {
  uint64_t sum = 0;
  for (int c = 0; c < cpus; c++) sum += values[c];
  return sum;
}

// Kernels without batch operations on hash maps read the entries one at a time.
int readEntriesOneByOne(AppCounter* counter, Sums* sums) {
  std::vector<uint64_t> values(static_cast<size_t>(counter->cpus));
  AppKey key{}, next{};
  const AppKey* at = nullptr;
  while (bpf_map_get_next_key(counter->map.get(), at, &next) == 0) {
    if (bpf_map_lookup_elem(counter->map.get(), &next, values.data()) == 0)
      (*sums)[next] = sumOfCpus(values.data(), counter->cpus);
    key = next;
    at = &key;
  }
  return errno == ENOENT;
}

// Reads every entry of the map: keys and their sums over all CPUs, a few system calls for all.
int readAllEntries(AppCounter* counter, Sums* sums) {
  if (!counter->batched) return readEntriesOneByOne(counter, sums);
  const uint32_t step = 512;
  const size_t cpus = static_cast<size_t>(counter->cpus);
  std::vector<AppKey> keys(step);
  std::vector<uint64_t> values(step * cpus);
  uint64_t batch = 0;
  bool first = true;
  for (;;) {
    uint32_t n = step;
    int rc = bpf_map_lookup_batch(counter->map.get(), first ? nullptr : &batch, &batch, keys.data(),
                                  values.data(), &n, nullptr);
    if (rc < 0 && first && (errno == EINVAL || errno == ENOTSUP || errno == 524)) {
      counter->batched = false;  // 524: the kernel's ENOTSUPP, as old kernels answer
      return readEntriesOneByOne(counter, sums);
    }
    if (rc < 0 && errno != ENOENT) return 0;
    for (uint32_t i = 0; i < n; i++) (*sums)[keys[i]] = sumOfCpus(&values[i * cpus], counter->cpus);
    if (rc < 0) return 1;  // ENOENT: the last batch
    first = false;
  }
}

// The first process's command name, for a cgroup that is no unit.
std::string firstCommand(int dirFd) {
  int fd = openat(dirFd, "cgroup.procs", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[32] = "";
  ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0) return "";
  buf[got] = '\0';
  std::ifstream comm("/proc/" + std::to_string(atoi(buf)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

Named nameOf(int dirFd, const std::string& path) {
  OwnedText unit(appNameOfUnit(path.c_str()));
  if (unit) return {path, unit.get()};
  std::string command = firstCommand(dirFd);
  if (!command.empty()) return {path, command};
  return {path, path.substr(path.rfind('/') + 1)};
}

// Names every cgroup below dirFd (whose path is path) that the counter does not know yet.
void nameTree(AppCounter* counter, int dirFd, const std::string& path, int depth) {
  int copy = dup(dirFd);
  DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (!dir) {
    if (copy >= 0) close(copy);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_type != DT_DIR || entry->d_name[0] == '.') continue;
    FdOwner sub(openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sub.get() < 0) continue;
    std::string subPath = path + "/" + entry->d_name;
    uint64_t id = cgroupIdAt(sub.get(), "");
    if (id && !counter->names.count(id)) counter->names[id] = nameOf(sub.get(), subPath);
    if (depth < 32) nameTree(counter, sub.get(), subPath, depth + 1);
  }
  closedir(dir);
}

const Named& namedOf(AppCounter* counter, uint64_t id) {
  auto found = counter->names.find(id);
  if (found != counter->names.end()) return found->second;
  nameTree(counter, counter->root.get(), "", 0);
  found = counter->names.find(id);
  if (found != counter->names.end()) return found->second;
  // Gone before it was ever named: the id is all that is known of it.
  std::string key = "/(cgroup " + std::to_string(id) + ")";
  return counter->names[id] = Named{key, key.substr(1)};
}

}  // namespace

AppCounter* openAppCounter(char* why, size_t whySize) {
  auto counter = std::make_unique<AppCounter>();
  counter->root.reset(openCgroupRoot());
  if (counter->root.get() < 0) {
    tell(why, whySize, "per-application counting needs cgroup v2 and the bpf capability");
    return nullptr;
  }
  counter->rootId = cgroupIdAt(counter->root.get(), "");
  counter->cpus = libbpf_num_possible_cpus();
  uint64_t cookie = ownNetnsCookie();
  counter->map.reset(bpf_map_create(BPF_MAP_TYPE_PERCPU_HASH, "kavrin_apps", sizeof(AppKey),
                                    sizeof(uint64_t), APP_MAP_ENTRIES, nullptr));
  if (counter->cpus <= 0 || cookie == 0 || counter->map.get() < 0) {
    tell(why, whySize, "per-application counting needs cgroup v2 and the bpf capability");
    return nullptr;
  }
  const bpf_attach_type hooks[2] = {BPF_CGROUP_INET_INGRESS, BPF_CGROUP_INET_EGRESS};
  for (int up = 0; up < 2; up++) {
    counter->programs[up].reset(loadAppProgram(counter->map.get(), cookie, up));
    // A link ends with the process, even one killed: no program stays counting into a map
    // nobody reads. Links join the programs already there, as multi-attached programs do.
    if (counter->programs[up].get() >= 0)
      counter->links[up].reset(
          bpf_link_create(counter->programs[up].get(), counter->root.get(), hooks[up], nullptr));
    if (counter->links[up].get() < 0) {
      tell(why, whySize, "per-application counting needs cgroup v2 and the bpf capability");
      return nullptr;
    }
  }
  return counter.release();
}

int readAppCounter(AppCounter* counter, const unsigned* ifindexes, int count, WhoRow** out) {
  *out = nullptr;
  Sums sums(counter->last.size());
  if (!readAllEntries(counter, &sums)) return 0;
  std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> byCgroup;
  for (const auto& [key, sum] : sums) {
    uint64_t& last = counter->last[key];
    uint64_t delta = sum - last;
    last = sum;
    if (delta == 0 || key.cgroup == counter->rootId) continue;
    if (std::find(ifindexes, ifindexes + count, key.ifindex) == ifindexes + count) continue;
    auto& pair = byCgroup[key.cgroup];
    (key.up ? pair.second : pair.first) += delta;
  }
  std::vector<WhoRow*> rows;
  for (const auto& [id, pair] : byCgroup) {
    const Named& named = namedOf(counter, id);
    rows.push_back(allocWhoRow(named.key.c_str(), named.name.c_str(), pair.first, pair.second));
  }
  *out = chainLargestFirst(&rows);
  return 1;
}

void closeAppCounter(AppCounter* counter) { delete counter; }

// "\x2d" and the other escapes of unit names stand for the byte they encode.
static std::string unescapeUnit(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && isxdigit(text[i + 2]) &&
        isxdigit(text[i + 3])) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

static bool endsWith(const std::string& text, const char* suffix) {
  size_t n = strlen(suffix);
  return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
}

// Drops "-1234" or "@1234..." at the end, the instance part launchers add.
static void dropInstance(std::string* name) {
  size_t at = name->find('@');
  if (at != std::string::npos && at > 0) name->resize(at);
  size_t dash = name->rfind('-');
  if (dash != std::string::npos && dash > 0 && dash + 1 < name->size() &&
      std::all_of(name->begin() + static_cast<long>(dash) + 1, name->end(),
                  [](char c) { return isdigit(static_cast<unsigned char>(c)); }))
    name->resize(dash);
}

char* appNameOfUnit(const char* path) {
  std::string last = path;
  last = last.substr(last.rfind('/') + 1);
  std::string name;
  for (const char* suffix : {".service", ".scope", ".slice", ".socket"}) {
    if (endsWith(last, suffix)) name = last.substr(0, last.size() - strlen(suffix));
  }
  if (name.empty()) return nullptr;
  // Launched applications: app-<launcher>-<application id>-<random> (or @<random>).
  if (name.rfind("app-", 0) == 0) {
    name = name.substr(4);
    dropInstance(&name);
    size_t dash = name.find('-');
    if (dash != std::string::npos && dash + 1 < name.size()) name = name.substr(dash + 1);
  } else {
    dropInstance(&name);
  }
  name = unescapeUnit(name);
  // A reverse-domain application id reads by its last part: org.mozilla.firefox is firefox.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot + 1 < name.size() &&
      std::count(name.begin(), name.end(), '.') >= 2)
    name = name.substr(dot + 1);
  return name.empty() ? nullptr : copyText(name.c_str());
}
