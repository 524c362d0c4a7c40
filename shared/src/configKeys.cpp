/*
 * Decides whether a configuration key is known and whether a value may be stored under it. A
 * caller takes the key's rule from getConfigKey and passes it to configValueIsValid, which picks
 * the check for the rule's kind, or to configRuleText, which puts the same rule into words; a new
 * kind needs a case in both. The parsers of alert levels and http URLs serve as checks too, so a
 * value accepted here is one they can take apart later. Apart from the constant table nothing is
 * kept between calls.
 */
#include "shared/src/configKeys.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "shared/src/common.h"
#include "shared/src/textEscape.h"
#include "shared/src/time.h"

// The web settings carry the ranges the configuration endpoint enforces.
static const ConfigKey configKeys[] = {
    {"db.version", CONFIG_UPGRADE, 0, 0, nullptr},
    {"cap.keep_sec_limit", CONFIG_NUMBER, 1, 2147483647, nullptr},
    {"cap.keep_min_limit", CONFIG_NUMBER, 1, 2147483647, nullptr},
    {"cap.compress_interval", CONFIG_NUMBER, 1, 2147483647, nullptr},
    {"cap.loglevel", CONFIG_NUMBER, 1, 4, nullptr},
    {"cap.floozy", CONFIG_NUMBER, 0, 1, nullptr,
     "promiscuous mode: 1 counts every packet the adapters see, also those between other computers"},
    {"cap.logpath", CONFIG_PATH, 0, 0, nullptr},
    {"cap.log_max_bytes", CONFIG_NUMBER, 4096, 2147483647, nullptr},
    {"cap.write_interval", CONFIG_NUMBER, 1, 3600, nullptr},
    {"cap.backend", CONFIG_CHOICE, 0, 0, "auto,kernel,ring"},
    {"cap.max_filters", CONFIG_NUMBER, 1, 4096, nullptr},
    {"cap.top_items", CONFIG_NUMBER, 1, 1000, nullptr},
    {"cap.host_slots", CONFIG_NUMBER, 16, 1048576, nullptr},
    {"txt.mono", CONFIG_NUMBER, 0, 1, nullptr},
    {"krsync.max_answer_mb", CONFIG_NUMBER, 1, 1048576, nullptr},
    {"krsync.max_filters", CONFIG_NUMBER, 1, 100000, nullptr},
    {"krsync.max_seconds", CONFIG_NUMBER, 1, 86400, nullptr},
    {"web.port", CONFIG_NUMBER, 1, 65535, nullptr},
    {"web.allow_remote", CONFIG_NUMBER, 0, 2, nullptr},
    {"web.loglevel", CONFIG_NUMBER, 1, 4, nullptr},
    {"web.dir", CONFIG_PATH, 0, 0, nullptr},
    {"web.server_name", CONFIG_TEXT, 0, 32, nullptr},
    {"web.monitor_interval", CONFIG_NUMBER, 1000, 30000, nullptr},
    {"web.summary_interval", CONFIG_NUMBER, 1000, 60000, nullptr},
    {"web.history_interval", CONFIG_NUMBER, 5000, 60000, nullptr},
    {"web.alerts_interval", CONFIG_NUMBER, 5000, 60000, nullptr},
    {"web.rss.host", CONFIG_HOST, 0, 32, nullptr},
    {"web.allowed_hosts", CONFIG_TEXT, 0, 1024, nullptr},
    {"web.heavy_reads", CONFIG_NUMBER, 1, 1000, nullptr},
    {"web.rss.freq", CONFIG_NUMBER, 1, 2, nullptr},
    {"web.rss.items", CONFIG_NUMBER, 1, 20, nullptr},
    {"web.timezone", CONFIG_ZONE, 0, 0, nullptr},
    {PAGE_TOKEN_KEY, CONFIG_SECRET, 0, 0, nullptr},
    {UNIT_BASE_KEY, CONFIG_CHOICE, 0, 0, "1000,1024"},
    {CONFIG_COLOUR_PREFIX, CONFIG_COLOUR, 0, 0, nullptr},
    {"alert.levels", CONFIG_LEVELS, 0, 0, nullptr},
    {"alert.command", CONFIG_COMMAND, 0, 255, nullptr},
    {"alert.webhook", CONFIG_URL, 0, 255, nullptr},
    {nullptr, CONFIG_PATH, 0, 0, nullptr}};

// "web.colour" and one separator come before the filter name, as in web.colour_dl.
static int isColourKey(const char* key) {
  size_t prefix = strlen(CONFIG_COLOUR_PREFIX);
  // The separator may be any character, but at least one more must follow it: web.colour_ has 11
  // characters and is refused, web.colour_d has 12 and passes.
  return strncmp(key, CONFIG_COLOUR_PREFIX, prefix) == 0 && strlen(key) > prefix + 1;
}

