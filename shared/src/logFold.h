// Errors repeated within a minute are written once: the first goes out, its repeats are only
// counted, and one line tells their number when the minute is over.
#pragma once
#include <string>
#include <vector>

class FoldedMessages {
 public:
  // The lines to write for message (closed by "\r\n") at the time now, in seconds: the counts of
  // the folded messages whose minute is over or whose time lies ahead of now, then the message
  // itself unless it repeats one of the last minute. At most 16 messages are watched; a new one
  // beyond them ends the oldest one's minute early.
  std::vector<std::string> add(const std::string& message, long long now);
  // The counts not yet told, for the end of the program; nothing is watched afterwards.
  std::vector<std::string> drain();

 private:
  struct Folded {
    std::string text;
    long long since;
    int repeats;
  };
  std::vector<Folded> folded_;  // oldest first
};
