// The module manager: built-in modules, loading of shared-object modules
// from a module directory (and the refusals), creation by component id,
// classes, and the errors of unknown ids and interfaces.
//
// The module manager is process-wide and keeps every module it loaded, so a
// test that checks what loading reports expects to be the first to load its
// modules: ctest runs each test in a process of its own, and the tests also
// pass when the binary runs them all once in order (not under --gtest_repeat).
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system/kiv_daemon.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"
#include "system/kiv_module.h"
#include "system/kova_plugin.h"
#include "system/template/bexSmartPointer.h"

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A built-in module of the test program itself, registered before main.
class BuiltinAgent final : public kivComponent, public IKOVAAgent {
 public:
  // Both names lead to the IKOVAAgent part of the object. kivComponent is a base as well, so the
  // explicit cast matters: callers receive the pointer through a void** and use it as an
  // IKOVAAgent without any further adjustment.
  BuiltinAgent() {
    x_SetInterface("IKIVInterface", static_cast<IKOVAAgent*>(this), nullptr);
    x_SetInterface("IKOVAAgent", static_cast<IKOVAAgent*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING
  bool Initialise(IKOVADaemon*, IKIVConfigNode*) override { return true; }
  bool Activate() override { return true; }
  bool Shutdown() override { return true; }

 private:
  // Private, so that the object can't live on the stack or be deleted directly; it goes away
  // through its reference count.
  ~BuiltinAgent() override = default;
};

IKIVInterface* CreateBuiltinAgent() { return static_cast<IKOVAAgent*>(new BuiltinAgent); }

// Each row gives the id, class, name and factory. zeta stands before alpha so that a sorted
// listing differs from table order. A null class and name leave a component out of its class
// listing.
const kiv_component_entry kBuiltinComponents[] = {
    {"builtin:zeta", "kova-agent", "zeta", &CreateBuiltinAgent},
    {"builtin:alpha", "kova-agent", "alpha", &CreateBuiltinAgent},
    {"builtin:hidden", nullptr, nullptr, &CreateBuiltinAgent},
};
// The final 3 is the number of rows in kBuiltinComponents and must change with the table.
const kiv_module_entry kBuiltinModule = {KIV_MODULE_ABI_VERSION, "builtin", kBuiltinComponents, 3};
// A global object, so its constructor runs before main and the module is there for the first test.
const kivBuiltinModule g_builtin(&kBuiltinModule);

// Collects every trace line written while it lives.
class TraceCapture {
 public:
  // Turns off stderr output and sends each line to Observe with this object as user data. The
  // destructor clears the observer whoever set it, so two captures must not overlap.
  TraceCapture() {
    kivDebugSetStderr(false);
    TEST_kivDebugSetObserver(&TraceCapture::Observe, this);
  }
  ~TraceCapture() {
    // The observer goes first, while the mutex and the lines it uses still exist.
    TEST_kivDebugSetObserver(nullptr, nullptr);
    kivDebugSetStderr(true);
  }
  std::vector<std::string> Lines() {
    // Returns a copy made under the lock, so a caller can walk the lines while other threads still
    // write traces.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The lines that contain every one of `parts`.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> parts) {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      bool all = true;
      for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  static void Observe(void* user, uint32, const char* line) {
    auto* self = static_cast<TraceCapture*>(user);
    // Trace lines may come from several threads at once, as in the concurrent loading test.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A folder of the test's own, 0755, inside `base` (by default the build
// tree's tests folder: the loader refuses modules below a folder that others
// may write, such as /tmp, so the folders above it must be safe).
class TempDir {
 public:
  explicit TempDir(const std::string& base = KOVA_BUILD_DIR "/tests") {
    std::string pattern = base + "/kova-modules-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Copies a built module and then sets its mode with chmod, which ignores the umask; a mode such as
// 0775 would otherwise depend on the environment. A failed ASSERT leaves this helper but not the
// calling test.
void Install(const std::string& from, const std::string& to, mode_t mode = 0755) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(to.c_str(), mode), 0);
}

struct LastError {
  uint32 error_class = 0;
  std::string module;
  uint32 code = 0;
  std::vector<std::string> args;
};

// Copies the last error into plain values and drops its reference on return. With no error set the
// result keeps its zeros and empty strings, so a check for a specific code fails cleanly.
LastError GetLastError() {
  LastError e;
  bexSmartPointer<IKIVErrorMessage> error;
  if (!kivGetLastError(&error)) return e;
  e.error_class = error->GetErrorClass();
  kivString text;
  error->GetModule(text);
  e.module = text.str();
  e.code = error->GetErrorCode();
  for (uint32 i = 0; i < error->GetArgumentCount(); ++i) {
    error->GetArgument(i, text);
    e.args.push_back(text.str());
  }
  return e;
}

class ModuleManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivSetDataDirectory(KOVA_DATA_DIR);
    // The manager is shared by the whole process, so modules loaded by one test are still
    // registered in the next.
    ASSERT_TRUE(kivGetModuleManager(&manager_));
  }

  // The path stays set in the manager, so a later plain LoadModules() scans the same directory
  // again.
  bool LoadFrom(const std::string& dir) {
    manager_->SetModulePath(dir.c_str());
    return manager_->LoadModules();
  }
  // The object is released when agent goes out of scope, so a successful check leaves nothing
  // alive. A failed one leaves a last error behind, and that error object counts as a live
  // component.
  bool CanCreate(const char* cid) {
    bexSmartPointer<IKOVAAgent> agent;
    return kivCreateComponent(cid, "IKOVAAgent", reinterpret_cast<void**>(&agent));
  }

  bexSmartPointer<IKIVModuleManager> manager_;
};

TEST_F(ModuleManagerTest, CreatesBuiltinComponentByIdAndReleasesCreationReference) {
  // Counts are compared with a baseline because other components may be alive already.
  const uint64 live = kivComponent::LiveCount();
  bexSmartPointer<IKOVAAgent> agent;
  ASSERT_TRUE(kivCreateComponent("builtin:alpha", "IKOVAAgent", reinterpret_cast<void**>(&agent)));
  EXPECT_TRUE(agent->Initialise(nullptr, nullptr));
  EXPECT_EQ(kivComponent::LiveCount(), live + 1);
  // The caller holds the only reference: one release destroys the object.
  agent.Release();
  EXPECT_EQ(kivComponent::LiveCount(), live);

  kivStringArray names;
  ASSERT_TRUE(manager_->GetModuleNames(names));
  // Find returns an index, or -1 when the name is absent, so zero or more means present.
  EXPECT_GE(names.Find("builtin"), 0);
}

TEST_F(ModuleManagerTest, SecondBuiltinModuleOfTheSameNameIsRefused) {
  TraceCapture traces;
  // The same table was registered before main, so its name is taken. The refusal is a false result
  // and a warning, and the first registration stays.
  EXPECT_FALSE(kivRegisterBuiltinModule(&kBuiltinModule));
  EXPECT_THAT(traces.Matching({"WARNING:", "'builtin'", "registered already"}), Not(::testing::IsEmpty()));
}

TEST_F(ModuleManagerTest, LoadsModuleFromDirectoryAndListsItsClass) {
  TempDir dir;
  Install(TESTMOD_MODULE, dir / "testmod.so");
  TraceCapture traces;
  ASSERT_TRUE(LoadFrom(dir.path()));
  EXPECT_THAT(traces.Matching({"WARNING:"}), ::testing::IsEmpty());

  kivString path;
  manager_->GetModulePath(path);
  EXPECT_EQ(path.str(), dir.path());

  const uint64 live = kivComponent::LiveCount();
  {
    bexSmartPointer<IKOVAAgent> agent;
    ASSERT_TRUE(kivCreateComponent("testmod:agent", "IKOVAAgent", reinterpret_cast<void**>(&agent)));
    EXPECT_FALSE(agent->Initialise(nullptr, nullptr));  // the test agent declines to run
    bexSmartPointer<IKIVInterface> root;
    // A second reference to the same agent. Both are dropped at the end of this block, before the
    // live count is compared.
    EXPECT_TRUE(agent->QueryInterface("IKIVInterface", reinterpret_cast<void**>(&root)));
  }
  EXPECT_EQ(kivComponent::LiveCount(), live);

  bexSmartPointer<IKIVClass> cls;
  ASSERT_TRUE(manager_->GetClass("kova-agent", &cls));
  kivString name;
  cls->GetName(name);
  EXPECT_EQ(name.str(), "kova-agent");
  kivStringArray names;
  ASSERT_TRUE(cls->GetComponentNames(names));
  std::vector<std::string> listed;
  for (const kivString& n : names) listed.push_back(n.str());
  // Sorted, built-in and loaded alike; unlisted components do not appear.
  EXPECT_THAT(listed, Contains("testmod-agent"));
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  // Both indexes come from the returned list, so this checks its order: alpha comes first although
  // the table has zeta first.
  EXPECT_LT(names.Find("alpha"), names.Find("zeta"));
  EXPECT_EQ(cls->GetComponentCount(), names.GetCount());
  EXPECT_EQ(names.Find("hidden"), -1);

  kivString cid;
  ASSERT_TRUE(cls->LookupComponent("testmod-agent", cid));
  EXPECT_EQ(cid.str(), "testmod:agent");
  ASSERT_TRUE(manager_->LookupComponent("kova-agent", "alpha", cid));
  EXPECT_EQ(cid.str(), "builtin:alpha");
  EXPECT_FALSE(cls->LookupComponent("no-such-agent", cid));
  // The name exists but in another class, so the lookup fails with code 30, the same code as for
  // an unknown component id.
  EXPECT_FALSE(manager_->LookupComponent("kova-target", "alpha", cid));
  EXPECT_EQ(GetLastError().code, 30u);

  kivStringArray modules;
  ASSERT_TRUE(manager_->GetModuleNames(modules));
  EXPECT_GE(modules.Find("testmod"), 0);

  // Loading again changes nothing and warns about nothing.
  ASSERT_TRUE(manager_->LoadModules());
  // The capture was opened before the first load, so this covers both loads. Loading the same file
  // again is quiet, while a copy of the module under another file name is warned about.
  EXPECT_THAT(traces.Matching({"WARNING:"}), ::testing::IsEmpty());
}

TEST_F(ModuleManagerTest, ClassWithoutComponentsIsEmpty) {
  bexSmartPointer<IKIVClass> cls;
  // Asking for a class that has no components succeeds and gives an empty class; it is not an
  // error.
  ASSERT_TRUE(manager_->GetClass("kova-nothing-here", &cls));
  EXPECT_EQ(cls->GetComponentCount(), 0u);
  kivStringArray names;
  EXPECT_TRUE(cls->GetComponentNames(names));
  EXPECT_EQ(names.GetCount(), 0u);
}

TEST_F(ModuleManagerTest, RefusesModulesOthersCouldHaveReplaced) {
  TempDir dir;
  TempDir open_dir;
  ::chmod(open_dir.path().c_str(), 0777);
  struct Case {
    const char* what;
    std::string file;     // the entry in the module directory
    std::string expect;   // text of the warning
  };
  TraceCapture traces;

  // A group-writable and a world-writable file.
  Install(TESTPERM_MODULE, dir / "group.so", 0775);
  Install(TESTPERM_MODULE, dir / "world.so", 0757);
  // A link to a safe file inside a directory anyone may write.
  Install(TESTPERM_MODULE, open_dir / "target.so", 0755);
  // The target itself has mode 0755. What gets the link refused is the directory the target lies
  // in, which is why the expected warning quotes 0777 and not the file's mode.
  fs::create_symlink(open_dir / "target.so", dir / "link.so");
  const Case cases[] = {
      {"group-writable file", dir / "group.so", "writable by its group or others (mode 0775)"},
      {"world-writable file", dir / "world.so", "writable by its group or others (mode 0757)"},
      {"link into an open directory", dir / "link.so", "writable by its group or others (mode 0777)"},
  };
  // Loading still succeeds: a refused file costs a warning, while an unusable directory makes
  // LoadModules return false.
  ASSERT_TRUE(LoadFrom(dir.path()));
  for (const Case& c : cases) {
    // Each warning carries the full path of the entry in the module directory, so exactly one line
    // must match per case.
    EXPECT_THAT(traces.Matching({"WARNING:", c.file, c.expect}), ::testing::SizeIs(1)) << c.what;
  }
  EXPECT_FALSE(CanCreate("testperm:agent"));

  // The same directory with the file made safe loads it.
  fs::remove(dir / "world.so");
  fs::remove(dir / "link.so");
  ASSERT_EQ(::chmod((dir / "group.so").c_str(), 0755), 0);
  // The path is still set from LoadFrom. An earlier refusal is not held against the file: group.so
  // is checked afresh and loads with its new mode.
  ASSERT_TRUE(manager_->LoadModules());
  EXPECT_TRUE(CanCreate("testperm:agent"));
}

TEST_F(ModuleManagerTest, RefusesAnOpenModuleDirectory) {
  TempDir dir;
  Install(TESTPERM_MODULE, dir / "testperm.so");
  // The module file keeps mode 0755, so the group write bit on the directory is the sole reason
  // for the refusal.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0775), 0);
  TraceCapture traces;
  EXPECT_FALSE(LoadFrom(dir.path()));
  EXPECT_THAT(traces.Matching({"WARNING:", dir.path(), "writable by its group or others"}), ::testing::SizeIs(1));

  EXPECT_FALSE(LoadFrom(dir / "missing"));
  EXPECT_THAT(traces.Matching({"WARNING:", dir / "missing", "No such file or directory"}), ::testing::SizeIs(1));
}

// Every folder from a module up to the root must be one that only root or the
// daemon's user can change, as the path names it and as it really is;
// otherwise someone could rename the folder of modules and put their own in
// its place.
TEST_F(ModuleManagerTest, RefusesModulesBelowAFolderOthersMayWrite) {
  TempDir top;
  struct Case {
    const char* what;
    mode_t parent_mode;   // of the folder above the module directory
    const char* expect;   // text of the warning besides that folder's name
  };
  const Case cases[] = {
      {"world-writable parent", 0777, "writable by its group or others (mode 0777)"},
      {"group-writable parent", 0775, "writable by its group or others (mode 0775)"},
  };
  TraceCapture traces;
  for (const Case& c : cases) {
    TempDir parent(top.path());
    const std::string dir = parent / "modules";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    Install(TESTCHAIN_MODULE, dir + "/testchain.so");
    ASSERT_EQ(::chmod(parent.path().c_str(), c.parent_mode), 0);
    EXPECT_FALSE(LoadFrom(dir)) << c.what;
    EXPECT_THAT(traces.Matching({"WARNING: module directory " + dir + " not used", "the folder " + parent.path(),
                                 c.expect}),
                ::testing::SizeIs(1))
        << c.what;
  }

  // A module directory reached through a link in an open folder: the link
  // could be pointed elsewhere by anyone.
  TempDir safe(top.path());
  Install(TESTCHAIN_MODULE, safe / "testchain.so");
  TempDir open(top.path());
  ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
  fs::create_directory_symlink(safe.path(), open / "modules");
  EXPECT_FALSE(LoadFrom(open / "modules"));
  EXPECT_THAT(traces.Matching({"WARNING:", open / "modules", "the folder " + open.path()}), ::testing::SizeIs(1));

  // A module that is a link to a file in a safe folder below an open one.
  TempDir linked(top.path());
  TempDir open_parent(top.path());
  const std::string target_dir = open_parent / "lib";
  fs::create_directory(target_dir);
  ASSERT_EQ(::chmod(target_dir.c_str(), 0755), 0);
  Install(TESTCHAIN_MODULE, target_dir + "/target.so");
  ASSERT_EQ(::chmod(open_parent.path().c_str(), 0777), 0);
  fs::create_symlink(target_dir + "/target.so", linked / "link.so");
  ASSERT_TRUE(LoadFrom(linked.path()));
  EXPECT_THAT(traces.Matching({"WARNING: module " + (linked / "link.so") + " skipped", "its target's directory",
                               "the folder " + open_parent.path()}),
              ::testing::SizeIs(1));
  EXPECT_FALSE(CanCreate("testchain:agent"));

  // An empty folder below an open one holds nothing to trust: no warning.
  const std::string empty = open_parent / "empty";
  fs::create_directory(empty);
  ASSERT_EQ(::chmod(empty.c_str(), 0755), 0);
  const size_t warnings = traces.Matching({"WARNING:"}).size();
  EXPECT_TRUE(LoadFrom(empty));
  EXPECT_EQ(traces.Matching({"WARNING:"}).size(), warnings);


  // A relative module path would depend on the directory the daemon was
  // started from.
  EXPECT_FALSE(LoadFrom("lib/kova/modules"));
  EXPECT_THAT(traces.Matching({"WARNING: module directory lib/kova/modules not used", "relative path"}),
              ::testing::SizeIs(1));

  // Made safe, the same folders load the module.
  ASSERT_EQ(::chmod(open_parent.path().c_str(), 0755), 0);
  ASSERT_TRUE(LoadFrom(linked.path()));
  EXPECT_TRUE(CanCreate("testchain:agent"));

  // Below a sticky folder of root's, as /tmp: nobody else may rename or
  // remove what is in it, so a module directory there is the owner's alone;
  // one that someone else made there is refused by its owner.
  {
    TempDir sticky(top.path());
    ASSERT_EQ(::chmod(sticky.path().c_str(), 01777), 0);
    const std::string mine = sticky / "mine";
    fs::create_directory(mine);
    ASSERT_EQ(::chmod(mine.c_str(), 0755), 0);
    Install(TESTCHAIN_MODULE, mine + "/testchain.so");
    EXPECT_TRUE(LoadFrom(mine));
    const std::string theirs = sticky / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    Install(TESTCHAIN_MODULE, theirs + "/testchain.so");
    if (::geteuid() == 0) {  // only root can give a folder to someone else
      ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
      EXPECT_FALSE(LoadFrom(theirs));
      EXPECT_THAT(traces.Matching({"WARNING: module directory " + theirs + " not used", "owned by uid 65534"}),
                  ::testing::SizeIs(1));
    }
  }
}

TEST_F(ModuleManagerTest, SkipsFilesThatAreNotModulesAndGoesOn) {
  TempDir dir;
  {
    // The letter prefixes fix the order in which the files are taken. d-testmod.so has to come
    // before e-testdup.so and f-again.so, since those two are refused for clashing with it. The
    // junk file gets mode 0644, so it passes the permission check and fails at loading.
    std::FILE* f = std::fopen((dir / "a-junk.so").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a shared object\n", f);
    std::fclose(f);
    ::chmod((dir / "a-junk.so").c_str(), 0644);
  }
  Install(NOENTRY_MODULE, dir / "b-noentry.so");
  Install(BADABI_MODULE, dir / "c-badabi.so");
  Install(TESTMOD_MODULE, dir / "d-testmod.so");
  Install(TESTDUP_MODULE, dir / "e-testdup.so");
  Install(TESTMOD_MODULE, dir / "f-again.so");  // a second copy of a module already loaded
  // Neither of these is tried at all: one does not end in .so and the other starts with a dot.
  // Both are passed over without a warning, which the loop below checks.
  Install(TESTMOD_MODULE, dir / "ignored.txt");
  Install(TESTMOD_MODULE, dir / ".hidden.so");

  TraceCapture traces;
  ASSERT_TRUE(LoadFrom(dir.path()));
  EXPECT_THAT(traces.Matching({"WARNING:", "a-junk.so", "cannot load it"}), ::testing::SizeIs(1));
  EXPECT_THAT(traces.Matching({"WARNING:", "b-noentry.so", "no entry point kiv_module_entry_point"}),
              ::testing::SizeIs(1));
  EXPECT_THAT(traces.Matching({"WARNING:", "c-badabi.so", "module ABI version 999"}), ::testing::SizeIs(1));
  EXPECT_THAT(traces.Matching({"WARNING:", "e-testdup.so", "duplicate component id 'testmod:agent'"}),
              ::testing::SizeIs(1));
  EXPECT_THAT(traces.Matching({"WARNING:", "f-again.so", "'testmod' is registered already"}), ::testing::SizeIs(1));
  for (const std::string& line : traces.Matching({"WARNING:"})) {
    EXPECT_THAT(line, Not(HasSubstr("ignored.txt")));
    EXPECT_THAT(line, Not(HasSubstr(".hidden.so")));
  }
  // What loaded after the failures works; the refused module is unknown.
  EXPECT_TRUE(CanCreate("testmod:agent"));
  EXPECT_FALSE(CanCreate("badabi:agent"));
  kivStringArray modules;
  manager_->GetModuleNames(modules);
  EXPECT_EQ(modules.Find("badabi"), -1);
  EXPECT_GE(modules.Find("testdup"), 0);  // registered, without its duplicate components
}

TEST_F(ModuleManagerTest, UnknownComponentOrInterfaceSetsTheLastError) {
  // An error left from earlier is a live component, so it must go before the baseline is taken.
  kivClearLastError();
  const uint64 live = kivComponent::LiveCount();
  // Starts as a non-null value to show that a failed creation sets the output to null.
  void* out = reinterpret_cast<void*>(0x1);
  kivClearLastError();
  EXPECT_FALSE(kivCreateComponent("nope:nothing", "IKOVAAgent", &out));
  EXPECT_EQ(out, nullptr);
  LastError e = GetLastError();
  EXPECT_EQ(e.error_class, 2u);
  EXPECT_EQ(e.module, "kiv");
  EXPECT_EQ(e.code, 30u);
  EXPECT_THAT(e.args, ElementsAre("nope:nothing"));

  // The id is known here, so an object is made before the interface turns out to be absent. That
  // gives code 31 with the id and the interface as arguments, and the object must be released
  // again.
  EXPECT_FALSE(kivCreateComponent("builtin:alpha", "IKOVATarget", &out));
  EXPECT_EQ(out, nullptr);
  e = GetLastError();
  EXPECT_EQ(e.error_class, 2u);
  EXPECT_EQ(e.code, 31u);
  EXPECT_THAT(e.args, ElementsAre("builtin:alpha", "IKOVATarget"));
  {
    bexSmartPointer<IKIVErrorMessage> message;
    ASSERT_TRUE(kivGetLastError(&message));
    kivString text;
    message->GetText(text);
    EXPECT_EQ(text.str(), "Component 'builtin:alpha' has no interface 'IKOVATarget'");
  }
  // The object made for the failed request is gone (the error object is a
  // component too, so it goes first).
  kivClearLastError();
  EXPECT_EQ(kivComponent::LiveCount(), live);
}

TEST_F(ModuleManagerTest, FailingFactoryIsReportedNotPropagated) {
  TempDir dir;
  Install(TESTMOD_MODULE, dir / "testmod.so");
  ASSERT_TRUE(LoadFrom(dir.path()));
  // Opened after the load: if testmod was loaded by an earlier test, this directory's copy draws a
  // warning while LoadFrom still returns true.
  TraceCapture traces;
  void* out = nullptr;
  // The exception must stop inside kivCreateComponent and become a trace line and code 34. A
  // factory that returns null ends in the same code.
  EXPECT_FALSE(kivCreateComponent("testmod:throws", "IKOVAAgent", &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_THAT(traces.Matching({"ERROR", "testmod:throws", "factory failure for the test"}), ::testing::SizeIs(1));
  EXPECT_EQ(GetLastError().code, 34u);
  EXPECT_FALSE(kivCreateComponent("testmod:null", "IKOVAAgent", &out));
  EXPECT_EQ(GetLastError().code, 34u);
}

TEST_F(ModuleManagerTest, ConcurrentCreationAndLoading) {
  TempDir dir;
  Install(TESTMOD_MODULE, dir / "testmod.so");
  manager_->SetModulePath(dir.path().c_str());
  const uint64 live = kivComponent::LiveCount();
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads capture locals by reference, so they must be joined before the test returns.
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (CanCreate("builtin:zeta")) ++created;
        bexSmartPointer<IKIVClass> cls;
        // The count itself is not used; the call reads the class while another thread may be
        // adding components to it.
        if (manager_->GetClass("kova-agent", &cls)) cls->GetComponentCount();
      }
    });
  }
  threads.emplace_back([&] { manager_->LoadModules(); });
  for (auto& t : threads) t.join();
  // Four threads make 500 creations each, so 2000 means that not one failed while the modules were
  // being loaded.
  EXPECT_EQ(created.load(), 2000);
  EXPECT_TRUE(CanCreate("testmod:agent"));
  EXPECT_EQ(kivComponent::LiveCount(), live);
}

}  // namespace
