// The headers every answer of the web server carries after Connection, as the tests expect them.
#pragma once

#define SAFETY_HEADERS                                                                     \
  "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: " \
  "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'\r\n"
