// Tells the capture when the system's adapters or their addresses change: a routing socket
// subscribed to the kernel's link and address notifications, read without blocking.
#pragma once

// The socket, readable when a device appears or goes or gains or loses an address; -1 when the
// system refuses one (logged at level 2; the periodic re-scan still finds every change then).
int openAdapterWatch();
// Takes every pending notification; 1 when one of them may have changed the adapters (a queue
// that overflowed counts as one), 0 when none did.
int readAdapterWatch(int fd);