// The result points into the constant table, so it stays valid for the whole run and is not freed.
// The bare key web.colour finds no rule, because its record is compared by isColourKey alone and
// not by strcmp.
const ConfigKey* getConfigKey(const char* key) {
  if (!key) return nullptr;
  for (const ConfigKey* k = configKeys; k->key; k++) {
    if (k->kind == CONFIG_COLOUR ? isColourKey(key) : strcmp(k->key, key) == 0) return k;
  }
  return nullptr;
}

const ConfigKey* configKeyList() { return configKeys; }

// Digits only, without a leading zero (the browser's script would read 0100 as octal).
static int isWholeNumber(const char* text, int min, int max) {
  // Ten digits are enough for 2147483647 and keep strtoll far from overflow: 9999999999 still fits
  // a long long and then fails the range test. A lone 0 passes this line; signs and blanks fail in
  // the loop below.
  if (!*text || strlen(text) > 10 || (text[0] == '0' && text[1])) return 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
  }
  long long value = strtoll(text, nullptr, 10);
  return value >= min && value <= max;
}

static int isChoice(const char* text, const char* choices) {
  size_t length = strlen(text);
  for (const char* p = choices; *p;) {
    const char* end = strchr(p, ',');
    size_t word = end ? static_cast<size_t>(end - p) : strlen(p);
    // Equal lengths are required, so 10 does not pass as the start of 1000 in "1000,1024". Testing
    // length first keeps an empty text from matching an empty word.
    if (length && word == length && strncmp(p, text, length) == 0) return 1;
    p += word + (end ? 1 : 0);
  }
  return 0;
}

// No copy is made: the result points into value and lives only as long as it does. Both #1f77b4
// and 1f77b4 give 1f77b4.
const char* storedColourDigits(const char* value) { return value[0] == '#' ? value + 1 : value; }

// Exactly length digits 0-9 and a-f.
static int isLowerHex(const char* text, size_t length) {
  if (strlen(text) != length) return 0;
  for (const char* p = text; *p; p++) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return 0;
  }
  return 1;
}

static int isColour(const char* text) { return isLowerHex(storedColourDigits(text), 6); }

#define MAX_LEVEL_PERCENT 1000

int parseAlertLevels(const char* text, int* levels) {
  if (!text || !*text) return 0;
  // strsep overwrites each comma with a terminator, so it works on a copy and the caller's text
  // stays whole.
  std::string copy(text);
  int count = 0;
  char* rest = copy.data();
  while (char* token = strsep(&rest, ",")) {
    // An empty token, as in "80,,100" or after a trailing comma, is no whole number and refuses
    // the whole list. The count is tested before the store, so a ninth level cannot be written
    // past the array. On a refusal levels may already hold the earlier tokens.
    if (!isWholeNumber(token, 1, MAX_LEVEL_PERCENT) || count == MAX_ALERT_LEVELS) return 0;
    levels[count++] = atoi(token);
  }
  // unique drops only neighbours that are equal, so the sort must come first: "100,80,100" becomes
  // 80,100,100, then 80,100, and the count is 2. Repeats still take up places in the limit tested
  // above.
  std::sort(levels, levels + count);
  return static_cast<int>(std::unique(levels, levels + count) - levels);
}

// Control characters, and the blank too when blankToo is set.
static int hasControl(const char* text, int blankToo) {
  // Read as unsigned, the bytes of UTF-8 letters are 0x80 or more; as signed chars they would be
  // negative and count as control characters.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    if (*p < 0x20 || *p == 0x7f || (blankToo && *p == ' ')) return 1;
  }
  return 0;
}

int parseHttpUrl(const char* url, std::string* host, int* port, std::string* path) {
  static const char scheme[] = "http://";
  if (!url || strncmp(url, scheme, strlen(scheme)) != 0 || hasControl(url, 1)) return 0;
  std::string rest = url + strlen(scheme);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  *path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.find('@') != std::string::npos) return 0;
  bool bracketed = !authority.empty() && authority[0] == '[';
  size_t close = authority.find(']');
  if (bracketed && close == std::string::npos) return 0;
  size_t colon = authority.rfind(':');
  *port = 80;
  // A bracketed IPv6 address has colons of its own, so only one behind the closing bracket starts
  // a port: in [::1] the last colon is at 2, before the bracket at 4, and the port stays 80.
  if (colon != std::string::npos && (!bracketed || colon > close)) {
    if (!isWholeNumber(authority.c_str() + colon + 1, 1, 65535)) return 0;
    *port = atoi(authority.c_str() + colon + 1);
    authority.erase(colon);
  }
  if (bracketed) authority = authority.substr(1, close - 1);
  *host = authority;
  return host->empty() ? 0 : 1;
}

