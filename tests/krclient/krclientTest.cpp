// The built krclient run against databases made by the installer step, with the time zone
// fixed and, where "now" matters, the clock frozen by libfaketime. Output and exit status are
// compared whole.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/testDb.h"

namespace {

// Ends in a blank line itself, so tests that look for the blank line after the From/To block start
// their search behind the banner.
const char* const kBanner = "Kavrin OS 0.8.0\n\n";
const char* const kUseHelp = "Use the '-h' option to display help.\n";
// Query and monitor mode give the same refusal, so the cases of both share it.
const char* const kNoFilterName =
    "No filter name has been specified, use -f <filter name>, or use '-h' to display help.\n";
// 2009-04-15 12:00:00 UTC
const int kNow = 1239796800;

// What one run left behind. The status stays -1 when the pipes could not be made; otherwise it is
// the exit status, or 128 plus the signal number for a run that a signal ended.
struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Holds bare pointers, so the texts have to outlive the run. With the defaults krclient sees the
// real clock, in UTC, and is not interrupted.
struct RunSetup {
  const char* zone = "UTC";
  const char* frozenAt = nullptr;     // local time "yyyy-mm-dd hh:mm:ss" of a frozen clock
  const char* interruptOn = nullptr;  // Ctrl-C once stdout holds this text
};

// Called in the child between fork and exec, so nothing set here reaches the test process or a
// later run. KAVRIN_DB is left alone: krclient inherits the value the test process holds, which is
// how some tests point it at a missing file.
void exportChildEnvironment(const RunSetup& setup) {
  setenv("TZ", setup.zone, 1);
  if (!setup.frozenAt) return;
  // ld.so expands $LIB to the library folder of this machine's architecture.
  setenv("LD_PRELOAD", "/usr/$LIB/faketime/libfaketime.so.1", 1);
  setenv("FAKETIME", setup.frozenAt, 1);
  // The AddressSanitizer runtime refuses to start when another library is loaded ahead of it, as
  // the preloaded one is; the option turns that check off. Options that are already set stay in
  // front, with a colon between.
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
}

// Turns the forked child into krclient. The argument pointers reach into args, which stays alive
// because this function never returns. When execv fails the child leaves with 127, and _exit keeps
// it from running the exit handlers or flushing the buffers it copied from the test process.
[[noreturn]] void execKrclient(const std::vector<std::string>& args, const RunSetup& setup, int out,
                               int err) {
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  exportChildEnvironment(setup);
  std::vector<char*> argv{const_cast<char*>("krclient")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(KRCLIENT_PATH, argv.data());
  _exit(127);
}

// Reads both pipes until they close; a run still going after 15 seconds is killed.
Outcome runKrclient(const std::vector<std::string>& args, const RunSetup& setup = {}) {
  // Both streams are read in one loop, because a child blocked on one full pipe while the parent
  // waits on the other would stall them both.
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) execKrclient(args, setup, out[1], err[1]);
  // While the parent holds a write end open, the reads below never see the end of the output, even
  // after the child has exited.
  close(out[1]);
  close(err[1]);
  Outcome run;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  int open = 2, interrupted = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // The limit of 200 ms brings the loop back to its deadline check when krclient prints nothing.
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, got);
        continue;
      }
      close(fds[i].fd);
      // poll passes over negative descriptors, so -1 retires a finished stream while the other
      // goes on. The cleanup after the loop uses the same mark to avoid closing it twice.
      fds[i].fd = -1;
      open--;
    }
    // Searches everything read so far, so a text split over two reads is still found. The flag
    // limits a run to one SIGINT, however many more passes print the text.
    if (setup.interruptOn && !interrupted && run.out.find(setup.interruptOn) != std::string::npos) {
      kill(pid, SIGINT);
      interrupted = 1;
    }
  }
  // A stream still open here means that the deadline passed. Without the kill, waitpid would wait
  // for a run that may never end; with it the status becomes 128 + 9 = 137, which none of the
  // tests expects.
  if (open > 0) kill(pid, SIGKILL);
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string str(const char* text) { return text; }

// Helpers that fill the database and compare whole runs. They assert inside void functions, so a
// failed ASSERT leaves the helper but not the test that called it.
class KrclientTest : public ::testing::Test {
 protected:
  // ts is the end of the sample and dr its length in seconds: a row with ts at 11:00:00 and dr
  // 3600 is dumped as 10:00:00 to 11:00:00. fl is the id of the filter that counted it.
  void insert(long long ts, int dr, unsigned long long vl, int fl) {
    ASSERT_TRUE(db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" + std::to_string(ts) + "," +
                        std::to_string(dr) + "," + std::to_string(vl) + "," + std::to_string(fl) +
                        ")"));
  }
  // A filter with a host belongs to another computer. The texts are pasted into the statement
  // unescaped, and StoredTextsReachTheTerminalWithTheirControlsShown relies on that to have SQLite
  // build control characters.
  void addRemoteFilter(int id, const char* desc, const char* name, const char* host) {
    ASSERT_TRUE(db.exec("INSERT INTO filter (id, desc, name, expr, host) VALUES (" +
                        std::to_string(id) + ",'" + desc + "','" + name + "','','" + host + "')"));
  }
  // Stderr has to be empty, so this does not suit a run that is meant to write there. The last
  // argument names the case in the failure message.
  void expectRun(const Outcome& run, const std::string& out, int status, const std::string& what) {
    EXPECT_EQ(out, run.out) << what;
    EXPECT_EQ("", run.err) << what;
    EXPECT_EQ(status, run.status) << what;
  }

  // The clock is frozen, so every pass prints the same line; a Ctrl-C that a busy machine
  // delivers late may let one more pass through.
  void expectMonitorRun(const Outcome& run, const std::string& startLine,
                        const std::string& valueLine, const std::string& what) {
    // The start line is taken off the front and the abort message off the back; what remains must
    // be one or more copies of valueLine and nothing else. The size is asserted before the tail is
    // cut, because the subtraction would wrap round on a shorter text.
    const std::string head = str(kBanner) + startLine;
    const std::string tail = "monitoring aborted.\n";
    std::string passes = run.out;
    ASSERT_EQ(head, passes.substr(0, head.size())) << what << "\n" << run.out;
    passes.erase(0, head.size());
    ASSERT_GE(passes.size(), tail.size()) << what << "\n" << run.out;
    ASSERT_EQ(tail, passes.substr(passes.size() - tail.size())) << what << "\n" << run.out;
    passes.erase(passes.size() - tail.size());
    EXPECT_FALSE(passes.empty()) << what;
    // Moves by the length of a whole line, so a pass that was cut short leaves a shorter piece and
    // fails the comparison.
    for (size_t at = 0; at < passes.size(); at += valueLine.size()) {
      ASSERT_EQ(valueLine, passes.substr(at, valueLine.size())) << what << "\n" << run.out;
    }
    EXPECT_EQ("", run.err) << what;
    EXPECT_EQ(0, run.status) << what;
  }

  TestDb db;
};

