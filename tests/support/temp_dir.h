// A temporary directory removed with its content when the object goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <stdlib.h>

// Creates a uniquely named directory on construction and deletes the whole tree on destruction,
// with two free helpers that write and read whole files as raw bytes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kova-test-XXXXXX").string();
    // mkdtemp fills in the X characters inside pattern's own buffer, so pattern then holds the
    // real name; on failure path_ stays empty.
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal in ec; a filesystem exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(path_, ec);
  }
  // A second owner would delete the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  std::string MakeDir(const std::string& name) const {
    std::filesystem::create_directories(Sub(name));
    return Sub(name);
  }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
