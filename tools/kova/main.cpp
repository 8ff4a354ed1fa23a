// kova: the command-line client of kovad. Parses the command line and runs
// one verb (commands.h); everything happens on the main thread.
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "system/kiv_daemon.h"
#include "tools/kova/commands.h"
#include "tools/kova/events.h"
#include "tools/kova/text.h"

#ifndef KOVA_VERSION
// Used when the build defines no version. It has to be a string literal, because Run joins it to
// "kova " by placing the two literals side by side.
#define KOVA_VERSION "0"
#endif

namespace {

using namespace kova_tool;

// A raw string, so the backslash sequences are shown as typed. The exit statuses repeat values
// that the code returns, such as the 6 at the end of main, and have to be changed together with
// them.
constexpr const char* kFooter = R"(Connecting:
  By default kova talks to the local daemon through the Unix socket in its run
  directory (/run/kova). --socket takes a socket path or a run directory;
  --host/--port connect over TCP instead (the daemon listens on loopback by
  default), --tls speaks TLS and --tls-ca names the CA file that verifies
  the daemon's certificate; --tls-server-name gives the name the certificate
  must carry when it is not the --host name (connecting by address).

Output:
  Text output puts tokens that hold blanks, control characters or bytes
  that are not UTF-8 in double quotes with C escapes (\" \\ \n \t \xHH).
  --json prints JSON instead (watch: one object per line).

Exit status:
  0  success
  1  the daemon refused the request (its error text and code are printed)
  2  bad command line or value
  3  cannot connect, connection lost, or timed out (--timeout)
  4  publish: some input lines were rejected
  5  the output could not be written
  6  internal error)";

constexpr const char* kDumpHelp = R"(Print a complete snapshot of the cache (or of the subtree PREFIX) and exit.

The snapshot is complete and ends even while other programs keep writing:
kova opens a viewer connection and at once asks the daemon, on that
connection, to answer when it has sent everything queued so far (Sync, API
level 3). The daemon queues the new viewer's replay before that answer, so
everything that arrives before it is the whole cache as it was at that
moment. Nothing is written: other viewers, monitors and upstream daemons
see nothing of a dump.

A daemon that speaks only API level 2 has no such answer. There kova
opens a source connection too and writes a marker attribute into a
container of its own (kova-snapshot-<host>-<pid>-<random>) whose drop
actions delete it again when kova disconnects; everything that arrives
before the marker is the whole cache. Marker containers (kova-snapshot-*)
are never shown. On such a daemon with an uplink the marker travels
upstream like any other write and appears there, under the daemon's
downlink path, for the moment of the dump.)";

// The 600000 in the sample line is the default of PasswdOptions::iterations, which the help of
// --iterations repeats as well; change the three together.
constexpr const char* kPasswdHelp = R"(Print a hash of a downlink password for kovad.conf:

  printf '%s\n' "$SECRET" | kova passwd     # or run it and type at the prompt

then store the printed line as the downlink's password:

  [downlinks.site1]
  password = "pbkdf2-sha256$600000$<salt>$<hash>"

The upstream daemon checks a login against the hash; the downstream daemon's
[uplinks.*] node keeps the password itself. The password is read from a
prompt without echo, or from the first line of standard input, never from
the command line.)";

// The line forms listed here are the ones ParsePublishLine accepts for RunPublish, so a new form
// needs an entry in this text.
constexpr const char* kPublishHelp = R"(Read writes from standard input, one per line, over one connection.

Lines:
  set [--string|--int|--uint|--bool|--double] PATH NAME VALUE
  unset PATH NAME
  mkdir PATH
  rmdir PATH
  alert SEVERITY TEXT          (info, warning, error, critical)
  drop-container PATH          delete PATH when publish exits
  drop-attribute PATH NAME     delete PATH NAME when publish exits