// Refusals are printed on stdout behind the banner; the cases with text on stderr are those where
// the option parser itself complained. The values are case-sensitive (Dump and B are refused), the
// first bad option is the one named (-u z before -m q), and a stray argument wins over a --help
// that follows it. Control characters in a quoted argument come back as \x1B or \x07, so the
// message cannot drive the terminal.
TEST_F(KrclientTest, RefusedCommandLinesExitWithOne) {
  const std::string didNotUnderstand = str(kBanner) + "Kavrin did not understand. \r\n" + kUseHelp;
  auto error = [](const char* message) {
    return str(kBanner) + "Error: " + message + "\n" + kUseHelp;
  };
  static const struct {
    std::vector<std::string> args;
    const char* message;  // null: the parser's own refusal
    const char* err;
  } cases[] = {
      {{}, "No arguments supplied.", ""},
      {{"-m", "Dump"}, "Unrecognised mode", ""},
      {{"-o", "xml"}, "Unrecognised dump format", ""},
      {{"-u", "B"}, "Unrecognised unit type", ""},
      {{"-u", "z", "-m", "q"}, "Unrecognised unit type", ""},
      {{"-r", "20091"},
       "Invalid range argument '20091' - give yyyy, yyyymm, yyyymmdd or yyyymmddhh, or two of them joined by a hyphen, such as 2009 or 200804-200806",
       ""},
      {{"-mq", "-r", "2027-01-01", "-f", "dl"},
       "Invalid range argument '2027-01-01' - give yyyy, yyyymm, yyyymmdd or yyyymmddhh, or two of them joined by a hyphen, such as 2009 or 200804-200806",
       ""},
      {{"-r", "\x1b]0;x\a"},
       "Invalid range argument '\\x1B]0;x\\x07' - give yyyy, yyyymm, yyyymmdd or yyyymmddhh, or two of them joined by a hyphen, such as 2009 or 200804-200806",
       ""},
      {{"-m", "s", "\x1b[2J"}, "Unexpected argument '\\x1B[2J'", ""},
      {{"--helpme"}, nullptr, "krclient: unrecognized option '--helpme'\n"},
      {{"-m", "s", "summary", "--help"}, "Unexpected argument 'summary'", ""},
      {{"-g", "w"}, "Unrecognised group type", ""},
      {{"-w", "0"}, "Invalid -w argument, must be a number > 0", ""},
      {{"-w", "-3"}, "Invalid -w argument, must be a number > 0", ""},
      {{"-w12x"}, "Invalid -w argument, must be a number > 0", ""},
      {{"-x", "abc"}, "Invalid -x argument, must be a number > 0", ""},
      {{"-t", "x"}, "Unrecognised monitor type argument", ""},
      {{"-i", "0"}, "Invalid -i argument, must be a number > 0", ""},
      {{"-i2s"}, "Invalid -i argument, must be a number > 0", ""},
      {{"-z"}, nullptr, "krclient: invalid option -- 'z'\n"},
      {{"-m"}, nullptr, "krclient: option requires an argument -- 'm'\n"},
      {{"summary"}, nullptr, ""},
      {{"-m", "s", "extra"}, "Unexpected argument 'extra'", ""},
      {{"-mq", "-r", "2009", "-f", "All", "Downloads"}, "Unexpected argument 'Downloads'", ""},
      {{"-u", "b"}, nullptr, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    Outcome run = runKrclient(c.args);
    EXPECT_EQ(c.message ? error(c.message) : didNotUnderstand, run.out) << line;
    EXPECT_EQ(c.err, run.err) << line;
    EXPECT_EQ(1, run.status) << line;
  }
}

// The output of the plain -h run is checked at its start and at one usage line, and then serves as
// the expected text for the other command lines. Neither the order of the options nor the long
// spelling may change a byte of it.
TEST_F(KrclientTest, HelpWinsOverVersionAndModeAndVersionOverMode) {
  Outcome help = runKrclient({"-h"});
  const std::string start = str(kBanner) + "KavrinOS Command Line Client v0.8.0\n" +
                            "Provides command-line access to the KavrinOS database\n";
  EXPECT_EQ(start, help.out.substr(0, start.size()));
  EXPECT_NE(std::string::npos, help.out.find("    krclient -h\n"));
  EXPECT_EQ(0, help.status);
  expectRun(runKrclient({"-v", "-m", "summary", "-h"}), help.out, 0, "-v -m summary -h");
  expectRun(runKrclient({"--help"}), help.out, 0, "--help");
  expectRun(runKrclient({"-m", "s", "--help"}), help.out, 0, "-m s --help");
  expectRun(runKrclient({"--version"}), str(kBanner) + "KavrinOS Command Line Client v0.8.0\n", 0,
            "--version");
  expectRun(runKrclient({"-m", "s", "-v"}), str(kBanner) + "KavrinOS Command Line Client v0.8.0\n",
            0, "-m s -v");
}

// Even -h fails when the database file is missing: the reason goes to stderr and stdout stays
// empty, without the banner. The variable is set in the test process, and the forked child
// inherits it.
TEST_F(KrclientTest, EveryCommandLineNeedsTheDatabase) {
  setenv("KAVRIN_DB", (db.dir() + "/missing.db").c_str(), 1);
  Outcome run = runKrclient({"-h"});
  EXPECT_EQ("", run.out);
  EXPECT_EQ("The database file " + db.dir() + "/missing.db does not exist\r\n", run.err);
  EXPECT_EQ(1, run.status);
}

// Rows past 2^31 seconds, up to the last second of 9999, are dumped at their own dates.
TEST_F(KrclientTest, CsvDumpIsTheRowsAloneNewestFirst) {
  // The rows go in unsorted, and the dump orders them by ts. The last one ends at 253402300799,
  // which is 9999-12-31 23:59:59, so its single second starts at 23:59:58. Csv output carries
  // neither banner nor column titles.
  insert(kNow - 3600, 3600, 5000000, 3);
  insert(kNow, 1, 123456, 1);
  insert(kNow - 60, 60, 2000, 2);
  insert(2147490000, 3600, 7, 1);
  insert(253402300799, 1, 9, 2);
  expectRun(runKrclient({"-m", "dump", "-o", "csv"}),
            "9999-12-31,23:59:58,23:59:59,1,9,ul\n"
            "2038-01-19,04:00:00,05:00:00,3600,7,dl\n"
            "2009-04-15,11:59:59,12:00:00,1,123456,dl\n"
            "2009-04-15,11:58:00,11:59:00,60,2000,ul\n"
            "2009-04-15,10:00:00,11:00:00,3600,5000000,idl\n",
            0, "csv");
  // Leaves the three rows of 2009. With -ua just the amounts change, 123456 to 123.46 kB for one;
  // the length of the sample stays a bare number.
  ASSERT_TRUE(db.exec("DELETE FROM data WHERE ts > 2147483647"));
  expectRun(runKrclient({"-md", "-oc", "-ua"}),
            "2009-04-15,11:59:59,12:00:00,1,123.46 kB,dl\n"
            "2009-04-15,11:58:00,11:59:00,60,2.00 kB,ul\n"
            "2009-04-15,10:00:00,11:00:00,3600,5.00 MB,idl\n",
            0, "csv in abbreviated units");
}

// No filter has the id 99, so that row is replaced by a message on stdout, which comes last
// because the row is the oldest. The title is padded to the width of the values: six characters
// for 123456 in bytes, ten for abbreviated units and seventeen for full names.
TEST_F(KrclientTest, FixedDumpNamesItsColumnsAndFitsTheValueColumnToTheUnits) {
  insert(kNow, 1, 123456, 1);
  insert(kNow - 60, 60, 2000, 2);
  insert(kNow - 120, 60, 7, 99);
  static const struct {
    std::vector<std::string> args;
    const char* rows;
  } cases[] = {
      {{"-md"},
       "Date       Start    End      Secs  Bytes Filter\n"
       "2009-04-15 11:59:59 12:00:00    1 123456 dl\n"
       "2009-04-15 11:58:00 11:59:00   60   2000 ul\n"},
      {{"-m", "dump", "-u", "b", "-o", "fixed"},
       "Date       Start    End      Secs  Bytes Filter\n"
       "2009-04-15 11:59:59 12:00:00    1 123456 dl\n"
       "2009-04-15 11:58:00 11:59:00   60   2000 ul\n"},
      {{"-md", "-ua"},
       "Date       Start    End      Secs     Amount Filter\n"
       "2009-04-15 11:59:59 12:00:00    1  123.46 kB dl\n"
       "2009-04-15 11:58:00 11:59:00   60    2.00 kB ul\n"},
      {{"-md", "-uf"},
       "Date       Start    End      Secs            Amount Filter\n"
       "2009-04-15 11:59:59 12:00:00    1  123.46 kilobytes dl\n"
       "2009-04-15 11:58:00 11:59:00   60    2.00 kilobytes ul\n"},
  };
  for (const auto& c : cases) {
    Outcome run = runKrclient(c.args);
    expectRun(run, str(kBanner) + c.rows + "No filter found for id=99\n", 0, c.args.back());
  }
  // The value column is never narrower than its title.
  ASSERT_TRUE(db.exec("DELETE FROM data"));
  insert(kNow, 1, 7, 1);
  expectRun(runKrclient({"-md"}),
            str(kBanner) +
                "Date       Start    End      Secs Bytes Filter\n"
                "2009-04-15 11:59:59 12:00:00    1     7 dl\n",
            0, "one digit");
}

// An empty database is a normal answer, with exit status 0, and the summary still says where the
// file is.
TEST_F(KrclientTest, SummaryOfAnEmptyDatabase) {
  expectRun(runKrclient({"-m", "summary"}),
            str(kBanner) + "Summary\n        The database is empty.\n\nDatabase location:  " +
                db.path() + "\n",
            0, "empty");
}

// Each column includes the one before it. For dl, today has 1024 bytes, the month 1024 + 2048 =
// 3072 (3.07 kB), the year 1048576 more (1.05 MB) and the total 1073741824 more (1.07 GB). The
// oldest row ends at 23:00 and lasts an hour, so the record starts at 22:00. The laptop's filter
// is also named dl, yet its 512 bytes get a line of their own and are not added to All Downloads.
TEST_F(KrclientTest, SummaryTotalsEveryFilterAndNamesTheOtherHost) {
  addRemoteFilter(5, "Laptop Downloads", "dl", "laptop");
  insert(kNow - 10, 1, 1024, 1);                   // today
  insert(kNow - 10 * 86400, 3600, 2048, 1);        // this month
  insert(kNow - 60 * 86400, 3600, 1048576, 1);     // this year
  insert(1230768000 - 3600, 3600, 1073741824, 1);  // 2008-12-31 23:00
  insert(kNow - 20, 1, 512, 5);
  insert(kNow - 30, 1, 100, 2);
  const std::string expected = str(kBanner) +
                               "Summary\n"
                               "                         Today      Month       Year      Total\n"
                               "                    ---------- ---------- ---------- ----------\n"
                               "     All Downloads:    1.02 kB    3.07 kB    1.05 MB    1.07 GB\n"
                               "       All Uploads:  100.00 B   100.00 B   100.00 B   100.00 B\n"
                               "Internet Downloads:    0.00 B     0.00 B     0.00 B     0.00 B\n"
                               "  Internet Uploads:    0.00 B     0.00 B     0.00 B     0.00 B\n"
                               "  Laptop Downloads:  512.00 B   512.00 B   512.00 B   512.00 B\n"
                               "\n"
                               "Data recorded from: 2008-12-31 22:00:00\n"
                               "Data recorded to:   2009-04-15 11:59:50\n"
                               "\n"
                               "Totals include data for 1 other host:\n"
                               "    laptop\n"
                               "\n"
                               "Database location:  " +
                               db.path() + "\n";
  // The columns are reckoned from now, so with the real clock these rows would leave Today, Month
  // and Year.
  RunSetup frozen;
  frozen.frozenAt = "2009-04-15 12:00:00";
  expectRun(runKrclient({"-ms"}, frozen), expected, 0, "one other host");
}

// The quotes inside the arguments close the SQL literal that addRemoteFilter opens, so SQLite
// evaluates char(27) and char(7) and stores real control bytes. Both the dump and the summary have
// to print them as \x1B and \x07; a raw one would let a stored name move the cursor or retitle the
// window.
TEST_F(KrclientTest, StoredTextsReachTheTerminalWithTheirControlsShown) {
  // Texts a peer or an older file brought in, before they were checked on entry.
  addRemoteFilter(5, "Peer' || char(27) || '[2J", "dl' || char(7) || '",
                  "lap' || char(27) || ']0;x' || char(7) || 'top");
  insert(kNow, 1, 512, 5);
  expectRun(runKrclient({"-m", "dump", "-o", "csv"}),
            "2009-04-15,11:59:59,12:00:00,1,512,dl\\x07\n", 0, "csv");
  RunSetup frozen;
  frozen.frozenAt = "2009-04-15 12:00:00";
  Outcome summary = runKrclient({"-ms"}, frozen);
  EXPECT_EQ(std::string::npos, summary.out.find_first_of("\x07\x1b")) << summary.out;
  EXPECT_NE(std::string::npos, summary.out.find("Peer\\x1B[2J:  512.00 B")) << summary.out;
  EXPECT_NE(std::string::npos, summary.out.find("\n    lap\\x1B]0;x\\x07top\n")) << summary.out;
  EXPECT_EQ(0, summary.status);
}

// The hosts are taken from the filters and not from the samples: neither laptop nor server has a
// row in data, yet both are counted and listed. These lines do not depend on the date, so the
// clock is left running.
TEST_F(KrclientTest, SummaryCountsOtherHostsInThePlural) {
  addRemoteFilter(5, "Laptop Downloads", "dl", "laptop");
  addRemoteFilter(6, "Server Downloads", "dl", "server");
  insert(kNow, 1, 1, 1);
  Outcome run = runKrclient({"-ms"});
  EXPECT_NE(std::string::npos,
            run.out.find("\nTotals include data for 2 other hosts:\n    laptop\n    server\n\n"))
      << run.out;
  // Removing the filters that have a host is enough to reach the other wording.
  ASSERT_TRUE(db.exec("DELETE FROM filter WHERE host IS NOT NULL"));
  Outcome none = runKrclient({"-ms"});
  EXPECT_NE(std::string::npos, none.out.find("\nNo data for other hosts.\n\n")) << none.out;
}

// One sample of 2 kB for dl at 2009-04-15 12:30:00 UTC.
TEST_F(KrclientTest, QueryRangesRunFromTheFirstSecondToTheFirstSecondAfter) {
  // A range runs from the start of its first period to the end of its last, so 200804-200806 ends
  // on 1 July. The two ends may be given in either order and in different precision: 2009-200901
  // is January 2009 alone, while 200901-2009 is the whole year. The sample lies at 14:30 in
  // Berlin, which is why the hour 2009041514 finds it there and 2009041512 finds it in UTC.
  insert(kNow + 1800, 1, 2048, 1);
  static const struct {
    const char* zone;
    const char* range;
    const char* from;
    const char* to;
    const char* total;
  } cases[] = {
      {"UTC", "2009", "2009-01-01 00:00:00", "2010-01-01 00:00:00", "   2.05 kB"},
      {"UTC", "200804-200806", "2008-04-01 00:00:00", "2008-07-01 00:00:00", "   0.00 B"},
      {"UTC", "200806-200804", "2008-04-01 00:00:00", "2008-07-01 00:00:00", "   0.00 B"},
      {"UTC", "2002010104", "2002-01-01 04:00:00", "2002-01-01 05:00:00", "   0.00 B"},
      {"UTC", "2002010104-2002010105", "2002-01-01 04:00:00", "2002-01-01 06:00:00", "   0.00 B"},
      {"UTC", "2009-200901", "2009-01-01 00:00:00", "2009-02-01 00:00:00", "   0.00 B"},
      {"UTC", "200901-2009", "2009-01-01 00:00:00", "2010-01-01 00:00:00", "   2.05 kB"},
      {"UTC", "2009041512", "2009-04-15 12:00:00", "2009-04-15 13:00:00", "   2.05 kB"},
      {"UTC", "2009041513", "2009-04-15 13:00:00", "2009-04-15 14:00:00", "   0.00 B"},
      // Daylight saving starts on 29 March 2009 and ends on 25 October 2009 in Berlin.
      {"Europe/Berlin", "20090329", "2009-03-29 00:00:00", "2009-03-30 00:00:00", "   0.00 B"},
      {"Europe/Berlin", "200903-200904", "2009-03-01 00:00:00", "2009-05-01 00:00:00",
       "   2.05 kB"},
      {"Europe/Berlin", "2009041514", "2009-04-15 14:00:00", "2009-04-15 15:00:00", "   2.05 kB"},
      {"Europe/Berlin", "2009102502", "2009-10-25 02:00:00", "2009-10-25 03:00:00", "   0.00 B"},
  };
  for (const auto& c : cases) {
    RunSetup setup;
    setup.zone = c.zone;
    Outcome run = runKrclient({"-m", "query", "-f", "dl", "-r", c.range}, setup);
    expectRun(run,
              str(kBanner) + "From: " + c.from + "\nTo:   " + c.to + "\n\nTotal: " + c.total + "\n",
              0, str(c.zone) + " " + c.range);
  }
}

// A row belongs to the interval that holds its ts, and a ts on the boundary closes the earlier
// one: the row at 04:00 counts for 03:00-04:00. Rows are not divided, so the hour-long row that
// ends at 04:30 goes whole to 04:00-05:00.
TEST_F(KrclientTest, GroupedQueriesLabelEachIntervalByItsStart) {
  insert(1009841400, 1, 1024, 1);     // 2001-12-31 23:30
  insert(1009848600, 60, 2048, 1);    // 2002-01-01 01:30
  insert(1009857600, 60, 1536, 1);    // 2002-01-01 04:00, the end of the 03:00 hour
  insert(1009859400, 3600, 3072, 1);  // 2002-01-01 04:30
  insert(1012537800, 1, 512, 1);      // 2002-02-01 04:30
  insert(1041399000, 1, 256, 1);      // 2003-01-01 05:30
  // Intervals without data get no line. By hours the rows add up to 1024 + 2048 + 1536 + 3072 =
  // 7680 bytes; 1 January alone has 2048 + 1536 + 3072 = 6656, and the year 2002 adds the 512 of
  // February to make 7168. With -g t or no -g there is just the total, as there is when a range
  // holds no rows at all.
  static const struct {
    std::vector<std::string> args;
    const char* lines;
  } cases[] = {
      {{"-r", "2002010104", "-g", "h"},
       "2002-01-01 04:00-05:00    3.07 kB\n"
       "Total:                    3.07 kB\n"},
      {{"-r", "2001123123-2002010104", "-gh"},
       "2001-12-31 23:00-00:00    1.02 kB\n"
       "2002-01-01 01:00-02:00    2.05 kB\n"
       "2002-01-01 03:00-04:00    1.54 kB\n"
       "2002-01-01 04:00-05:00    3.07 kB\n"
       "Total:                    7.68 kB\n"},
      {{"-r", "200112-200202", "-g", "d"},
       "2001-12-31    1.02 kB\n"
       "2002-01-01    6.66 kB\n"
       "2002-02-01  512.00 B\n"
       "Total:        8.19 kB\n"},
      {{"-r", "2001-2003", "-g", "m"},
       "2001-12    1.02 kB\n"
       "2002-01    6.66 kB\n"
       "2002-02  512.00 B\n"
       "2003-01  256.00 B\n"
       "Total:     8.45 kB\n"},
      {{"-r", "2001-2003", "-g", "y"},
       "2001      1.02 kB\n"
       "2002      7.17 kB\n"
       "2003    256.00 B\n"
       "Total:    8.45 kB\n"},
      {{"-r", "2002", "-g", "t", "-u", "b"}, "Total:    7168 B\n"},
      {{"-r", "2002", "-u", "f"}, "Total:    7.17 kilobytes\n"},
      {{"-r", "2004", "-g", "d"}, "Total:    0.00 B\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-mq", "-f", "dl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    Outcome run = runKrclient(args);
    // The first blank line behind the banner ends the From/To block, which has its own test; what
    // follows are the results.
    size_t results = run.out.find("\n\n", str(kBanner).size());
    ASSERT_NE(std::string::npos, results) << line << run.out;
    EXPECT_EQ(c.lines, run.out.substr(results + 2)) << line;
    EXPECT_EQ(0, run.status) << line;
  }
}

// One byte an hour: a day holds as many bytes as it has hours, whether the zone comes from TZ or
// from web.timezone (which wins over TZ), and the days and the total agree.
TEST_F(KrclientTest, DaysStartAtTheZonesMidnightAcrossDaylightSavingChanges) {
  // The 6000 hourly rows span 250 days from 10 March 2027, which takes in the spring and autumn
  // clock changes of both zones.
  ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<6000) "
                      "INSERT INTO data SELECT 1804636800+i*3600, 3600, 1, 1 FROM n"));  // 2027-03-10
  // An empty setting leaves the choice of zone to TZ. Berlin's 28 March has 23 hours, so the three
  // days make 24 + 23 + 24 = 71 bytes; its 31 October has 25, which makes 73. A day cut at fixed
  // steps of 86400 seconds would show 24 bytes each time.
  static const struct {
    const char* tz;
    const char* setting;
    const char* range;
    const char* days;
    const char* total;
  } cases[] = {
      {"Europe/Berlin", "", "20270327-20270329",
       "2027-03-27   24.00 B\n2027-03-28   23.00 B\n2027-03-29   24.00 B\nTotal:       71.00 B\n",
       "Total:   71.00 B\n"},
      {"UTC", "Europe/Berlin", "20271030-20271101",
       "2027-10-30   24.00 B\n2027-10-31   25.00 B\n2027-11-01   24.00 B\nTotal:       73.00 B\n",
       "Total:   73.00 B\n"},
      {"America/Los_Angeles", "", "20270313-20270315",
       "2027-03-13   24.00 B\n2027-03-14   23.00 B\n2027-03-15   24.00 B\nTotal:       71.00 B\n",
       "Total:   71.00 B\n"},
      {"Europe/Berlin", "America/Los_Angeles", "20271106-20271108",
       "2027-11-06   24.00 B\n2027-11-07   25.00 B\n2027-11-08   24.00 B\nTotal:       73.00 B\n",
       "Total:   73.00 B\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.exec(std::string("UPDATE config SET value='") + c.setting +
                        "' WHERE key='web.timezone'"));
    RunSetup setup;
    setup.zone = c.tz;
    // The same range is asked for by days and as one total, so a boundary that the two reckon
    // differently shows up as a mismatch.
    for (const char* group : {"d", "t"}) {
      Outcome run = runKrclient({"-mq", "-f", "dl", "-r", c.range, "-g", group}, setup);
      size_t results = run.out.find("\n\n", str(kBanner).size());
      ASSERT_NE(std::string::npos, results) << c.range << run.out;
      EXPECT_EQ(*group == 'd' ? c.days : c.total, run.out.substr(results + 2))
          << c.tz << " " << c.setting << " " << c.range << " -g " << group;
    }
  }
}

