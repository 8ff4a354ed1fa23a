// kova passwd: reads a downlink password and prints its hash for the
// `password` key of a [downlinks.*] node in kovad.conf. The password comes
// from a prompt without echo when standard input is a terminal, otherwise
// from the first line of standard input; never from the command line, where
// other users could read it.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "kovacore/password_hash.h"
#include "tools/kova/commands.h"

namespace kova_tool {

namespace {

// One line without its line end; false at end of input before any byte.
bool ReadLine(std::string& line) {
  line.clear();
  int c = 0;
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

// Prompts on standard error with echo switched off on the terminal.
bool Prompt(const char* text, std::string& line) {
  std::fputs(text, stderr);
  std::fflush(stderr);
  termios saved{};
  const bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = ReadLine(line);
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return ok;
}

}  // namespace

int RunPasswd(const PasswdOptions& options) {
  std::string password;
  std::string again;
  int status = kExitOk;
  if (isatty(STDIN_FILENO)) {
    if (!Prompt("Password: ", password) || !Prompt("Repeat password: ", again)) {
      PrintError("no password read");
      status = kExitInput;
    } else if (password != again) {
      PrintError("the two passwords differ");
      status = kExitInput;
    }
  } else if (!ReadLine(password)) {
    PrintError("no password on standard input");
    status = kExitInput;
  }
  if (status == kExitOk && password.empty()) {
    PrintError("the password is empty; a downlink with an empty password can never log in");
    status = kExitInput;
  }
  if (status == kExitOk) {
    const std::string hash = kovacore::HashPassword(password, options.iterations);
    if (hash.empty()) {
      PrintError("cannot hash the password (no random bytes available, or a bad iteration count)");
      status = kExitUsage;
    } else {
      std::fputs(hash.c_str(), stdout);
      std::fputc('\n', stdout);
      if (std::fflush(stdout) != 0) status = kExitOutput;
    }
  }
  kovacore::WipeSecret(password);
  kovacore::WipeSecret(again);
  return status;
}

}  // namespace kova_tool