Blank lines and lines starting with # are ignored. Tokens holding blanks
are written in double quotes ("a b", with \" \\ \n \t \xHH escapes); VALUE
and TEXT are the rest of the line, its words joined by single spaces.
Without a type flag the value type is inferred as for `kova set`.
Drop actions are carried out by the daemon when the connection closes,
however publish ends. A bad line is reported as "line N: ..." on standard
error and skipped (--stop-on-error stops instead); the exit status is then
4. Lines are sent as soon as they are read, batched while input keeps
coming. Writes the daemon refuses are printed with its error and code as
it reports them (the first ten, then how many there were in all); publish
goes on with the next line and exits 1.)";

// The inference described here is what ParseValue does for ValueType::kInfer. Values given with
// --detail go through the same path, so a change of the rules affects both verbs.
constexpr const char* kSetHelp = R"(Set attribute NAME of container PATH to VALUE.

Without a type flag the type is inferred: true/false is a bool, a decimal
integer without leading zeros an int (a uint above the int64 maximum),
any other decimal number a double, everything else a string. Missing parent
containers are created. Use -- before a VALUE that begins with '-' and is
not a number.

Top-level containers named uplink or downlink or beginning with @ hold the
daemon's own status and its downlinks' data; the daemon refuses local
writes there. When it reports a refused write (a reserved path, or a write
it cannot decode), kova prints the daemon's error and code and exits 1.
(A daemon that speaks only API level 2 drops such a write without a word.))";

// These are the line forms that FormatEventText produces, and the prefix rule for alerts is the
// one in AlertUnder; keep the text in step with both.
constexpr const char* kWatchHelp = R"(Print the cache (or the subtree PREFIX), then every change and alert as it happens, one line each:
  + PATH                         container created
  - PATH                         container deleted
  = PATH NAME VALUE              attribute set
  - PATH NAME                    attribute deleted
  ! SEVERITY ORIGIN TEXT [NAME=VALUE ...]   alert
With a PREFIX, alerts are shown when their origin lies under it, or the
daemon that raised them does (their "daemon" detail, added on the way up).
--json prints one object per line instead. Runs until interrupted or until
the daemon goes away (exit status 3).)";

// A verb's own explanation followed by the common footer.
std::string LongHelp(const char* text) { return std::string(text) + "\n\n" + kFooter; }


// The first word of the command line that is neither an option, nor the
// value of a global option, nor a known verb; empty when there is none.
std::string UnknownVerb(CLI::App& app, int argc, char** argv) {
  // This must list each global option that takes a value. In "kova --host box frob" the entry for
  // --host makes the scan step over "box" and return "frob"; without it "box" would be reported as
  // the unknown command. The form --host=box is a single word, matches no entry, and skips nothing
  // further.
  static const char* const kTakesValue[] = {"--socket", "--host", "--port", "--tls-ca", "--tls-server-name",
                                            "--timeout"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return i + 1 < argc ? argv[i + 1] : "";
    if (!arg.empty() && arg[0] == '-') {
      for (const char* option : kTakesValue) {
        if (arg == option) ++i;
      }
      continue;
    }
    bool known = false;
    // The empty filter selects the overload that lists all defined subcommands. Called without an
    // argument, get_subcommands gives only those the parse has matched, which is of no use after a
    // failed parse.
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == arg;
    // The first plain word settles the matter, since words after a verb are its arguments. An
    // empty result tells the caller to print the parser's own message.
    return known ? std::string() : arg;
  }
  return std::string();
}

// NAME=VALUE with the value type inferred.
bool AddDetail(IKOVAAlert* alert, const std::string& detail, std::string& error) {
  // The split is at the first '=', so "a=b=c" gives the name "a" and the value "b=c". A missing
  // name is an error, while "a=" passes an empty value on to ParseValue.
  const size_t eq = detail.find('=');
  if (eq == std::string::npos || eq == 0) {
    error = "detail '" + detail + "' is not NAME=VALUE";
    return false;
  }
  Ref<IKIVVariant> value = NewVariant();
  if (!value || !ParseValue(std::string_view(detail).substr(eq + 1), ValueType::kInfer, value.get(), error)) {
    return false;
  }
  // The temporary string from substr lives until the end of this statement, so its c_str() stays
  // valid during the call.
  return alert->AddDetail(detail.substr(0, eq).c_str(), value.get());
}

