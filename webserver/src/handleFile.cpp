#include "webserver/src/handleFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/src/common.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "webserver/src/http.h"

// A template must be shorter than this as read; the page made from it may be any size.
#define MAX_SUBS_FILE_SIZE 20480
#define FILE_CHUNK_SIZE 4096

namespace {

// The folder files are served from, ending with '/'; setWebRoot keeps it at start.
char webRoot[PATH_BUF_SIZE] = "";

// The charting library that the pages load from the web folder; a folder without it (the
// source folder instead of the built one) serves pages without charts.
const char* const WEB_LIBRARY_FILES[] = {"lib/uPlot.iife.min.js", "lib/uPlot.min.css"};

const MimeType MIME_TYPES[] = {
    {"html", "text/html", 0},
    {"htm", "text/html", 0},
    {"xml", "application/xhtml+xml", 0},
    {"jpeg", "image/jpeg", 1},
    {"jpg", "image/jpeg", 1},
    {"gif", "image/gif", 1},
    {"png", "image/png", 1},
    {"ico", "image/vnd.microsoft.icon", 1},
    {"js", "application/x-javascript", 0},
    {"css", "text/css", 0},
};
const MimeType DEFAULT_MIME_TYPE = {"bin", "application/octet-stream", 1};
// The feed is an XML file too, but feed readers and browsers know it by its own type.
const MimeType FEED_TYPE = {"xml", "application/rss+xml", 0};
#define FEED_PATH "/rss.xml"

// Templates that the server fills in for the routes named after them; served raw they would
// show empty pages, so a request for one is sent to its route.
const char* const TEMPLATE_ROUTES[] = {"/m/monitor", "/m/summary", "/m/about"};

const char* routeOfTemplate(const std::string& path) {
  for (const char* route : TEMPLATE_ROUTES) {
    if (path == std::string(route) + ".xml") return route;
  }
  return nullptr;
}

// Text files go out with every CR LF pair turned into LF: a CR is dropped when an LF follows
// it, looked for in the next byte of the file when the CR ends a piece.
class TextReader {
 public:
  TextReader(FILE* file, int binary) : file_(file), binary_(binary) {}
  // Up to size bytes of converted content; 0 at the end of the file.
  size_t read(char* out, size_t size) {
    if (binary_) return fread(out, 1, size, file_);
    size_t count = 0;
    char raw[FILE_CHUNK_SIZE];
    while (count < size) {
      size_t want = size - count < sizeof raw ? size - count : sizeof raw;
      size_t length = fread(raw, 1, want, file_);
      if (length == 0) break;
      for (size_t i = 0; i < length; i++) {
        if (raw[i] == '\r' && (i + 1 < length ? raw[i + 1] : peek()) == '\n') continue;
        out[count++] = raw[i];
      }
    }
    return count;
  }

 private:
  int peek() {
    int next = getc(file_);
    if (next != EOF) ungetc(next, file_);
    return next;
  }

