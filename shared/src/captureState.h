// What the capture is counting right now: one record per adapter with its counting backend and,
// where the backend knows them, the packets it took and dropped; kept by the capture in the
// captureState table, read by the web server and the tools to tell whether it is running.
#pragma once
#include <memory>

#include "shared/src/common.h"

// A capture that has not refreshed its rows for longer than this is not running.
#define CAPTURE_STATE_STALE_SEC 5

struct CaptureState {
  char* adapter;
  char* backend;      // "kernel" or "ring"
  long long packets;  // packets the adapter's counting handles took since they opened; -1 unknown
  long long drops;    // packets they could not take; -1 unknown
  int updated;        // time of the capture pass that wrote the row
  CaptureState* next;
};

CaptureState* allocCaptureState(const char* adapter, const char* backend, long long packets,
                                long long drops, int updated);
void appendCaptureState(CaptureState** list, CaptureState* state);
void freeCaptureState(CaptureState* list);
using CaptureStateList = std::unique_ptr<CaptureState, FreeWith<freeCaptureState>>;

// The rows ordered by adapter; null when there is none or the capture never made the table.
CaptureState* readCaptureState();
// 1 when some row was written at now - CAPTURE_STATE_STALE_SEC or later.
int captureIsRunning(int now);

// The capture's side: makes the table when it is missing, then replaces all its rows with the
// list (null removes them) in one transaction. 1/0; failures are logged.
int setupCaptureState();
int writeCaptureState(const CaptureState* list);
