/*
 * Decides whether a request may reach its handler. guardRequest runs the tests in order: every
 * Host header must name this computer, a read must not come from another site's page, and a change
 * must also carry the page token. The first test that fails writes the refusal and gives -1, after
 * which the caller runs no handler. Host, Origin and Referer values are reduced to a name and a
 * port before they are compared. The names from the settings are shared under namedHostsMutex, as
 * the settings watch replaces them while requests look them up.
 */
#include "webserver/src/requestGuard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/src/common.h"
#include "shared/src/configKeys.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "webserver/src/http.h"

namespace {

struct Authority {
  std::string name;  // lower case, without brackets or a trailing dot
  // The written port or the caller's default; -1 for a URL without a port whose scheme is neither
  // http nor https, which equals no Host, as those default to 80.
  int port;
};

// Only trailing white space goes. Null gives "", so a caller that must tell a missing header from
// an empty one tests the pointer first.
std::string lowerTrimmed(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// "name", "name:port", "[v6]" or "[v6]:port"; 0 when the text is none of these.
int parseAuthority(const std::string& text, int defaultPort, Authority* out) {
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return 0;
    // "[::1]:8080" gives the name "::1" and leaves ":8080" for the port check below.
    out->name = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    // The first colon ends the name, so an IPv6 address without brackets is refused: "::1" has an
    // empty name, and "fe80::1" leaves "::1", whose second colon is no digit.
    size_t colon = text.find(':');
    out->name = text.substr(0, colon);
    rest = colon == std::string::npos ? "" : text.substr(colon);
  }
  if (!out->name.empty() && out->name.back() == '.') out->name.pop_back();
  if (out->name.empty()) return 0;
  out->port = defaultPort;
  if (rest.empty()) return 1;
  // A colon and one to five digits, so the sum below stays at or under 99999 and cannot overflow;
  // "localhost:" is refused.
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return 0;
  int port = 0;
  for (size_t i = 1; i < rest.size(); i++) {
    if (!isdigit(static_cast<unsigned char>(rest[i]))) return 0;
    port = port * 10 + (rest[i] - '0');
  }
  out->port = port;
  return 1;
}

// The authority of an Origin or Referer URL: "scheme://[user@]authority[/path...]".
int parseUrlAuthority(const std::string& url, Authority* out) {
  size_t scheme = url.find("://");
  // An Origin of "null" ends here, and the callers count a URL that cannot be parsed as
  // cross-site.
  if (scheme == std::string::npos) return 0;
  std::string protocol = url.substr(0, scheme);
  int defaultPort = protocol == "https" ? 443 : protocol == "http" ? 80 : -1;
  size_t start = scheme + 3;
  // The path is cut off before the "@" is looked for, so an "@" in a path or query cannot move the
  // start of the host.
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  return parseAuthority(authority, defaultPort, out);
}

int sameAuthority(const Authority& a, const Authority& b) {
  return a.name == b.name && a.port == b.port;
}

// Header names compare without regard to case.
template <typename Visit>
void forEachHeader(const Request* request, const char* name, Visit visit) {
  // Visits repeated headers too, in the order of the list, so a second header of the same name
  // cannot hide behind the first.
  for (const NameValuePair* h = request->headers; h; h = h->next) {
    if (h->name && strcasecmp(h->name, name) == 0) visit(lowerTrimmed(h->value));
  }
}

int isLoopbackName(const std::string& name) {
  static const char suffix[] = ".localhost";
  const size_t suffixLength = strlen(suffix);
  if (name == "localhost") return 1;
  // The suffix keeps its dot and needs something before it: "app.localhost" passes, "notlocalhost"
  // and ".localhost" do not.
  if (name.size() > suffixLength &&
      name.compare(name.size() - suffixLength, suffixLength, suffix) == 0) {
    return 1;
  }
  in_addr v4;
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return 1;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return 0;
}

int isOwnHostNameText(const std::string& name) {
  char host[256] = {};
  // The last byte stays zero, since gethostname need not terminate a name it had to cut.
  if (gethostname(host, sizeof host - 1) != 0) return 0;
  std::string own = lowerTrimmed(host);
  std::string label = own.substr(0, own.find('.'));
  // The computer's name as configured, or its first label alone, or that label in the local
  // link's multicast names (which only the computers of the link answer); never a longer name
  // that merely starts with it, which anyone's DNS could hand out.
  return name == own || name == label || name == label + ".local";
}

// Compares addresses in binary, so different spellings of one IPv6 address match. A name that is
// no numeric address returns before the interfaces are listed.
int isInterfaceAddress(const std::string& name) {
  in_addr v4;
  in6_addr v6;
  int isV4 = inet_pton(AF_INET, name.c_str(), &v4) == 1;
  int isV6 = !isV4 && inet_pton(AF_INET6, name.c_str(), &v6) == 1;
  if (!isV4 && !isV6) return 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  // Frees the list on each of the returns below.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!a->ifa_addr) continue;
    if (isV4 && a->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == v4.s_addr) {
      return 1;
    }
    if (isV6 && a->ifa_addr->sa_family == AF_INET6 &&
        memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, &v6, sizeof v6) ==
            0) {
      return 1;
    }
  }
  return 0;
}

