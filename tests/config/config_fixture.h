// Fixture of the configuration store tests: a fresh configuration directory
// per test, helpers to open files and to read the thread's last error.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "system/kiv_config.h"
#include "system/kiv_error.h"
#include "system/kiv_daemon.h"
#include "system/template/bexSmartPointer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_capture.h"

// The last error as module, code and arguments.
struct LastError {
  std::string module;
  uint32 code = 0;
  std::vector<std::string> args;
};

inline LastError GetLast() {
  LastError out;
  bexSmartPointer<IKIVErrorMessage> error;
  if (!kivGetLastError(&error)) return out;
  kivString module;
  error->GetModule(module);
  out.module = module.c_str();
  out.code = error->GetErrorCode();
  for (uint32 i = 0; i < error->GetArgumentCount(); ++i) {
    kivString arg;
    error->GetArgument(i, arg);
    out.args.emplace_back(arg.c_str());
  }
  return out;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    kivSetConfigDirectory(dir_.path().c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
    kivClearLastError();
  }
  void TearDown() override { TEST_kivConfigInjectWriteError(0); }

  std::string Path(const std::string& name = "kovad.conf") const { return dir_.Sub(name); }

  // Writes `text` as the system file `name` and opens it.
  void Load(const std::string& text, bexSmartPointer<IKIVConfigNode>& root, const std::string& name = "kovad.conf") {
    WriteFile(Path(name), text);
    ::chmod(Path(name).c_str(), 0600);
    ASSERT_TRUE(kivOpenSystemConfigFile(name.c_str(), &root));
    ASSERT_TRUE(root.IsAttached());
  }

  static std::vector<std::string> Names(const kivStringArray& names) {
    std::vector<std::string> out;
    for (const kivString& n : names) out.emplace_back(n.c_str());
    return out;
  }

  TempDir dir_;
};
