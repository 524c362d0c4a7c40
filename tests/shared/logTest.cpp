/*
 * Checks what the log functions send to stdout, stderr and the log file, byte for byte. The file
 * tests share one order: a TestDb gets the path as cap.logpath, openDb and readLogSettings take it
 * over, setLogToFile(1) turns the file on, and wholeFile reads the result back. Level, target,
 * size limit and application name are state of the whole process, so they are put back for the
 * tests that follow. Where the end of a program or a real terminal matters, the code runs in a
 * child process.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/logSettings.h"
#include "tests/support/testDb.h"

namespace {

TEST(LogTest, LevelsDecideWhatIsWrittenAndWhere) {
  setLogToFile(0);
  setLogLevel(3);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Level 3 drops LOG_INFO but lets LOG_ERR through to stderr, so stdout must stay empty.
  logMsg(LOG_INFO, "dropped %d", 2);
  logMsg(LOG_ERR, "written %d", 4);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("written 4\r\n", testing::internal::GetCapturedStderr());
  setLogLevel(1);
  testing::internal::CaptureStdout();
  logMsg(LOG_DEBUG, "debug");
  EXPECT_EQ("debug\r\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1, isLogDebug());
  EXPECT_EQ(1, isLogInfo());
  // Later tests in the same process expect their LOG_INFO messages to be written.
  setLogLevel(0);
}

TEST(LogTest, FileLinesCarryTimeAndApplicationName) {
  TestDb fixture;
  std::string logPath = fixture.dir() + "/k.log";
  fixture.exec("INSERT INTO config VALUES ('cap.logpath', '" + logPath + "')");
  openDb();
  readLogSettings();
  setAppName("CAPTURE");
  setLogToFile(1);
  logMsg(LOG_ERR, "first %s", "line");
  logMsg(LOG_ERR, "second");
  setLogToFile(0);
  // The name would otherwise stand in the lines of later tests, which compare whole files without
  // one.
  setAppName(nullptr);
  closeDb();
  std::regex line(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d CAPTURE first line\r\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d CAPTURE second\r\n");
  std::string written = wholeFile(logPath);
  // The match covers the whole file, so an extra line or a missing \r\n fails too.
  EXPECT_TRUE(std::regex_match(written, line)) << written;
}

// The log's lines without their time, for comparing whole files.
std::string withoutTimes(const std::string& text) {
  return std::regex_replace(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "), "");
}

// What a client sent cannot retitle or clear the terminal that shows the log, nor start a line.
TEST(LogTest, ControlCharactersAndStrayBytesAreWrittenAsHex) {
  TestDb fixture;
  std::string logPath = fixture.dir() + "/k.log";
  fixture.exec("INSERT INTO config VALUES ('cap.logpath', '" + logPath + "')");
  openDb();
  readLogSettings();
  setLogToFile(1);
  logMsg(LOG_ERR, "Not Found: %s", "/nofile\x1b]0;TITLE\x07\x1b[2J");
  // The \r\n and the tab in the argument become hex, as do \xff and \x9b, which are no valid
  // UTF-8; the two bytes of the é are valid and stay.
  logMsg(LOG_ERR, "Not Found: %s", "/a\r\nCAPTURE forged\tline \xff\x9b Caf\xc3\xa9");
  // A newline at the very end of a message is kept as it is, and the usual \r\n still follows it.
  logMsg(LOG_INFO, "a message that ends its own line\n");
  setLogToFile(0);
  closeDb();
  EXPECT_EQ(
      "Not Found: /nofile\\x1B]0;TITLE\\x07\\x1B[2J\r\n"
      "Not Found: /a\\x0D\\x0ACAPTURE forged\\x09line \\xFF\\x9B Caf\xc3\xa9\r\n"
      "a message that ends its own line\n\r\n",
      withoutTimes(wholeFile(logPath)));
}

TEST(LogTest, RepeatedErrorsAreWrittenOnceAndCountedAndClientTextIsCut) {
  TestDb fixture;
  std::string logPath = fixture.dir() + "/k.log";
  fixture.exec("INSERT INTO config VALUES ('cap.logpath', '" + logPath + "')");
  // In a child, so the end of the program writes the counts.
  EXPECT_EXIT(
      {
        openDb();
        readLogSettings();
        setLogToFile(1);
        for (int i = 0; i < 5; i++) logMsg(LOG_ERR, "recv() returned %d", 0);
        logMsg(LOG_ERR, "other");
        logMsg(LOG_ERR, "recv() returned %d", 0);
        logMsg(LOG_INFO, "information is never folded");
        logMsg(LOG_INFO, "information is never folded");
        logMsg(LOG_ERR, "%s", std::string(5000, 'c').c_str());
        exit(0);
      },
      testing::ExitedWithCode(0), "");
  // Six equal recv() errors give one line and a count of 5, told last because it is written when
  // the child exits. The 5000 characters are cut to 1024 and marked with three dots.
  EXPECT_EQ(
      "recv() returned 0\r\nother\r\ninformation is never folded\r\n"
      "information is never folded\r\n" +
          std::string(1024, 'c') + "...\r\nrecv() returned 0 ... repeated 5 times\r\n",
      withoutTimes(wholeFile(logPath)));
}

TEST(LogTest, AFullLogBecomesThePreviousFileAndANewOneStarts) {
  TestDb fixture;
  std::string logPath = fixture.dir() + "/k.log";
  fixture.exec("INSERT INTO config VALUES ('cap.logpath', '" + logPath + "')");
  openDb();
  readLogSettings();
  // A line takes 42 bytes: 20 for the time and its space, 20 of text and the \r\n. So 23 lines
  // make 966 bytes, and a 24th would pass the limit with 1008.
  setLogMaxBytes(1000);
  setLogToFile(1);
  for (int i = 0; i < 100; i++) logMsg(LOG_ERR, "line %03d of the test", i);
  setLogToFile(0);
  setLogMaxBytes(0);
  closeDb();
  std::string current = withoutTimes(wholeFile(logPath));
  std::string previous = withoutTimes(wholeFile(logPath + ".1"));
  EXPECT_LE(wholeFile(logPath).size(), 1000u);
  // More than 900 bytes shows that the file was filled before it was put aside, not changed early.
  EXPECT_GT(wholeFile(logPath + ".1").size(), 900u);
  EXPECT_LE(wholeFile(logPath + ".1").size(), 1000u);
  EXPECT_NE(0, access((logPath + ".2").c_str(), F_OK));
  // Nothing between the two files is lost: the new file goes on where the previous one ended.
  std::smatch last;
  // The $ ties the match to the last line of the previous file, whose number says which line must
  // open the current one.
  ASSERT_TRUE(std::regex_search(previous, last, std::regex("line (\\d+) of the test\r\n$")));
  char next[64];
  snprintf(next, sizeof next, "line %03d of the test\r\n", std::stoi(last[1]) + 1);
  EXPECT_EQ(0u, current.find(next)) << current;
  EXPECT_NE(std::string::npos, current.find("line 099 of the test\r\n"));
}

TEST(LogTest, UnwritableLogFileFallsBackToTheConsoleForGood) {
  TestDb fixture;
  // A path below a regular file cannot be opened, even by root.
  std::string logPath = fixture.path() + "/k.log";
  fixture.exec("INSERT INTO config VALUES ('cap.logpath', '" + logPath + "')");
  openDb();
  readLogSettings();
  setLogToFile(1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logMsg(LOG_INFO, "message %d", 1);
  logMsg(LOG_INFO, "message %d", 2);
  EXPECT_EQ("message 1\r\nmessage 2\r\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ("Unable to log to the file " + logPath + ", logging to stdout instead\r\n",
            testing::internal::GetCapturedStderr());
  // The failed open turned file logging off, which is why the second message reached stdout
  // without a second complaint on stderr.
  EXPECT_EQ(0, isLogToFile());
  closeDb();
}

TEST(LogTest, StatusMessageErasesThePreviousOne) {
  testing::internal::CaptureStdout();
  // Forgets any status text of earlier tests, so the first message has nothing to erase.
  resetStatusMsg();
  statusMsg("Connecting...");
  statusMsg("Connected");
  resetStatusMsg();
  std::string erase;
  // "Connecting..." has 13 characters, and each is erased by a step back, a space over it and
  // another step back. The closing resetStatusMsg writes nothing.
  for (int i = 0; i < 13; i++) erase += "\b \b";
  EXPECT_EQ("Connecting..." + erase + "Connected", testing::internal::GetCapturedStdout());
}

// What printOut writes to a terminal (or a pipe) in a fresh process, with txt.mono as given.
std::string printOutInChild(const char* mono, bool terminal) {
  TestDb fixture;
  if (mono) fixture.exec(std::string("INSERT INTO config VALUES ('txt.mono', ") + mono + ")");
  int reader = -1, writer = -1;
  if (terminal) {
    if (openpty(&reader, &writer, nullptr, nullptr, nullptr) != 0) return "no pty";
  } else {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    reader = fds[0];
    writer = fds[1];
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The colour choice depends on what stdout is, so the child's stdout becomes the pty or the
    // pipe before anything is printed.
    dup2(writer, STDOUT_FILENO);
    openDb();
    readLogSettings();
    printOut(COLOUR_BRIGHT_RED, "red");
    printOut(COLOUR_UNCHANGED, "plain");
    // _exit skips the exit handlers and destructors copied from the parent, and flushes no stdio
    // buffer, so printOut's text must have left the process by now. Code 3 tells the parent that
    // the colour was not put back.
    _exit(getTextColour() == COLOUR_NORMAL ? 0 : 3);
  }
  // While the parent holds this end open, the read loop below would wait forever for the end of
  // the pipe.
  close(writer);
  int status = 0;
  // Waiting before reading works because the few bytes fit in the buffer of the pipe or pty; a
  // long output would block the child.
  waitpid(pid, &status, 0);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(reader, buf, sizeof buf)) > 0) out.append(buf, n);
  close(reader);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "colour not restored";
  return out;
}

TEST(LogTest, ColourOnlyOnATerminalAndNotWhenMono) {
  // 91 is bright red and 0 resets it; COLOUR_UNCHANGED adds no code around "plain".
  EXPECT_EQ("\033[91mred\033[0mplain", printOutInChild(nullptr, true));
  EXPECT_EQ("\033[91mred\033[0mplain", printOutInChild("0", true));
  EXPECT_EQ("redplain", printOutInChild("1", true));
  EXPECT_EQ("redplain", printOutInChild(nullptr, false));
}

}  // namespace
