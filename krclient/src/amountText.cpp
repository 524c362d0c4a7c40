#include "krclient/src/amountText.h"

#include "shared/src/common.h"
#include "shared_client/src/clientUtil.h"

std::string amountColumn(uint64_t amount, int fullUnits, int numberWidth) {
  char text[AMOUNT_BUF_SIZE];
  formatAmount(amount, 1, fullUnits ? 0 : 1, text);
  std::string formatted = text;
  size_t blank = formatted.find(' ');
  std::string number = formatted.substr(0, blank);
  std::string unit = formatted.substr(blank + 1);
  while (!unit.empty() && unit.back() == ' ') unit.pop_back();
  std::string out;
  appendf(out, "%*s %s", numberWidth, number.c_str(), unit.c_str());
  return out;
}
