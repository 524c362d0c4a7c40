// KavrinWeb and KavrinWebService as programs: raw HTTP bytes on 127.0.0.1 against a fixture
// database and a copy of the fixture web folder, answers compared whole with Date masked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/safetyHeaders.h"
#include "tests/support/testDb.h"
#include "tests/support/webServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The headers that okHead and statusHead put after the status line, in the order the server writes
// them, with the date as maskDate leaves it. The blank line that ends the head is not part of it,
// so that a test can add a further header such as Allow.
const char* const COMMON =
    "Server: KavrinOS 0.8.0 Web Server\r\nDate: *\r\nConnection: Close\r\n" SAFETY_HEADERS;

// Binary mode keeps the bytes as they are, so the \r\n line ends of the server's log can be
// matched. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Puts "*" in place of the changing date so that whole answers can be compared with ==. The match
// needs a line end on both sides and stops at the first \r, so the neighbouring headers stay
// untouched.
std::string maskDate(const std::string& text) {
  return std::regex_replace(text, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: *\r\n");
}

// A TCP connection to the server under test, with a receive timeout.
class Client {
 public:
  // A failed connection is kept in connected_ and not reported here, because some tests expect
  // one. A test that measures a server timeout must pass a timeoutSec longer than it, or
  // receiveAll gives up before the server does.
  Client(int port, int timeoutSec = 15) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout = {timeoutSec, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // After abort the descriptor is -1, and closing that merely fails.
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  // The server may have closed the connection already; MSG_NOSIGNAL turns the resulting SIGPIPE,
  // which would end the whole test program, into an ignored error.
  void send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Everything up to the server's close (or the timeout).
  std::string receiveAll() {
    // recv gives 0 at the server's close and -1 on a timeout or a reset. Each of these ends the
    // loop, and what arrived until then is returned, so a cut answer shows up as a difference in
    // the comparison.
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
    return out;
  }
  // Whether bytes or the end of the stream arrive within the time.
  bool readableWithin(int ms) {
    // Nothing is consumed here. Since a close also counts as readable, the caller has to call recv
    // to tell data from the end.
    pollfd ready = {fd_, POLLIN, 0};
    return poll(&ready, 1, ms) > 0;
  }
  // Closes with a reset, as a client does that goes away without reading.
  void abort() {
    // Lingering switched on with a time of zero makes close discard unsent data and send a reset
    // instead of the usual orderly end.
    linger hard = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd_);
    // Forgetting the number keeps the destructor from closing it a second time, when it might
    // already belong to another socket of the test.
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A fresh database with a copy of the fixture web folder beside it.
struct FixtureSite {
  // Runs after both members are ready. siteRoot is built from siteDb.dir(), so siteDb has to stay
  // declared before it.
  FixtureSite() { fs::copy(KAVRIN_WEB_FIXTURE, siteRoot, fs::copy_options::recursive); }
  TestDb siteDb;
  std::string siteRoot = siteDb.dir() + "/web";
};

// A server over a site of its own, started by the test; pages are asked for by name.
class SiteServer : private FixtureSite, public WebServer {
 public:
  // FixtureSite is the first base, so the database and the folder exist before WebServer receives
  // them and are destroyed after it. With Launch::Later a test can still write config and files
  // before it calls start().
  explicit SiteServer(const std::string& program = KAVRIN_WEB)
      : WebServer(siteDb, siteRoot, WebServer::Launch::Later, program) {}
  std::string page(const std::string& path) const {
    return maskDate(ask("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }
};

std::string okHead(const std::string& type) {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n" + COMMON + "\r\n";
}
// Ends with the blank line and no body, so an equal comparison also proves that the answer carries
// neither a Content-Type nor any content.
std::string statusHead(const std::string& status) {
  return "HTTP/1.0 " + status + "\r\n" + COMMON + "\r\n";
}

// The search goes on one character after each match, so overlapping matches count separately: "aa"
// is found twice in "aaa".
int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

class WebProcessTest : public testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running without a server, and the log
  // printed with it tells why the start failed.
  void SetUp() override {
    server_.config("web.loglevel", "2");
    ASSERT_TRUE(server_.start()) << server_.log();
  }
  // gtest builds a new fixture object for each test, so files and config written by one test never
  // reach another.
  SiteServer server_;
};

TEST_F(WebProcessTest, OnlyGetIsAllowed) {
  // The target carries a parameter that names a config key, so the empty lookup further down shows
  // that the refusal came before anything was stored.
  std::string answer =
      server_.ask("POST /config?web.server_name=changed HTTP/1.1\r\nHost: localhost\r\n\r\nbody=1");
  // Allow follows the common headers, so this head is put together by hand; statusHead would
  // already have closed it.
  EXPECT_EQ(std::string("HTTP/1.0 405 Method not allowed\r\n") + COMMON + "Allow: GET\r\n\r\n",
            maskDate(answer));
  EXPECT_EQ("", server_.db().scalar("SELECT value FROM config WHERE key='web.server_name'"));
  // The method is compared with its case: "get" is refused just like POST.
  EXPECT_EQ(std::string("HTTP/1.0 405 Method not allowed\r\n") + COMMON + "Allow: GET\r\n\r\n",
            maskDate(server_.ask("get /index.html HTTP/1.1\r\n\r\n")));
  EXPECT_NE(std::string::npos, server_.log().find("Method not allowed: POST\r\n"));
}

TEST_F(WebProcessTest, RoutesMatchTheWholePathCaseSensitively) {
  // The web folder holds files named monitor and Monitor: a routed path never reaches them.
  static const struct {
    // servedFromFile tells whether the text "monitor file", which stands in the fixture files, may
    // appear in the answer. "/monitor" belongs to the route even with a file of that name, while
    // "/Monitor" differs in case and falls through to the file.
    const char* path;
    bool servedFromFile;
  } cases[] = {
      {"/monitor?ts=10&fl=1", false},
      {"/monitor", false},
      {"/Monitor", true},
      {"/monitor/", false},
  };
  for (const auto& c : cases) {
    std::string answer = server_.page(c.path);
    EXPECT_EQ(c.servedFromFile, answer.find("monitor file") != std::string::npos) << c.path << "\n"
                                                                                  << answer;
  }
  EXPECT_EQ(okHead("application/octet-stream") + "upper-case monitor file\n",
            server_.page("/Monitor"));
  // A trailing slash or an added extension makes a different path: neither is taken for the route,
  // and no such file exists.
  EXPECT_EQ(statusHead("404 Not Found"), server_.page("/monitor/"));
  EXPECT_EQ(statusHead("404 Not Found"), server_.page("/summary.html"));
}

TEST_F(WebProcessTest, EveryAnswerCarriesTheCommonHeaders) {
  std::string answer = server_.ask("GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(okHead("text/html") + "<html><body>index</body></html>\n", maskDate(answer));
  // This works on the unmasked answer, since maskDate would remove the very text under test. The
  // offset has to be +0000 whatever the time zone of the machine.
  EXPECT_TRUE(std::regex_search(
      answer, std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                         "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                         "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\+0000\r\n")))
      << answer;
}

TEST_F(WebProcessTest, StartPagesRedirectWithTheHostHeader) {
  static const struct {
    const char* path;
    const char* location;
    const char* body;
  } cases[] = {
      {"/", "/index.html", "<html><body>index</body></html>\n"},
      {"/m", "/m/index.xml", "<?xml version=\"1.0\"?>\n<page>small index</page>\n"},
      {"/m/", "/m/index.xml", "<?xml version=\"1.0\"?>\n<page>small index</page>\n"},
  };
  for (const auto& c : cases) {
    // The port in Location comes from the Host header and not from the port the server listens on.
    // The redirect also carries the target page as its body, without a Content-Type.
    std::string answer =
        server_.ask(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: localhost:2605\r\n\r\n");
    EXPECT_EQ(std::string("HTTP/1.0 303 See Other\r\nLocation: http://localhost:2605") +
                  c.location + "\r\n" + COMMON + "\r\n" + c.body,
              maskDate(answer))
        << c.path;
  }
  // Without a Host header there is nothing to build the absolute Location from, so the redirect is
  // refused. The next request shows that an overlong host, here 310 characters, meets the same
  // answer.
  EXPECT_EQ(statusHead("400 Bad Request"), maskDate(server_.ask("GET / HTTP/1.0\r\n\r\n")));
  EXPECT_EQ(statusHead("400 Bad Request"),
            maskDate(server_.ask("GET /m HTTP/1.1\r\nHost: " + std::string(300, 'h') +
                                 ".localhost\r\n\r\n")));
  // Of two Host headers the first one decides the redirect.
  std::string twoHosts =
      server_.ask("GET / HTTP/1.1\r\nHost: localhost\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(std::string("HTTP/1.0 303 See Other\r\nLocation: http://localhost/index.html\r\n") +
                COMMON + "\r\n<html><body>index</body></html>\n",
            maskDate(twoHosts));
}

TEST_F(WebProcessTest, FilesGoOutWithTheTypeOfTheirExactExtension) {
  // The explicit length of 14 is needed because the data holds a zero byte; built from the bare
  // literal, the string would end after 10 bytes.
  std::string binary("\x89PNG\r\n\x1a\n\r\n\0end", 14);
  fs::create_directory(server_.root() + "/img");
  writeFile(server_.root() + "/img/logo.png", binary);
  writeFile(server_.root() + "/img/logo.PNG", binary);
  // Text files lose a \r that stands directly before \n, and no other: the two \r in the middle
  // survive, while both \r\n pairs arrive as \n. The PNG holds the same pairs and must arrive
  // unchanged.
  writeFile(server_.root() + "/crlf.html", "line one\r\nline two\r\rthree\r\n");
  static const struct {
    const char* path;
    const char* type;
    const char* body;
    // Zero means that body is plain text and strlen measures it; a value is given where the body
    // contains a zero byte.
    size_t length;
  } cases[] = {
      {"/css/main.css", "text/css", "body { color: black; }\n", 0},
      {"/js/app.js", "application/x-javascript", "var app = 1;\n", 0},
      {"/m/index.xml", "application/xhtml+xml",
       "<?xml version=\"1.0\"?>\n<page>small index</page>\n", 0},
      {"/README", "application/octet-stream", "read me\n", 0},
      {"/crlf.html", "text/html", "line one\nline two\r\rthree\n", 0},
      {"/img/logo.png", "image/png", "\x89PNG\r\n\x1a\n\r\n\0end", 14},
      {"/img/logo.PNG", "application/octet-stream", "\x89PNG\r\n\x1a\n\r\n\0end", 14},
  };
  for (const auto& c : cases) {
    std::string body(c.body, c.length ? c.length : strlen(c.body));
    EXPECT_EQ(okHead(c.type) + body, server_.page(c.path)) << c.path;
  }
  // A template of a small-screen page is never shown with its markers: its route fills it.
  for (const char* page : {"/m/monitor", "/m/summary", "/m/about"}) {
    EXPECT_EQ("HTTP/1.0 303 See Other\r\nLocation: http://localhost" + std::string(page) + "\r\n" +
                  COMMON + "\r\n",
              server_.page(std::string(page) + ".xml"))
        << page;
  }
  // Below /m a name without an extension is looked up with .xml added: the same request fails
  // first and succeeds once foo.xml exists.
  EXPECT_EQ(statusHead("404 Not Found"), server_.page("/m/foo"));
  writeFile(server_.root() + "/m/foo.xml", "foo\n");
  EXPECT_EQ(okHead("application/xhtml+xml") + "foo\n", server_.page("/m/foo"));
}

// What the server keeps of a file between requests never outlives the file: each answer is the
// file as it is at the path now, and a link put in its place is resolved (and refused) anew.
TEST_F(WebProcessTest, AServedFileIsAlwaysTheFileAtItsPathNow) {
  const std::string file = server_.root() + "/js/app.js";
  TempDir outside;
  writeFile(outside.path() + "/secret.js", "secret\n");
  // Prepared before the steps begin, because the last of them moves this file over app.js. A
  // rename puts a different file at the path in one move, unlike the earlier steps, which rewrite
  // the existing one.
  writeFile(server_.root() + "/js/next.js", "replaced by a rename\n");
  static const struct {
    const char* step;
    std::function<void(const std::string&)> change;
    std::string answer;
  } steps[] = {
      {"as installed", [](const std::string&) {}, "var app = 1;\n"},
      {"written again", [](const std::string& f) { writeFile(f, "var app = 22;\n"); },
       "var app = 22;\n"},
      {"given line ends to drop", [](const std::string& f) { writeFile(f, "a\r\nb\r\n"); },
       "a\nb\n"},
      {"replaced by a rename",
       [](const std::string& f) { fs::rename(fs::path(f).parent_path() / "next.js", f); },
       "replaced by a rename\n"},
  };
  for (const auto& s : steps) {
    s.change(file);
    EXPECT_EQ(okHead("application/x-javascript") + s.answer, server_.page("/js/app.js")) << s.step;
  }
  fs::remove(file);
  // The link lies inside the web folder but its target does not, so the answer is 403 and not the
  // content. Removing it afterwards deletes the link alone, and the path then gives a plain 404.
  fs::create_symlink(outside.path() + "/secret.js", file);
  EXPECT_EQ(statusHead("403 Forbidden"), server_.page("/js/app.js"));
  fs::remove(file);
  EXPECT_EQ(statusHead("404 Not Found"), server_.page("/js/app.js"));
}

TEST_F(WebProcessTest, AboutPageReplacesEveryMarkerWithinTheSizeLimit) {
  EXPECT_EQ(okHead("application/xhtml+xml") +
                "<?xml version=\"1.0\"?>\n<page>v0.8.0, again 0.8.0 and 0.8.0</page>\n",
            server_.page("/m/about"));

  std::string marker = "<!--[version]-->";
  // The marker is 16 characters long, so 20463 x and the marker make a template of 20479 bytes,
  // the largest accepted here. One more byte reaches 20480 and is refused, though the filled page
  // would be just 20469 bytes: the size of the template counts, not that of the result.
  std::string fits = std::string(20479 - marker.size(), 'x') + marker;
  writeFile(server_.root() + "/m/about.xml", fits);
  EXPECT_EQ(okHead("application/xhtml+xml") + std::string(20479 - marker.size(), 'x') + "0.8.0",
            server_.page("/m/about"));
  writeFile(server_.root() + "/m/about.xml", fits + "x");
  // A template that is too large still gives 200 with the usual head but an empty body; the reason
  // is found only in the log.
  EXPECT_EQ(okHead("application/xhtml+xml"), server_.page("/m/about"));
  EXPECT_NE(std::string::npos, server_.log().find("doSubs, file too large - exceeded 20480 bytes"));
}

TEST_F(WebProcessTest, NothingOutsideTheWebRootIsServed) {
  writeFile(server_.dir() + "/secret.txt", "secret\n");
  fs::create_directory(server_.root() + "/data");
  fs::create_symlink(server_.dir() + "/secret.txt", server_.root() + "/data/link.txt");
  fs::create_directory_symlink(server_.dir(), server_.root() + "/up");
  // Opening a pipe to read normally blocks until somebody writes to it. Nobody does here, so a
  // server that opened it like a file would hang instead of answering 404.
  mkfifo((server_.root() + "/pipe.html").c_str(), 0644);
  // The paths are std::string because one of them is computed. Two-dot paths and links that lead
  // outside give 403, while folders, the pipe and names that do not exist give 404. "%2e%2e" is
  // not treated as "..", so it is just an unknown name. The 300-character name exceeds the 255
  // bytes Linux allows for one name and ends in 403, not 404.
  const struct {
    std::string path;
    const char* status;
  } cases[] = {
      {"/../secret.txt", "403 Forbidden"},
      {"/js/../../secret.txt", "403 Forbidden"},
      {"/./../web/../secret.txt", "403 Forbidden"},
      {"/data/link.txt", "403 Forbidden"},
      {"/up/secret.txt", "403 Forbidden"},
      {"/js", "404 Not Found"},
      {"/js/", "404 Not Found"},
      {"/pipe.html", "404 Not Found"},
      {"/index.html/x", "404 Not Found"},
      {"/%2e%2e/secret.txt", "404 Not Found"},
      {"/" + std::string(300, 'n'), "403 Forbidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusHead(c.status), server_.page(c.path)) << c.path;
  }
  // Two dots alone are no reason to refuse: this path resolves to a file inside the root and is
  // served.
  EXPECT_EQ(okHead("text/html") + "<html><body>index</body></html>\n",
            server_.page("/js/../index.html"));
  EXPECT_EQ(statusHead("404 Not Found"), maskDate(server_.ask("GET\r\n\r\n")));
  std::string log = server_.log();
  // The log names the root with its links resolved, so the expected text needs fs::canonical in
  // case the temporary folder is itself reached through a link.
  EXPECT_NE(std::string::npos,
            log.find("Possible folder-traversal attack, request was /../secret.txt which is not "
                     "inside the web root of " +
                     fs::canonical(server_.root()).string() + "/\r\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("Forbidden: file access\r\n"));
  EXPECT_NE(std::string::npos, log.find("Not Found: /pipe.html\r\n"));
  EXPECT_TRUE(server_.running());
}

TEST_F(WebProcessTest, RequestMustEndWithinItsBuffer) {
  std::string line = "GET /index.html HTTP/1.0\r\nX-Pad: ";
  // The start of the request takes 33 bytes and the closing \r\n\r\n takes 4, so 4058 fill
  // characters give exactly 4095 bytes, the longest request accepted. One more "p" makes 4096 and
  // brings the 431.
  std::string fill4095(4095 - line.size() - 4, 'p');
  std::string answer = server_.ask(line + fill4095 + "\r\n\r\n");
  EXPECT_EQ(okHead("text/html") + "<html><body>index</body></html>\n", maskDate(answer));
  const std::string tooLarge = "HTTP/1.0 431 Request Header Fields Too Large\r\n";
  // Comparing just the status line is enough here, and it leaves the rest of the refusal open.
  EXPECT_EQ(tooLarge, server_.ask(line + fill4095 + "p\r\n\r\n").substr(0, tooLarge.size()));
  EXPECT_EQ(tooLarge,
            server_.ask(line + std::string(10000, 'p') + "\r\n\r\n").substr(0, tooLarge.size()));
  EXPECT_NE(std::string::npos,
            server_.log().find("recv() returned 4096 which is larger than buffer size of 4096"));
}

TEST_F(WebProcessTest, RequestWrittenInPiecesIsAnsweredWhole) {
  Client client(server_.port());
  // The breaks fall after the request line and between the Host value and its line end. The pauses
  // make it likely that each piece reaches the server in a receive of its own, so it has to join
  // them before parsing.
  for (const char* piece : {"GET /index.html HTTP/1.1\r\n", "Host: localhost:2605", "\r\n\r\n"}) {
    client.send(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(okHead("text/html") + "<html><body>index</body></html>\n",
            maskDate(client.receiveAll()));
  EXPECT_NE(std::string::npos, server_.log().find("        Host=localhost:2605\r\n"));
}

const std::string timedOut = "HTTP/1.0 408 Request Timeout\r\n";

TEST_F(WebProcessTest, SilentClientIsDroppedAfterTheTimeout) {
  // The client waits up to 30 seconds, well beyond the 15 allowed below, so it is the server that
  // ends the wait.
  Client client(server_.port(), 30);
  client.send("GET /index.html HTTP/1.1\r\n");
  auto begin = Clock::now();
  EXPECT_EQ(timedOut, client.receiveAll().substr(0, timedOut.size()));
  // receiveAll returns when the server closes, so this is the time the unfinished request was
  // kept. The bounds leave room around roughly ten seconds.
  double waited = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_GT(waited, 9.0);
  EXPECT_LT(waited, 15.0);
  EXPECT_NE(std::string::npos, server_.log().find("recv() returned -1, "));

  { Client closing(server_.port()); }
  // The client above connected and left without a word. The pause gives the server time to notice
  // the close and log it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(std::string::npos, server_.log().find("recv() returned 0\r\n"));
}

TEST_F(WebProcessTest, TricklingClientIsDroppedAfterTheTimeout) {
  // A header line every three seconds keeps each receive short, but not the whole request.
  Client client(server_.port(), 30);
  client.send("GET /index.html HTTP/1.1\r\n");
  auto begin = Clock::now();
  // Each round waits up to three seconds for an answer and, if none came, sends one more header
  // line. A timeout that started anew with every receive would never fire, and the loop would then
  // end at its own limit of 20 seconds and fail the upper bound.
  while (!client.readableWithin(3000) && Clock::now() - begin < std::chrono::seconds(20)) {
    client.send("X-Wait: 1\r\n");
  }
  double waited = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_EQ(timedOut, client.receiveAll().substr(0, timedOut.size()));
  EXPECT_GT(waited, 9.0);
  EXPECT_LT(waited, 15.0);
}

TEST_F(WebProcessTest, ClientLeavingMidResponseLeavesTheServerRunning) {
  // 32 MiB is meant to be far more than the socket buffers hold, so the server is still sending
  // when the client resets the connection.
  writeFile(server_.root() + "/big.bin", std::string(32 << 20, 'b'));
  for (int i = 0; i < 3; i++) {
    Client client(server_.port());
    client.send("GET /big.bin HTTP/1.0\r\n\r\n");
    char some[1000];
    // Waiting for the first bytes makes sure that the answer has begun before the reset; otherwise
    // the client might leave before the file is sent at all.
    EXPECT_GT(recv(client.fd(), some, sizeof some, 0), 0);
    client.abort();
  }
  // A client that stops reading holds its connection thread only until the send timeout.
  Client stalled(server_.port());
  stalled.send("GET /big.bin HTTP/1.0\r\n\r\n");
  // The stalled client is still connected and reads nothing while this page is asked for.
  EXPECT_EQ(okHead("text/html") + "<html><body>index</body></html>\n", server_.page("/index.html"));
  EXPECT_TRUE(server_.running());
}

// Clients that connect and send nothing take no connection thread, so many more of them than
// there are threads still leave room for a real request; and more of them than there are
// places for requests still arriving only push out the longest idle.
TEST_F(WebProcessTest, IdleClientsDoNotHoldBackRequests) {
  // Client closes its descriptor when destroyed, so a copy would close it twice; the pointers let
  // the vector grow without copying one.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 600; i++) {
    idle.push_back(std::make_unique<Client>(server_.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Client waiting(server_.port());
  ASSERT_TRUE(waiting.connected());
  waiting.send("GET /index.html HTTP/1.0\r\n\r\n");
  // The one-second limit is the point of the test: an answer that came only after idle clients had
  // timed out would be far too late.
  EXPECT_TRUE(waiting.readableWithin(1000));
  EXPECT_EQ(okHead("text/html") + "<html><body>index</body></html>\n",
            maskDate(waiting.receiveAll()));
}

// The threads of the server, as the system counts them.
int threadsOf(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  // The search starts at the line break so that it matches the name at the start of a line. Those
  // 9 characters are skipped, and stoi passes over the tab before the number. When the process is
  // gone, the file reads as empty and the result is -1.
  size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 9));
}

// A burst of clients far beyond the few workers kept while idle is answered whole, each client
// with the page: more workers start for it, and once the server is idle they end again.
TEST_F(WebProcessTest, ABurstIsAnsweredWholeAndItsExtraWorkersEndWhenIdle) {
  // One answered request comes first, so that the count taken next is that of a server already at
  // work.
  ASSERT_EQ(okHead("text/html") + "<html><body>index</body></html>\n", server_.page("/index.html"));
  int idleThreads = threadsOf(server_.pid());
  ASSERT_GT(idleThreads, 0);
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < 200; i++) {
    burst.push_back(std::make_unique<Client>(server_.port()));
    ASSERT_TRUE(burst.back()->connected());
  }
  // All 200 connections are open before the first request goes out, so the requests arrive close
  // together. The answers are then read one after the other, and rfind with position 0 tests
  // whether each begins with the 200 status line.
  for (auto& client : burst) client->send("GET /summary HTTP/1.0\r\nHost: localhost\r\n\r\n");
  int answered = 0;
  for (auto& client : burst) answered += client->receiveAll().rfind("HTTP/1.0 200 OK\r\n", 0) == 0;
  EXPECT_EQ(200, answered);
  // The workers started for the burst stay a few seconds after it.
  int threads = threadsOf(server_.pid());
  EXPECT_GT(threads, idleThreads);
  // Polls until the count is back at its old value or 30 seconds have passed. The equality below
  // then demands that the extra workers have ended and that the ones kept while idle are still
  // there.
  for (auto end = Clock::now() + std::chrono::seconds(30);
       threads > idleThreads && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    threads = threadsOf(server_.pid());
  }
  EXPECT_EQ(idleThreads, threads);
  EXPECT_TRUE(server_.running());
}

TEST_F(WebProcessTest, WhatAClientSendsAfterItsAnswerHoldsTheThreadOnlyBriefly) {
  Client client(server_.port());
  client.send("GET /index.html HTTP/1.0\r\n\r\n");
  auto begin = Clock::now();
  std::string answer;
  // Sends one byte per round, at most 200 ms apart, even after the answer has come. The loop ends
  // once recv reports the close or a reset, so the time measured runs until the server lets go of
  // the connection; 20 seconds is just the limit for a server that never does.
  for (bool open = true; open && Clock::now() - begin < std::chrono::seconds(20);) {
    client.send("x");
    if (!client.readableWithin(200)) continue;
    char buffer[4096];
    ssize_t n = recv(client.fd(), buffer, sizeof buffer, 0);
    if (n > 0) answer.append(buffer, n);
    open = n > 0;
  }
  double held = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_LT(held, 4.0);
  EXPECT_EQ(okHead("text/html") + "<html><body>index</body></html>\n", maskDate(answer));
}

TEST_F(WebProcessTest, SecretHeadersAreRedactedInTheLog) {
  server_.ask(
      "GET /index.html HTTP/1.1\r\nHost: localhost\r\nCookie: sid=c00kie\r\n"
      "Authorization: Basic YWRtaW46cHc=\r\n\r\n");
  std::string log = server_.log();
  // The values must be absent from the whole log, not just from their own lines, while the header
  // names stay visible with a placeholder.
  EXPECT_EQ(std::string::npos, log.find("c00kie")) << log;
  EXPECT_EQ(std::string::npos, log.find("YWRtaW46cHc=")) << log;
  EXPECT_NE(std::string::npos, log.find("        Cookie=[redacted]\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("        Authorization=[redacted]\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Parsed Request to: GET /index.html\r\n")) << log;
}

TEST(WebHostTest, FloodsOfClientsLeaveAShortLog) {
  SiteServer server;
  ASSERT_TRUE(server.start()) << server.log();
  // Each client is destroyed at the end of its round, which gives 300 connections closed without a
  // request.
  for (int i = 0; i < 300; i++) Client closing(server.port());
  // Long enough to flood the log if written out, yet below the 4095 bytes a request may take, so
  // the answer is the 400 for the parameter and not a 431.
  std::string longValue(3900, 'x');
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(0u, server.ask("GET /query?from=" + longValue + " HTTP/1.0\r\n\r\n")
                      .rfind("HTTP/1.0 400 Bad Request\r\n", 0));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The log is read once the server has ended, when the count of the last run of equal messages
  // has been written too.
  EXPECT_EQ(0, server.stop(SIGTERM));
  std::string log = readFile(server.logPath());
  EXPECT_LT(log.size(), 2048u) << log;
  // A run of equal messages takes two lines, the message itself and a count of the others: 1 + 299
  // for the 300 closed connections, and 1 + 199 for the 200 refused queries.
  EXPECT_EQ(1, countOf(log, "recv() returned 0\r\n")) << log;
  EXPECT_EQ(1, countOf(log, "recv() returned 0 ... repeated 299 times\r\n")) << log;
  // The refused parameter's message once in full (cut short), once in the count.
  EXPECT_EQ(2, countOf(log, "processQueryRequest, param bad/missing from=xxxxxxxx")) << log;
  EXPECT_EQ(1, countOf(log, "xxx... ... repeated 199 times\r\n")) << log;
  EXPECT_EQ(std::string::npos, log.find(std::string(200, 'x'))) << log;
}

TEST(WebHostTest, DateOfTheEpochIsTheFirstOfJanuary1970) {
  const char* faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (access(faketime, R_OK) != 0) GTEST_SKIP() << "faketime is not installed";
  const char* asan = getenv("ASAN_OPTIONS");
  // Copied because a later setenv may invalidate the pointer from getenv; after that, asan only
  // tells whether the variable was set.
  std::string previousAsan = asan ? asan : "";
  SiteServer server;
  // A frozen wall clock; the monotonic clock of the timeouts keeps running. In the sanitizer
  // build the clock changer is loaded before the sanitizer's runtime.
  setenv("LD_PRELOAD", faketime, 1);
  setenv("FAKETIME", "1970-01-01 00:00:00", 1);
  setenv("DONT_FAKE_MONOTONIC", "1", 1);
  setenv("TZ", "UTC", 1);
  setenv("ASAN_OPTIONS", (previousAsan + ":verify_asan_link_order=0").c_str(), 1);
  // The server process inherits these variables. The result is kept and not asserted at once,
  // since a failing ASSERT would leave the function before the environment is restored, and later
  // servers would start with a false clock.
  bool started = server.start();
  for (const char* name : {"LD_PRELOAD", "FAKETIME", "DONT_FAKE_MONOTONIC", "TZ"}) unsetenv(name);
  if (asan) {
    setenv("ASAN_OPTIONS", previousAsan.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  ASSERT_TRUE(started) << server.log();
  std::string answer = server.ask("GET /README HTTP/1.0\r\n\r\n");
  EXPECT_NE(std::string::npos, answer.find("\r\nDate: Thu, 01 Jan 1970 00:00:00 +0000\r\n"))
      << answer;
}

TEST(WebHostTest, ConsoleHostNamesItsAddressWarnsOfAMissingChartLibraryAndStopsOnCtrlC) {
  SiteServer server;
  ASSERT_TRUE(server.start());
  EXPECT_EQ(0, server.stop(SIGINT));
  const std::string warning = "The web folder " + fs::canonical(server.root()).string() +
                              "/ lacks lib/uPlot.iife.min.js: the pages will show no charts.";
  // The output is compared whole, so it also fixes the order: the version, the warning, the
  // address with the real port, and the stop message after Ctrl-C.
  EXPECT_EQ("Kavrin OS 0.8.0\n\nWarning: " + warning +
                "\r\nWeb Server running at http://127.0.0.1:" + std::to_string(server.port()) +
                "/, press Ctrl-C to quit...\r\nWeb Server stopped.\r\n",
            server.output());
  EXPECT_NE(std::string::npos, server.log().find(" WEB " + warning + "\r\n")) << server.log();

  // With the library in place there is nothing to warn of.
  SiteServer complete;
  fs::create_directories(complete.root() + "/lib");
  for (const char* file : {"/lib/uPlot.iife.min.js", "/lib/uPlot.min.css"}) {
    // One byte of content is enough, because the warning depends on the files being there and not
    // on what they hold.
    writeFile(complete.root() + file, "x");
  }
  ASSERT_TRUE(complete.start());
  EXPECT_EQ(0, complete.stop(SIGINT));
  EXPECT_EQ(std::string::npos, complete.output().find("Warning")) << complete.output();
}

TEST(WebHostTest, ServiceHostStopsOnSigterm) {
  SiteServer server(KAVRIN_WEB_SERVICE);
  server.config("web.loglevel", "2");
  ASSERT_TRUE(server.start());
  EXPECT_EQ(okHead("text/html") + "<html><body>index</body></html>\n", server.page("/index.html"));
  EXPECT_EQ(0, server.stop(SIGTERM));
  // With the service ended, nobody listens on its port, so a new connection is refused.
  Client after(server.port());
  EXPECT_FALSE(after.connected());
}

TEST(WebHostTest, StopLetsAnAnswerInFlightFinish) {
  SiteServer server(KAVRIN_WEB_SERVICE);
  server.config("web.loglevel", "2");
  writeFile(server.root() + "/big.bin", std::string(16 << 20, 'b'));
  ASSERT_TRUE(server.start());
  Client client(server.port());
  client.send("GET /big.bin HTTP/1.0\r\n\r\n");
  char first[1];
  // This byte shows that the answer is under way before the signal is sent. It is taken from the
  // stream, so it is put back in front of the rest below.
  ASSERT_EQ(1, recv(client.fd(), first, 1, 0));
  kill(server.pid(), SIGTERM);
  // Nothing is read during this pause, so most of the 16 MiB is still to be sent when the server
  // handles the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string answer = maskDate(std::string(first, 1) + client.receiveAll());
  // The size is compared first because it gives a readable number on failure. The content uses
  // EXPECT_TRUE, since EXPECT_EQ would print both 16 MiB strings.
  EXPECT_EQ(okHead("application/octet-stream").size() + (16 << 20), answer.size());
  EXPECT_TRUE(okHead("application/octet-stream") + std::string(16 << 20, 'b') == answer);
  EXPECT_EQ(0, server.stop(SIGTERM));
}

TEST(WebHostTest, PortInUseEndsStartUp) {
  SiteServer first;
  ASSERT_TRUE(first.start());
  SiteServer second;
  second.config("web.port", std::to_string(first.port()));
  EXPECT_FALSE(second.start());
  // The status 1 is that of the program itself, which had given up on its own; a process ended by
  // SIGKILL would have no exit status.
  EXPECT_EQ(1, second.stop(SIGKILL));
  // The console is told what the log was told while starting, the reason and what to change
  // last; nothing claims to be running.
  const std::string reason =
      "The port " + std::to_string(first.port()) +
      " is in use by another program; choose another with krdb setconfig web.port N, or stop that program.\r\n";
  const std::string warning = "The web folder " + fs::canonical(second.root()).string() +
                              "/ lacks lib/uPlot.iife.min.js: the pages will show no charts.\r\n";
  EXPECT_EQ(warning + reason, second.errors());
  EXPECT_EQ("", second.output());
  EXPECT_NE(std::string::npos, readFile(second.logPath()).find(" WEB " + reason)) << second.log();

  // A service's console is not looked at: only its log is told.
  SiteServer service(KAVRIN_WEB_SERVICE);
  service.config("web.port", std::to_string(first.port()));
  EXPECT_FALSE(service.start());
  EXPECT_EQ(1, service.stop(SIGKILL));
  EXPECT_EQ("", service.errors());
  EXPECT_NE(std::string::npos, readFile(service.logPath()).find(" WEB " + reason)) << service.log();
}

// With room for the standard streams, the listener, the database and a handful of connections
// only, more clients than fit wait outside: the server neither runs out of descriptors nor
// ends, and answers once they are gone.
TEST(WebHostTest, AFullProcessKeepsNewClientsWaiting) {
  SiteServer server;
  ASSERT_TRUE(server.start(16));
  std::vector<std::unique_ptr<Client>> idle;
  // The result of connecting is not checked: the system can complete a connection that the server
  // has not accepted yet, so it says little here.
  for (int i = 0; i < 40; i++) idle.push_back(std::make_unique<Client>(server.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  idle.clear();
  // Gives the server time to work through the closed connections before it is asked for a page.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(server.running()) << server.log() << server.output();
  EXPECT_EQ(okHead("text/html") + "<html><body>index</body></html>\n", server.page("/index.html"));
  // Clients must not use up the descriptors that the database needs, or requests would fail
  // although the connection was accepted.
  EXPECT_EQ(std::string::npos, server.log().find("Unable to open database")) << server.log();
}

}  // namespace

// A name added to web.allowed_hosts while the server runs is accepted within a few seconds, for
// the files as for the routes, and refused again once it is removed.
TEST_F(WebProcessTest, AllowedHostsTakeEffectWhileRunning) {
  // Returns the status line alone. The host is neither localhost nor an address, so the answer
  // depends on the configured list.
  auto status = [this](const std::string& path) {
    std::string answer = server_.ask("GET " + path + " HTTP/1.0\r\nHost: stats.example\r\n\r\n");
    return answer.substr(0, answer.find("\r\n"));
  };
  auto waitFor = [&status](const std::string& expected) {
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
      // The file and the route must both give the expected status in the same round, so a change
      // that reached just one of them does not pass.
      if (status("/index.html") == expected && status("/summary") == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  const std::string forbidden = "HTTP/1.0 403 Forbidden";
  const std::string ok = "HTTP/1.0 200 OK";
  ASSERT_EQ(forbidden, status("/index.html"));
  // The name under test comes second, after a comma and a space, so the list has to be split and
  // trimmed for it to match.
  server_.config("web.allowed_hosts", "proxy.example, stats.example");
  EXPECT_TRUE(waitFor(ok)) << status("/index.html") << " " << status("/summary");
  // Removing the row brings back the state before the setting was made, and the server has to
  // notice this without a restart as well.
  server_.db().exec("DELETE FROM config WHERE key='web.allowed_hosts'");
  EXPECT_TRUE(waitFor(forbidden)) << status("/index.html") << " " << status("/summary");
}