// Labels of letters, digits and hyphens (none at either end) joined by dots, or an IPv4
// address, which has the same form; then an optional port.
static int isHostAndPort(const char* text, size_t maxLength) {
  if (!*text) return 1;
  // The limit covers the whole text, with the colon and the port.
  if (strlen(text) > maxLength) return 0;
  std::string host = text;
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    // The first colon ends the host and all that follows must be a port, so an IPv6 address such
    // as ::1 is refused here.
    if (!isWholeNumber(text + colon + 1, 1, 65535)) return 0;
    host.erase(colon);
  }
  size_t start = 0;
  // With <= the loop also looks at what follows a final dot. For "a." the second round starts at
  // 2, the size, finds an empty label and refuses it; an empty host before a port fails in the
  // same way.
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string::npos) end = host.size();
    std::string label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return 0;
    // isalnum is defined only for unsigned char values and EOF, hence the cast for bytes above
    // 0x7f.
    for (char c : label) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-') return 0;
    }
    start = end + 1;
  }
  return 1;
}

static int isLevelList(const char* text) {
  int levels[MAX_ALERT_LEVELS];
  return parseAlertLevels(text, levels) > 0;
}

// Checks the form only, not whether the program exists. A relative path is refused, since its
// meaning would change with the working directory.
static int isCommandPath(const char* text, size_t maxLength) {
  if (!*text) return 1;
  // The program is started without a shell, so blanks in its path are harmless.
  return text[0] == '/' && strlen(text) <= maxLength && !hasControl(text, 0);
}

static int isUrl(const char* text, size_t maxLength) {
  if (!*text) return 1;
  std::string host, path;
  int port;
  // The parts are thrown away; only parseHttpUrl's verdict counts.
  return strlen(text) <= maxLength && parseHttpUrl(text, &host, &port, &path);
}

// A null rule, which getConfigKey gives for an unknown key, refuses every value, so its result can
// be passed on untested.
int configValueIsValid(const ConfigKey* rule, const char* value) {
  if (!rule || !value) return 0;
  switch (rule->kind) {
    case CONFIG_NUMBER:
      return isWholeNumber(value, rule->min, rule->max);
    case CONFIG_TEXT:
      // strlen counts bytes, so a UTF-8 letter of two bytes takes two of max. An empty text passes
      // without reaching textIsFit.
      return strlen(value) <= static_cast<size_t>(rule->max) && !strpbrk(value, "<>") &&
             (!*value || textIsFit(value));
    case CONFIG_PATH:
      return value[0] != '\0';
    case CONFIG_CHOICE:
      return isChoice(value, rule->choices);
    case CONFIG_COLOUR:
      return isColour(value);
    case CONFIG_UPGRADE:
      return 0;
    case CONFIG_LEVELS:
      return isLevelList(value);
    case CONFIG_COMMAND:
      return isCommandPath(value, static_cast<size_t>(rule->max));
    case CONFIG_URL:
      return isUrl(value, static_cast<size_t>(rule->max));
    case CONFIG_ZONE:
      return !*value || timeZoneNameIsValid(value);
    case CONFIG_SECRET:
      return isLowerHex(value, PAGE_TOKEN_DIGITS);
    case CONFIG_HOST:
      return isHostAndPort(value, static_cast<size_t>(rule->max));
  }
  return 0;
}

// Unlike configValueIsValid, this needs a rule that is not null.
std::string configRuleText(const ConfigKey* rule) {
  std::string text;
  switch (rule->kind) {
    case CONFIG_NUMBER:
      appendf(text, "a whole number from %d to %d", rule->min, rule->max);
      break;
    case CONFIG_TEXT:
      appendf(text, "text of at most %d characters, without control characters, < or >", rule->max);
      break;
    case CONFIG_PATH:
      text = "a path";
      break;
    case CONFIG_CHOICE:
      text = std::string("one of ") + rule->choices;
      break;
    case CONFIG_COLOUR:
      text = "six hex digits such as 1f77b4, the colour of one of this computer's filters";
      break;
    case CONFIG_UPGRADE:
      text = "set by the upgrade only";
      break;
    case CONFIG_LEVELS:
      text = "percents of an alert's limit that notify, such as 80,100 (the default)";
      break;
    case CONFIG_COMMAND:
      text = "the absolute path of a program run at each alert level reached, or empty";
      break;
    case CONFIG_URL:
      text = "an http:// URL that receives each alert level reached, or empty";
      break;
    case CONFIG_ZONE:
      text = "the time zone days are counted in, such as Europe/Berlin, or empty for the system's";
      break;
    case CONFIG_SECRET:
      text = "64 hex digits the web server's pages send with each change; rmconfig makes a new one";
      break;
    case CONFIG_HOST:
      appendf(
          text,
          "a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most %d characters, or empty",
          rule->max);
      break;
  }
  // The meaning follows the rule after a semicolon, as in "a whole number from 0 to 1; promiscuous
  // mode: ...".
  if (rule->meaning) appendf(text, "; %s", rule->meaning);
  return text;
}