// The names the settings add: read at start-up, and the feed's host again while a request
// has the database open, so a change through the settings page holds at once.
std::mutex namedHostsMutex;
std::vector<std::string> namedHosts;

void addNamedHosts(std::vector<std::string>& names, const char* text) {
  std::string list = lowerTrimmed(text);
  size_t at = 0;
  // For "a.example, b.example:8080" the first name ends at 9, the space at 10 makes an empty piece
  // that is skipped, and the second starts at 11. Its port is dropped, so a named host is accepted
  // on any port. Pieces that do not parse are passed over.
  while (at < list.size()) {
    size_t end = list.find_first_of(", \t", at);
    if (end == std::string::npos) end = list.size();
    Authority host;
    if (end > at && parseAuthority(list.substr(at, end - at), 80, &host)) {
      names.push_back(host.name);
    }
    at = end + 1;
  }
}

int isConfiguredHost(const std::string& name) {
  // Only the feed's host is read afresh here; the names of web.allowed_hosts come from the shared
  // list below.
  if (isDbOpen()) {
    OwnedText feed(getConfigText("web.rss.host", 1));
    std::vector<std::string> live;
    addNamedHosts(live, feed.get());
    for (const std::string& host : live) {
      if (host == name) return 1;
    }
  }
  std::lock_guard<std::mutex> lock(namedHostsMutex);
  for (const std::string& host : namedHosts) {
    if (host == name) return 1;
  }
  return 0;
}

const char* headerValue(const Request* request, const char* name) {
  for (const NameValuePair* h = request->headers; h; h = h->next) {
    if (h->name && strcasecmp(h->name, name) == 0) return nullText(h->value);
  }
  return nullptr;
}

// The first Host header that does not name this computer, or null.
const char* foreignHost(const Request* request) {
  for (const NameValuePair* h = request->headers; h; h = h->next) {
    if (!h->name || strcasecmp(h->name, "Host") != 0) continue;
    Authority host;
    // One Host header that is malformed or foreign is enough to refuse, even beside a good one.
    // Without any Host header the loop finds nothing and the request passes.
    if (!parseAuthority(lowerTrimmed(h->value), 80, &host) || !isOwnHostName(host.name)) {
      return nullText(h->value);
    }
  }
  return nullptr;
}

// Equal texts, in a time that does not depend on where they first differ.
int sameSecret(const std::string& given, const std::string& secret) {
  // A difference in length is noted at the start, and the loop runs over the secret's length
  // whatever was given. Two empty texts are equal, so the caller must rule out an empty secret.
  unsigned char differs = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); i++) {
    differs |= static_cast<unsigned char>((i < given.size() ? given[i] : 0) ^ secret[i]);
  }
  return differs == 0;
}

std::string freshToken() {
  // 32 random bytes make 64 hexadecimal digits.
  StmtUse stmt("SELECT lower(hex(randomblob(32)))");
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return "";
  return nullText(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
}

// A page the browser goes to (a link, a typed address, a form, a popup), rather than a request
// one of its scripts made.
int isNavigation(const Request* request) {
  return lowerTrimmed(headerValue(request, "Sec-Fetch-Mode")) == "navigate";
}

}  // namespace

std::string pageToken() {
  OwnedText stored(getConfigText(PAGE_TOKEN_KEY, 1));
  if (stored && configValueIsValid(getConfigKey(PAGE_TOKEN_KEY), stored.get())) return stored.get();
  std::string token = freshToken();
  // A token that could not be stored is not handed out: the next call would make another, and the
  // page's changes would then be refused.
  if (token.size() != PAGE_TOKEN_DIGITS || !setConfigTextValue(PAGE_TOKEN_KEY, token.c_str())) {
    return "";
  }
  return token;
}

int hasPageToken(const Request* request) {
  const char* given = headerValue(request, PAGE_TOKEN_HEADER);
  // Tested before pageToken, so a request without the header neither reads nor creates a token.
  if (!given || isNavigation(request)) return 0;
  std::string token = pageToken();
  return !token.empty() && sameSecret(given, token);
}

int asksForPageToken(const Request* request) {
  // Only the header's presence counts, not its value.
  return headerValue(request, PAGE_ASKS_HEADER) && !isNavigation(request);
}

