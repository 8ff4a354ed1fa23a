// Commit: what the administrator wrote stays byte for byte, writes are atomic
// and keep owner and mode, failures leave the old file.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "tests/config/config_fixture.h"

namespace {

// Checks how edits to a configuration tree reach the file on disk. A test typically seeds a file,
// opens it as a tree, edits nodes, calls Commit on the root and compares the file's bytes with the
// expected text; some then open the file again to read values or node names back. Edits stay in
// memory until Commit, and one root can go through several rounds of edit and commit. Failure
// tests look at the last error, and some also at the captured trace lines and the untouched old
// bytes. This list fixes the order in which the top-level nodes are created and expected.
const char* const kTopNodes[] = {"settings", "targets", "monitors", "agents", "uplinks", "downlinks"};

// Lists a directory so that a test can prove no temporary file was left behind. The result is
// sorted because readdir promises no order, and it is empty if the directory can't be opened.
std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ConfigTest, EmptyOrMissingFileGainsTheTopLevelNodesOneCommitEach) {
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "empty file" : "missing file");
    const std::string name = exists ? "empty.conf" : "missing.conf";
    if (exists) WriteFile(Path(name), "");
    bexSmartPointer<IKIVConfigNode> root;
    // Opening succeeds for a missing file as well and gives a tree without nodes; the file comes
    // into being with the first Commit.
    ASSERT_TRUE(kivOpenSystemConfigFile(name.c_str(), &root));
    std::string expected;
    for (const char* node : kTopNodes) {
      bexSmartPointer<IKIVConfigNode> child;
      EXPECT_FALSE(root->HasChildNode(node));
      EXPECT_FALSE(root->GetChildNode(node, &child));
      ASSERT_TRUE(root->CreateChildNode(node, &child)) << node;
      ASSERT_TRUE(root->Commit()) << node;
      // A blank line separates tables but none precedes the first, so two rounds give
      // "[settings]\n\n[targets]\n".
      expected += std::string(expected.empty() ? "" : "\n") + "[" + node + "]\n";
      EXPECT_EQ(ReadFile(Path(name)), expected);
    }
    if (!exists) {
      // Checked only for the file that Commit created itself, since an existing file keeps the
      // mode it had.
      EXPECT_EQ(ModeOf(Path(name)), 0600u);
    }

    bexSmartPointer<IKIVConfigNode> again;
    ASSERT_TRUE(kivOpenSystemConfigFile(name.c_str(), &again));
    kivStringArray names;
    ASSERT_TRUE(again->GetChildNames(names));
    EXPECT_EQ(Names(names), std::vector<std::string>(std::begin(kTopNodes), std::end(kTopNodes)));
  }
}

