// krclient's check mode: one line per alert in the form monitoring systems read, and an exit
// status that tells them how the worst alert stands.
#pragma once

#define CHECK_OK 0
#define CHECK_WARNING 1
#define CHECK_CRITICAL 2
#define CHECK_UNKNOWN 3

// Before the database is opened: 1 when the file is there to open; else the UNKNOWN line is
// printed and 0 returned.
int checkDatabaseForCheck();
// The lines of every alert, or of the one named with -a; the exit status.
int doCheck();