  FILE* file_;
  int binary_;
};

// The path joined to the root with its . and .. segments resolved by their text alone, so a
// path that climbs out of the root is known before the file system is asked.
std::string joinLexically(const std::string& root, const char* path) {
  std::vector<std::string> parts;
  std::string joined = root + path;
  size_t at = 0;
  while (at <= joined.size()) {
    size_t end = joined.find('/', at);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// Inside the root (which ends with '/'), or the root itself.
bool isInsideRoot(const std::string& path, const std::string& root) {
  return path.compare(0, root.size(), root) == 0 || path + "/" == root;
}

// A path that leads out of the web root is logged and refused as forbidden.
int refuseOutsideRoot(const char* path) {
  logMsg(LOG_ERR,
         "Possible folder-traversal attack, request was %s which is not inside the web root of %s",
         clientTextPrefix(path).c_str(), webRoot);
  errno = EACCES;
  return -1;
}

// "/" and "/m" go to the start pages by redirect; small-screen pages get their ".xml".
std::string mapPath(const char* path, int* redirect) {
  *redirect = 0;
  if (strcmp(path, "/") == 0) {
    *redirect = 1;
    return "/index.html";
  }
  if (strcmp(path, "/m") == 0 || strcmp(path, "/m/") == 0) {
    *redirect = 1;
    return "/m/index.xml";
  }
  if (strncmp(path, "/m/", 3) == 0 && !strchr(path, '.')) return std::string(path) + ".xml";
  return path;
}

void sendFile(int fd, FILE* file, int binary) {
  TextReader reader(file, binary);
  char buffer[FILE_CHUNK_SIZE];
  for (size_t count; !isWriteFailed() && (count = reader.read(buffer, sizeof buffer)) > 0;) {
    writeData(fd, buffer, static_cast<int>(count));
  }
}

}  // namespace

namespace {

// A regular file at path inside the web root, opened for reading (its descriptor, with the
// canonical path it was found at); -1 otherwise (errno ENOENT when there is no such file).
int openInsideRoot(const char* path, std::string* found) {
  // A path that is empty or ends with a slash cannot name a regular file.
  if (!path[0] || path[strlen(path) - 1] == '/') {
    errno = ENOENT;
    return -1;
  }
  std::string joined = joinLexically(webRoot, path + 1);
  if (!isInsideRoot(joined, webRoot)) return refuseOutsideRoot(path);

  // The file system's answer: a symbolic link inside the root may still lead out of it.
  std::unique_ptr<char, decltype(&free)> canonical(realpath(joined.c_str(), nullptr), &free);
  if (!canonical) {
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
      logMsg(LOG_ERR, "Unable to canonicalize the file path %s",
             clientTextPrefix(joined.c_str()).c_str());
      err = EACCES;
    }
    errno = err == ENOTDIR ? ENOENT : err;
    return -1;
  }
  if (!isInsideRoot(canonical.get(), webRoot)) return refuseOutsideRoot(path);

  // Non-blocking, so that opening a FIFO cannot hang the request; only regular files are served.
  int fd = open(canonical.get(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    errno = ENOENT;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *found = canonical.get();
  return fd;
}

// What serving a static file needs to know of it, kept between requests: where its path leads
// and whether it goes out as stored (binary, or text without a carriage return to drop). A
// file changed, moved or replaced since is looked up anew.
struct KnownFile {
  std::string canonical;
  struct stat info;
  bool asStored;
};
#define MAX_KNOWN_FILES 256
std::mutex knownMutex;
std::map<std::string, KnownFile> knownFiles;  // by the path as mapped

bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool hasCarriageReturn(int fd, off_t size) {
  char buffer[FILE_CHUNK_SIZE];
  for (off_t at = 0; at < size;) {
    ssize_t count = pread(fd, buffer, sizeof buffer, at);
    if (count <= 0) return true;
    if (memchr(buffer, '\r', static_cast<size_t>(count))) return true;
    at += count;
  }
  return false;
}

// The file as last seen, opened again without resolving its path: -1 when it is not known or
// is no longer the same file (a link put in its place is not followed).
int openKnown(const std::string& path, KnownFile* known) {
  {
    std::lock_guard<std::mutex> lock(knownMutex);
    auto found = knownFiles.find(path);
    if (found == knownFiles.end()) return -1;
    *known = found->second;
  }
  int fd = open(known->canonical.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat now;
  if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || !sameVersion(now, known->info)) {
    close(fd);
    return -1;
  }
  // Left non-blocking: reads of a regular file do not wait on it.
  return fd;
}

// The static file at path, from what was known of it or found anew; -1 as openInsideRoot.
int openStatic(const std::string& path, int binary, KnownFile* known) {
  int fd = openKnown(path, known);
  if (fd >= 0) return fd;
  fd = openInsideRoot(path.c_str(), &known->canonical);
  if (fd < 0) return -1;
  fstat(fd, &known->info);
  known->asStored = binary || !hasCarriageReturn(fd, known->info.st_size);
  std::lock_guard<std::mutex> lock(knownMutex);
  if (knownFiles.size() < MAX_KNOWN_FILES || knownFiles.count(path)) knownFiles[path] = *known;
  return fd;
}

}  // namespace

void processFileRequest(int fd, const Request* request, const NameValuePair* subs) {
  // An empty path (a request line with only a method) names no file.
  if (request->path[0] == '\0') {
    writeHeadersNotFound(fd, request->path);
    return;
  }
  int redirect;
  std::string path = mapPath(request->path, &redirect);
  const char* route = subs ? nullptr : routeOfTemplate(path);
  if (route) {
    writeHeadersSeeOther(fd, request, route, 1);
    return;
  }
  const MimeType* type = path == FEED_PATH ? &FEED_TYPE : getMimeTypeForFile(path.c_str());

  errno = 0;
  KnownFile known;
  int file = subs ? -1 : openStatic(path, type->binary, &known);
  FilePtr text(subs ? openFile(path.c_str(), type->binary) : nullptr);
  if (subs ? !text : file < 0) {
    if (errno == ENOENT) {
      writeHeadersNotFound(fd, clientTextPrefix(path.c_str()).c_str());
    } else {
      writeHeadersForbidden(fd, "file access");
    }
    return;
  }
  FdOwner closer(file);

  if (redirect) {
    if (!writeHeadersSeeOther(fd, request, path.c_str(), 1)) return;
  } else {
    writeHeadersOk(fd, type->contentType, 1);
  }

  if (subs) {
    doSubs(fd, text.get(), subs);
  } else if (known.asStored) {
    writeFileData(fd, file, static_cast<size_t>(known.info.st_size));
  } else {
    FilePtr converted(fdopen(closer.release(), "r"));
    if (converted) sendFile(fd, converted.get(), 0);
  }
}

const MimeType* getMimeTypeForFile(const char* path) {
  const char* dot = strrchr(path, '.');
  if (!dot) return &DEFAULT_MIME_TYPE;
  for (const MimeType& type : MIME_TYPES) {
    if (strcmp(type.fileExt, dot + 1) == 0) return &type;
  }
  return &DEFAULT_MIME_TYPE;
}

FILE* openFile(const char* path, int binary) {
  std::string found;
  int fd = openInsideRoot(path, &found);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, binary ? "rb" : "r");
  if (!file) close(fd);
  return file;
}

void doSubs(int fd, FILE* file, const NameValuePair* subs) {
  std::string text(MAX_SUBS_FILE_SIZE, '\0');
  TextReader reader(file, 0);
  size_t length = 0;
  for (size_t count;
       length < text.size() && (count = reader.read(&text[length], text.size() - length)) > 0;) {
    length += count;
  }
  if (length >= MAX_SUBS_FILE_SIZE) {
    logMsg(LOG_ERR, "doSubs, file too large - exceeded %d bytes", MAX_SUBS_FILE_SIZE);
    return;
  }
  text.resize(length);

  for (const NameValuePair* sub = subs; sub; sub = sub->next) {
    std::string marker = std::string("<!--[") + nullText(sub->name) + "]-->";
    std::string value = nullText(sub->value);
    // The search goes on after each inserted value: a value holding its own marker is
    // never expanded again. The page grows with its values (hundreds of filters, a long
    // feed): only the template itself has a size limit, so no value is ever cut.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
      text.replace(at, marker.size(), value);
      at += value.size();
    }
  }
  writeData(fd, text.data(), static_cast<int>(text.size()));
}

int setWebRoot(const char* path) {
  std::unique_ptr<char, decltype(&free)> canonical(realpath(path, nullptr), &free);
  std::string root = canonical ? canonical.get() : "";
  if (root.empty() || root.back() != '/') root += '/';
  if (!canonical || root.size() > MAX_PATH_LEN) {
    // Kept as given: every file then answers 404 (or 403 through a link), never one outside.
    logMsg(LOG_ERR, "Unable to canonicalize the file path %s", path);
    root = path;
    if (root.size() > MAX_PATH_LEN - 1) root.resize(MAX_PATH_LEN - 1);
    if (root.empty() || root.back() != '/') root += '/';
  }
  memcpy(webRoot, root.c_str(), root.size() + 1);
  return canonical ? 1 : 0;
}

std::string missingWebLibraryWarning() {
  for (const char* file : WEB_LIBRARY_FILES) {
    std::string path = std::string(webRoot) + file;
    if (access(path.c_str(), R_OK) != 0) {
      return std::string("The web folder ") + webRoot + " lacks " + file +
             ": the pages will show no charts.";
    }
  }
  return "";
}
