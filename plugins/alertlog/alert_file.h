// AlertFile: an append-only log file that follows log rotation. Each Append
// writes one whole line with one write (O_APPEND) and no buffering, so every
// line is on disk as soon as Append returns; when the file at the path is no
// longer the one held open (moved or deleted by a log rotator), it is opened
// again, created with mode 0640 less the umask.
//
// Not thread-safe: the alert log target calls it from its alert thread only.
#pragma once

#include <string>

namespace alertlog {

class AlertFile {
 public:
  AlertFile() = default;
  ~AlertFile();
  AlertFile(const AlertFile&) = delete;
  AlertFile& operator=(const AlertFile&) = delete;

  // False, with the reason in `error`, when the file cannot be opened.
  bool Open(const std::string& path, std::string& error);
  // False, with the reason in `error`, when the line could not be written
  // whole; the next Append opens the file again.
  bool Append(const std::string& line, std::string& error);
  void Close();

 private:
  bool Reopen(std::string& error);
  bool Rotated() const;

  std::string path_;
  int fd_ = -1;
};

}  // namespace alertlog
