#include "shared/src/schema.h"

#include <map>
#include <regex>
#include <string>

#include "schemaText.h"

namespace {

// Every CREATE statement of the schema by the name of what it makes; each starts a line.
std::map<std::string, std::string> readStatements() {
  static const std::regex statement(R"(^CREATE (?:TABLE|INDEX) (?:IF NOT EXISTS )?(\w+)[^;]*)",
                                    std::regex::multiline);
  std::map<std::string, std::string> statements;
  const std::string text = SCHEMA_TEXT;
  for (std::sregex_iterator it(text.begin(), text.end(), statement), end; it != end; ++it) {
    statements.emplace((*it)[1].str(), it->str());
  }
  return statements;
}

}  // namespace

const char* schemaStatement(const char* name) {
  static const std::map<std::string, std::string> statements = readStatements();
  auto found = statements.find(name ? name : "");
  return found == statements.end() ? nullptr : found->second.c_str();
}
