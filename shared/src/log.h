// Levelled log messages to the log file or the console, a self-overwriting status line, and
// coloured console output.
#pragma once
#include <cstdarg>
#include <string>

#define LOG_DEBUG 1
#define LOG_INFO 2
#define LOG_THRESHOLD 3
#define LOG_ERR 4

// Console colours as 4-bit attributes: blue 1, green 2, red 4, intensity 8; -1 leaves it.
#define COLOUR_NORMAL 7
#define COLOUR_GREEN 2
#define COLOUR_BRIGHT_GREEN 10
#define COLOUR_BRIGHT_RED 12
#define COLOUR_YELLOW 14
#define COLOUR_BRIGHT_WHITE 15
#define COLOUR_UNCHANGED -1

void setLogLevel(int level);
int getLogLevel();
void setLogToFile(int toFile);
int isLogToFile();
void setAppName(const char* name);
// The log file's size limit in bytes (0 or less, or never set: 10 MB); a full file becomes
// "<path>.1" and a new one starts.
void setLogMaxBytes(long long bytes);
// The log file; null sets the default, kavrin.log in the data folder, which holds until a
// program hands the log the configured file.
void setLogPath(const char* path);
std::string getLogPath();
int isLogDebug();
int isLogInfo();
// A program run on a console holds the errors logged while it starts: when it ends before
// startFinished, they are written to standard error as well, so the console says why it did not
// start and not only the log. A service, whose errors only the log receives, never calls these.
void holdStartErrors();
void startFinished();
void logMsg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vlogMsg(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void statusMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void resetStatusMsg();
void printOut(int colour, const char* format, ...) __attribute__((format(printf, 2, 3)));
void setTextColour(int colour);
// Whether printOut may write colours (off until set); they go out only to a terminal.
void setTextInColour(int on);
// 1 when printOut writes colours (they are set on and standard output is a terminal).
int textColourIsOn();
int getTextColour();
void showCopyright();
