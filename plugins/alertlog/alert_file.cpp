// The alert log file.
#include "plugins/alertlog/alert_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace alertlog {

// Keeps one descriptor open on the log path and checks before each append that the path still
// leads to the same file. A negative descriptor means closed, which is also the state after a
// failed write, so the next append starts by reopening. Open must come first, since it stores the
// path that reopening uses.
AlertFile::~AlertFile() { Close(); }

void AlertFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AlertFile::Open(const std::string& path, std::string& error) {
  path_ = path;
  return Reopen(error);
}

bool AlertFile::Reopen(std::string& error) {
  Close();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd_ < 0) {
    error = "cannot open " + path_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Checking the descriptor, not the path, tests the very file that was opened.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path_ + " is not a regular file";
    Close();
    return false;
  }
  return true;
}

bool AlertFile::Rotated() const {
  struct stat at_path {};
  struct stat held {};
  // A missing path counts as rotated, so the reopen creates the file anew.
  if (::stat(path_.c_str(), &at_path) != 0) return true;
  if (::fstat(fd_, &held) != 0) return true;
  return at_path.st_dev != held.st_dev || at_path.st_ino != held.st_ino;
}

bool AlertFile::Append(const std::string& line, std::string& error) {
  if ((fd_ < 0 || Rotated()) && !Reopen(error)) return false;
  size_t done = 0;
  // A write may take only part of the line; the loop continues from the first unwritten byte.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + path_ + ": " + std::strerror(errno);
      Close();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace alertlog
