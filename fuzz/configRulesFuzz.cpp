// Any bytes as the name and, after the first line feed, the value of a configuration update:
// a refused update leaves every setting as it was, and an accepted one stores exactly the value
// under the name, within the setting's rule.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzDb.h"
#include "shared/src/configKeys.h"
#include "shared/src/db.h"
#include "shared/src/time.h"
#include "webserver/src/configRules.h"

namespace {

sqlite3* checker = nullptr;

std::string settings() {
  std::string state;
  auto append = [](void* out, int, char** values, char**) {
    *static_cast<std::string*>(out) +=
        std::string(values[0]) + "=" + (values[1] ? values[1] : "-") + ";";
    return 0;
  };
  sqlite3_exec(checker, "SELECT key, value FROM config ORDER BY rowid", append, &state, nullptr);
  return state;
}

std::string storedText(const std::string& key) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(checker, "SELECT value FROM config WHERE key = ?", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  std::string value = "<missing>";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    value = text ? reinterpret_cast<const char*>(text) : "<null>";
  }
  sqlite3_finalize(stmt);
  return value;
}

struct Rule {
  const char* key;
  int min;  // -1 for a text setting
  int max;
};

const Rule rules[] = {
    {"web.server_name", -1, -1},
    {"web.rss.host", -1, -1},
    {"web.monitor_interval", 1000, 30000},
    {"web.history_interval", 5000, 60000},
    {"web.summary_interval", 1000, 60000},
    {"web.alerts_interval", 5000, 60000},
    {"web.rss.freq", 1, 2},
    {"web.rss.items", 1, 20},
};

void checkAccepted(const std::string& name, const char* value) {
  if (name == "_") return;
  std::string text = value;
  // A zone: empty, or a name the zoneinfo database holds.
  if (name == "web.timezone") {
    if (storedText(name) != text || (!text.empty() && !timeZoneNameIsValid(value))) abort();
    return;
  }
  for (const Rule& rule : rules) {
    if (name != rule.key) continue;
    if (storedText(name) != text) abort();
    if (rule.min == -1) {
      if (text.size() > CONFIG_TEXT_MAX_LEN || text.find_first_of("<>") != std::string::npos ||
          !configValueIsValid(getConfigKey(name.c_str()), value)) {
        abort();
      }
    } else {
      if (text.empty() || text.size() > 5 ||
          text.find_first_not_of("0123456789") != std::string::npos)
        abort();
      int number = atoi(text.c_str());
      if (number < rule.min || number > rule.max || std::to_string(number) != text) abort();
    }
    return;
  }
  // An alert delivery or the unit base: a value within the key list's rule; an empty command or
  // webhook removes the setting.
  const ConfigKey* rule = getConfigKey(name.c_str());
  if (rule && rule->kind != CONFIG_COLOUR) {
    if (name.compare(0, 6, "alert.") != 0 && name != UNIT_BASE_KEY) abort();
    if (!configValueIsValid(rule, value)) abort();
    bool removed = text.empty() && rule->kind != CONFIG_LEVELS;
    if (storedText(name) != (removed ? "<missing>" : text)) abort();
    return;
  }
  // A colour: six lower-case hex digits, stored with a leading #, for a filter that exists.
  if (name.compare(0, 10, "web.colour") != 0) abort();
  if (text.size() != COLOUR_DIGITS ||
      text.find_first_not_of("0123456789abcdef") != std::string::npos)
    abort();
  if (storedText(name) != "#" + text) abort();
  if (name.size() <= 11 || !isFilterNameOk(name.c_str() + 11)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  checker = connectFuzzDb(makeFuzzDb());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  input = input.substr(0, input.find('\0'));
  size_t split = input.find('\n');
  std::string name = input.substr(0, split);
  // The endpoint passes an empty text for a parameter without a value.
  std::string value = split == std::string::npos ? "" : input.substr(split + 1);
  const char* valueText = value.c_str();
  std::string before = settings();
  // The web server opens the database for each request and closes it afterwards.
  openDb();
  if (updateConfigValue(name.c_str(), valueText)) {
    checkAccepted(name, valueText);
  } else if (settings() != before) {
    abort();
  }
  closeDb();
  // The next input starts from the installed settings.
  sqlite3_exec(checker,
               "DELETE FROM config WHERE key LIKE 'web.colour%' AND key NOT IN "
               "('web.colour_dl', 'web.colour_ul')",
               nullptr, nullptr, nullptr);
  return 0;
}
