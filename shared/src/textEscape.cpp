/*
 * Scans text once from front to back and rewrites whatever its destination would misread. Most of
 * the functions step through it with utf8CharLength, which returns a character's byte count or 0,
 * and a 0 makes them treat a single byte as bad and try again at the next one. The markup writers
 * instead run fitText first and then replace single bytes. The functions share no state, and those
 * that append leave what the output already holds.
 */
#include "shared/src/textEscape.h"

#include <cstring>

#include "shared/src/common.h"

// The first byte fixes the length and the later ones add six bits each. C0, C1 and F5 upwards
// start no valid character. Use *code only when the result is not 0, as a failure may leave it
// unset or half built.
int utf8CharLength(const char* text, unsigned int* code) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  int length;
  if (p[0] < 0x80) {
    length = 1;
    *code = p[0];
  } else if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    length = 2;
    *code = p[0] & 0x1F;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3;
    *code = p[0] & 0x0F;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4;
    *code = p[0] & 0x07;
  } else {
    return 0;
  }
  // The terminating NUL is no continuation byte, so a cut character stops here.
  for (int i = 1; i < length; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    *code = (*code << 6) | (p[i] & 0x3F);
  }
  // Indexed by length: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes must reach, so
  // it is refused.
  static const unsigned int lowest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (*code < lowest[length] || *code > 0x10FFFF) return 0;
  if (*code >= 0xD800 && *code <= 0xDFFF) return 0;
  return length;
}

static int xmlForbids(unsigned int code) {
  return (code < 0x20 && code != '\t' && code != '\n' && code != '\r') || code == 0xFFFE ||
         code == 0xFFFF;
}

int textIsFit(const char* text) {
  if (!text) return 0;
  for (const char* p = text; *p;) {
    unsigned int code;
    int length = utf8CharLength(p, &code);
    // xmlForbids lets tab, LF and CR pass, so the test below 0x20 is needed as well. Empty text is
    // fit, null is not.
    if (!length || xmlForbids(code) || code < 0x20 || code == 0x7f) return 0;
    p += length;
  }
  return 1;
}

std::string fitText(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p;) {
    unsigned int code;
    int length = utf8CharLength(p, &code);
    if (length && !xmlForbids(code)) {
      out.append(p, length);
    } else {
      out += REPLACEMENT_CHAR;
    }
    // A forbidden but well-formed character is skipped whole and gives one replacement; a
    // character cut after two of its three bytes gives two.
    p += length ? length : 1;
  }
  return out;
}

std::string visibleText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned int code;
    int length = utf8CharLength(text.c_str() + i, &code);
    if (length == 0 || code < 0x20 || (code >= 0x7f && code <= 0x9f)) {
      // Only one byte is consumed, also for a two-byte C1 control: U+0085 is C2 85, so \xC2 is
      // written, then the stray 85 follows as \x85.
      appendf(out, "\\x%02X", static_cast<unsigned char>(text[i]));
      i++;
    } else {
      out.append(text, i, static_cast<size_t>(length));
      i += static_cast<size_t>(length);
    }
  }
  return out;
}

void appendJsonText(std::string& out, const char* text) {
  const char* start = nullText(text);
  for (const char* p = start; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '/' && p > start && p[-1] == '<') {
      out += "\\/";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      appendf(out, "\\u%04x", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      unsigned int code;
      int length = utf8CharLength(p, &code);
      if (length) {
        out.append(p, static_cast<size_t>(length));
        // The loop's own p++ steps over the last byte.
        p += length - 1;
      } else {
        out += REPLACEMENT_CHAR;
      }
    }
  }
}

std::string jsonText(const char* text) {
  std::string out;
  appendJsonText(out, text);
  return out;
}

// The markup characters as references; HTML pages and XML feeds differ only in the apostrophe.
static std::string markupText(const char* text, const char* apostrophe) {
  std::string out;
  // Going byte by byte is sound because every byte of a multi-byte character is 0x80 or above and
  // matches no case.
  for (char c : fitText(text)) {
    switch (c) {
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
        out += apostrophe;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string htmlText(const char* text) { return markupText(text, "&#39;"); }

std::string xmlText(const char* text) { return markupText(text, "&apos;"); }

void appendLabelValue(std::string& out, const char* text) {
  for (const char* p = text ? text : ""; *p;) {
    unsigned int code;
    int length = utf8CharLength(p, &code);
    if (*p == '\\') {
      out += "\\\\";
    } else if (*p == '"') {
      out += "\\\"";
    } else if (*p == '\n') {
      out += "\\n";
    } else if (length) {
      out.append(p, static_cast<size_t>(length));
      p += length;
      // Skips the p++ below, which serves the one-byte cases.
      continue;
    } else {
      out += REPLACEMENT_CHAR;
    }
    p++;
  }
}

std::string csvField(const char* text) {
  const char* value = text ? text : "";
  if (!strpbrk(value, ",\"\r\n")) return value;
  std::string out = "\"";
  for (const char* p = value; *p; p++) {
    // The extra quotation mark doubles the one copied next: a"b,c becomes "a""b,c".
    if (*p == '"') out += '"';
    out += *p;
  }
  out += '"';
  return out;
}

std::string syncField(const char* text, bool keepCommas) {
  std::string out = text ? text : "";
  for (char& c : out) {
    // Each character becomes one blank, so the length stays the same and CR LF leaves two.
    if (c == '\r' || c == '\n' || (c == ',' && !keepCommas)) c = ' ';
  }
  return out;
}
