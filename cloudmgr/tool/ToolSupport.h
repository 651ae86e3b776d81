// What every cloudmgr-store command shares: how a command is added to the
// command line, what it runs with, how it prints (KEY=VALUE text or JSON),
// and the checks of the command line's values.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cloudmgr/backend/StoreCheck.h"
#include "cloudmgr/local/Settings.h"

namespace cloudmgr::tool {

// Exit statuses: a usage error is found before anything is read or changed.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A command that did not succeed, with its one-line cause (exit status 1).
// The store's own failures arrive as CloudError and end the same way.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A usage error that only the command's action can see (a setting of the
// environment it needs): exit status 2, nothing read or changed.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a command runs with.
class Context {
 public:
  Context(StoreLayout layout, bool json, std::string rootSource = {})
      : layout_(std::move(layout)),
        json_(json),
        rootSource_(std::move(rootSource)) {}
  const StoreLayout &layout() const { return layout_; }
  // Where the store's location came from: "--root", "environment" (for
  // CLOUDMGR_ROOT), a configuration file's path, "XDG_DATA_HOME" or
  // "default".
  const std::string &rootSource() const { return rootSource_; }
  bool json() const { return json_; }
  // Prints `doc` with --json, else what `text` writes.
  void Print(const nlohmann::ordered_json &doc,
             const std::function<void(std::ostream &)> &text) const;

 private:
  StoreLayout layout_;
  bool json_;
  std::string rootSource_;
};

// Runs a command once the command line is parsed; returns the exit status.
using Action = std::function<int(const Context &)>;

// The tool's commands. Each command is one function (Commands.h) that adds
// its subcommand with Add(), declares its options on it and gives the action
// that runs it; the action keeps the option values it reads.
class Commands {
 public:
  explicit Commands(CLI::App &app) : app_(app) {}
  CLI::App &app() { return app_; }

  // A command of the tool, or of the group `parent` (AddGroup).
  CLI::App *Add(const std::string &name, const std::string &description,
                Action action, CLI::App *parent = nullptr);
  // A group of commands (`cloudmgr-store remote migrate ...`): a command
  // that needs one of its own; its options may follow that one.
  CLI::App *AddGroup(const std::string &name, const std::string &description);
  // Words the shell completion offers for an option's value ("--kind") or
  // for the first argument of a command ("set-link", "remote set-link");
  // "@dirs" for directories, "@files" for files.
  void Complete(const std::string &key, std::vector<std::string> words);

  // The names of the tool's commands (groups included) added so far, in
  // order; with `group`, the names of its commands.
  std::vector<std::string> Names(const CLI::App *group = nullptr) const;
  // The action of the command the parsed command line names, or null.
  const Action *Chosen() const;
  // The command words, options and value words, one line each, for the
  // completion script (cloudmgr/tool/completion.bash.in).
  void PrintCompletionTable(std::ostream &out) const;

 private:
  CLI::App &app_;
  std::vector<std::pair<CLI::App *, Action>> actions_;  // groups: no action
  std::map<std::string, std::vector<std::string>> completions_;
};

// A command's words after the tool's name: "init", "remote migrate".
std::string CommandPath(const CLI::App *command);

// The help's layout: descriptions wrapped to the width of a terminal.
std::shared_ptr<CLI::Formatter> HelpFormatter();

// Checks and conversions of command-line values; a refused value is a
// usage error with the option's name and the reason.
CLI::Validator NonEmpty();
// A size with an optional unit (cloudmgr::ParseSize), given on as bytes.
CLI::Validator SizeValue();
// An e-mail address, or the empty text (none): one '@' between a local part
// and a domain of dot-separated labels, no spaces or control characters, at
// most 254 bytes. A plain check of what was meant, not of every form a mail
// system takes.
CLI::Validator EmailValue();
// Seconds since 1970 in unsigned 32 bits, or "never" (given on as
// kNeverExpires).
CLI::Validator ExpiryValue();
// A link type, 0-7 or its name (LinkTypeNames()), given on as the number.
CLI::Validator LinkTypeValue();
// The kind of a token: access or content.
CLI::Validator TokenKindValue();
// A directory that exists.
CLI::Validator ExistingDirectoryValue();
// Plain decimal digits from `min` to `max`.
CLI::Validator NumberValue(std::uint64_t min, std::uint64_t max);

// The options of a new account, for init and remote create-store: --email,
// --quota (at most `maxQuota` bytes) and --expires.
void AddAccountOptions(Commands &commands, CLI::App *sub, std::string &email,
                       std::uint64_t &quota, std::uint32_t &expires,
                       std::uint64_t maxQuota);

// verify's report of a store: `where` (what names the store), then
// "files", "bytes" and "problems" (each {"path", "content" when
// `withContent`, "problem", "detail"}); for people one "PATH: detail" line
// per problem, then "N files (B bytes) checked, M problems". Returns
// kExitFailed when there is a problem.
int ReportVerify(const Context &ctx, nlohmann::ordered_json where,
                 const VerifyResult &result, bool withContent);

// The link type names in the order of their numbers.
const std::vector<std::string> &LinkTypeNames();

}  // namespace cloudmgr::tool
