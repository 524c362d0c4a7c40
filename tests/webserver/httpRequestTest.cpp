/*
 * Feeds literal request texts to the request parser and compares the method, path, parameters and
 * headers it cut out, then the unescaping of single values and the text a parse logs. The helper
 * parse() hands back an owned request, and joinPairs() flattens its linked lists to one string, so
 * each table row is plain text. Log target and level are set again before each test, because the
 * last test raises the level and reads the log from standard output.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "shared/src/log.h"
#include "webserver/src/httpRequest.h"

namespace {

// "name=value" for each pair, joined with "|", so a whole list compares in one expectation.
std::string joinPairs(const NameValuePair* list) {
  std::string out;
  for (const NameValuePair* p = list; p; p = p->next) {
    // The separator goes in front of each pair but the first. An empty list gives "", which is how
    // the tables below write "no parameters" or "no headers".
    if (!out.empty()) out += "|";
    out += std::string(p->name) + "=" + p->value;
  }
  return out;
}

RequestPtr parse(const std::string& text) {
  // The parser takes a writable buffer, so it gets a copy. That copy is gone on return while the
  // tests go on reading the request, which therefore has to own its strings.
  std::string copy = text;
  return RequestPtr(parseRequest(copy.data()));
}

class HttpRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    setLogToFile(0);
    setLogLevel(LOG_THRESHOLD);
  }
};

TEST_F(HttpRequestTest, ParseRequestSplitsMethodPathParamsAndHeaders) {
  // In the parameters only %20 of these escapes is decoded: "+", %2F and %3c stay as sent, and so
  // does the path. The first "?" ends the path and the first "=" ends a name, so "a=b=c" is a with
  // the value "b=c". A piece without "=" is dropped, as x is in "web.server_name=&x".
  static const struct {
    const char* text;
    const char* method;
    const char* path;
    const char* params;
    const char* headers;
  } cases[] = {
      {"GET /query?from=10&to=20&group=2&fl=1,2 HTTP/1.1\r\n\r\n", "GET", "/query",
       "from=10|to=20|group=2|fl=1,2", ""},
      {"GET /config?web.server_name=My%20Server HTTP/1.1\r\n\r\n", "GET", "/config",
       "web.server_name=My Server", ""},
      {"GET /q?a=a+b&b=%2F&c=%3c HTTP/1.1\r\n\r\n", "GET", "/q", "a=a+b|b=%2F|c=%3c", ""},
      {"GET /config?web.server_name=&x HTTP/1.1\r\n\r\n", "GET", "/config", "web.server_name=", ""},
      {"GET /q?a=1&&b=2 HTTP/1.1\r\n\r\n", "GET", "/q", "a=1|b=2", ""},
      {"GET /q?a=b=c HTTP/1.1\r\n\r\n", "GET", "/q", "a=b=c", ""},
      {"GET /q?a=1?b=2 HTTP/1.1\r\n\r\n", "GET", "/q", "a=1?b=2", ""},
      {"GET /q?&a=1& HTTP/1.1\r\n\r\n", "GET", "/q", "a=1", ""},
      {"GET /m/%20x HTTP/1.1\r\n\r\n", "GET", "/m/%20x", "", ""},
      {"GET / HTTP/1.1\r\nHost: example:2605\r\nUser-Agent: test\r\n\r\n", "GET", "/", "",
       "Host=example:2605|User-Agent=test"},
      {"GET / HTTP/1.0\r\nX-Mixed-Case:  two  spaces \r\n\r\n", "GET", "/", "",
       "X-Mixed-Case=two  spaces "},
      {"GET / HTTP/1.0\nHost: lf-only\n\n", "GET", "/", "", "Host=lf-only"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "GET", "/", "", "Host=a|Host=b"},
      // Each line is a header of its own: an empty value never reaches into the next line,
      // a line without a colon is none, and nothing after the blank line is a header.
      {"GET / HTTP/1.1\r\nX-A:\r\nHost: evil\r\n\r\n", "GET", "/", "", "X-A=|Host=evil"},
      {"GET / HTTP/1.1\r\nX-A: \r\nHost: evil\r\n\r\n", "GET", "/", "", "X-A=|Host=evil"},
      {"GET / HTTP/1.1\nX-A:\nHost: evil\n\n", "GET", "/", "", "X-A=|Host=evil"},
      {"GET / HTTP/1.1\r\nNoColon\r\nHost: h\r\n\r\n", "GET", "/", "", "Host=h"},
      {"GET / HTTP/1.1\r\nHost:h:1\r\n\r\nHost: body\r\n", "GET", "/", "", "Host=h:1"},
      {"POST /config?a=1 HTTP/1.1\r\nHost: h\r\n\r\n", "POST", "/config", "a=1", "Host=h"},
      {"GET\r\n\r\n", "GET", "", "", ""},
      {"GET", "GET", "", "", ""},
      {"", "", "", "", ""},
      {"GET ? HTTP/1.1\r\n\r\n", "GET", "?", "", ""},
      {"GET /x?? HTTP/1.1\r\n\r\n", "GET", "/x", "", ""},
  };
  for (const auto& c : cases) {
    RequestPtr request = parse(c.text);
    EXPECT_STREQ(c.method, request->method) << c.text;
    EXPECT_STREQ(c.path, request->path) << c.text;
    EXPECT_EQ(c.params, joinPairs(request->params)) << c.text;
    EXPECT_EQ(c.headers, joinPairs(request->headers)) << c.text;
  }
}

TEST_F(HttpRequestTest, UnescapeValueDecodesOnlyItsFourUpperCaseSequences) {
  // A lone "%" or a cut "%2" at the end is copied as it stands, so the decoder must not look past
  // the terminator. "%2520" stays whole, since %25 is not one of the four.
  static const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"My%20Server", "My Server"},
      {"%27a%27", "'a'"},
      {"%3Cb%3E", "<b>"},
      {"%3c%3e", "%3c%3e"},
      {"a+b", "a+b"},
      {"%2F%25", "%2F%25"},
      {"%", "%"},
      {"%2", "%2"},
      {"100%", "100%"},
      {"%2520", "%2520"},
      {"", ""},
      {"%20%20%20", "   "},
  };
  for (const auto& c : cases) {
    // The result is a heap string the caller releases with free(), here also when the expectation
    // fails.
    std::unique_ptr<char, decltype(&free)> result(unescapeValue(c.text), &free);
    EXPECT_STREQ(c.expected, result.get()) << c.text;
  }
}

TEST_F(HttpRequestTest, LoggedRequestsNeverShowSecretHeaderValues) {
  setLogLevel(LOG_DEBUG);
  testing::internal::CaptureStdout();
  parse(
      "GET /x?a=1 HTTP/1.1\r\nHost: h\r\nCookie: session=s3cret\r\n"
      "authorization: Basic dXNlcjpwYXNz\r\nSet-Cookie: k=v9\r\n\r\n");
  std::string log = testing::internal::GetCapturedStdout();
  // The lower-case "authorization" shows that header names are matched without regard to case.
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
  EXPECT_EQ(std::string::npos, log.find("dXNlcjpwYXNz")) << log;
  EXPECT_EQ(std::string::npos, log.find("v9")) << log;
  // The request's own line ends are written as text: one message is one line of the log.
  EXPECT_NE(std::string::npos, log.find("Request: GET /x?a=1 HTTP/1.1\\x0D\\x0AHost: h\\x0D\\x0A"))
      << log;
  // The request is logged twice, as raw text and as the parsed list, and both have to hide the
  // value while keeping the header's name.
  EXPECT_NE(std::string::npos, log.find("Cookie: [redacted]\\x0D\\x0A")) << log;
  EXPECT_NE(std::string::npos, log.find("Parsed Request to: GET /x\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("        a=1\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("        Host=h\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("        Cookie=[redacted]\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("        authorization=[redacted]\r\n")) << log;
}

}  // namespace
