/*
 * Reads small text files afresh on each call and keeps no state; a file that cannot be opened
 * yields an empty map or 0, not an error.
 */
#include "tests/engines/EngineFacts.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace engines {

std::map<std::string, std::string> ReadEnvFile(const char *variable) {
  std::map<std::string, std::string> out;
  const char *path = std::getenv(variable);
  if (path == nullptr || *path == '\0') return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // Splits at the first '=', so A=b=c gives A the value "b=c"; a repeated key keeps its last
    // value.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

int PidIn(const std::filesystem::path &file) {
  std::ifstream in(file);
  // Stays 0 if the file cannot be opened, as the extraction then leaves it untouched.
  int pid = 0;
  in >> pid;
  return pid;
}

int ParentOf(const std::string &pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The name in parentheses may hold anything: the fields follow the last
  // ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips ") ": from "42 (a) b) S 7" this leaves "S 7", so parent becomes 7.
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace engines
