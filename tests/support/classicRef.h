// The capture library's own verdict for a classic program, the reference the translated programs
// must agree with.
#pragma once
#include <linux/filter.h>

#include <cstdint>

// Returns the classic program's result for a whole packet (captured length = wire length).
unsigned runClassicRef(const struct sock_filter* code, unsigned length, const uint8_t* packet,
                       unsigned packetLength);
