// Counts, inside the kernel, the IP bytes (header and payload) that the sockets of each cgroup
// send and receive: a program on the ingress and one on the egress of the cgroup v2 root, next to
// any others there, adds each packet's length to a per-CPU entry of the socket's cgroup, the
// device and the direction. Only the sockets of this network namespace are counted.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/src/whoHistory.h"

struct AppCounter;

// Null when this computer cannot count per application (no cgroup v2, no bpf capability, an
// old kernel); why then holds the reason, as the log and the browser tell it.
AppCounter* openAppCounter(char* why, size_t whySize);
// The bytes of each application on the devices of ifindexes since the previous read, largest
// first: key is the cgroup's path below the root ("/system.slice/nginx.service"), name a
// readable one ("nginx"). The sockets of the root cgroup (the kernel's own) are left out. 1, or
// 0 on failure.
int readAppCounter(AppCounter* counter, const unsigned* ifindexes, int count, WhoRow** out);
void closeAppCounter(AppCounter* counter);

// The readable name of a cgroup path's last part: the unit or scope name without the systemd
// decorations ("app-gnome-firefox-4242.scope" is "firefox"); null when it is no unit's name.
// Free with free().
char* appNameOfUnit(const char* path);
