/*
 * Opens a non-blocking route netlink socket joined to the link and address groups, then drains it
 * on demand and reduces whatever was queued to one changed flag. The caller owns the descriptor.
 */
#include "capture/src/adapterWatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/src/log.h"

int openAdapterWatch() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // Logged before close, which could overwrite errno; a failed socket call skips bind, so its own
  // error is reported.
  logMsg(LOG_INFO, "Unable to watch the devices for changes: %s", strerror(errno));
  if (fd >= 0) close(fd);
  return -1;
}

static int isAdapterChange(const nlmsghdr* message) {
  switch (message->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return 1;
    default:
      return 0;
  }
}

int readAdapterWatch(int fd) {
  alignas(nlmsghdr) char buffer[16384];
  int changed = 0;
  // The loop ends only when recv has nothing to return, so a blocking descriptor would hang here.
  for (;;) {
    ssize_t length = recv(fd, buffer, sizeof buffer, 0);
    if (length < 0 && errno == ENOBUFS) {
      changed = 1;  // notifications were lost: only a re-scan can tell what they said
      continue;
    }
    if (length <= 0) return changed;  // nothing more pending
    unsigned int left = static_cast<unsigned int>(length);
    // One datagram can carry several messages, and NLMSG_NEXT lowers left as it steps through
    // them.
    for (nlmsghdr* m = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(m, left);
         m = NLMSG_NEXT(m, left)) {
      changed = changed || isAdapterChange(m);
    }
  }
}
