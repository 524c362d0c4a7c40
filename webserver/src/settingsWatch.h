// Settings that the running web server takes up when they change: a thread of its own looks at
// the database once a second and, when another connection has committed since (PRAGMA
// data_version), reads them again. The names that the Host check accepts (web.allowed_hosts,
// web.rss.host) and the number of long reads at once (web.heavy_reads) follow within a second;
// what the listener or the process-wide clock were set up with (web.port, web.allow_remote,
// web.timezone, web.dir, web.loglevel, cap.logpath) takes effect at the next start.
#pragma once

#define SETTINGS_WATCH_MS 1000

// Reads the settings that may change while the server runs (the connection is open).
void readLiveSettings();
void startSettingsWatch();
void stopSettingsWatch();