// The original text is full of traps for an editor that works on lines: a bracketed line inside a
// multi-line string, indented headers, an inline table, an array of tables and a last line without
// a newline. Two commits on the same root must only add text at the end.
TEST_F(ConfigTest, NewTablesAreAppendedAndEverythingElseStaysByteForByte) {
  const std::string original =
      "# kovad configuration\n"
      "#   maintained by hand\n"
      "\n"
      "[settings]   # daemon-wide\n"
      "ip-enabled   = true\n"
      "ip-port=6707 # the default\n"
      "motd = \"\"\"\n"
      "[not-a-table]\n"
      "\"\"\"\n"
      "\n"
      "  [targets.log]\n"
      "  type = 'alertlog'   # indented\n"
      "  limits = { lines = 10, bytes = 4096 }\n"
      "\n"
      "[[settings.extra]]\n"
      "name = \"a\"\n"
      "# trailing comment";  // no final newline
  bexSmartPointer<IKIVConfigNode> root;
  Load(original, root);

  bexSmartPointer<IKIVConfigNode> uplinks;
  ASSERT_TRUE(root->CreateChildNode("uplinks", &uplinks));
  ASSERT_TRUE(root->Commit());
  // The first newline ends the unfinished comment line and the second makes the blank separator.
  // Without the first, the header would become part of the comment.
  std::string expected = original + "\n\n[uplinks]\n";
  EXPECT_EQ(ReadFile(Path()), expected);

  bexSmartPointer<IKIVConfigNode> targets, mail, downlinks, site;
  ASSERT_TRUE(root->GetChildNode("targets", &targets));
  // targets has no header of its own here and exists only through [targets.log]. The new sub-table
  // still goes to the end of the file, not next to its sibling.
  ASSERT_TRUE(targets->CreateChildNode("mail", &mail));
  ASSERT_TRUE(mail->SetString("type", "alertlog"));
  ASSERT_TRUE(mail->SetString("file", "/var/log/kova/alerts.json"));
  ASSERT_TRUE(root->CreateChildNode("downlinks", &downlinks));
  // The name holds a space and a dot, so it must be quoted in the header. Unquoted, the dot would
  // split it into two levels.
  ASSERT_TRUE(downlinks->CreateChildNode("site a.b", &site));
  ASSERT_TRUE(site->SetString("root-path", "@site"));
  ASSERT_TRUE(root->Commit());
  expected +=
      "\n[targets.mail]\ntype = \"alertlog\"\nfile = \"/var/log/kova/alerts.json\"\n"
      "\n[downlinks]\n\n[downlinks.\"site a.b\"]\nroot-path = \"@site\"\n";
  EXPECT_EQ(ReadFile(Path()), expected);

  kivString path;
  site->GetPath(path);
  // GetPath quotes a name in the same way as the header does, so the dot inside it can't be taken
  // for a separator.
  EXPECT_STREQ(path.c_str(), "downlinks.\"site a.b\"");
  kivString motd;
  bexSmartPointer<IKIVConfigNode> settings;
  ASSERT_TRUE(root->GetChildNode("settings", &settings));
  ASSERT_TRUE(settings->GetString("motd", motd));
  // TOML drops a newline that directly follows the opening quotes, so the value starts at the
  // bracket.
  EXPECT_STREQ(motd.c_str(), "[not-a-table]\n");
}

// The text is built from named pieces, so the expected result is simply the sum of those that
// don't belong to ipc. The comment directly above [ipc] goes with the table, while the one above
// [targets] stays, although it follows right after the cut.
TEST_F(ConfigTest, DeletedTableIsCutOutWithItsSubTablesWhereverTheyStand) {
  const std::string head = "# preamble\n\n[settings]\nip-port = 6707\n\n";
  const std::string ipc = "# legacy listener settings\n[ipc]\nport = 1\n\n[ipc.old]\nx = 2\n\n";
  const std::string middle = "# where alerts go\n[targets]\n\n";
  // The bracketed line inside the string must not be taken for the header that ends the cut, or
  // the rest of the string would stay behind.
  const std::string late = "[ipc.late]   # written further down\ny = \"\"\"\n[still-the-string]\n\"\"\"\n";
  const std::string tail = "[downlinks]\n# last words\n";
  bexSmartPointer<IKIVConfigNode> root;
  Load(head + ipc + middle + late + tail, root);

  ASSERT_TRUE(root->HasChildNode("ipc"));
  ASSERT_TRUE(root->DeleteChildNode("ipc"));
  EXPECT_FALSE(root->HasChildNode("ipc"));
  ASSERT_TRUE(root->Commit());
  EXPECT_EQ(ReadFile(Path()), head + middle + tail);

  bexSmartPointer<IKIVConfigNode> again;
  ASSERT_TRUE(kivOpenSystemConfigFile("kovad.conf", &again));
  kivStringArray names;
  again->GetChildNames(names);
  EXPECT_EQ(Names(names), (std::vector<std::string>{"settings", "targets", "downlinks"}));
}

TEST_F(ConfigTest, LegacyIpcNodeBesideTheSixNodesIsRemovedByOneCommit) {
  const std::string kept =
      "[settings]\nip-enabled = false  # local only\n\n[targets]\n[monitors]\n[agents]\n[uplinks]\n[downlinks]\n";
  bexSmartPointer<IKIVConfigNode> root;
  Load(kept + "\n[ipc]\nport = 1\n[ipc.old]\nx = 2\n", root);
  for (const char* node : kTopNodes) EXPECT_TRUE(root->HasChildNode(node)) << node;
  ASSERT_TRUE(root->DeleteChildNode("ipc"));
  ASSERT_TRUE(root->Commit());
  // The blank line before [ipc] belongs to the text in front of the cut and therefore stays.
  EXPECT_EQ(ReadFile(Path()), kept + "\n");
}

