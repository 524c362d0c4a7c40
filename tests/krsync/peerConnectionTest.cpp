// The peer's connection: lines cut at their limit and the request as it goes out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "krsync/src/peerConnection.h"
#include "tests/support/socketPair.h"

TEST(PeerConnectionTest, LongLinesAreCutAfter128Characters) {
  SocketPair pair;
  std::string exact(127, 'a');
  std::string longer(128, 'b');
  std::string stream = exact + "\r\n" + longer + "XYZ\r\n" + "short\r\n" + "tail";
  ASSERT_EQ(static_cast<ssize_t>(stream.size()),
            write(pair.writer(), stream.data(), stream.size()));
  pair.closeWriter();
  LineReader reader{};
  reader.socket = pair.reader();
  char line[SYNC_LINE_BUF];
  ASSERT_EQ(1, readLine(&reader, line));
  EXPECT_EQ(exact + "\r\n", line);
  ASSERT_EQ(1, readLine(&reader, line));
  EXPECT_EQ(longer, line);  // the 129th byte, X, is dropped
  ASSERT_EQ(1, readLine(&reader, line));
  EXPECT_STREQ("YZ\r\n", line);
  ASSERT_EQ(1, readLine(&reader, line));
  EXPECT_STREQ("short\r\n", line);
  // Bytes without a line end before the close are a cut-off line, not a clean end.
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, readLine(&reader, line));
  testing::internal::GetCapturedStdout();
}

TEST(PeerConnectionTest, TheRequestNamesThePortUnlessItIs80) {
  static const struct {
    int ts;
    const char* host;
    int port;
    const char* request;
  } cases[] = {
      {0, "office", 80, "GET /sync?ts=0 HTTP/1.1\r\nHost: office\r\n\r\n"},
      {1699999999, "10.0.0.2", 8080,
       "GET /sync?ts=1699999999 HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    EXPECT_EQ(1, sendRequest(pair.writer(), c.ts, c.host, c.port));
    EXPECT_EQ(c.request, pair.drain()) << c.port;
  }
}