// The blank goes in only once there is output, so empty words at the front leave no leading blank.
// Blanks inside a word are kept: "disk  full" passed as one argument keeps both.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

// Builds the parser, parses, checks what concerns several options at once, then runs the chosen
// verb. The parser stores its results through references to the locals declared here, so they must
// outlive app.parse, and their values mean nothing before it returns.
int Run(int argc, char** argv) {
  GlobalOptions options;
  CLI::App app{"kova: the command-line client of kovad, the status daemon.", "kova"};
  // Subcommands copy the footer, the option defaults and the fallthrough setting from the app at
  // the moment they are created. These settings therefore have to come before the first
  // add_subcommand; verbs that set no footer of their own show this one.
  app.footer(kFooter);
  // A repeated option takes its last value, so wrappers can add defaults.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Exactly one verb per run. That is why set, unset, mkdir and rmdir can all store into the same
  // `write`.
  app.require_subcommand(1);
  // An option the verb does not know is passed up to the app, so "kova dump --json" works like
  // "kova --json dump".
  app.fallthrough();
  app.set_version_flag("--version", "kova " KOVA_VERSION);
  app.add_option("--socket", options.socket, "Unix socket of the daemon, or its run directory")
      ->type_name("PATH")
      ->capture_default_str();
  auto* host = app.add_option("--host", options.host, "Connect over TCP to this host instead of the socket")
                   ->type_name("HOST");
  // The emptied description only keeps the range out of the help text; the check still refuses 0
  // and 65536.
  app.add_option("--port", options.port, "TCP port of the daemon")
      ->type_name("PORT")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535).description(""));
  app.add_flag("--tls", options.tls, "Speak TLS (with --host)");
  // The file's existence is checked during the parse, so a wrong path ends as a usage error before
  // a connection is tried.
  app.add_option("--tls-ca", options.tls_ca, "CA file that verifies the daemon's certificate (implies --tls)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""));
  app.add_option("--tls-server-name", options.tls_server_name,
                 "Name the daemon's certificate must carry, when not the --host name (implies --tls)")
      ->type_name("NAME");
  app.add_option("--timeout", options.timeout_seconds,
                 "Seconds to wait for connecting and for each answer; 0 waits for ever")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) {
            // Written as !(seconds >= 0) so that NaN is refused too: every ordered comparison with
            // NaN is false, and a plain seconds < 0 would let it through. The upper bound also
            // refuses infinity. A validator reports success by returning an empty string.
            double seconds = -1;
            if (!CLI::detail::lexical_cast(text, seconds) || !(seconds >= 0) || seconds > 1e9) {
              return std::string("must be a number of seconds, 0 or more");
            }
            return std::string();
          },
          ""));
  app.add_flag("--json", options.json, "Machine-readable JSON output");

  // These locals receive the arguments of the writing verbs. Only the verb that was given fills
  // its share; the others keep the defaults set here.
  SourceWrite write;
  std::vector<std::string> words;
  std::vector<std::string> details;
  ValueType type = ValueType::kInfer;
  std::string severity = "info";
  std::string origin = "kova";
  std::string value;

  auto* set = app.add_subcommand("set", "Set an attribute");
  set->footer(LongHelp(kSetHelp));
  set->add_option("PATH", write.path, "Container path (dotted)")->required();
  set->add_option("NAME", write.name, "Attribute name")->required();
  // The value stays text until the parse is over, because a type flag may follow it, as in "kova
  // set a n 5 --string".
  set->add_option("VALUE", value, "The value")->required();
  struct TypeFlag {
    const char* flag;
    ValueType type;
    const char* help;
  };
  const TypeFlag type_flags[] = {{"--string", ValueType::kString, "VALUE is a string"},
                                 {"--int", ValueType::kInt, "VALUE is a signed 64-bit integer"},
                                 {"--uint", ValueType::kUInt, "VALUE is an unsigned 64-bit integer"},
                                 {"--bool", ValueType::kBool, "VALUE is a boolean (true/false, yes/no, on/off, 1/0)"},
                                 {"--double", ValueType::kDouble, "VALUE is a double"}};
  std::vector<CLI::Option*> flag_options;
  for (const TypeFlag& f : type_flags) {
    // The callback runs later, inside app.parse, so it keeps its own copy of the flag's type,
    // while `type` is captured by reference to carry the choice out.
    const ValueType t = f.type;
    flag_options.push_back(set->add_flag_callback(f.flag, [&type, t] { type = t; }, f.help));
  }
  // A second pass, because both options must exist before one can exclude the other. The a != b
  // test is needed since the library throws when an option is made to exclude itself. Giving --int
  // and --uint together is then a usage error.
  for (CLI::Option* a : flag_options) {
    for (CLI::Option* b : flag_options) {
      if (a != b) a->excludes(b);
    }
  }

  auto* unset = app.add_subcommand("unset", "Delete an attribute");
  unset->add_option("PATH", write.path, "Container path")->required();
  unset->add_option("NAME", write.name, "Attribute name")->required();

  auto* mkdir = app.add_subcommand("mkdir", "Create a container (and its missing parents)");
  mkdir->add_option("PATH", write.path, "Container path")->required();

  // From here to the end of the function this local hides the POSIX function rmdir.
  auto* rmdir = app.add_subcommand("rmdir", "Delete a container with everything below it");
  rmdir->add_option("PATH", write.path, "Container path")->required();

  auto* alert = app.add_subcommand("alert", "Raise an alert");
  // The transform replaces the word with the spelling in the list, so "WARNING" arrives as
  // "warning", and words outside the list fail the parse.
  alert->add_option("--severity", severity, "info, warning, error or critical")
      ->type_name("LEVEL")
      ->capture_default_str()
      ->transform(CLI::IsMember({"info", "warning", "error", "critical"}, CLI::ignore_case));
  alert->add_option("--origin", origin, "Who raises it: a path or a program name")
      ->type_name("ORIGIN")
      ->capture_default_str();
  // Each --detail takes exactly one value. Without allow_extra_args(false) a vector option goes on
  // collecting words, and "--detail disk=sda almost full" would lose its text to the details.
  alert->add_option("--detail", details, "A detail NAME=VALUE (repeatable; type inferred)")
      ->type_name("NAME=VALUE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  alert->add_option("TEXT", words, "The alert text (words are joined by spaces)")->required();

  PublishOptions publish_options;
  auto* publish = app.add_subcommand("publish", "Send writes read from standard input, with drop actions");
  publish->footer(LongHelp(kPublishHelp));
  publish->add_option("--origin", publish_options.origin, "Origin of alert lines")->capture_default_str();
  publish->add_flag("--stop-on-error", publish_options.stop_on_error, "Stop at the first bad line");

  WatchOptions watch_options;
  auto* watch = app.add_subcommand("watch", "Print the cache, then every change and alert live");
  watch->footer(LongHelp(kWatchHelp));
  watch->add_option("PREFIX", watch_options.prefix, "Only this container and what lies below it");
  watch->add_flag("--mark-end", watch_options.mark_end,
                  "Print '# initial tree complete' (JSON: {\"event\":\"synced\"}) after the initial tree");

  DumpOptions dump_options;
  auto* dump = app.add_subcommand("dump", "Print a complete snapshot and exit");
  dump->footer(LongHelp(kDumpHelp));
  dump->add_option("PREFIX", dump_options.prefix, "Only this container and what lies below it");
  dump->add_flag("--flat", dump_options.flat, "One 'path name = value' line per attribute instead of a tree");

  PasswdOptions passwd_options;
  auto* passwd = app.add_subcommand("passwd", "Hash a downlink password for kovad.conf (read from a prompt or stdin)");
  passwd->footer(LongHelp(kPasswdHelp));
  // The unsigned limits match the uint32 field. Values outside 1000 to 100000000 fail during the
  // parse, before a password is asked for.
  passwd->add_option("--iterations", passwd_options.iterations, "PBKDF2-SHA256 rounds (default 600000)")
      ->check(CLI::Range(1000u, 100000000u));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as ParseError, with exit code 0, and app.exit prints
    // what they ask for. Real errors do not go through app.exit, because the library's exit codes
    // are not those of the tool.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // The command line is scanned again so that a mistyped verb can be named; for other mistakes
    // the scan returns an empty string and the parser's text is used.
    const std::string unknown = UnknownVerb(app, argc, argv);
    PrintError(unknown.empty() ? std::string(e.what()) : "unknown command '" + unknown + "'");
    std::fputs("Run 'kova --help' or 'kova VERB --help' for more information.\n", stderr);
    return kExitUsage;
  }
  (void)host;
  // This has to come before the host check: "--tls-ca FILE" without --host then ends in the same
  // error as a bare --tls.
  if (!options.tls_ca.empty() || !options.tls_server_name.empty()) options.tls = true;
  if (options.tls && options.host.empty()) {
    PrintError("--tls needs --host: the Unix socket does not speak TLS");
    return kExitUsage;
  }

  std::string error;
  if (app.got_subcommand(set)) {
    write.kind = SourceWrite::Kind::kSet;
    write.value = NewVariant();
    // When NewVariant returns null, ParseValue is not called and `error` stays empty, which is how
    // the next line picks its message.
    if (!write.value || !ParseValue(value, type, write.value.get(), error)) {
      PrintError(error.empty() ? "cannot create a variant" : error);
      return kExitUsage;
    }
    return RunWrite(options, write);
  }
  if (app.got_subcommand(unset)) {
    write.kind = SourceWrite::Kind::kUnset;
    return RunWrite(options, write);
  }
  if (app.got_subcommand(mkdir)) {
    write.kind = SourceWrite::Kind::kMkdir;
    return RunWrite(options, write);
  }
  if (app.got_subcommand(rmdir)) {
    write.kind = SourceWrite::Kind::kRmdir;
    return RunWrite(options, write);
  }
  if (app.got_subcommand(alert)) {
    uint32 level = 0;
    // The result can be ignored: `severity` is either the default "info" or a word the transform
    // has already brought to one of the four names that ParseSeverity knows.
    ParseSeverity(severity, level);
    write.kind = SourceWrite::Kind::kAlert;
    write.alert = NewAlert(level, origin, Join(words), error);
    if (!write.alert) {
      PrintError(error);
      return kExitUsage;
    }
    // All details are added before RunWrite opens a connection, so one bad detail means that
    // nothing of the alert is sent.
    for (const std::string& detail : details) {
      if (!AddDetail(write.alert.get(), detail, error)) {
        PrintError(error);
        return kExitUsage;
      }
    }
    return RunWrite(options, write);
  }
  if (app.got_subcommand(publish)) return RunPublish(options, publish_options);
  if (app.got_subcommand(watch)) return RunWatch(options, watch_options);
  if (app.got_subcommand(dump)) return RunDump(options, dump_options);
  // The only verb run without the global options: hashing a password involves no daemon.
  if (app.got_subcommand(passwd)) return RunPasswd(passwd_options);
  // require_subcommand(1) and the tests above leave no verb for this line. It catches a verb that
  // is added to the parser but not to this chain.
  return kExitUsage;
}

}  // namespace

// Bad command lines are turned into an exit status inside Run, so the handlers here are for
// exceptions that escape it, such as a failed allocation. Both print to the user and then share
// the final return.
int main(int argc, char** argv) {
  // A daemon that goes away must show up as an error, not kill the tool.
  std::signal(SIGPIPE, SIG_IGN);
  kova_tool::SetDataDirectoryBesideExecutable();
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    PrintError(std::string("internal error: ") + e.what());
  } catch (...) {
    PrintError("internal error");
  }
  // The "internal error" status promised in the footer, reached only after one of the handlers has
  // run.
  return 6;
}
