#include "krsync/src/help.h"

#include <stdio.h>

#include "shared/src/common.h"

void doVersion() { printf("%s v%s\n", "krsync", KAVRIN_VERSION); }

void doHelp() {
  fputs(
      "krsync -v|-h|[-p <port>] [-j <count>] [-a <alias>] <host1>[:<port>] <host2>[:<port>] ...\n"
      " \n"
      "The krsync utility imports the data of one or more remote Kavrin OS databases into this one, by calling the '/sync' method of each remote web interface. The web interface of every remote computer must be reachable from here; when it listens on a port other than 2605, give that port with -p, or after the host as host:port (an IPv6 address in brackets: [fe80::1]:8080), which lets hosts on different ports share one run.\n"
      " \n"
      "krsync may be run as often as you like: each run adds only the data that is newer than what the previous sync brought.\n"
      " \n"
      "The host name or address as typed, or the alias given with -a, is stored to identify the remote computer. Syncing one computer under two different identifiers stores two copies of its data; give each computer one fixed alias to avoid that.\n"
      " \n"
      "For example, these two commands sync the same computer twice and store its data twice:\n"
      "  krsync 192.168.0.10\n"
      "  krsync office-pc\n"
      "while these two store it once, under the name office:\n"
      "  krsync -a office 192.168.0.10\n"
      "  krsync -a office office-pc\n"
      " \n"
      "Several hosts may be given; up to 4 of them are synchronised at once (-j sets how many, 1 for one after another), each stored in a short transaction of its own, and their lines are printed in the order the hosts were given. An alias cannot be combined with several hosts, because the data of all of them would be stored as the data of one.\n"
      " \n"
      "krsync -v\n"
      "  displays version information\n"
      "krsync -h\n"
      "  displays this help\n",
      stdout);
}