// Each change is a small edit; the rest of the text stays as it was.
TEST_F(ConfigTest, EditsTouchOnlyWhatChanged) {
  // One row of the table below: before is loaded, edit runs on the chosen node, and after is the
  // whole file expected once the root is committed. edit returns false if one of its steps fails,
  // which stops the test.
  struct Case {
    const char* name;
    std::string before;
    const char* node;  // child of the root to edit, or null for the root
    std::function<bool(IKIVConfigNode*)> edit;
    std::string after;
  };
  // Some rows rest on TOML's rules. A new root value must stand before the first header, since a
  // key after a header belongs to that table. In the code point row the value starts 7 characters
  // but 8 bytes into its line, because the accented letter of the key takes two bytes; a position
  // counted in characters would cut one byte too early.
  const Case cases[] = {
      {"changed value keeps its spacing and comment", "[settings]\nip-port  =  6707   # default\nip-enabled = true\n",
       "settings", [](IKIVConfigNode* n) { return n->SetUInt16("ip-port", 7000); },
       "[settings]\nip-port  =  7000   # default\nip-enabled = true\n"},
      {"new value after the table's last key", "[settings]\nip-port = 1\n\n# next\n[targets]\n", "settings",
       [](IKIVConfigNode* n) { return n->SetBool("ip-enabled", false); },
       "[settings]\nip-port = 1\nip-enabled = false\n\n# next\n[targets]\n"},
      {"new value in an empty table", "[settings]\n[targets]\n", "settings",
       [](IKIVConfigNode* n) { return n->SetString("motd", "h\"i\n"); },
       "[settings]\nmotd = \"h\\\"i\\n\"\n[targets]\n"},
      {"new root value before the first table", "# top\n\n[settings]\n", nullptr,
       [](IKIVConfigNode* n) { return n->SetInt64("version", -2); }, "# top\n\nversion = -2\n[settings]\n"},
      {"deleted value loses its lines", "[s]\na = 1\nb = [\n  1,\n  2,\n] # list\nc = 3\n", "s",
       [](IKIVConfigNode* n) { return n->DeleteValue("b"); }, "[s]\na = 1\nc = 3\n"},
      {"string array", "[agents.sysinfo]\ndisks = [\"/\"]  # watched\n", "agents",
       [](IKIVConfigNode* n) {
         // agents exists only through the header [agents.sysinfo], so the edit has to step down to
         // the child that holds the key.
         bexSmartPointer<IKIVConfigNode> sysinfo;
         kivStringArray disks;
         disks.Append("/");
         disks.Append("/home");
         return n->GetChildNode("sysinfo", &sysinfo) && sysinfo->SetStringArray("disks", disks);
       },
       "[agents.sysinfo]\ndisks = [ \"/\", \"/home\" ]  # watched\n"},
      {"value inside an inline table", "[t]\nlimits = { lines = 10, bytes = 4096 }  # caps\n", "t",
       [](IKIVConfigNode* n) {
         // An inline table opens as a child node like one with a header, and its value is replaced
         // between the braces.
         bexSmartPointer<IKIVConfigNode> limits;
         return n->GetChildNode("limits", &limits) && limits->SetInt64("lines", 20);
       },
       "[t]\nlimits = { lines = 20, bytes = 4096 }  # caps\n"},
      {"code points before a value", "[s]\n\"k\xC3\xA9\" = \"\xC3\xB6\"  # \xC3\xBC\n", "s",
       [](IKIVConfigNode* n) { return n->SetString("k\xC3\xA9", "new"); },
       "[s]\n\"k\xC3\xA9\" = \"new\"  # \xC3\xBC\n"},
      {"CRLF lines", "[settings]\r\nip-port = 1\r\n[targets]\r\n", "settings",
       [](IKIVConfigNode* n) {
         bexSmartPointer<IKIVConfigNode> extra;
         // Three kinds of edit share one commit: a replaced value, a key added after the table's
         // last one and a new table at the end. All the line ends added, the blank separator's
         // included, must be CRLF like the rest of the file.
         return n->SetUInt16("ip-port", 2) && n->SetBool("ip-enabled", true) && n->CreateChildNode("extra", &extra);
       },
       "[settings]\r\nip-port = 2\r\nip-enabled = true\r\n[targets]\r\n\r\n[settings.extra]\r\n"},
      {"byte order mark", "\xEF\xBB\xBFx = 1 # c\n[settings]\n", nullptr,
       [](IKIVConfigNode* n) { return n->SetInt64("x", 22) && n->SetInt64("y", 3); },
       "\xEF\xBB\xBFx = 22 # c\ny = 3\n[settings]\n"},
      {"last value of a file without final newline", "[s]\na = 1\nb = 2", "s",
       [](IKIVConfigNode* n) { return n->DeleteValue("b"); }, "[s]\na = 1\n"},
      {"spaced, quoted header", "[a]\n[ downlinks . \"site a\" ]  # remote\npassword = 'x'\n[z]\n", "downlinks",
       // downlinks itself stays, now with a header of its own.
       [](IKIVConfigNode* n) { return n->DeleteChildNode("site a"); }, "[a]\n[downlinks]\n[z]\n"},
      {"arrays of tables go with their table", "[targets]\n[[targets.rules]]\nx = 1\n[[targets.rules]]\nx = 2\n[m]\n",
       nullptr, [](IKIVConfigNode* n) { return n->DeleteChildNode("targets"); }, "[m]\n"},
      {"only table deleted", "[only]\nx = 1\n", nullptr,
       [](IKIVConfigNode* n) { return n->DeleteChildNode("only"); }, ""},
      {"a table made of dotted keys is written whole", "[a]\nb.c = 1 # x\n", "a",
       [](IKIVConfigNode* n) {
         // b comes from the dotted key b.c and has no header under which d could be added. The
         // result gives it the header [a.b] and loses the comment "# x".
         bexSmartPointer<IKIVConfigNode> b;
         return n->GetChildNode("b", &b) && b->SetInt64("d", 2);
       },
       "[a]\n\n[a.b]\nc = 1\nd = 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bexSmartPointer<IKIVConfigNode> root;
    Load(c.before, root);
    bexSmartPointer<IKIVConfigNode> node;
    if (c.node != nullptr) {
      ASSERT_TRUE(root->GetChildNode(c.node, &node));
    }
    // Dereferencing the smart pointer yields the interface pointer that edit takes. A row without
    // a node name edits the root itself.
    ASSERT_TRUE(c.edit(c.node != nullptr ? *node : *root));
    // Starts after loading and editing, so the count below covers only what Commit reports.
    TraceCapture trace("");
    ASSERT_TRUE(root->Commit());
    EXPECT_EQ(ReadFile(Path()), c.after);
    // Only the dotted-key case is rewritten whole, and that says so.
    const bool rewritten = std::string(c.name).find("written whole") != std::string::npos;
    // The expectation hangs on the words "written whole" in the row's name, so renaming that row
    // changes what is checked.
    EXPECT_EQ(trace.lines().size(), rewritten ? 1u : 0u);
    if (rewritten && !trace.lines().empty()) {
      EXPECT_EQ(trace.lines()[0], "WARNING: " + Path() +
                                      ": the changes do not fit the file's layout, rewriting it whole without its comments");
    }
  }
}

TEST_F(ConfigTest, EveryTypeReadsBackAfterCommit) {
  bexSmartPointer<IKIVConfigNode> root, node;
  ASSERT_TRUE(kivOpenSystemConfigFile("types.conf", &root));
  ASSERT_TRUE(root->CreateChildNode("all types", &node));
  // Mixes what a writer has to escape (quote, backslash, newline, the control character 0x01) with
  // a two-byte UTF-8 letter that must survive as it is.
  const char* const text = "h\xC3\xA9llo \"quoted\" back\\slash\ttab\nline\x01";
  kivStringArray list;
  list.Append("");
  list.Append("\xE2\x82\xAC");
  ASSERT_TRUE(node->SetString("string", text));
  ASSERT_TRUE(node->SetInt64("min", INT64_MIN));
  // TOML integers are signed 64-bit here, so INT64_MAX is the largest unsigned value that fits;
  // UINT64_MAX is refused below.
  ASSERT_TRUE(node->SetUInt64("max", static_cast<uint64>(INT64_MAX)));
  ASSERT_TRUE(node->SetUInt16("port", 65535));
  ASSERT_TRUE(node->SetUInt32("u32", UINT32_MAX));
  ASSERT_TRUE(node->SetInt32("i32", INT32_MIN));
  // 0.1 has no exact binary form, so the writer must put out enough digits for the very same
  // double to be parsed back. The check below compares with ==, without a tolerance.
  ASSERT_TRUE(node->SetDouble("small", 0.1));
  ASSERT_TRUE(node->SetDouble("big", -1e300));
  ASSERT_TRUE(node->SetBool("flag", true));
  ASSERT_TRUE(node->SetStringArray("list", list));
  ASSERT_TRUE(node->SetString("key with \"odd\" chars.and dots", "x"));
  // What TOML cannot hold is refused, not mangled.
  EXPECT_FALSE(node->SetUInt64("too-big", UINT64_MAX));
  // 0xC3 opens a two-byte sequence, but '(' is not a continuation byte.
  EXPECT_FALSE(node->SetString("bad-utf8", "\xC3("));
  EXPECT_FALSE(node->SetString("", "empty key"));
  EXPECT_FALSE(node->SetString("ctl\x01key", "x"));
  ASSERT_TRUE(root->Commit());

  bexSmartPointer<IKIVConfigNode> again, n;
  // A second tree is read from the file, so the checks below see what was written and not what the
  // first tree still holds in memory.
  ASSERT_TRUE(kivOpenSystemConfigFile("types.conf", &again));
  ASSERT_TRUE(again->GetChildNode("all types", &n));
  kivString s;
  int64 i64 = 0;
  uint64 u64 = 0;
  uint16 u16 = 0;
  uint32 u32 = 0;
  int32 i32 = 0;
  double d = 0;
  bool b = false;
  kivStringArray got;
  ASSERT_TRUE(n->GetString("string", s));
  EXPECT_STREQ(s.c_str(), text);
  ASSERT_TRUE(n->GetInt64("min", i64));
  EXPECT_EQ(i64, INT64_MIN);
  ASSERT_TRUE(n->GetUInt64("max", u64));
  EXPECT_EQ(u64, static_cast<uint64>(INT64_MAX));
  ASSERT_TRUE(n->GetUInt16("port", u16));
  EXPECT_EQ(u16, 65535);
  ASSERT_TRUE(n->GetUInt32("u32", u32));
  EXPECT_EQ(u32, UINT32_MAX);
  ASSERT_TRUE(n->GetInt32("i32", i32));
  EXPECT_EQ(i32, INT32_MIN);
  ASSERT_TRUE(n->GetDouble("small", d));
  EXPECT_EQ(d, 0.1);
  ASSERT_TRUE(n->GetDouble("big", d));
  EXPECT_EQ(d, -1e300);
  ASSERT_TRUE(n->GetBool("flag", b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(n->GetStringArray("list", got));
  EXPECT_EQ(Names(got), (std::vector<std::string>{"", "\xE2\x82\xAC"}));
  ASSERT_TRUE(n->GetString("key with \"odd\" chars.and dots", s));
  EXPECT_STREQ(s.c_str(), "x");
  // A refused setter must leave no key behind, not even an empty one.
  EXPECT_FALSE(n->HasValue("too-big"));
}

TEST_F(ConfigTest, FileThatDoesNotParseFailsToOpenAndIsLeftUntouched) {
  // In the third line "ip-port" fills columns 1 to 7, the '=' stands in column 9 and a space in
  // column 10. The value is missed at the line end, which is column 11.
  const std::string broken = "[settings]\nip-enabled = false\nip-port = \n";
  WriteFile(Path(), broken);
  TraceCapture trace("");
  bexSmartPointer<IKIVConfigNode> root;
  EXPECT_FALSE(kivOpenSystemConfigFile("kovad.conf", &root));
  EXPECT_FALSE(root.IsAttached());
  EXPECT_EQ(ReadFile(Path()), broken);

  const LastError error = GetLast();
  EXPECT_EQ(error.module, "kiv");
  EXPECT_EQ(error.code, 10u);
  ASSERT_EQ(error.args.size(), 4u);
  EXPECT_EQ(error.args[0], Path());
  EXPECT_EQ(error.args[1], "3");
  EXPECT_EQ(error.args[2], "11");
  // The parser's own wording isn't fixed by this test. It only has to be there, and it is reused
  // below to build the expected trace line and message.
  EXPECT_FALSE(error.args[3].empty());
  const std::string line = "FAILED cannot parse " + Path() + " at line 3, column 11: " + error.args[3];
  EXPECT_TRUE(trace.Has(line)) << line;

  bexSmartPointer<IKIVErrorMessage> message;
  ASSERT_TRUE(kivGetLastError(&message));
  kivString text;
  message->GetText(text);
  EXPECT_EQ(std::string(text.c_str()),
            "Cannot parse configuration file " + Path() + " at line 3, column 11: " + error.args[3]);
}

TEST_F(ConfigTest, WhatIsNotARegularFileFailsToOpen) {
  ASSERT_EQ(::mkdir(Path("dir.conf").c_str(), 0700), 0);
  // A plain open for reading on a FIFO waits for a writer, and no one writes to this one, so such
  // an open would block the test forever.
  ASSERT_EQ(::mkfifo(Path("fifo.conf").c_str(), 0600), 0);  // must not hang
  for (const char* name : {"dir.conf", "fifo.conf"}) {
    SCOPED_TRACE(name);
    bexSmartPointer<IKIVConfigNode> root;
    EXPECT_FALSE(kivOpenSystemConfigFile(name, &root));
    EXPECT_EQ(GetLast().code, 11u);
    // Reading the last error doesn't clear it: the second call still returns the same error as the
    // first.
    EXPECT_EQ(GetLast().args, (std::vector<std::string>{Path(name), "not a regular file"}));
  }
}

// The name is meant to be joined to the configuration directory, so anything with a slash is
// refused, and so are ".." and the empty name. The refusal comes with the same code 11 as a path
// that isn't a regular file.
TEST_F(ConfigTest, SystemFileNameMustBeAPlainName) {
  for (const char* name : {"../kovad.conf", "sub/kovad.conf", "/etc/passwd", "..", ""}) {
    SCOPED_TRACE(name);
    bexSmartPointer<IKIVConfigNode> root;
    EXPECT_FALSE(kivOpenSystemConfigFile(name, &root));
    EXPECT_FALSE(root.IsAttached());
    EXPECT_EQ(GetLast().code, 11u);
  }
}

TEST_F(ConfigTest, CommitIntoAMissingDirectoryFails) {
  const std::string path = Path("missing") + "/kovad.conf";
  bexSmartPointer<IKIVConfigNode> root, node;
  // This call takes a full path, unlike kivOpenSystemConfigFile. The missing directory goes
  // unnoticed here, because a missing file counts as an empty tree; the failure shows only at
  // Commit.
  ASSERT_TRUE(kivOpenConfigFile(path.c_str(), &root));
  ASSERT_TRUE(root->CreateChildNode("settings", &node));
  TraceCapture trace("");
  EXPECT_FALSE(root->Commit());
  const LastError error = GetLast();
  EXPECT_EQ(error.code, 12u);
  EXPECT_EQ(error.args, (std::vector<std::string>{path, std::strerror(ENOENT)}));
  EXPECT_TRUE(trace.Has("FAILED cannot write " + path + ": " + std::strerror(ENOENT)));
}

TEST_F(ConfigTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const std::string original = "# keep me\n[settings]\nip-port = 1\n";
  bexSmartPointer<IKIVConfigNode> root, node;
  Load(original, root);
  ASSERT_TRUE(root->CreateChildNode("targets", &node));
  // The injected error hits one write only: the second Commit below succeeds without any reset.
  TEST_kivConfigInjectWriteError(ENOSPC);
  EXPECT_FALSE(root->Commit());
  EXPECT_EQ(ReadFile(Path()), original);
  // The listing covers the whole directory, so a leftover temporary file would show up under
  // whatever name it had.
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::vector<std::string>{"kovad.conf"});
  const LastError error = GetLast();
  EXPECT_EQ(error.code, 12u);
  EXPECT_EQ(error.args, (std::vector<std::string>{Path(), std::strerror(ENOSPC)}));

  // The change is still pending and the next commit writes it.
  ASSERT_TRUE(root->Commit());
  EXPECT_EQ(ReadFile(Path()), original + "\n[targets]\n");
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::vector<std::string>{"kovad.conf"});
}

TEST_F(ConfigTest, CommitKeepsOwnerAndMode) {
  bexSmartPointer<IKIVConfigNode> root, node;
  Load("[settings]\n", root);
  // 0640 differs from the 0600 of newly created files, so a commit that used the default would be
  // noticed. The mode is also changed after loading, so Commit can't rely on what it saw when the
  // file was opened.
  ASSERT_EQ(::chmod(Path().c_str(), 0640), 0);
  // Only root may give a file to another user, so the owner check is left out for other users and
  // the mode check always runs.
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    ASSERT_EQ(::chown(Path().c_str(), 1234, 5678), 0);
  }
  ASSERT_TRUE(root->CreateChildNode("targets", &node));
  ASSERT_TRUE(root->Commit());
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and keeps the permissions along with the
  // set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root_user) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST_F(ConfigTest, CommitThroughASymbolicLinkWritesItsTarget) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0700), 0);
  WriteFile(Path("real/kovad.conf"), "[settings]\n");
  // The target is relative and is resolved from the directory that holds the link, not from the
  // working directory.
  ASSERT_EQ(::symlink("real/kovad.conf", Path().c_str()), 0);
  bexSmartPointer<IKIVConfigNode> root, node;
  ASSERT_TRUE(kivOpenSystemConfigFile("kovad.conf", &root));
  ASSERT_TRUE(root->CreateChildNode("targets", &node));
  ASSERT_TRUE(root->Commit());
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. A commit that renamed its new file
  // over the link would leave a regular file here.
  ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(Path("real/kovad.conf")), "[settings]\n\n[targets]\n");
  EXPECT_EQ(DirectoryEntries(Path("real")), std::vector<std::string>{"kovad.conf"});
}

