// The alert store: alerts and their date patterns in the alert, interval and alert_interval
// tables.
#pragma once
#include "shared_client/src/alert.h"

// Every stored alert with its bound and periods; the caller frees the list with freeAlert.
Alert* getAlerts();
// The most alerts stored at once: each is summed on every status, feed and notice pass.
#define ALERT_MAX 500
// Stores the alert under a new id (its own id is not used); the id, 0 when ALERT_MAX alerts are
// stored already, or -1.
int addAlert(const Alert* alert);
// Replaces the alert stored under alert->id, giving its patterns new interval ids; 1 or 0.
int updateAlert(const Alert* alert);
// Deletes the alert with its patterns; 1 also when there was none.
int removeAlert(int id);
