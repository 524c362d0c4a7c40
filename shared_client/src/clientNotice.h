// Alert notices: each crossing of a level by an alert in one of its windows, recorded once in
// the alertNotice table so that it is delivered once whichever program or restart finds it,
// and the state of its webhook delivery.
#pragma once
#include <cstdint>
#include <memory>

#include "shared/src/common.h"
#include "shared/src/configKeys.h"
#include "shared_client/src/clientAlert.h"

// Webhook states of a notice.
#define WEBHOOK_PENDING 0
#define WEBHOOK_DELIVERED 1
#define WEBHOOK_GIVEN_UP 2
#define WEBHOOK_NONE 3

struct AlertNotice {
  int alert;  // the alert's id
  char* name;
  int level;  // percent of the limit
  uint64_t total;
  uint64_t amount;
  long long windowStart;
  long long windowEnd;
  uint64_t forecast;
  int forecastKnown;  // 0 when the alert had less than a day of history: forecast is NULL
  long long crossed;  // when the crossing was found
  int webhookTries;
  long long webhookNext;  // when the next try is due
  AlertNotice* next;
};

void freeAlertNotices(AlertNotice* list);
using AlertNoticeList = std::unique_ptr<AlertNotice, FreeWith<freeAlertNotices>>;

// The levels of the alert.levels setting, or of DEFAULT_ALERT_LEVELS when it is missing or bad.
int getAlertLevels(int* levels);

// Creates the table when it is missing; 1 or 0.
int ensureNoticeTable();
// Evaluates every active alert at now and records each level it has reached in its current
// window that no program recorded before; the notices recorded by this call, oldest level first,
// which the caller delivers and frees. webhook: whether a webhook is set up to receive them.
AlertNotice* recordNewCrossings(long long now, int webhook);
// Notices whose webhook delivery is pending and due at now.
AlertNotice* getDueWebhooks(long long now);
// Takes the next try of a notice's webhook, due again at nextTry: 1 when this program won it,
// 0 when another one took it first.
int claimWebhookTry(const AlertNotice* notice, long long nextTry);
int setWebhookState(const AlertNotice* notice, int state);
// Notices found after since, newest first; none when the table does not exist yet.
AlertNotice* getNoticesSince(long long since);
