// A daemon object (tests/daemon's fixture) with the test plug-in modules of
// this folder loaded, and the calls the plug-ins traced.
#pragma once

#include <string>
#include <vector>

#include "tests/daemon/daemon_fixture.h"

class PluginHostTest : public DaemonTest {
 protected:
  static void LoadModules(const char* dir) {
    bexSmartPointer<IKIVModuleManager> manager;
    ASSERT_TRUE(kivGetModuleManager(&manager));
    manager->SetModulePath(dir);
    ASSERT_TRUE(manager->LoadModules());
  }

  void Configure(const std::string& text) {
    WriteFile(config_dir_ + "/kovad.conf", "[settings]\nip-enabled = false\n" + text);
  }

  // The plug-ins' own trace lines ("target a Initialise"), in order.
  static std::vector<std::string> Calls(TraceCapture& trace) {
    std::vector<std::string> out;
    for (const auto& line : trace.messages()) {
      for (const char* kind : {"target ", "monitor ", "agent "}) {
        if (line.rfind(kind, 0) == 0) out.push_back(line);
      }
    }
    return out;
  }

  // The last error's class, code and arguments as "class/code: a, b".
  static std::string LastError() {
    bexSmartPointer<IKIVErrorMessage> error;
    if (!kivGetLastError(&error)) return "none";
    std::string out = std::to_string(error->GetErrorClass()) + "/" + std::to_string(error->GetErrorCode()) + ":";
    kivString arg;
    for (uint32 i = 0; error->GetArgument(i, arg); ++i) out += std::string(i == 0 ? " " : ", ") + arg.c_str();
    bexSmartPointer<IKIVErrorMessage> cause;
    if (error->GetCause(&cause)) out += " (cause " + std::to_string(cause->GetErrorCode()) + ")";
    return out;
  }
};
