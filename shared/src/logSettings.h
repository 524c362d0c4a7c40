// What the log takes from the database: its file (cap.logpath), the file's size limit
// (cap.log_max_bytes) and whether console text is coloured (txt.mono).
#pragma once

// Each program calls this once, right after opening the database and before anything it logs
// there; from then on messages never touch the database, which may be gone or unwritable later,
// or held by another of the web server's threads.
void readLogSettings();
