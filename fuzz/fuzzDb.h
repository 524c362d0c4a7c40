// Start-up shared by the fuzz targets that run over a database: a fresh file made by the
// installer step, a quiet log, a connection for checking what the code stored, and a socket for
// answers nobody reads. Each aborts when a step fails, as no input could be judged without it.
#pragma once
#include <sqlite3.h>

#include <string>

// Makes the database in a private folder, points KAVRIN_DB at it and silences the log; returns
// the folder.
std::string makeFuzzDb();
// A connection of the target's own to the database in folder dir, for adding rows and for
// checking what the code under test stored.
sqlite3* connectFuzzDb(const std::string& dir);
// One end of a socket pair whose other end a thread keeps reading, so no answer ever blocks.
int openDrainedSocket();