int isStateChangingRequest(const Request* request) {
  if (strcmp(request->path, "/config") == 0) {
    for (const NameValuePair* p = request->params; p; p = p->next) {
      // "/config?_=5" is a read, while "/config?_=5&x=1" is a change; a parameter without a name
      // counts as a change too.
      if (!p->name || strcmp(p->name, "_") != 0) return 1;
    }
    return 0;
  }
  if (strcmp(request->path, "/alert") == 0) {
    const char* action = getValueForName("action", request->params, nullptr);
    if (!action) return 0;
    return strcmp(action, "create") == 0 || strcmp(action, "update") == 0 ||
           strcmp(action, "delete") == 0;
  }
  if (strcmp(request->path, "/filter") == 0) {
    const char* action = getValueForName("action", request->params, nullptr);
    return action && strcmp(action, "list") != 0;
  }
  return 0;
}

// Without any of the three headers the result is 0, and a change then still depends on the page
// token.
int isCrossSiteRequest(const Request* request) {
  int cross = 0;
  forEachHeader(request, "Sec-Fetch-Site", [&](const std::string& site) {
    if (site != "same-origin" && site != "none") cross = 1;
  });
  Authority host;
  int hasHost = 0;
  forEachHeader(request, "Host", [&](const std::string& value) {
    if (!hasHost) hasHost = parseAuthority(value, 80, &host);
  });
  auto checkUrl = [&](const std::string& url) {
    Authority from;
    // Fails closed: an Origin or Referer counts as cross-site when there is no usable Host to
    // compare it with.
    if (!hasHost || !parseUrlAuthority(url, &from) || !sameAuthority(from, host)) cross = 1;
  };
  forEachHeader(request, "Origin", checkUrl);
  forEachHeader(request, "Referer", checkUrl);
  return cross;
}

// Expects the form parseAuthority leaves, lower case and without brackets, as the comparisons are
// exact.
int isOwnHostName(const std::string& name) {
  return isLoopbackName(name) || isOwnHostNameText(name) || isInterfaceAddress(name) ||
         isConfiguredHost(name);
}

void readTrustedHostNames() {
  OwnedText feed(getConfigText("web.rss.host", 1));
  OwnedText allowed(getConfigText("web.allowed_hosts", 1));
  std::vector<std::string> names;
  addNamedHosts(names, feed.get());
  addNamedHosts(names, allowed.get());
  // The settings are read and parsed before the lock is taken, so requests looking up a name wait
  // only for the swap.
  std::lock_guard<std::mutex> lock(namedHostsMutex);
  namedHosts.swap(names);
}

int isCrossSiteRead(const Request* request) {
  const char* site = headerValue(request, "Sec-Fetch-Site");
  std::string fetchSite = lowerTrimmed(site);
  // The pointer is tested because a client that sends no Sec-Fetch-Site would otherwise compare as
  // "" and be refused. A page of another site that embeds this one in a frame is refused, as its
  // Sec-Fetch-Dest is not "document".
  if (site && fetchSite != "same-origin" && fetchSite != "none" &&
      lowerTrimmed(headerValue(request, "Sec-Fetch-Dest")) != "document") {
    return 1;
  }
  int cross = 0;
  Authority host;
  int hasHost = 0;
  forEachHeader(request, "Host", [&](const std::string& value) {
    if (!hasHost) hasHost = parseAuthority(value, 80, &host);
  });
  // Referer is left out here, unlike for changes: a user who follows a link from another site may
  // send that site's address in it.
  forEachHeader(request, "Origin", [&](const std::string& url) {
    Authority from;
    if (!hasHost || !parseUrlAuthority(url, &from) || !sameAuthority(from, host)) cross = 1;
  });
  return cross;
}

int isTrustedHost(const Request* request) { return foreignHost(request) ? 0 : 1; }

int guardRequest(int fd, const Request* request, int allowAdmin, int openAcrossSites) {
  if (const char* host = foreignHost(request)) {
    std::string detail = "request to the host " + clientTextPrefix(host);
    writeHeadersForbidden(fd, detail.c_str());
    return -1;
  }
  // An open route skips only this test; the Host test above holds for it as well.
  if (!openAcrossSites && isCrossSiteRead(request)) {
    writeHeadersForbidden(fd, "cross-site read");
    return -1;
  }
  if (!isStateChangingRequest(request)) return allowAdmin;
  // Has no exception for pages the user went to, so another site's link to a change is refused
  // although the same link to a read passes.
  if (isCrossSiteRequest(request)) {
    writeHeadersForbidden(fd, "cross-site request");
    return -1;
  }
  // Comes last because it needs the open database and may store a new token there.
  if (!hasPageToken(request)) {
    writeHeadersForbidden(fd, "change without this computer's page token");
    return -1;
  }
  return allowAdmin;
}
