// The alert notifier of the web server: a thread of its own that finds the levels alerts have
// reached, records each crossing once (clientNotice) and delivers it to the alert.command
// program and the alert.webhook receiver, retrying the webhook for up to an hour. Counting and
// serving never wait for a delivery.
#pragma once

// Seconds between two passes of the notifier thread.
#define NOTIFIER_PASS_SEC 15

void startNotifier();
// Ends the thread after the delivery in progress.
void stopNotifier();
// One pass at now, on the calling thread: new crossings are recorded and delivered, then the
// webhook tries that are due.
void runNotifierPass(long long now);

// 1 when the setting's value is an absolute path to an executable file.
int isAlertCommandOk(const char* path);