TEST_F(ConfigTest, UnchangedTreeIsNotWrittenAgain) {
  bexSmartPointer<IKIVConfigNode> root, node;
  Load("[settings]\nip-port = 1\n", root);
  struct stat before {};
  ASSERT_EQ(::stat(Path().c_str(), &before), 0);
  ASSERT_TRUE(root->GetChildNode("settings", &node));
  ASSERT_TRUE(node->SetUInt16("ip-port", 1));  // same value
  ASSERT_TRUE(root->Commit());
  struct stat after {};
  ASSERT_EQ(::stat(Path().c_str(), &after), 0);
  // An equal inode number shows that no newly written file was moved into place.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(ConfigTest, PasswordReadableByOthersDrawsAWarning) {
  const std::string text = "[downlinks.site]\npassword = \"secret\"\n";
  for (const mode_t mode : {0600, 0640, 0604}) {
    // The mode is printed in decimal: 0600 shows as 384, 0640 as 416 and 0604 as 388.
    SCOPED_TRACE(mode);
    WriteFile(Path(), text);
    ASSERT_EQ(::chmod(Path().c_str(), mode), 0);
    // Must exist before the file is opened, because the warning comes from opening and not from
    // Commit.
    TraceCapture trace("");
    bexSmartPointer<IKIVConfigNode> root;
    ASSERT_TRUE(kivOpenSystemConfigFile("kovad.conf", &root));
    const std::string warning = "WARNING: " + Path() + " holds a password and is readable by group or others";
    EXPECT_EQ(trace.Has(warning), mode != 0600);
    // Whatever is traced for this file, the password's value must not be in it.
    for (const std::string& line : trace.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

}  // namespace
