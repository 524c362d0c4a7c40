// What krsync prints for a host, and the filter lines a peer sends first, for comparing whole
// outputs in the sync tests.
#pragma once
#include <string>

inline const char* const filterLines =
    "filter:1,dl,All Downloads,dst host {adapter}\r\n"
    "filter:2,ul,All Uploads,src host {adapter}\r\n";

// The console erases a status before it shows the next: a backspace, a blank and a backspace
// per character.
inline std::string erase(const std::string& shown) {
  std::string text;
  for (size_t i = 0; i < shown.size(); i++) text += "\b \b";
  return text;
}

// The console line of one host: the progress statuses, each erasing the one before, and a
// failure on a line of its own below.
inline std::string hostLine(const std::string& id, const std::string& status,
                            const std::string& failure = "") {
  return "Synchronising with 127.0.0.1 [" + id + "]: Connecting..." + erase("Connecting...") +
         "Connected" + erase("Connected") + status + (failure.empty() ? "" : "\n" + failure) + "\n";
}
