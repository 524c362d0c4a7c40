// Outside texts (filter names and descriptions, host names, stored settings) made safe for the
// places the endpoints write them: JSON strings, HTML text, CSV fields and sync lines.
#pragma once
#include <cstring>
#include <string>

#include "shared/src/common.h"
#include "shared/src/filter.h"
#include "webserver/src/http.h"

// The inside of a JSON string, as the response writers escape it.
inline std::string jsonText(const char* text) {
  std::string out;
  appendJsonText(out, text);
  return out;
}

// HTML text with the five special characters written as character references. The pages are
// XHTML: a stored text that is not well-formed UTF-8, or holds what XML forbids, shows U+FFFD
// there instead.
inline std::string htmlText(const char* text) {
  std::string out;
  std::string fitted = fitText(text);
  for (const char* p = fitted.c_str(); *p; p++) {
    switch (*p) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

// What the small-screen pages call a filter: its description, as the main pages do, or its
// short name when it has none.
inline const char* filterTitle(const Filter* filter) {
  return filter->desc && filter->desc[0] ? filter->desc : nullText(filter->name);
}

// How every page names a filter: its title, and for another host's filter its host after a
// middle dot ("All Downloads · fiveyear"), so that two hosts' filters of one name stay apart.
inline std::string filterLabel(const Filter* filter) {
  std::string label = filterTitle(filter);
  if (filter->host && filter->host[0]) label += std::string(" \u00b7 ") + filter->host;
  return label;
}

// A CSV field: unchanged unless it holds a comma, quotation mark, CR or LF, then quoted with
// its quotation marks doubled, so a name that arrived from another host cannot split a line.
inline std::string csvField(const char* text) {
  const char* value = text ? text : "";
  if (!strpbrk(value, ",\"\r\n")) return value;
  std::string out = "\"";
  for (const char* p = value; *p; p++) {
    if (*p == '"') out += '"';
    out += *p;
  }
  out += '"';
  return out;
}

// A field of a sync line: the reader splits at commas and lines, so those become blanks.
inline std::string syncField(const char* text, bool keepCommas) {
  std::string out = text ? text : "";
  for (char& c : out) {
    if (c == '\r' || c == '\n' || (c == ',' && !keepCommas)) c = ' ';
  }
  return out;
}
