// File access of the configuration store (see atomic_file.h).
#include "kiv/config/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "system/kiv_config.h"

namespace {

// errno to fail the next ReplaceFileAtomically with, after its temporary file
// was created (0: none).
std::atomic<int> g_injected_write_error{0};

// Owns one descriptor and closes it on scope exit, so the early returns below leak nothing. A
// negative value means there is none.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error close gives (a deferred write error).
  int Close() {
    const int fd = fd_;
    // Forgotten before closing, so the destructor cannot close the same number again after it has
    // been reused elsewhere. A second Close returns 0.
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// Gives "." for a bare file name and "/" for a file in the root, so the result can always be
// opened as a directory.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RandomSuffix() {
  unsigned char bytes[8];
  // With GRND_NONBLOCK the call can fail while the system's random pool is not ready. The fallback
  // mixes clock, counter and process id; it needs no more strength, because O_EXCL detects a name
  // already taken.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (counter.fetch_add(1) << 48) ^ static_cast<uint64_t>(::getpid());
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  char text[2 * sizeof bytes + 1];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may accept only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

void TEST_kivConfigInjectWriteError(int error) { g_injected_write_error.store(error); }

namespace kiv {

std::string FileErrorText(int error) {
  if (error == kErrorNotRegularFile) return "not a regular file";
  if (error == kErrorTooLarge) return "larger than " + std::to_string(kMaxConfigFileBytes >> 20) + " MiB";
  char buffer[256];
  // This is the GNU strerror_r, which may return a static string and leave buffer unused, so its
  // result must be taken.
  return std::string(::strerror_r(error, buffer, sizeof buffer));
}

// Returns 0, an errno value or one of the two special codes that FileErrorText knows. After a read
// error, text may hold part of the file.
int ReadWholeFile(const std::string& path, std::string& text, struct stat& status) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return errno;
  if (::fstat(fd.get(), &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return kErrorNotRegularFile;
  if (static_cast<uint64_t>(status.st_size) > kMaxConfigFileBytes) return kErrorTooLarge;
  text.clear();
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    // Checked again while reading, because the file can grow after fstat reported its size.
    if (text.size() + static_cast<size_t>(n) > kMaxConfigFileBytes) return kErrorTooLarge;
    text.append(buffer, static_cast<size_t>(n));
  }
  return 0;
}

// Follows links at the final path component only, one hop at a time; links among the parent
// directories are left to the kernel. A relative link is joined to the directory of the link
// itself: "/a/b" pointing to "../c" becomes "/a/../c".
int ResolveSymlinks(const std::string& path, std::string& target) {
  constexpr int kMaxHops = 40;
  std::string current = path;
  for (int hop = 0;; ++hop) {
    if (hop == kMaxHops) return ELOOP;
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) break;  // the file the link names does not exist yet
      return errno;
    }
    if (!S_ISLNK(st.st_mode)) break;
    // The extra byte shows truncation: a result that fills the buffer means the link grew after
    // lstat. Some file systems report size 0 for links, so 255 is assumed then.
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= link.size()) return ENAMETOOLONG;  // changed while we read it
    link.resize(static_cast<size_t>(n));
    current = !link.empty() && link[0] == '/' ? link : DirectoryOf(current) + "/" + link;
  }
  target = current;
  return 0;
}

// Writes a temporary file beside the target and renames it over the target, so readers see either
// the old content or the new. rename replaces a link rather than the file it names, so to keep a
// link, pass the path from ResolveSymlinks. A nonzero result means the target was not replaced.
int ReplaceFileAtomically(const std::string& path, std::string_view data, int& dir_sync_error) {
  dir_sync_error = 0;
  const std::string dir = DirectoryOf(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  struct stat old;
  const bool exists = ::stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return errno;

  std::string temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
    // It must be in the same directory, since rename cannot cross file systems.
    temp = dir + "/." + base + ".tmp-" + RandomSuffix();
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a name collision is worth another attempt with a new suffix.
    if (raw_fd < 0 && errno != EEXIST) return errno;
  }
  if (raw_fd < 0) return EEXIST;
  FileDescriptor fd(raw_fd);

  int error = 0;
  // A replacement takes over the old owner and mode; a new file keeps 0600.
  if (exists) {
    // Owner first: changing the owner can clear set-id bits that fchmod sets.
    // Only a privileged process can give a file away; others keep their own.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) error = errno;
    if (error == 0 && ::fchmod(fd.get(), old.st_mode & 07777) != 0) error = errno;
  }
  // The exchange resets the injected error, so it affects one call only.
  if (error == 0) error = g_injected_write_error.exchange(0);
  if (error == 0) error = WriteAll(fd.get(), data);
  // Data must reach the disk before the rename does, or a crash could leave the new name on an
  // incomplete file.
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (error == 0) error = fd.Close();
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    // Does nothing if the descriptor was already closed above.
    fd.Close();
    ::unlink(temp.c_str());
    return error;
  }

  FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the directory makes the rename itself durable. The new content is already in place, so
  // a failure is reported separately and the call still succeeds.
  if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0) dir_sync_error = errno;
  return 0;
}

}  // namespace kiv
