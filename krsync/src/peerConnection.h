// The HTTP side of a sync: a connection to the peer, the request, and the answer read line by
// line within the limits of one host's sync.
#pragma once

#define SYNC_LINE_MAX 128                  // characters of one line, without the terminator
#define SYNC_LINE_BUF (SYNC_LINE_MAX + 2)  // a line buffer: the line, a spare byte, the zero
#define SYNC_RECV_TIMEOUT_SEC 30
#define SYNC_CONTENT_TYPE "application/vnd.fenwork.kavrin-sync"

#include <string>

// Buffered receiving on a connected socket; every receive waits at most the receive timeout.
// Once the headers declared the body's length, the body ends after that many bytes.
struct LineReader {
  int socket;
  char buffer[4096];
  int start;
  int end;
  int inBody;
  int hasLength;
  long long length;    // the declared length of the body
  long long bodyRead;  // bytes of the body taken so far
  long long taken;     // bytes of the whole answer taken so far
};

// The limits of one host's answer: its bytes, and the seconds from now within which the whole
// sync must be over; endPeerLimits lifts the time limit (the size limit stays as set).
void beginPeerLimits(long long maxAnswerBytes, int maxSeconds);
void endPeerLimits();
// Milliseconds left of the host's time; 0 when no time limit is set.
long long peerTimeLeftMs();

// A connected socket, or 0 with the status saying why.
int openConnection(const char* host, int port);
int sendRequest(int socket, long long ts, const char* host, int port);
// 1 a line (with its CR LF when it had one, and a terminating zero), 0 a clean end of the
// stream, -1 a failed or timed-out receive.
int readLine(LineReader* reader, char* buffer);
int httpHeadersOk(LineReader* reader);
int startsWith(const char* text, const char* prefix);
// 1 when text is empty or only a CR LF.
int isLineEnd(const char* text);
std::string withoutLineEnd(const char* line);
// Only tests shorten the receive timeout.
void setReceiveTimeout(int seconds);
