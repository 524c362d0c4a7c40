// The counts in the text exposition format that Prometheus scrapes: the bytes of every filter,
// the alerts' windows and forecasts, and the capture's health.
#pragma once

void processMetricsRequest(int fd);
