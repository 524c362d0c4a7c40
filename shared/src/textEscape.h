// Outside text (names, descriptions, host names, stored settings, what a client sent) made safe
// for the places it lands in: JSON strings, XML and HTML text, metric labels, CSV fields, sync
// lines and the terminal or the log. Every rule reads characters through one UTF-8 check.
#pragma once
#include <string>

#define REPLACEMENT_CHAR "\xEF\xBF\xBD"

// The length (1 to 4) of the well-formed UTF-8 character at text, its code point in *code; 0 when
// the bytes there are not one (a stray byte, an overlong form, a surrogate, past U+10FFFF).
int utf8CharLength(const char* text, unsigned int* code);
// 1 when the text is well-formed UTF-8 without a control character (C0 or DEL) and without a
// character XML forbids (U+FFFE, U+FFFF): what a name or description may hold when it is entered.
int textIsFit(const char* text);
// The text with each byte that is not part of a well-formed UTF-8 character, and each character
// XML forbids (controls other than tab, LF and CR; U+FFFE; U+FFFF), replaced by U+FFFD: for
// texts from a peer or an older file, which were never checked.
std::string fitText(const char* text);
// The text with each control character (C0, DEL or C1) and each byte that is not part of a
// well-formed UTF-8 character written as \xNN: for outside text printed to a terminal or the
// log, where it must not act on the terminal.
std::string visibleText(const std::string& text);

// The inside of a JSON string: quotation marks, reverse solidi and control characters escaped,
// and a solidus after "<", so a value cannot close a script element around it. JSON is UTF-8: a
// byte that is no part of a well-formed character is written as U+FFFD.
void appendJsonText(std::string& out, const char* text);
std::string jsonText(const char* text);
// HTML text with the five special characters written as character references. The pages are
// XHTML: a text that is not well-formed UTF-8, or holds what XML forbids, shows U+FFFD there.
std::string htmlText(const char* text);
// Text for XML character data and attribute values, fitted as htmlText, so that a stored text
// can never make a feed unreadable.
std::string xmlText(const char* text);
// A metric label value: backslash, quote and line feed escaped, and a byte that is no part of a
// UTF-8 character replaced, so that no stored name can make a scrape fail.
void appendLabelValue(std::string& out, const char* text);
// A CSV field: unchanged unless it holds a comma, quotation mark, CR or LF, then quoted with
// its quotation marks doubled, so a name that arrived from another host cannot split a line.
std::string csvField(const char* text);
// A field of a sync line: the reader splits at commas and lines, so those become blanks.
std::string syncField(const char* text, bool keepCommas);
