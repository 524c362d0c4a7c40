/*
 * Turns byte counts into console text. One helper splits an amount into its number and its unit,
 * and the three functions that build text differ only in their padding: none, before the number,
 * or after the unit. The width functions give callers the sizes that keep such columns in line.
 */
#include "krclient/src/amountText.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "shared/src/common.h"
#include "shared_client/src/clientUtil.h"

int clientUse1024() {
  static int use1024 = -1;
  // -1 stands for not read yet, so a change of the setting during a run goes unnoticed.
  if (use1024 < 0) use1024 = getUse1024();
  return use1024;
}

// The number and the unit name apart; a count of bytes is written whole.
static void splitAmount(uint64_t amount, int units, std::string* number, std::string* unit) {
  char text[AMOUNT_BUF_SIZE];
  if (units == UNITS_BYTES) {
    snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(amount));
  } else {
    formatAmount(amount, clientUse1024(), units == UNITS_FULL ? 0 : 1, text);
  }
  std::string formatted = text;
  // The first blank parts the two: "1.50 GB" becomes "1.50" and "GB". Blanks after the unit are
  // dropped below, so that each caller decides its own padding.
  size_t blank = formatted.find(' ');
  *number = formatted.substr(0, blank);
  *unit = formatted.substr(blank + 1);
  while (!unit->empty() && unit->back() == ' ') unit->pop_back();
}

std::string amountText(uint64_t amount, int units) {
  std::string number, unit;
  splitAmount(amount, units, &number, &unit);
  std::string out;
  appendf(out, "%s %s", number.c_str(), unit.c_str());
  return out;
}

std::string amountColumn(uint64_t amount, int units, int numberWidth) {
  std::string number, unit;
  splitAmount(amount, units, &number, &unit);
  std::string out;
  appendf(out, "%*s %s", numberWidth, number.c_str(), unit.c_str());
  return out;
}

std::string amountCell(uint64_t amount, int units) {
  std::string number, unit;
  splitAmount(amount, units, &number, &unit);
  std::string out;
  appendf(out, "%s %-*s", number.c_str(), unitNameWidth(units), unit.c_str());
  return out;
}

int unitNameWidth(int units) {
  switch (units) {
    case UNITS_BYTES:
      return 1;
    case UNITS_ABBREVIATED:
      return clientUse1024() ? 3 : 2;
    default:
      return 9;
  }
}

// "1024.00", the widest number formatAmount writes.
#define SCALED_NUMBER_WIDTH 7

int amountNumberWidth(uint64_t largest, int units) {
  if (units != UNITS_BYTES) return SCALED_NUMBER_WIDTH;
  // An exact count can outgrow the scaled width: 123456789 needs 9, while 512 still gets 7.
  return std::max(SCALED_NUMBER_WIDTH, static_cast<int>(std::to_string(largest).size()));
}
