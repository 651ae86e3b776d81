// cloudmgr-store: creates a local cloud store and administers it. The
// command line is parsed in full before anything is read or changed: a
// usage error ends with status 2 and one line on stderr, a command that
// fails with status 1 and one line, success with 0.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "Commands.h"
#include "cloudmgr/common/Errors.h"

#ifndef PCM_VERSION
#error "PCM_VERSION is the project's version (top-level CMakeLists.txt)"
#endif

namespace cloudmgr::tool {
namespace {

constexpr const char kName[] = "cloudmgr-store";

// The store's location, absolute, with every link resolved once as the
// library resolves it; of a location that does not exist yet (init), the
// part that exists.
std::string Resolved(const std::string &root) {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::weakly_canonical(
      std::filesystem::absolute(root, error), error);
  return error ? root : path.string();
}

// Whether the command line asks for JSON: then a usage error or a failure
// is one JSON document on stderr too, {"command": ..., "error": ...,
// "status": ...}, whatever else of the line was refused.
bool JsonAsked(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

int Fail(bool json, const std::string &command, const std::string &message,
         int status) {
  if (json) {
    const nlohmann::ordered_json doc = {
        {"command", command}, {"error", message}, {"status", status}};
    std::cerr << doc.dump(-1, ' ', false,
                          nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
  } else {
    std::cerr << command << ": " << message << "\n";
  }
  return status;
}

// Every command, in the order --help lists them.
constexpr void (*kCommands[])(Commands &) = {
    AddInit,     AddAddToken,   AddRevokeToken, AddSetLink, AddSetEmail,
    AddSetQuota, AddSetExpires, AddShow,        AddList,    AddConfig,
    AddVerify,   AddGc,         AddBackup,      AddRemote,
};

const char kFooter[] =
    "The store is --root DIR, else the setting CLOUDMGR_ROOT (the "
    "environment, else ~/.config/CloudMgr/cloudmgr.conf, else "
    "/etc/cloudmgr/cloudmgr.conf), else $XDG_DATA_HOME/CloudMgr, else "
    "~/.local/share/CloudMgr.\n"
    "\n"
    "Exit status: 0 on success, 1 when the store cannot be read or changed "
    "(a token to revoke that is not listed, a problem found by verify), 2 "
    "for a usage error.";

// `help [COMMAND [COMMAND]]`: the help of the tool, of one command or of
// a command of a group, on stdout.
void AddHelp(Commands &commands) {
  CLI::App &app = commands.app();
  auto words = std::make_shared<std::vector<std::string>>();
  CLI::App *sub = commands.Add(
      "help", "Print this help, or the help of COMMAND",
      [&app, words](const Context &) {
        CLI::App *target = &app;
        for (const auto &word : *words) target = target->get_subcommand(word);
        // app.help() would give the help of this command, the chosen one.
        std::string prefix = app.get_name();
        if (target != &app && target->get_parent() != &app) {
          prefix += " " + target->get_parent()->get_name();
        }
        std::cout << (target != &app ? target->help(prefix)
                                     : app.get_formatter()->make_help(
                                           &app, app.get_name(),
                                           CLI::AppFormatMode::Normal));
        return kExitOk;
      });
  sub->add_option("COMMAND", *words, "A command (and a command of its group)")
      ->type_name("");
  sub->callback([&app, words] {
    if (words->size() > 2) {
      throw CLI::ValidationError("COMMAND",
                                 "unexpected argument '" + words->at(2) + "'");
    }
    const CLI::App *at = &app;
    for (const auto &word : *words) {
      const CLI::App *next = nullptr;
      for (const CLI::App *c : at->get_subcommands({})) {
        if (!c->get_group().empty() && c->get_name() == word) next = c;
      }
      if (next == nullptr || next->get_name() == "help") {
        throw CLI::ValidationError("COMMAND", "unknown command '" + word + "'");
      }
      at = next;
    }
  });
  std::vector<std::string> names = commands.Names();
  names.erase(std::remove(names.begin(), names.end(), "help"), names.end());
  commands.Complete("help", names);
}

// The words of the command the parsed command line names, after the tool's
// name: "cloudmgr-store remote migrate".
std::string UsageWhere(const CLI::App &app) {
  const CLI::App *command = &app;
  for (auto chosen = app.get_subcommands(); !chosen.empty();
       chosen = command->get_subcommands()) {
    command = chosen.front();
  }
  return command == &app ? std::string(kName)
                         : std::string(kName) + " " + CommandPath(command);
}

// The one line of a usage error, without the name of the command it is in.
std::string UsageMessage(const CLI::App &app, const CLI::ParseError &e) {
  // The command named last: the tool itself, a command, or a group's.
  const CLI::App *command = &app;
  for (auto chosen = app.get_subcommands(); !chosen.empty();
       chosen = command->get_subcommands()) {
    command = chosen.front();
  }
  // A group without one of its commands is where the tool is without one.
  const bool needsCommand = !command->get_subcommands({}).empty();
  const std::string where = UsageWhere(app);
  std::string message = e.what();
  const std::vector<std::string> extra = app.remaining(true);
  const bool extraError = dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr;
  if ((extraError || needsCommand) && !extra.empty()) {
    // The first word that fits nowhere.
    if (extra.front().rfind('-', 0) == 0) {
      message = "unknown option '" + extra.front() + "'";
    } else if (needsCommand) {
      message = "unknown command '" + extra.front() + "'";
    } else {
      message = "unexpected argument '" + extra.front() + "'";
    }
  } else if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr &&
             message.find(": 1 required ") != std::string::npos) {
    message = message.substr(0, message.find(':')) + " needs a value";
  } else if (needsCommand &&
             dynamic_cast<const CLI::RequiredError *>(&e) != nullptr) {
    message = "a command is required (see " + where + " --help)";
  }
  return message;
}

// Whether the help flag `flag` was given to the tool or to its command.
bool HelpAsked(const CLI::App &app,
               const CLI::Option *(CLI::App::*flag)() const) {
  std::vector<const CLI::App *> apps = {&app};
  for (std::size_t i = 0; i < apps.size(); ++i) {
    for (const CLI::App *sub : apps[i]->get_subcommands()) apps.push_back(sub);
  }
  for (const CLI::App *a : apps) {
    const CLI::Option *opt = (a->*flag)();
    if (opt != nullptr && opt->count() > 0) return true;
  }
  return false;
}

// The arguments as CLI11 parses them: in reverse order, and "--name=" with
// its empty value split off, which CLI11 would otherwise take from the next
// argument.
std::vector<std::string> Arguments(int argc, char **argv) {
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    const std::string arg = argv[i];
    if (arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '=' &&
        arg.find('=') == arg.size() - 1) {
      args.emplace_back();
      args.push_back(arg.substr(0, arg.size() - 1));
    } else {
      args.push_back(arg);
    }
  }
  return args;
}

int Run(int argc, char **argv) {
  CLI::App app("Creates a local cloud store and administers it.", kName);
  app.formatter(HelpFormatter());
  app.set_version_flag("--version", std::string(kName) + " " + PCM_VERSION,
                       "Print the version and exit");
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_help_all_flag("--help-all",
                        "Print the help of the tool and of every command");
  std::string root;
  bool json = false;
  app.add_option("--root", root,
                 "The store's directory; else CLOUDMGR_ROOT, else "
                 "$XDG_DATA_HOME/CloudMgr, else ~/.local/share/CloudMgr")
      ->type_name("DIR")
      ->check(NonEmpty());
  app.add_flag("--json", json, "Print the output as one JSON document");
  // Global options may also follow the command.
  app.fallthrough();
  app.require_subcommand(1);

  Commands commands(app);
  commands.Complete("--root", {"@dirs"});
  for (auto add : kCommands) add(commands);
  AddHelp(commands);
  app.footer(kFooter);
  // For the build: the words of the shell completion (completion.bash.in).
  app.add_flag_callback(
         "--completion-table",
         [&commands] {
           commands.PrintCompletionTable(std::cout);
           throw CLI::Success();
         },
         "")
      ->group("");

  try {
    app.parse(Arguments(argc, argv));
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // help, version
    // CLI11 checks the values before it looks at the help flags; asking for
    // help still gets it.
    if (HelpAsked(app, &CLI::App::get_help_ptr)) {
      return app.exit(CLI::CallForHelp());
    }
    if (HelpAsked(app, &CLI::App::get_help_all_ptr)) {
      return app.exit(CLI::CallForAllHelp());
    }
    json = JsonAsked(argc, argv);
    return Fail(json, UsageWhere(app), UsageMessage(app, e), kExitUsage);
  }
  const Action *action = commands.Chosen();
  if (action == nullptr) return kExitUsage;  // require_subcommand has one
  try {
    const ResolvedRoot where = ResolveStoreRootFrom(root);
    return (*action)(
        Context(StoreLayout(Resolved(where.path)), json,
                where.source == "given" ? "--root" : where.source));
  } catch (const UsageError &e) {
    return Fail(json, UsageWhere(app), e.what(), kExitUsage);
  } catch (const std::exception &e) {
    return Fail(json, json ? UsageWhere(app) : kName, e.what(), kExitFailed);
  }
}

}  // namespace
}  // namespace cloudmgr::tool

int main(int argc, char **argv) {
  ::umask(077);
  return cloudmgr::tool::Run(argc, argv);
}