// Three hours of the largest count a row holds: the total stops there instead of wrapping.
TEST_F(KrclientTest, GroupedTotalOfLargestCountsStopsAtTheLargest) {
  // The value is 2^63 - 1, so two such rows already add up to more than a signed 64-bit number can
  // hold.
  for (int ts : {1009846800, 1009850400, 1009854000}) insert(ts, 3600, 9223372036854775807ULL, 1);
  Outcome grouped =
      runKrclient({"-mq", "-f", "dl", "-r", "2002010101-2002010103", "-gh", "-u", "b"});
  // A query for one hour prints the largest amount by itself and so supplies the expected text for
  // the grouped total.
  Outcome one = runKrclient({"-mq", "-f", "dl", "-r", "2002010101", "-u", "b"});
  ASSERT_EQ(0, grouped.status) << grouped.out << grouped.err;
  ASSERT_EQ(0, one.status) << one.out << one.err;
  // Takes what follows the last "Total:", since lines for the hours may stand before it. A missing
  // total gives an empty text.
  auto totalOf = [](const std::string& out) {
    size_t at = out.rfind("Total:");
    return at == std::string::npos ? std::string() : out.substr(at + 6);
  };
  std::string largest = totalOf(one.out);
  // Two empty texts would be equal, and the comparison below would then pass without having tested
  // anything.
  EXPECT_NE("", largest) << one.out;
  std::string total = totalOf(grouped.out);
  // A grouped query pads the amount to line up with its rows and a plain one does not, so the
  // blanks in front are dropped on both sides.
  total.erase(0, total.find_first_not_of(' '));
  largest.erase(0, largest.find_first_not_of(' '));
  EXPECT_EQ(largest, total) << grouped.out;
}

