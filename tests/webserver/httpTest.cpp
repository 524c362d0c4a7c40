/*
 * Checks the exact bytes the web server's writers put on a connection (JSON, sync lines, header
 * blocks, filled templates) and the helpers that choose a MIME type, a port or whether a peer is
 * local. Most tests pass a writer to written(), which runs it on one end of a socket pair and
 * returns what arrives at the other. A failed send sets a flag that all these writers share, so it
 * is cleared before each test and each such run. Expected heads hold "Date: *", put there by
 * maskDate().
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/textEscape.h"
#include "tests/support/safetyHeaders.h"
#include "tests/support/socketPair.h"
#include "tests/support/testDb.h"
#include "webserver/src/handleFile.h"
#include "webserver/src/http.h"
#include "webserver/src/krwsCommon.h"

namespace {

// The pattern runs to the first CR and the replacement puts the line end back, so a Date line that
// lacks its CR LF is left unmasked and fails the comparison.
std::string maskDate(const std::string& text) {
  return std::regex_replace(text, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

// Takes a plain function pointer, which only lambdas without captures convert to. Data the tables'
// lambdas use is therefore static or a literal.
std::string written(void (*write)(int fd)) {
  SocketPair pair;
  clearWriteFailed();
  write(pair.writer());
  // As the router does after every request: headers not ended are sent too.
  flushHead(pair.writer());
  return pair.drain();
}

class HttpTest : public testing::Test {
 protected:
  void SetUp() override {
    setLogToFile(0);
    setLogLevel(LOG_THRESHOLD);
    // While the flag is set, writeData() returns -1 without sending. A test that stopped early
    // after a failed send would otherwise silence the next one.
    clearWriteFailed();
  }
};

TEST_F(HttpTest, JsonWritersProduceTheFragmentsThePagesParse) {
  // Static so that the lambdas below can name these rows without a capture. The initializers
  // follow the struct's order ts, dr, vl, fl, while the JSON starts with vl.
  static Data second = {100, 1, 5, 2, nullptr};
  // The largest unsigned 64-bit number: printed as a signed one it would come out as -1. The link
  // to the second row also checks the comma between two objects.
  static Data first = {160, 60, 18446744073709551615ull, 1, &second};
  // The lowest values of both signed types are written as a subtraction, because the literal
  // 9223372036854775808 does not fit a long long.
  static Data lowest = {-9223372036854775807LL - 1, -1, 0, -2147483647 - 1, nullptr};
  static char* names[] = {const_cast<char*>("a"), const_cast<char*>("b"), nullptr};
  static char* none[] = {nullptr};
  // One text with a quote, a backslash, a line feed and a control byte, so each kind of escape
  // shows up in a single expectation.
  static char* awkward[] = {const_cast<char*>("say \"hi\"\\\n\x01"), nullptr};
  // A null list still gives valid JSON, "[]" for the array form and "{}" for the single form. A
  // null key leaves out the "key :" part and writes the bare array, and keys are escaped just as
  // values are.
  static const struct {
    void (*write)(int fd);
    const char* expected;
  } cases[] = {
      {[](int fd) { writeDataToJson(fd, nullptr); }, "[]"},
      {[](int fd) { writeDataToJson(fd, &second); },
       "[{\"vl\": 5,\"ts\": 100,\"dr\": 1,\"fl\": 2}]"},
      {[](int fd) { writeDataToJson(fd, &first); },
       "[{\"vl\": 18446744073709551615,\"ts\": 160,\"dr\": 60,\"fl\": 1},"
       "{\"vl\": 5,\"ts\": 100,\"dr\": 1,\"fl\": 2}]"},
      {[](int fd) { writeSingleDataToJson(fd, nullptr); }, "{}"},
      {[](int fd) { writeSingleDataToJson(fd, &lowest); },
       "{\"vl\": 0,\"ts\": -9223372036854775808,\"dr\": -1,\"fl\": -2147483648}"},
      {[](int fd) { writeNumValueToJson(fd, "vl", 18446744073709551615ull); },
       "\"vl\" : 18446744073709551615"},
      {[](int fd) { writeTextArrayToJson(fd, nullptr, none); }, "[]"},
      {[](int fd) { writeTextArrayToJson(fd, "names", names); }, "\"names\" : [\"a\",\"b\"]"},
      {[](int fd) { writeTextArrayToJson(fd, "k", awkward); },
       "\"k\" : [\"say \\\"hi\\\"\\\\\\n\\u0001\"]"},
      {[](int fd) { writeTextValueToJson(fd, "name", "caf\xc3\xa9 <b>"); },
       "\"name\" : \"caf\xc3\xa9 <b>\""},
      {[](int fd) { writeTextValueToJson(fd, "q\"k", "tab\there\r"); },
       "\"q\\\"k\" : \"tab\\there\\r\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, written(c.write)) << c.expected;
}

// The pages inline JSON in script elements, which end at the first "</" whatever the JSON
// means: no stored name may write one, and a real parser still reads every text back exactly.
// JSON is UTF-8: what an older file or a peer stored that is not becomes U+FFFD.
TEST_F(HttpTest, JsonTextsAreWellFormedUtf8WhateverWasStored) {
  // Each stray byte gets its own U+FFFD. The last row is a surrogate half encoded in three bytes,
  // a form UTF-8 forbids, so it becomes three replacements. In the second row the quote after the
  // stray byte must survive as an escaped quote and not be swallowed as part of a sequence.
  static const struct {
    const char* text;
    const char* json;
  } cases[] = {
      {"Caf\xc3\xa9 \xf0\x9f\x93\xb6", "Caf\xc3\xa9 \xf0\x9f\x93\xb6"},
      {"Caf\xe9\"", "Caf\xEF\xBF\xBD\\\""},
      {"\xff\xc3", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xed\xa0\x80<\x1b", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD<\\u001b"},
  };
  for (const auto& c : cases) {
    std::string json;
    // The text is appended without surrounding quotes, which are left to the caller.
    appendJsonText(json, c.text);
    EXPECT_EQ(c.json, json) << c.text;
  }
}

TEST_F(HttpTest, JsonTextsNeverCloseAScriptAndParseBackUnchanged) {
  // The sequence is tried at the start, after another "<", in upper case and after a comment
  // opening. The text that already holds "<\/" must come back with its one backslash, so that
  // backslash has to be escaped itself.
  static char* texts[] = {const_cast<char*>("a</script><b>\"\\"),
                          const_cast<char*>("</"),
                          const_cast<char*>("<</</"),
                          const_cast<char*>("x</SCRIPT >"),
                          const_cast<char*>("<!--</"),
                          const_cast<char*>("/</"),
                          const_cast<char*>("<\\/"),
                          const_cast<char*>("caf\xc3\xa9 </b>\t\r\n\x01\x7f"),
                          nullptr};
  std::string json = written([](int fd) { writeTextArrayToJson(fd, nullptr, texts); });
  // Looks at the raw bytes of the whole array, before a parser could undo the escapes.
  EXPECT_EQ(std::string::npos, json.find("</")) << json;

  TempDir dir;
  // The JSON reaches node through a file, so the shell never gets to interpret its quotes and
  // backslashes.
  std::string path = dir.path() + "/texts.json";
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_TRUE(file);
  fwrite(json.data(), 1, json.size(), file);
  fclose(file);
  // The parsed texts come back joined with NUL, which no C string can contain, so the borders
  // between them are unambiguous. Errors go to the same pipe and show up in the failure message.
  std::string command =
      "node -e \"process.stdout.write(JSON.parse(require('fs').readFileSync(process.argv[1], "
      "'utf8')).join('\\0'))\" " +
      path + " 2>&1";
  FILE* node = popen(command.c_str(), "r");
  ASSERT_TRUE(node);
  std::string parsed;
  char buffer[512];
  // Reads to the end of the pipe before pclose(), so node can finish writing. Its exit status is 0
  // only if the JSON parsed.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, node)) > 0;) parsed.append(buffer, n);
  EXPECT_EQ(0, pclose(node)) << parsed;
  std::string expected;
  for (char* const* text = texts; *text; text++) {
    // Appended as a character: the string literal "\0" would count as empty and add nothing.
    if (text != texts) expected += '\0';
    expected += *text;
  }
  EXPECT_EQ(expected, parsed);
}

// The filter editor reads every field and takes null for a missing one; the pages read a host
// only on another host's filter.
TEST_F(HttpTest, FilterRecordsHaveTheEditorsFormAndThePagesForm) {
  // The first row has an expression and no host, the second the reverse. The editor's form writes
  // null for what is not set, while the pages' form never has "expr" and has "host" only in the
  // second row.
  static const struct {
    const char* desc;
    const char* expr;
    const char* host;
    const char* editor;
    const char* pages;
  } cases[] = {
      {"All \"Downloads\"", "dst host {adapter}", nullptr,
       "{\"id\" : 7, \"name\" : \"dl\", \"desc\" : \"All \\\"Downloads\\\"\", "
       "\"expr\" : \"dst host {adapter}\", \"host\" : null}",
       "{\"id\" : 7, \"name\" : \"dl\", \"desc\" : \"All \\\"Downloads\\\"\"}"},
      {"", nullptr, "five</year",
       "{\"id\" : 7, \"name\" : \"dl\", \"desc\" : \"\", \"expr\" : null, "
       "\"host\" : \"five<\\/year\"}",
       "{\"id\" : 7, \"name\" : \"dl\", \"desc\" : \"\", \"host\" : \"five<\\/year\"}"},
  };
  for (const auto& c : cases) {
    // The description comes before the name in this call, the other way round than in the JSON.
    // The list owner frees the filter at the end of each round.
    FilterList filter(allocFilter(7, c.desc, "dl", c.expr, c.host));
    std::string editor, pages;
    appendFilterJson(editor, filter.get(), 1);
    appendFilterJson(pages, filter.get(), 0);
    EXPECT_EQ(c.editor, editor);
    EXPECT_EQ(c.pages, pages);
  }
}

TEST_F(HttpTest, LongJsonValuesAreWrittenWhole) {
  // Together 5307 bytes: 300 for the key, 5000 for the value and 7 for quotes, blanks and colon. A
  // writer that formats into a small fixed buffer would cut it.
  std::string value(5000, 'x');
  SocketPair pair;
  writeTextValueToJson(pair.writer(), std::string(300, 'k').c_str(), value.c_str());
  EXPECT_EQ("\"" + std::string(300, 'k') + "\" : \"" + value + "\"", pair.drain());
}

TEST_F(HttpTest, SyncLinesHaveTheWireFormat) {
  Data row = {1700000000, 60, 12345678901234ull, 3, nullptr};
  // The initializer has the description before the short name, but the line on the wire has id,
  // name, description, expression. The row below it goes out as ts, dr, vl, fl.
  Filter filter = {4,
                   const_cast<char*>("Internet Uploads"),
                   const_cast<char*>("iul"),
                   const_cast<char*>("src host {adapter}"),
                   nullptr,
                   nullptr};
  SocketPair pair;
  writeFilterData(pair.writer(), &filter);
  writeSyncData(pair.writer(), &row);
  EXPECT_EQ(
      "filter:4,iul,Internet Uploads,src host {adapter}\r\n"
      "1700000000,60,12345678901234,3\r\n",
      pair.drain());
}

TEST_F(HttpTest, HeadersHaveTheirLinesInOrder) {
  // The last argument of writeHeadersOk() tells whether the blank line that ends the head is
  // written: 1 ends it, 0 leaves room for more lines. The 405 head is left open too. These open
  // heads arrive here only because written() flushes them. A null content type drops its line.
  static const struct {
    void (*write)(int fd);
    const char* expected;
  } cases[] = {
      {[](int fd) { writeHeadersOk(fd, "text/html", 1); },
       "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nServer: KavrinOS 0.8.0 Web Server\r\n"
       "Date: *\r\nConnection: Close\r\n" SAFETY_HEADERS "\r\n"},
      {[](int fd) { writeHeadersOk(fd, nullptr, 0); },
       "HTTP/1.0 200 OK\r\nServer: KavrinOS 0.8.0 Web Server\r\nDate: *\r\nConnection: Close\r\n" SAFETY_HEADERS
       ""},
      {[](int fd) { writeHeadersNotFound(fd, "/x"); },
       "HTTP/1.0 404 Not Found\r\nServer: KavrinOS 0.8.0 Web Server\r\nDate: *\r\n"
       "Connection: Close\r\n" SAFETY_HEADERS "\r\n"},
      {[](int fd) { writeHeadersForbidden(fd, "file access"); },
       "HTTP/1.0 403 Forbidden\r\nServer: KavrinOS 0.8.0 Web Server\r\nDate: *\r\n"
       "Connection: Close\r\n" SAFETY_HEADERS "\r\n"},
      {[](int fd) { writeHeadersNotAllowed(fd, "POST"); },
       "HTTP/1.0 405 Method not allowed\r\nServer: KavrinOS 0.8.0 Web Server\r\nDate: *\r\n"
       "Connection: Close\r\n" SAFETY_HEADERS},
      {[](int fd) { writeHeadersServerError(fd, "bad %s", "ts"); },
       "HTTP/1.0 500 Bad/missing parameter\r\nServer: KavrinOS 0.8.0 Web Server\r\nDate: *\r\n"
       "Connection: Close\r\n" SAFETY_HEADERS "\r\n"},
  };
  // The error writers also log on standard error. One capture spans all the rows, and the messages
  // are looked up after the loop.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) EXPECT_EQ(c.expected, maskDate(written(c.write))) << c.expected;
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("Not Found: /x\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Forbidden: file access\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Method not allowed: POST\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("bad ts\r\n")) << log;
}

TEST_F(HttpTest, DateIsAnHttpDateInUtc) {
  // Calls the writer without maskDate(), since the date itself is under test.
  std::string head = written([](int fd) { writeCommonHeaders(fd); });
  // The leading line end makes sure Date starts a line of its own. Only the form is checked, with
  // the zone fixed at +0000, not the time. Seconds may reach the sixties for a leap second.
  EXPECT_TRUE(std::regex_search(
      head, std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 20[0-9][0-9] "
                       "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\+0000\r\n")))
      << head;
}

std::string redirectFor(const std::string& requestText, int* result) {
  // The parser needs a writable text. Unlike written(), this helper does not flush, so it asks the
  // redirect to end its head itself.
  std::string text = requestText;
  RequestPtr request(parseRequest(text.data()));
  SocketPair pair;
  *result = writeHeadersSeeOther(pair.writer(), request.get(), "/index.html", 1);
  return maskDate(pair.drain());
}

TEST_F(HttpTest, RedirectNeedsAHostThatFitsTheLocationLine) {
  // "Location: http://" + host + "/index.html\r\n" is 30 bytes besides the host; 255 fit.
  std::string longest(225, 'h');
  // 225 bytes of host plus 30 make 255 and pass, while 226 make 256 and are refused. 3000 is far
  // beyond the limit, where a writer that did not check the length would overrun or cut the line.
  static const struct {
    std::string host;
    int result;
  } cases[] = {
      {"localhost:2605", 1},
      {std::string(225, 'h'), 1},
      {std::string(226, 'h'), 0},
      {std::string(3000, 'h'), 0},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    // Starts at a value that is neither outcome, so a call that leaves the result unset fails in
    // both branches.
    int result = -1;
    std::string answer = redirectFor("GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n", &result);
    EXPECT_EQ(c.result, result) << c.host.size();
    if (c.result) {
      EXPECT_EQ("HTTP/1.0 303 See Other\r\nLocation: http://" + c.host +
                    "/index.html\r\nServer: KavrinOS 0.8.0 Web Server\r\nDate: *\r\n"
                    "Connection: Close\r\n" SAFETY_HEADERS "\r\n",
                answer);
    } else {
      EXPECT_EQ(
          "HTTP/1.0 400 Bad Request\r\nServer: KavrinOS 0.8.0 Web Server\r\nDate: *\r\n"
          "Connection: Close\r\n" SAFETY_HEADERS "\r\n",
          answer);
    }
  }
  int result = -1;
  // Without a Host header there is nothing to build the address from, so the answer is the same
  // 400 and the result 0.
  EXPECT_EQ(0u, redirectFor("GET / HTTP/1.1\r\n\r\n", &result).find("HTTP/1.0 400 Bad Request"));
  EXPECT_EQ(0, result);
  // With two Host headers the first one counts, and the second must not appear in the location.
  std::string twoHosts = redirectFor("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", &result);
  EXPECT_EQ(1, result);
  EXPECT_NE(std::string::npos, twoHosts.find("Location: http://a/index.html\r\n"));
  EXPECT_EQ(std::string::npos, twoHosts.find("Location: http://b"));
  // The text is not needed, but the capture has to be ended: googletest allows one capture of a
  // stream at a time, and the next test that starts one would abort.
  testing::internal::GetCapturedStderr();
}

TEST_F(HttpTest, AFailedSendSkipsTheRestOfTheResponse) {
  SocketPair pair;
  pair.closeReader();
  // A send to a peer that has gone must neither raise SIGPIPE nor be retried later.
  EXPECT_EQ(-1, writeData(pair.writer(), "abc", 3));
  // The failure is remembered beyond the call, so the second write gives up as well until the flag
  // is cleared.
  EXPECT_EQ(1, isWriteFailed());
  EXPECT_EQ(-1, writeData(pair.writer(), "abc", 3));
  clearWriteFailed();
  EXPECT_EQ(0, isWriteFailed());

  // A fresh connection after clearing works normally, which is what lets the next request be
  // served after a peer hung up.
  SocketPair open;
  EXPECT_EQ(3, writeData(open.writer(), "abc", 3));
  EXPECT_EQ(0, isWriteFailed());
}

TEST_F(HttpTest, MimeTypeFollowsTheExactExtension) {
  // Only what follows the last dot of the file name counts, in its exact case. So "/a.tar.gz" is
  // judged by gz, "/img/logo.PNG" is unknown, and the dot of a directory in "/dir.html/file" does
  // not count. Unknown types fall back to a binary octet stream, never to null.
  static const struct {
    const char* path;
    const char* type;
    int binary;
  } cases[] = {
      {"/index.html", "text/html", 0},
      {"/a.htm", "text/html", 0},
      {"/m/index.xml", "application/xhtml+xml", 0},
      {"/p.jpeg", "image/jpeg", 1},
      {"/p.jpg", "image/jpeg", 1},
      {"/p.gif", "image/gif", 1},
      {"/img/logo.png", "image/png", 1},
      {"/favicon.ico", "image/vnd.microsoft.icon", 1},
      {"/js/app.js", "application/x-javascript", 0},
      {"/css/main.css", "text/css", 0},
      {"/img/logo.PNG", "application/octet-stream", 1},
      {"/README", "application/octet-stream", 1},
      {"/a.tar.gz", "application/octet-stream", 1},
      {"/dir.html/file", "application/octet-stream", 1},
      {"/trailing.", "application/octet-stream", 1},
  };
  for (const auto& c : cases) {
    const MimeType* type = getMimeTypeForFile(c.path);
    EXPECT_STREQ(c.type, type->contentType) << c.path;
    EXPECT_EQ(c.binary, type->binary) << c.path;
  }
}

using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;

std::string substituted(const std::string& content, const NameValuePair* subs) {
  FilePtr file(tmpfile(), &fclose);
  fwrite(content.data(), 1, content.size(), file.get());
  // After the write the position is at the end of the file. Without going back to the start
  // doSubs() would find nothing to read.
  rewind(file.get());
  SocketPair pair;
  doSubs(pair.writer(), file.get(), subs);
  return pair.drain();
}

TEST_F(HttpTest, DoSubsReplacesEveryMarkerOfATemplateWithinItsSizeLimit) {
  NameValuePair* list = makeNameValuePair("version", "0.8.0");
  appendNameValuePair(&list, makeNameValuePair("self", "[<!--[self]-->]"));
  // Takes over the finished chain and frees it at the end of the test, while the plain pointer
  // stays in use for the calls below.
  NameValuePairList owner(list);
  // The same marker is replaced three times, and the CR LF at the end arrives as a lone LF.
  EXPECT_EQ("a0.8.0b0.8.0c0.8.0\n",
            substituted("a<!--[version]-->b<!--[version]-->c<!--[version]-->\r\n", list));
  // A value that holds its own marker is put in once per marker, not again and again.
  EXPECT_EQ("x[<!--[self]-->]y", substituted("x<!--[self]-->y", list));
  // An unknown name, or a blank before the closing part, makes it ordinary text that is passed
  // through unchanged.
  EXPECT_EQ("<!--[other]--> <!--[version] -->",
            substituted("<!--[other]--> <!--[version] -->", list));

  testing::internal::CaptureStderr();
  // The marker is 16 bytes long, so this template has 20479 bytes, the most that is accepted. One
  // more byte makes 20480, and then nothing at all is sent.
  std::string fits = std::string(20479 - 16, 'p') + "<!--[version]-->";
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of some 20 KB.
  EXPECT_TRUE(std::string(20479 - 16, 'p') + "0.8.0" == substituted(fits, list));
  EXPECT_EQ("", substituted(fits + "p", list));
  // A text file is measured after its CR LF pairs became LF.
  std::string crlf;
  for (int i = 0; i < 8000; i++) crlf += "\r\n";
  EXPECT_TRUE(std::string(8000, '\n') == substituted(crlf, list));
  // A pair split across two reads of the file is still one line end; a lone CR stays.
  EXPECT_TRUE(std::string(4095, 'a') + "\nb\r" ==
              substituted(std::string(4095, 'a') + "\r\nb\r", list));

  // Values are never cut: the page grows past the template's limit with them.
  std::string value(30000, 'v');
  NameValuePairList big(makeNameValuePair("big", value.c_str()));
  // The template has 19525 bytes, 19500 of filler, two markers of 12 and a dash, and so is within
  // the limit. The page it yields has 79501.
  std::string nearFull = std::string(19500, 'p') + "<!--[big]-->-<!--[big]-->";
  EXPECT_TRUE(std::string(19500, 'p') + value + "-" + value == substituted(nearFull, big.get()));
  std::string log = testing::internal::GetCapturedStderr();
  // Compared as a whole: of the calls since the capture began, only the one with the byte too many
  // may log.
  EXPECT_EQ("doSubs, file too large - exceeded 20480 bytes\r\n", log);
}

TEST_F(HttpTest, PortComesFromTheConfigurationWithinItsRange) {
  TestDb db;
  // A null value means no row in the table. Absent and negative values give the default silently,
  // while 0 and 65536, just outside the range 1 to 65535, give it with a message.
  static const struct {
    const char* value;
    int port;
    bool logged;
  } cases[] = {
      {nullptr, 2605, false}, {"8080", 8080, false}, {"1", 1, false},       {"65535", 65535, false},
      {"-3", 2605, false},    {"0", 2605, true},     {"65536", 2605, true},
  };
  for (const auto& c : cases) {
    // Removes the row of the round before, so that the null case really finds none and the insert
    // does not meet an old key.
    db.exec("DELETE FROM config WHERE key='web.port'");
    if (c.value) db.exec(std::string("INSERT INTO config VALUES ('web.port', ") + c.value + ")");
    openDb();
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.port, getPort()) << nullText(c.value);
    std::string log = testing::internal::GetCapturedStderr();
    closeDb();
    std::string message =
        std::string("The db config value web.port contained an invalid port number of ") +
        nullText(c.value) + ", using default of 2605 instead.";
    EXPECT_EQ(c.logged, log.find(message) != std::string::npos) << log;
    // The silent cases must log nothing whatsoever, not merely lack this message.
    if (!c.logged) {
      EXPECT_EQ("", log);
    }
  }
}

TEST_F(HttpTest, OnlyLoopbackConnectionsAreLocal) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one. getsockname() then reads it back into the
  // same struct for the client to connect to.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t length = sizeof address;
  getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  listen(server, 1);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection from the listen queue, so connect() returns before
  // accept() is called and one thread can play both sides.
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
  int accepted = accept(server, nullptr, nullptr);
  EXPECT_EQ(1, isLocalConnection(accepted));
  close(accepted);
  close(client);
  close(server);

  // A socket pair has no internet address, so it does not count as local although both ends are in
  // this process.
  SocketPair local;
  EXPECT_EQ(0, isLocalConnection(local.writer()));
  testing::internal::CaptureStderr();
  // An invalid descriptor makes the lookup itself fail: that is logged, and the answer is again
  // "not local".
  EXPECT_EQ(0, isLocalConnection(-1));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("getsockname() returned an error."));
}

}  // namespace
