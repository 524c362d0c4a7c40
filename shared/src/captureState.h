// What the capture is counting right now: one record per adapter with its counting backend and,
// where the backend knows them, the packets it took and dropped, and the backend that counts
// each of its filters; kept by the capture in the captureState and captureFilterState tables,
// read by the web server and the tools to tell whether it is running.
#pragma once
#include <memory>

#include "shared/src/common.h"

// A capture that has not refreshed its rows for longer than this is not running.
#define CAPTURE_STATE_STALE_SEC 5

// One filter counted on the adapter, and how.
struct CaptureFilterState {
  int filter;     // the filter's id
  char* backend;  // "kernel" or "ring"
  CaptureFilterState* next;
};

struct CaptureState {
  char* adapter;
  char* backend;      // "kernel" or "ring": the adapter's own; a filter may be counted another way
  long long packets;  // packets the adapter's counting handles took since they opened; -1 unknown
  long long drops;    // packets they could not take; -1 unknown
  long long updated;  // time of the capture pass that wrote the row
  // The filters counted on the adapter in id order; a filter not listed is not counted there.
  // Null also when an older capture wrote the row.
  CaptureFilterState* filters;
  CaptureState* next;
};

CaptureState* allocCaptureState(const char* adapter, const char* backend, long long packets,
                                long long drops, long long updated);
void appendCaptureState(CaptureState** list, CaptureState* state);
// Adds the filter at the tail of the state's filters.
void appendCaptureFilter(CaptureState* state, int filter, const char* backend);
void freeCaptureState(CaptureState* list);
using CaptureStateList = std::unique_ptr<CaptureState, FreeWith<freeCaptureState>>;

// The rows ordered by adapter; null when there is none or the capture never made the table.
CaptureState* readCaptureState();
// 1 when some row was written at now - CAPTURE_STATE_STALE_SEC or later.
int captureIsRunning(long long now);

// The capture's side: makes the table when it is missing, then replaces all its rows with the
// list (null removes them) in one transaction. 1/0; failures are logged.
int setupCaptureState();
int writeCaptureState(const CaptureState* list);