// An hour of seconds counted up to now, 30 of them missed: the summary says how much of each
// period was counted and lists the stretch; a query marks the hours counted in part.
TEST_F(KrclientTest, SummaryAndQueryTellWhatWasNotCounted) {
  // The filter named coverage gets one row for each second that was counted. Of the 3600 seconds
  // up to now, those from kNow - 1999 to kNow - 1970 are left out, which is the stretch from
  // 11:26:40 to 11:27:10. That leaves 3570 of 3600, or 99.17%, shown as 99.1%: the share is cut
  // off, not rounded.
  ASSERT_TRUE(
      db.exec("INSERT INTO filter (id, desc, name, expr) VALUES (5, 'Seconds counted', 'coverage', "
              "'{seen}');"
              "WITH RECURSIVE s(t) AS (SELECT " +
              std::to_string(kNow - 3599) + " UNION ALL SELECT t + 1 FROM s WHERE t < " +
              std::to_string(kNow) + ") INSERT INTO data SELECT t, 1, 1, 5 FROM s WHERE t <= " +
              std::to_string(kNow - 2000) + " OR t > " + std::to_string(kNow - 1970)));
  insert(kNow - 10, 1, 1024, 1);
  // This row ends at 11:00, just before the first counted second, so the query below shows its
  // hour without a percentage. Time before the record began does not count as missed, which is
  // also why Today has the same 99.1% although the day started at midnight.
  insert(kNow - 3600, 3600, 2048, 1);  // the hour before the record began
  RunSetup frozen;
  frozen.frozenAt = "2009-04-15 12:00:00";
  Outcome summary = runKrclient({"-ms"}, frozen);
  EXPECT_NE(std::string::npos,
            summary.out.find("  Internet Uploads:    0.00 B     0.00 B     0.00 B     0.00 B\n"
                             "      Time counted:      99.1%      99.1%      99.1%      99.1%\n"
                             "\n"
                             "Not counted this month:\n"
                             "    2009-04-15 11:26:40 to 2009-04-15 11:27:10, 30 s not counted\n"
                             "\n"
                             "Data recorded from: "))
      << summary.out;

  Outcome query = runKrclient({"-mq", "-f", "dl", "-r", "2009041510-2009041511", "-gh"}, frozen);
  EXPECT_EQ(str(kBanner) +
                "From: 2009-04-15 10:00:00\nTo:   2009-04-15 12:00:00\n\n"
                "2009-04-15 10:00-11:00    2.05 kB\n"
                "2009-04-15 11:00-12:00    1.02 kB (99.1% counted)\n"
                "Total:                    3.07 kB (99.1% counted)\n"
                "\n"
                "Not counted:\n"
                "    2009-04-15 11:26:40 to 2009-04-15 11:27:10, 30 s not counted\n",
            query.out);
}

