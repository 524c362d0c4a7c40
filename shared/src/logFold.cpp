#include "shared/src/logFold.h"

#include "shared/src/common.h"

#define FOLD_WINDOW_SEC 60
#define FOLD_SLOTS 16

static std::string repeatedLine(const std::string& text, int repeats) {
  std::string line = text;
  appendf(line, " ... repeated %d times\r\n", repeats);
  return line;
}

std::vector<std::string> FoldedMessages::add(const std::string& message, long long now) {
  std::vector<std::string> lines;
  std::string text = message.substr(0, message.size() - 2);
  for (size_t i = 0; i < folded_.size();) {
    Folded& folded = folded_[i];
    if (now - folded.since < FOLD_WINDOW_SEC && now >= folded.since) {
      i++;
      continue;
    }
    if (folded.repeats > 0) lines.push_back(repeatedLine(folded.text, folded.repeats));
    folded_.erase(folded_.begin() + static_cast<long>(i));
  }
  for (Folded& folded : folded_) {
    if (folded.text == text) {
      folded.repeats++;
      return lines;
    }
  }
  if (folded_.size() >= FOLD_SLOTS) {
    const Folded& oldest = folded_.front();
    if (oldest.repeats > 0) lines.push_back(repeatedLine(oldest.text, oldest.repeats));
    folded_.erase(folded_.begin());
  }
  folded_.push_back({text, now, 0});
  lines.push_back(message);
  return lines;
}

std::vector<std::string> FoldedMessages::drain() {
  std::vector<std::string> lines;
  for (const Folded& folded : folded_) {
    if (folded.repeats > 0) lines.push_back(repeatedLine(folded.text, folded.repeats));
  }
  folded_.clear();
  return lines;
}
