// The answers that read much of the history (a query, the export, a sync) run a few at a time:
// each holds its rows or a read transaction while it is sent, so their number bounds the web
// server's memory. The rest wait a moment for a place and are then refused.
#pragma once

#define DEFAULT_HEAVY_READS 8
// A heavy read waits this long for a place before it is answered 503.
#define HEAVY_READ_WAIT_MS 3000

// How many may run at once (web.heavy_reads; less than 1 keeps the default); set at start.
void setHeavyReadLimit(int limit);
// 1 when a place was had, within the wait; 0 when the answer is to be refused. At most twice
// the limit wait at once, so waiting reads cannot take every connection thread; more are
// refused without waiting.
int beginHeavyRead();
void endHeavyRead();

// A place for one heavy read for the owner's life, or none (held() is 0): then the client has
// been answered 503 already.
class HeavyRead {
 public:
  explicit HeavyRead(int fd);
  ~HeavyRead();
  HeavyRead(const HeavyRead&) = delete;
  HeavyRead& operator=(const HeavyRead&) = delete;
  int held() const { return held_; }

 private:
  int held_;
};