// The capture counted 15 s, stopped for 20 s, counted 15 s more and stopped half an hour before
// now, with traffic in every counted second. A total counts over the seconds its samples were
// summed over, up to the last of them, as /query's total row does; the hour counts up to now.
TEST_F(KrclientTest, QueryTotalCountsTheSecondsItsRowsWereSummedOver) {
  // The capture starts at 11:30:00. Seconds 1 to 15 and 36 to 50 after it are counted, 30 in all,
  // and the join gives each of them a coverage row as well as 1024 bytes for dl, hence 30720
  // bytes.
  const int t0 = kNow - 1800;
  ASSERT_TRUE(
      db.exec("INSERT INTO filter (id, desc, name, expr) VALUES (5, 'Seconds counted', 'coverage', "
              "'{seen}');"
              "WITH RECURSIVE s(t) AS (SELECT " +
              std::to_string(t0 + 1) + " UNION ALL SELECT t + 1 FROM s WHERE t < " +
              std::to_string(t0 + 50) + ") INSERT INTO data SELECT t, dr, vl, fl FROM s, " +
              "(SELECT 1 AS dr, 1 AS vl, 5 AS fl UNION ALL SELECT 1, 1024, 1) WHERE t <= " +
              std::to_string(t0 + 15) + " OR t > " + std::to_string(t0 + 35)));
  RunSetup frozen;
  frozen.frozenAt = "2009-04-15 12:00:00";
  const std::string head =
      str(kBanner) + "From: 2009-04-15 11:00:00\nTo:   2009-04-15 12:00:00\n\n";
  const std::string stop = "    2009-04-15 11:30:15 to 2009-04-15 11:30:35, 20 s not counted\n";
  // The last sample lies 50 seconds after the start, so the total covers 30 of 50 seconds, 60.0%.
  // The time after that sample is neither held against the total nor listed.
  expectRun(runKrclient({"-mq", "-f", "dl", "-r", "2009041511"}, frozen),
            head + "Total:   30.72 kB (60.0% counted)\n\nNot counted:\n" + stop, 0, "total");
  // By hours the same 30 seconds are set against nearly 1800, the time from 11:30 to now, and the
  // share drops to 1.6%. The silence after the last sample is now a stretch of its own, and the
  // total line takes the same share as the hour.
  expectRun(runKrclient({"-mq", "-f", "dl", "-r", "2009041511", "-gh"}, frozen),
            head +
                "2009-04-15 11:00-12:00   30.72 kB (1.6% counted)\n"
                "Total:                   30.72 kB (1.6% counted)\n\nNot counted:\n" +
                stop + "    2009-04-15 11:30:50 to 2009-04-15 11:59:58, 29 min 8 s not counted\n",
            0, "by hours");
}

// A missing range is reported before the filter is looked at, so -f nosuch without -r still asks
// for the range. A filter of another host cannot be named, by its name or by its description, and
// DL does not match dl. Monitor mode words the refusal differently from query mode, so the
// messages are not interchangeable.
TEST_F(KrclientTest, QueryAndMonitorReportMissingRangesAndFilters) {
  addRemoteFilter(5, "Laptop Downloads", "laptopdl", "laptop");
  static const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-mq"},
       "No range has been specified. Use '-r' to specify a range, use '-h' to display help.\n"},
      {{"-mq", "-f", "nosuch"},
       "No range has been specified. Use '-r' to specify a range, use '-h' to display help.\n"},
      {{"-mq", "-r", "2009"}, kNoFilterName},
      {{"-mq", "-r", "2009", "-f", "nosuch"}, "No filter named 'nosuch' could be found.\n"},
      {{"-mq", "-r", "2009", "-f", "laptopdl"}, "No filter named 'laptopdl' could be found.\n"},
      {{"-mq", "-r", "2009", "-f", "DL"}, "No filter named 'DL' could be found.\n"},
      {{"-mm"}, kNoFilterName},
      {{"-mq", "-r", "2009", "-f", "Laptop Downloads"},
       "No filter named 'Laptop Downloads' could be found.\n"},
      {{"-mm", "-f", "nosuch"},
       "No filter named 'nosuch' was found, use 'krdb showfilters' to display the list.\n"},
      {{"-mm", "-f", "laptopdl"},
       "No filter named 'laptopdl' was found, use 'krdb showfilters' to display the list.\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    expectRun(runKrclient(c.args), str(kBanner) + c.message, 1, line);
  }
}

// The From and To lines are compared too, so the two spellings have to give the same output down
// to the byte.
TEST_F(KrclientTest, FilterIsNamedByItsNameOrItsDescription) {
  insert(kNow, 1, 2048, 1);
  Outcome byName = runKrclient({"-mq", "-r", "2009", "-f", "dl"});
  expectRun(runKrclient({"-mq", "-r", "2009", "-f", "All Downloads"}), byName.out, 0,
            "description");
  EXPECT_NE(std::string::npos, byName.out.find("Total:    2.05 kB\n")) << byName.out;
}

