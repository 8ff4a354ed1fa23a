// File access of the configuration store: reading a whole file, following
// symbolic links to the file they name, and replacing a file atomically so
// that a crash or a failed write never leaves a half-written file behind.
//
// Plain functions, safe from any thread; errors are returned as errno values.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// Configuration files larger than this are refused as unreadable.
inline constexpr size_t kMaxConfigFileBytes = 16u << 20;

// Errors of our own beside the errno values the functions below return.
inline constexpr int kErrorNotRegularFile = -1;
inline constexpr int kErrorTooLarge = -2;

// The text of an error returned below (strerror for errno values).
std::string FileErrorText(int error);

// Reads all of `path` into `text` and its status into `status`. Returns 0, or
// the error: ENOENT when it does not exist, kErrorTooLarge when it is over
// the limit, kErrorNotRegularFile for a directory, FIFO or device.
int ReadWholeFile(const std::string& path, std::string& text, struct stat& status);

// The file `path` finally names once symbolic links are followed; relative
// link targets count from the link's directory. The file need not exist.
// Returns 0 or the errno (ELOOP for a cycle).
int ResolveSymlinks(const std::string& path, std::string& target);

// Replaces the file `path` (not a symbolic link) with `data`: a temporary file
// in the same directory (O_EXCL, random suffix) is written, synced and
// renamed over `path`, then the directory is synced. An existing file keeps
// its owner, group and mode; a new one gets mode 0600. Returns 0, or the
// errno, with `path` untouched and the temporary file removed. A failure to
// sync the directory after the rename is stored in `dir_sync_error` (the new
// content is in place by then) and does not fail the call.
int ReplaceFileAtomically(const std::string& path, std::string_view data, int& dir_sync_error);

}  // namespace kiv