TEST_F(KrclientTest, MonitorPrintsTheTimeAndTheRateOfEachPassAndStopsOnCtrlC) {
  // The window ends at now and is as long as the update interval. At one second it holds the 30
  // and the 5, which makes 35 B/s; the 200 of the second before falls outside, as do the row of
  // the other filter and the row that lies ahead of the clock.
  insert(kNow - 1, 1, 200, 1);  // before the window of one second
  insert(kNow, 1, 30, 1);
  insert(kNow, 1, 5, 1);
  insert(kNow, 1, 999, 2);       // another filter
  insert(kNow + 1, 1, 7000, 1);  // later than now
  RunSetup frozen;
  frozen.frozenAt = "2009-04-15 12:00:00";
  // Text from the first value line, so the interrupt comes after at least one full pass.
  frozen.interruptOn = "B/s\n";
  const std::string shortStart = "Monitoring 'All Downloads'... (Ctrl-C to abort)\n";
  expectMonitorRun(runKrclient({"-m", "monitor", "-f", "dl"}, frozen), shortStart,
                   "12:00:00   35.00 B/s\n", "write interval absent");
  // A stored 0 behaves like a missing setting: updates come every second and the start line names
  // no interval.
  ASSERT_TRUE(db.exec("INSERT INTO config (key, value) VALUES ('cap.write_interval', 0)"));
  expectMonitorRun(runKrclient({"-mm", "-fAll Downloads", "-tr"}, frozen), shortStart,
                   "12:00:00   35.00 B/s\n", "write interval 0");
  // Over two seconds 235 bytes are 117 bytes a second.
  ASSERT_TRUE(db.exec("UPDATE config SET value = 2 WHERE key = 'cap.write_interval'"));
  // Now the second before counts as well: (200 + 30 + 5) / 2 = 117.5, and the fraction is dropped
  // before the amount is formatted.
  expectMonitorRun(runKrclient({"-mm", "-fdl"}, frozen),
                   "Monitoring 'All Downloads' [updating every 2 secs]... (Ctrl-C to abort)\n",
                   "12:00:00  117.00 B/s\n", "write interval 2");
}

// One sample a second at a steady rate, before, within and after any window: every line reads
// the rate itself, and the numbers for scripts are the bytes of one update.
TEST_F(KrclientTest, MonitorReadsASteadyRateAsItselfAtEveryInterval) {
  // Rows run from 20 seconds before now to 5 after it, so even the longest window here, 5 seconds,
  // is full. A window one second too long or too short would show up as a different rate.
  for (int ts = kNow - 20; ts <= kNow + 5; ts++) insert(ts, 1, 3072, 1);
  // The option -i wins over cap.write_interval, and without either the interval is one second.
  static const struct {
    int writeInterval;  // 0: no setting
    const char* option;
    int interval;
    bool numbers;  // also run with -t n
  } cases[] = {
      {1, nullptr, 1, true}, {2, nullptr, 2, false}, {0, "1", 1, false},
      {2, "1", 1, true},     {1, "2", 2, false},     {1, "5", 5, true},
  };
  RunSetup frozen;
  frozen.frozenAt = "2009-04-15 12:00:00";
  for (const auto& c : cases) {
    // Removed first, so the cases with no setting do not see the one before them.
    ASSERT_TRUE(db.exec("DELETE FROM config WHERE key = 'cap.write_interval'"));
    if (c.writeInterval) {
      ASSERT_TRUE(db.exec("INSERT INTO config (key, value) VALUES ('cap.write_interval', " +
                          std::to_string(c.writeInterval) + ")"));
    }
    const std::string what = "write interval " + std::to_string(c.writeInterval) + ", -i " +
                             (c.option ? c.option : "none");
    const std::string start =
        c.interval == 1 ? str("Monitoring 'All Downloads'... (Ctrl-C to abort)\n")
                        : "Monitoring 'All Downloads' [updating every " +
                              std::to_string(c.interval) + " secs]... (Ctrl-C to abort)\n";
    std::vector<std::string> args{"-mm", "-fdl"};
    if (c.option) args.insert(args.end(), {"-i", c.option});
    frozen.interruptOn = "B/s\n";
    expectMonitorRun(runKrclient(args, frozen), start, "12:00:00    3.07 kB/s\n", what);
    if (!c.numbers) continue;
    // With -tn the output is the sum over one update, not a rate: at 5 seconds 3072 * 5 = 15360.
    const std::string bytes = std::to_string(3072 * c.interval) + "\n";
    // RunSetup keeps just the pointer. The string lives until the end of this pass of the loop,
    // and the next pass sets the field again before it runs anything.
    frozen.interruptOn = bytes.c_str();
    args.push_back("-tn");
    expectMonitorRun(runKrclient(args, frozen), start, bytes, what + ", -t n");
  }
}

TEST_F(KrclientTest, MonitorBarsScaleToTheLongestBar) {
  // With -w 20 the bar has amount * 20 / scale marks, rounded down and capped at 20: at a scale of
  // 1000, 999 gives 19 and 49 gives none, while 2000 fills the bar. Without -x the scale for 2000
  // is 2048, and 2000 * 20 / 2048 = 19.5 gives 19 marks.
  static const struct {
    unsigned long long amount;
    std::vector<std::string> scale;
    const char* line;
  } cases[] = {
      {0, {"-x", "1000"}, "12:00:00    0.00 B/s |"},
      {2000, {"-x", "1000"}, "12:00:00    2.00 kB/s|####################"},
      {999, {"-x", "1000"}, "12:00:00  999.00 B/s |###################"},
      {49, {"-x", "1000"}, "12:00:00   49.00 B/s |"},
      // Without -x the scale is the rate rounded up to 2048 bytes, not a fixed amount that
      // every busy second fills.
      {2000, {}, "12:00:00    2.00 kB/s|###################"},
      {0, {}, "12:00:00    0.00 B/s |"},
  };
  RunSetup frozen;
  frozen.frozenAt = "2009-04-15 12:00:00";
  frozen.interruptOn = "|";
  for (const auto& c : cases) {
    ASSERT_TRUE(db.exec("DELETE FROM data"));
    // For 0 no row is stored at all, so those cases test an empty window.
    if (c.amount) insert(kNow, 1, c.amount, 1);
    std::vector<std::string> args{"-mm", "-f", "dl", "-t", "b", "-w", "20"};
    args.insert(args.end(), c.scale.begin(), c.scale.end());
    Outcome run = runKrclient(args, frozen);
    expectMonitorRun(run, "Monitoring 'All Downloads'... (Ctrl-C to abort)\n", str(c.line) + "\n",
                     std::to_string(c.amount));
  }
}

// Top mode lists the largest keys of the range with their down, up and total in aligned columns,
// then the other share and, for applications, what no application carried; a kind the capture
// cannot count says why, and one that is not named is refused.
TEST_F(KrclientTest, TopListsTheLargestApplicationsAndHostsOfARange) {
  // The two minutes of nginx add up to 123456 + 44 = 123500 bytes down. The row named late ends at
  // 13:01, outside the hour that is asked for. The row with the key status carries no traffic but
  // the reason why hosts are not counted, and must not be listed as a host.
  ASSERT_TRUE(db.exec(
      "CREATE TABLE who (kind INTEGER NOT NULL, ts INTEGER NOT NULL, dr INTEGER NOT NULL, key "
      "TEXT NOT NULL, name TEXT, down INTEGER NOT NULL, up INTEGER NOT NULL, PRIMARY KEY (kind, "
      "ts, dr, key)) WITHOUT ROWID;"
      "INSERT INTO who VALUES (1, 1239796860, 60, '/system.slice/nginx.service', 'nginx', "
      "123456, 7890000), (1, 1239796920, 60, '/system.slice/nginx.service', 'nginx', 44, 0), "
      "(1, 1239796860, 60, '/a', 'firefox', 5000, 100), (1, 1239796860, 60, '(other)', NULL, "
      "5, 5), (1, 1239796860, 60, '(not attributed)', NULL, 77, 0), (1, 1239800460, 60, '/b', "
      "'late', 1, 1), (2, 1239796860, 60, '2001:db8::1', NULL, 10, 20), (2, 0, 0, 'status', "
      "'per-host counting needs the bpf capability', 0, 0)"));
  const std::string range =
      str(kBanner) + "From: 2009-04-15 12:00:00\nTo:   2009-04-15 13:00:00\n\n";
  // With -n 1 firefox no longer has a line and joins the stored "(other)" row: 5000 + 5 down and
  // 100 + 5 up. What no application carried stays apart and is not mixed into that share.
  expectRun(runKrclient({"-m", "top", "-k", "app", "-r", "2009041512", "-n", "1"}),
            range +
                "Application              Down         Up      Total\n"
                "nginx               123.50 kB    7.89 MB    8.01 MB\n"
                "Other applications    5.01 kB  105.00 B     5.11 kB\n"
                "Not attributed       77.00 B     0.00 B    77.00 B\n",
            0, "apps");
  // A host without a name is shown by its key. The line for the others is printed even when it is
  // zero, and the stored reason follows below the table.
  expectRun(runKrclient({"-m", "top", "-k", "host", "-r", "2009041512", "-u", "b"}),
            range +
                "Host          Down     Up  Total\n"
                "2001:db8::1   10 B   20 B   30 B\n"
                "Other hosts    0 B    0 B    0 B\n"
                "\nNot counted on this computer: per-host counting needs the bpf capability.\n",
            0, "hosts");
  // Top mode has no default kind: leaving out -k is refused with a message of its own, apart from
  // the one for an unknown kind.
  expectRun(runKrclient({"-m", "top"}),
            str(kBanner) +
                "No kind has been specified, use -k app or -k host, or use '-h' to display "
                "help.\n",
            1, "no kind");
  expectRun(runKrclient({"-m", "top", "-k", "user"}),
            str(kBanner) + "Error: Invalid -k argument, must be app or host\n" + kUseHelp, 1,
            "bad kind");
}

}  // namespace

// The exit status follows the convention for monitoring plugins: 0 OK, 1 warning, 2 critical, 3
// unknown. With several alerts the worst one decides, so the run over all four ends with 2
// although the first is fine.
TEST_F(KrclientTest, CheckReportsEachAlertAndExitsWithTheWorstState) {
  // Four monthly alerts, each counting one filter since 1 April 00:00.
  for (int id = 1; id <= 4; id++) {
    ASSERT_TRUE(
        db.exec("INSERT INTO interval VALUES (" + std::to_string(id) + ",'*','*','1','*','0')"));
  }
  // The last three values are the interval, the filter and the limit in bytes. Each alert has a
  // filter to itself, so the rows below reach one alert each.
  ASSERT_TRUE(
      db.exec("INSERT INTO alert VALUES (1,'Quiet',1,1,1,10000),(2,'Near',1,2,2,1000),"
              "(3,'Trend',1,3,3,1000),(4,'Over',0,4,4,1000)"));
  insert(kNow - 10, 1, 100, 1);
  insert(kNow - 10, 1, 850, 2);
  insert(kNow - 10, 1, 1000, 4);
  // Two bytes an hour since 1 April: below the first level, but forecast past the limit.
  for (int hour = 1; hour <= 348; hour++) insert(kNow - 348 * 3600 + hour * 3600, 3600, 2, 3);

  RunSetup frozen;
  frozen.frozenAt = "2009-04-15 12:00:00";
  // Ten seconds of history foretell nothing.
  const std::string quiet =
      "OK - 'Quiet' 1.0% used (100.00 B of 10.00 kB), forecast: not enough history yet | "
      "'Quiet'=100B;8000;10000;0;10000\n";
  // 100 of 10000 bytes is 1.0%. The performance data gives the amount, the two levels in bytes
  // (80% and 100% of the limit), the minimum and the limit.
  expectRun(runKrclient({"-mc", "-a", "Quiet"}, frozen), quiet, 0, "-a Quiet");
  // Near has used 850 of 1000, above the 80% level. Trend has 348 * 2 = 696, below it, but at 2
  // bytes an hour the 720 hours of April come to 1440, past the limit, and that alone makes it a
  // warning. Over stands exactly at its limit, which already counts as critical.
  static const struct {
    const char* alert;  // null: every alert
    const char* start;  // of every line, in order
    int status;
  } cases[] = {
      {"Near", "WARNING - 'Near' 85.0% used", 1},
      {"Trend", "WARNING - 'Trend' 69.6% used (696.00 B of 1.00 kB), forecast 1.44 kB", 1},
      {"Over", "CRITICAL - 'Over' 100.0% used", 2},
      {"Nobody", "UNKNOWN - no alert named 'Nobody'", 3},
      {nullptr, "OK - 'Quiet'|WARNING - 'Near'|WARNING - 'Trend'|CRITICAL - 'Over'", 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-m", "check"};
    if (c.alert) args.insert(args.end(), {"-a", c.alert});
    Outcome run = runKrclient(args, frozen);
    std::string starts;
    // Compares the output line by line with the matching piece of c.start, where '|' parts the
    // lines.
    for (size_t at = 0; at < run.out.size();) {
      size_t end = run.out.find('\n', at);
      std::string line = run.out.substr(at, end - at);
      std::string start = c.start;
      // The pieces matched so far, joined by '|', are as long as the part of c.start already used,
      // so the next piece begins one character further on: after the 12 characters of OK - 'Quiet'
      // it starts at 13.
      size_t bar = starts.empty() ? 0 : starts.size() + 1;
      // At the last piece find returns npos; the count is then larger than what is left, and
      // substr stops at the end of the text.
      std::string expected = start.substr(bar, start.find('|', bar) - bar);
      EXPECT_EQ(expected, line.substr(0, expected.size())) << line;
      starts += (starts.empty() ? "" : "|") + expected;
      at = end + 1;
    }
    // Catches lines that are missing, which the loop alone would not notice.
    EXPECT_EQ(c.start, starts) << run.out;
    EXPECT_EQ(c.status, run.status) << c.start;
    EXPECT_EQ("", run.err) << c.start;
  }

  // The levels are the setting's: at 85% with levels 90,100 the near alert is fine, had its
  // forecast not crossed the limit.
  ASSERT_TRUE(db.exec("INSERT INTO config (key, value) VALUES ('alert.levels', '90,100')"));
  // Only the performance data is checked here: levels of 90 and 100 percent of 1000 bytes have to
  // appear as 900 and 1000.
  Outcome near = runKrclient({"-mc", "-a", "Near"}, frozen);
  EXPECT_NE(std::string::npos, near.out.find("'Near'=850B;900;1000;0;1000")) << near.out;
}

// A '|' in a name would start the performance data early, and an '=' would end its label.
TEST_F(KrclientTest, CheckKeepsANamesBarAndEqualsSignOutOfThePerformanceData) {
  ASSERT_TRUE(db.exec("INSERT INTO interval VALUES (1,'*','*','1','*','0')"));
  ASSERT_TRUE(db.exec("INSERT INTO alert VALUES (1,'a|b=c',1,1,1,10000)"));
  insert(kNow - 10, 1, 100, 1);
  RunSetup frozen;
  frozen.frozenAt = "2009-04-15 12:00:00";
  // The bar becomes '?' in the text and in the label. The equals sign does no harm in the text, so
  // it stays there, and becomes '_' in the label alone.
  expectRun(runKrclient({"-mc"}, frozen),
            "OK - 'a?b=c' 1.0% used (100.00 B of 10.00 kB), forecast: not enough history yet | "
            "'a?b_c'=100B;8000;10000;0;10000\n",
            0, "a|b=c");
}

// 1.5 GiB counted this month by dl, 2500 bytes of them in the last second, and an alert of
// 2 GB on it: the amounts that each mode writes in each unit base and with -u b.
class KrclientUnitsTest : public KrclientTest {
 protected:
  // The two rows add up to 1610612736 bytes, exactly 1.5 * 2^30, so base 1024 gives a round 1.50
  // GiB where base 1000 gives 1.61 GB. The 2500 bytes stand alone in the last second and are what
  // monitor mode shows.
  void SetUp() override {
    insert(kNow - 10, 1, 1610610236, 1);
    insert(kNow, 1, 2500, 1);
    ASSERT_TRUE(db.exec("INSERT INTO interval VALUES (1,'*','*','1','*','0')"));
    ASSERT_TRUE(db.exec("INSERT INTO alert VALUES (1,'Monthly',1,1,1,2000000000)"));
    frozen.frozenAt = "2009-04-15 12:00:00";
  }
  // An UPDATE that matches no row succeeds as well, so this relies on the fixture database having
  // the setting.
  void setBase(const char* base) {
    ASSERT_TRUE(
        db.exec(std::string("UPDATE config SET value = ") + base + " WHERE key = 'web.unit_base'"));
  }
  // Whether a line of the output starts with the text; the output, to show, when none does.
  void expectLineStartingWith(const std::vector<std::string>& args, const std::string& text,
                              const std::string& what) {
    // Works on a copy, so the interrupt text that monitor mode needs does not carry over to runs
    // that end by themselves.
    RunSetup setup = frozen;
    if (args[0] == "-mm") setup.interruptOn = "/s";
    Outcome run = runKrclient(args, setup);
    // The text may open the output, as in the modes without a banner, or follow a line end.
    // Matching at the start of a line keeps the padding in front of a label or value part of the
    // test.
    bool found = run.out.compare(0, text.size(), text) == 0 ||
                 run.out.find("\n" + text) != std::string::npos;
    EXPECT_TRUE(found) << what << ": " << text << "\n" << run.out;
  }
  RunSetup frozen;
};

TEST_F(KrclientUnitsTest, EveryModeWritesTheExactByteCountWithUB) {
  // With -ub there are no decimals and no scaling. The summary columns keep their width of ten
  // characters, which 1610612736 just fills, and the zeros are padded to match it.
  static const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"-md", "-oc"}, "2009-04-15,11:59:59,12:00:00,1,2500,dl"},
      {{"-md", "-ub"}, "2009-04-15 11:59:49 11:59:50    1 1610610236 dl"},
      {{"-ms", "-ub"}, "     All Downloads: 1610612736 B 1610612736 B 1610612736 B 1610612736 B"},
      {{"-ms", "-ub"}, "       All Uploads:          0 B          0 B          0 B          0 B"},
      {{"-mq", "-f", "dl", "-r", "2009", "-ub"}, "Total: 1610612736 B"},
      {{"-mq", "-a", "Monthly", "-ub"}, "Total: 1610612736 B"},
      {{"-mm", "-f", "dl", "-ub"}, "12:00:00       2500 B/s"},
      {{"-mc", "-ub"}, "WARNING - 'Monthly' 80.5% used (1610612736 B of 2000000000 B)"},
  };
  for (const auto& c : cases) expectLineStartingWith(c.args, c.line, c.args[0]);
}

// The default base counts in 1000s with kB, MB, GB; 1024 writes KiB, MiB, GiB, and its
// abbreviated columns are one wider for the longer names.
TEST_F(KrclientUnitsTest, LabelsMatchTheUnitBaseInEveryMode) {
  // In base 1024 the 2500 bytes are 2.44 KiB and the limit of 2000000000 is 1.86 GiB, but the
  // share of 80.5% is the same in both bases, since it comes from the bytes. A plain B gets two
  // blanks behind it in base 1024, to keep the columns level with KiB. The bar is measured in
  // bytes too: 2500 * 10 / 5000 = 5 marks.
  static const struct {
    const char* base;
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {"1000", {"-ms"}, "     All Downloads:    1.61 GB    1.61 GB    1.61 GB    1.61 GB"},
      {"1024", {"-ms"}, "     All Downloads:   1.50 GiB   1.50 GiB   1.50 GiB   1.50 GiB"},
      {"1024", {"-ms"}, "       All Uploads:   0.00 B     0.00 B     0.00 B     0.00 B"},
      {"1000", {"-mq", "-f", "dl", "-r", "2009"}, "Total:    1.61 GB"},
      {"1024", {"-mq", "-f", "dl", "-r", "2009"}, "Total:    1.50 GiB"},
      {"1024", {"-mq", "-f", "dl", "-r", "2009", "-uf"}, "Total:    1.50 gibibytes"},
      {"1000", {"-md", "-ua"}, "2009-04-15 11:59:49 11:59:50    1    1.61 GB dl"},
      {"1024", {"-md", "-ua"}, "2009-04-15 11:59:49 11:59:50    1    1.50 GiB dl"},
      {"1024", {"-md", "-ua"}, "Date       Start    End      Secs      Amount Filter"},
      {"1000", {"-mm", "-f", "dl"}, "12:00:00    2.50 kB/s"},
      {"1024", {"-mm", "-f", "dl"}, "12:00:00    2.44 KiB/s"},
      {"1024",
       {"-mm", "-f", "dl", "-tb", "-x", "5000", "-w", "10"},
       "12:00:00    2.44 KiB/s|#####"},
      {"1000", {"-mc"}, "WARNING - 'Monthly' 80.5% used (1.61 GB of 2.00 GB)"},
      {"1024", {"-mc"}, "WARNING - 'Monthly' 80.5% used (1.50 GiB of 1.86 GiB)"},
  };
  for (const auto& c : cases) {
    setBase(c.base);
    expectLineStartingWith(c.args, c.line, std::string(c.base) + " " + c.args[0]);
  }
}

// Check mode answers on stdout, without a banner and with status 3, even when the database is
// missing; other modes write that error to stderr and exit with 1. Whoever reads the result thus
// gets a state in each case.
TEST_F(KrclientTest, CheckCannotTellWithoutADatabaseOrAlerts) {
  expectRun(runKrclient({"-mc"}), "UNKNOWN - no alerts are set up\n", 3, "no alerts");
  const std::string missing = db.dir() + "/missing.db";
  setenv("KAVRIN_DB", missing.c_str(), 1);
  expectRun(runKrclient({"-m", "check"}),
            "UNKNOWN - the database file " + missing + " cannot be read\n", 3, "missing");
  // The file has to be reachable again before the next run, because the version can be read only
  // from an existing database.
  ASSERT_TRUE(db.exec("UPDATE config SET value=7 WHERE key='db.version'"));
  setenv("KAVRIN_DB", db.path().c_str(), 1);
  expectRun(runKrclient({"-mc"}),
            "UNKNOWN - the database is at version 7, this program needs version 8\n", 3, "level 7");
}

TEST_F(KrclientTest, QueryOfAnAlertCoversItsCurrentWindow) {
  ASSERT_TRUE(db.exec("INSERT INTO interval VALUES (1,'*','*','1','*','0')"));
  ASSERT_TRUE(db.exec("INSERT INTO alert VALUES (1,'Monthly',1,1,2,1000)"));
  // Falls exactly on 1 April 00:00:00. A ts on the boundary closes the earlier window, so these 7
  // bytes are left out, while the row one second later is counted.
  insert(kNow - 14 * 86400 - 12 * 3600, 1, 7, 2);  // 31 March 24:00: the window before
  insert(kNow - 14 * 86400 - 12 * 3600 + 1, 1, 5, 2);
  insert(kNow - 10, 1, 3, 2);
  insert(kNow - 10, 1, 100, 1);  // another filter
  RunSetup frozen;
  frozen.frozenAt = "2009-04-15 12:00:00";
  // The window is printed whole, up to 1 May, although now is 15 April. The total is 5 + 3 = 8
  // bytes; the 100 belong to a filter that the alert does not watch.
  expectRun(runKrclient({"-mq", "-a", "Monthly", "-u", "b"}, frozen),
            str(kBanner) +
                "Alert: Monthly\nFrom: 2009-04-01 00:00:00\nTo:   2009-05-01 00:00:00\n\n" +
                "Total:       8 B\n",
            0, "-a Monthly");
  // An unknown alert ends query mode with 1, as an unknown filter does, and not with the 3 of
  // check mode.
  expectRun(runKrclient({"-mq", "-a", "Weekly"}, frozen),
            str(kBanner) + "No alert named 'Weekly' could be found.\n", 1, "-a Weekly");
}
