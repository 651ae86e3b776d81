// The remote cloud's commands: `cloudmgr-store remote COMMAND`. The
// administrator's work on the catalog and the object store, as a superuser
// of the catalog (cloudmgr::remote::Admin does it); tokens are printed once,
// when they are made, and secrets are read from standard input or a prompt,
// never from the command line.
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "Commands.h"
#include "RemoteSupport.h"
#include "cloudmgr/common/Config.h"
#include "cloudmgr/local/Collect.h"
#include "cloudmgr/local/DirectoryContent.h"
#include "cloudmgr/local/Settings.h"
#include "cloudmgr/local/StoreDir.h"

#ifndef PCM_SQL_DIR
#error "PCM_SQL_DIR is where the migrations are staged, beside bin/"
#endif

namespace cloudmgr::tool {

using nlohmann::ordered_json;
using remote::Admin;
using remote::SecretText;

// Registers the `remote` command group and carries out its administrative commands through an
// Admin connection. AddRemote makes one shared RemoteOptions, which the parser fills, and passes
// it to the functions that add the commands. AddAdmin wraps an action so that OpenAdmin connects
// when the command runs, and the action then calls Admin and prints the result. Secrets come in
// through ReadSecret, one line at a time. For a directory store, gc and verify also take its
// content directory and first check that it belongs to the store named.
std::string RemoteOptions::CaFile() const {
  // The option wins over the setting. An empty result means that neither was given.
  if (!caFile.empty()) return caFile;
  return ConfigValue("CLOUDMGR_CA_FILE").value_or("");
}

// Reads one line as a secret; two calls read two lines in turn, as set-storage does. At a terminal
// it prompts on standard error, which keeps the prompt out of printed results, and hides what is
// typed. From a pipe or a file it reads without a prompt. An empty line comes back as an empty
// secret, for the caller to judge.
SecretText ReadSecret(const char *prompt) {
  std::string line;
  if (::isatty(STDIN_FILENO) == 1) {
    std::cerr << prompt << std::flush;
    termios saved{};
    // False when the terminal's settings cannot be read; echo is then left as it is and there is
    // nothing to restore.
    const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
      termios silent = saved;
      // Clears ECHO alone, on a copy, so line editing still works and `saved` can put the terminal
      // back. TCSAFLUSH also drops input typed before the change.
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::getline(std::cin, line);
    if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // With echo off the user's Enter does not show, so the line is ended here.
    std::cerr << "\n";
  } else if (!std::getline(std::cin, line)) {
    // The message takes the prompt up to its colon: "access key: " gives "standard input ended
    // before the access key".
    throw Failure(std::string("standard input ended before the ") +
                  std::string(prompt).substr(0, std::string(prompt).find(':')));
  }
  // getline removes the newline but keeps the carriage return of a CRLF line, which would
  // otherwise become part of the secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  SecretText secret(line);
  std::fill(line.begin(), line.end(), '\0');
  return secret;
}

namespace {

// Returns the problem as text, or an empty text when there is none, which is what a CLI11
// validator has to return. OpenAdmin calls it too and puts the variable's name in front of the
// result.
std::string ConnInfoProblem(const std::string &text) {
  const remote::ConnInfo info = remote::ParseConnInfo(text);
  if (!info.valid) return "not a connection string: " + info.error;
  if (info.hasPassword) {
    return "holds a password: give it in PGPASSWORD, ~/.pgpass or at the "
           "prompt, never on the command line";
  }
  return {};
}

}  // namespace

// Takes the connection string from --admin, else from the environment, and connects. The first
// attempt gives no password of its own, so that libpq can find one in PGPASSWORD or the password
// file; the prompt comes only after that has failed.
std::unique_ptr<Admin> OpenAdmin(const RemoteOptions &options) {
  std::string conninfo = options.admin;
  if (conninfo.empty()) {
    const char *env = std::getenv("CLOUDMGR_ADMIN_CATALOG");
    conninfo = env != nullptr ? env : "";
    if (conninfo.empty()) {
      throw UsageError(
          "no catalog: give --admin CONNINFO or set CLOUDMGR_ADMIN_CATALOG");
    }
    // Only the environment's string is tested here, since --admin went through ConnInfoValue while
    // the command line was parsed.
    if (const std::string problem = ConnInfoProblem(conninfo);
        !problem.empty()) {
      throw UsageError("CLOUDMGR_ADMIN_CATALOG " + problem);
    }
  }
  try {
    return std::make_unique<Admin>(conninfo, options.CaFile());
  } catch (const CloudError &e) {
    const std::string what = e.what();
    // One case goes on to the prompt: the error says that no password was supplied, and standard
    // input is a terminal. A wrong password, an unreachable server or a run from a script rethrows
    // the first error. The match is on the wording of the message, so it must stay in step with
    // what libpq writes.
    if (what.find("no password supplied") == std::string::npos ||
        ::isatty(STDIN_FILENO) != 1) {
      throw;
    }
  }
  return std::make_unique<Admin>(conninfo, options.CaFile(),
                                 ReadSecret("password: "));
}

// Runs while the command line is parsed, so a string that does not parse, or one that holds a
// password, is refused before any action starts.
CLI::Validator ConnInfoValue() {
  return CLI::Validator([](std::string &text) { return ConnInfoProblem(text); },
                        "");
}

// Accepts desk_7, and refuses 7desk, Desk and cloud_x. The limit is a parameter because the
// commands differ: add-member also makes a second, longer name from the one given.
CLI::Validator RoleValue(std::size_t longest) {
  return CLI::Validator(
      [longest](std::string &text) -> std::string {
        // The test for empty text comes first, so text[0] is read only when there is a character.
        // rfind with position 0 tests for a prefix; PostgreSQL keeps names that begin with pg_ for
        // itself.
        bool ok = !text.empty() && text.size() <= longest && text[0] >= 'a' &&
                  text[0] <= 'z' && text.rfind("cloud_", 0) != 0 &&
                  text.rfind("pg_", 0) != 0;
        for (const char c : text) {
          ok = ok &&
               ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
        }
        if (ok) return {};
        return "not a role name: '" + text + "' (a lower-case letter, then " +
               "letters, digits and _, at most " + std::to_string(longest) +
               " in all; not cloud_* or pg_*)";
      },
      "");
}

CLI::Validator StoreIdValue() {
  // Starts at 1, so 0 cannot be given and stays free as the value of an option that was not set.
  return NumberValue(1, std::numeric_limits<std::int64_t>::max());
}

// Tells whether the store's content is in a directory and makes sure that --content-dir agrees.
// The option given for an object-store store, and a directory store without the option, are both
// usage errors. So `contentDir` is not empty when this returns true and is empty when it returns
// false. The kind comes from the catalog, which is why an open connection is needed.
bool InContentDir(Admin &admin, std::int64_t store,
                  const std::string &contentDir) {
  const std::string id = std::to_string(store);
  if (admin.ContentKind(store) != "directory") {
    if (contentDir.empty()) return false;
    throw UsageError("store " + id +
                     " keeps its content in the object store: --content-dir "
                     "is for a store whose content is in a directory");
  }
  if (contentDir.empty()) {
    throw UsageError("store " + id +
                     " keeps its content in a directory: give the directory "
                     "(the desktops' CLOUDMGR_CONTENT_DIR) with --content-dir "
                     "DIR");
  }
  return true;
}

namespace {

// An existing directory, or else an existing regular file.
CLI::Validator ExistingValue(bool directory) {
  return CLI::Validator(
      [directory](std::string &text) -> std::string {
        // The file case asks for a regular file, so a directory given for a file is refused, as is
        // a file given for a directory.
        if (directory ? std::filesystem::is_directory(text)
                      : std::filesystem::is_regular_file(text)) {
          return "";
        }
        return std::string(directory ? "no such directory: '"
                                     : "no such file: '") +
               text + "'";
      },
      "");
}

}  // namespace

// The parser writes to `contentDir` later, so the reference must be to something that outlives
// this call, as the callers' shared options do. The option is returned so that gc can tie it to
// --store.
CLI::Option *AddContentDir(Commands &commands, CLI::App *sub,
                           std::string &contentDir, const char *help) {
  CLI::Option *option = sub->add_option("--content-dir", contentDir, help)
                            ->type_name("DIR")
                            ->check(ExistingValue(true));
  commands.Complete("--content-dir", {"@dirs"});
  return option;
}

namespace {

constexpr const char kTokensOnce[] =
    "cloudmgr-store: keep these tokens; they are shown only once (the catalog "
    "keeps their SCRAM verifiers).\n";

// A command of the group whose action runs with the administrator's
// connection.
using AdminAction =
    std::function<int(const Context &, Admin &, const RemoteOptions &)>;

// Delays the connection until the command runs. At registration the fields of `options` are still
// empty; by the time the lambda is called the parser has filled them. The lambda owns the action
// and shares the options, and the Admin lives until the action has returned. When OpenAdmin
// throws, the action does not run.
CLI::App *AddAdmin(Commands &commands, CLI::App *group, const char *name,
                   const std::string &description, const RemoteShared &options,
                   AdminAction action) {
  return commands.Add(
      name, description,
      [options, action = std::move(action)](const Context &ctx) {
        const auto admin = OpenAdmin(*options);
        return action(ctx, *admin, *options);
      },
      group);
}

CLI::Option *AddStoreId(CLI::App *sub, std::int64_t &store,
                        const char *name = "ID") {
  // Serves both forms: "--store" gets the type name ID in the help, while a positional "ID" gets
  // none, since its own name already says it. The id is required either way.
  return sub->add_option(name, store, "The store's id (create-store gives it)")
      ->type_name(name[0] == '-' ? "ID" : "")
      ->required()
      ->check(StoreIdValue());
}

// There is no default case, so a compiler can warn when a state is added to the enum and not named
// here. The return after the switch covers a value outside the enum.
const char *MigrationStateName(Admin::MigrationState::Kind kind) {
  switch (kind) {
    case Admin::MigrationState::kApplied:
      return "applied";
    case Admin::MigrationState::kPending:
      return "pending";
    case Admin::MigrationState::kUnrecorded:
      return "unrecorded";
    case Admin::MigrationState::kChanged:
      return "changed";
  }
  return "";
}

// migrate --check: each migration's state; fails when one is pending or
// has changed since it was applied.
int PrintMigrationStates(const Context &ctx,
                         const std::vector<Admin::MigrationState> &states) {
  ordered_json list = ordered_json::array();
  bool current = true;
  for (const auto &state : states) {
    ordered_json entry = {{"name", state.name},
                          {"state", MigrationStateName(state.kind)},
                          {"sha256", state.file}};
    // The recorded checksum is added just for a changed migration, where it differs from the
    // file's; `sha256` is the file's in each entry.
    if (state.kind == Admin::MigrationState::kChanged) {
      entry["recorded"] = state.recorded;
    }
    list.push_back(std::move(entry));
    // Unrecorded passes, because the migration was applied and merely lacks a checksum. One that
    // is pending or changed makes the whole result fail, but the loop goes on so that the list is
    // complete.
    current = current && (state.kind == Admin::MigrationState::kApplied ||
                          state.kind == Admin::MigrationState::kUnrecorded);
  }
  ctx.Print({{"migrations", list}}, [&](std::ostream &out) {
    for (const auto &state : states) {
      out << MigrationStateName(state.kind) << " " << state.name;
      if (state.kind == Admin::MigrationState::kChanged) {
        out << ": the catalog recorded sha256 " << state.recorded
            << ", the file has " << state.file;
      } else if (state.kind == Admin::MigrationState::kUnrecorded) {
        out << ": no checksum yet; migrate records " << state.file;
      }
      out << "\n";
    }
  });
  return current ? kExitOk : kExitFailed;
}

void AddRemoteMigrate(Commands &commands, CLI::App *group,
                      const RemoteShared &options) {
  struct Options {
    std::string dir;
    bool check = false;
  };
  // Shared because the parser keeps references to the fields and writes to them after this
  // function has returned. The pointer captured by the action keeps that memory alive; a local
  // struct would be gone by then. The other commands here hold their options in the same way.
  auto o = std::make_shared<Options>();
  CLI::App *sub = AddAdmin(
      commands, group, "migrate",
      "Apply the migrations the catalog lacks, in order, each in one "
      "transaction; prints \"applied NAME\" for each, and \"recorded NAME\" "
      "for each applied one whose checksum the catalog did not have yet. "
      "Refuses, applying nothing, when a migration the catalog has applied "
      "has changed since",
      options, [o](const Context &ctx, Admin &admin, const RemoteOptions &) {
        // A given --sql-dir is used as it is. The default is found from the running program
        // through the Linux link /proc/self/exe, so it does not depend on the current directory,
        // nor on a symbolic link the tool was started by.
        std::string from = o->dir;
        if (from.empty()) {
          // Beside the tool: bin/../share/cloudmgr/sql.
          from = (std::filesystem::canonical("/proc/self/exe").parent_path() /
                  PCM_SQL_DIR)
                     .string();
        }
        // --sql-dir was checked while parsing; the default has gone through no validator, so a
        // tree installed without its migrations is caught here.
        if (!std::filesystem::is_directory(from)) {
          throw Failure("no migrations at " + from);
        }
        // Returns before Migrate is reached, which is how --check keeps its promise to change
        // nothing.
        if (o->check)
          return PrintMigrationStates(ctx, admin.CheckMigrations(from));
        const Admin::Migrated done = admin.Migrate(from);
        ctx.Print({{"applied", done.applied}, {"recorded", done.recorded}},
                  [&](std::ostream &out) {
                    for (const auto &name : done.applied) {
                      out << "applied " << name << "\n";
                    }
                    for (const auto &name : done.recorded) {
                      out << "recorded " << name << "\n";
                    }
                  });
        return kExitOk;
      });
  sub->add_option("--sql-dir", o->dir,
                  "The migrations (NNNN_*.sql); default: share/cloudmgr/sql "
                  "of the installed tree")
      ->type_name("DIR")
      ->check(ExistingDirectoryValue());
  sub->add_flag("--check", o->check,
                "Change nothing: print each migration's state (applied, "
                "pending, unrecorded: applied before checksums were kept, "
                "changed: its file differs from what was applied); fails "
                "when one is pending or changed");
  commands.Complete("--sql-dir", {"@dirs"});
}

void AddRemoteSetStorage(Commands &commands, CLI::App *group,
                         const RemoteShared &options) {
  struct Options {
    std::string endpoint, region, bucket;
    bool create = false;
  };
  auto o = std::make_shared<Options>();
  CLI::App *sub = AddAdmin(
      commands, group, "set-storage",
      "Point the catalog at its object store: the endpoint, the region, the "
      "bucket, and the keys the catalog signs URLs with, read from standard "
      "input (the access key, then the secret key, one line each) or asked "
      "for at a terminal; --create-bucket makes the bucket",
      options, [o](const Context &, Admin &admin, const RemoteOptions &) {
        // The connection is already open here, so at a terminal a password prompt comes before
        // these two. Both keys are read before either is tested, and an empty one stops the
        // command before SetStorage is called.
        const SecretText access = ReadSecret("access key: ");
        const SecretText secret = ReadSecret("secret key: ");
        if (access.empty() || secret.empty()) {
          throw Failure("an empty key");
        }
        admin.SetStorage(o->endpoint, o->region, o->bucket, access.text(),
                         secret.text(), o->create);
        return kExitOk;
      });
  sub->add_option("ENDPOINT", o->endpoint,
                  "The object store's URL: https://host[:port]")
      ->type_name("")
      ->required()
      ->check(CLI::Validator(
          [](std::string &text) -> std::string {
            const bool https = text.rfind("https://", 0) == 0;
            const bool http = text.rfind("http://", 0) == 0;
            // The length of the scheme, 8 for https and 7 for http. At least one character must
            // follow it, and no slash, query, fragment or space, so host:9000 passes and
            // host:9000/ does not. Plain http passes too; remote check then reports the store as
            // reached without TLS.
            const std::size_t host = https ? 8 : 7;
            if ((!https && !http) || text.size() <= host ||
                text.find_first_of("?#/ ", host) != std::string::npos) {
              return "not an endpoint: '" + text +
                     "' (https://host or https://host:port)";
            }
            return {};
          },
          ""));
  sub->add_option("REGION", o->region, "The region the keys sign for")
      ->type_name("")
      ->required()
      ->check(NonEmpty());
  sub->add_option("BUCKET", o->bucket, "The bucket of the content")
      ->type_name("")
      ->required()
      ->check(CLI::Validator(
          [](std::string &text) -> std::string {
            // The length is tested first, so front() and back() are not called on an empty text.
            // Then "my-bucket.1" passes, while "-b1", "b1." and "My-bucket" are refused.
            bool ok = text.size() >= 3 && text.size() <= 63 &&
                      text.front() != '-' && text.front() != '.' &&
                      text.back() != '-' && text.back() != '.';
            for (const char c : text) {
              ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.');
            }
            return ok ? "" : "not a bucket name: '" + text + "'";
          },
          ""));
  sub->add_flag("--create-bucket", o->create,
                "Create the bucket (one that exists is fine)");
}

void AddRemoteCreateStore(Commands &commands, CLI::App *group,
                          const RemoteShared &options) {
  struct Options {
    std::string email;
    // These initial values are what a store gets when the options are left out; the parser
    // overwrites only the fields that were given.
    std::uint64_t quota = kDefaultQuotaBytes;
    std::uint32_t expires = kNeverExpires;
    std::string content = "s3";
  };
  auto o = std::make_shared<Options>();
  CLI::App *sub = AddAdmin(
      commands, group, "create-store",
      "Create a store (quota 1G and no expiry unless given) and print its "
      "id as store_id=ID",
      options, [o](const Context &ctx, Admin &admin, const RemoteOptions &) {
        // The id comes from the catalog and is what the other commands take as ID or --store, so a
        // script has to keep it.
        const std::int64_t id =
            admin.CreateStore(o->email, o->quota, o->expires, o->content);
        ctx.Print({{"store_id", id}},
                  [&](std::ostream &out) { out << "store_id=" << id << "\n"; });
        return kExitOk;
      });
  AddAccountOptions(commands, sub, o->email, o->quota, o->expires,
                    std::numeric_limits<std::int64_t>::max());
  sub->add_option("--content", o->content,
                  "Where the store's content is kept: s3 (the object store, "
                  "the default) or directory (a directory every desktop "
                  "mounts, named by their CLOUDMGR_CONTENT_DIR; no object "
                  "store is needed for it)")
      ->type_name("KIND")
      ->check(CLI::Validator(
          [](std::string &text) -> std::string {
            return text == "s3" || text == "directory"
                       ? ""
                       : "neither s3 nor directory: '" + text + "'";
          },
          ""));
  commands.Complete("--content", {"s3", "directory"});
}

void AddRemoteAddMember(Commands &commands, CLI::App *group,
                        const RemoteShared &options) {
  struct Options {
    std::string role;
    std::int64_t store = 0;
    bool readOnly = false;
  };
  auto o = std::make_shared<Options>();
  CLI::App *sub = AddAdmin(
      commands, group, "add-member",
      "Make a desktop role of a store and its content role (ROLE_content), "
      "each with a fresh token, printed once as KEY=VALUE lines (user, "
      "content_user, access_token, content_token)",
      options, [o](const Context &ctx, Admin &admin, const RemoteOptions &) {
        // The flag says read-only and the argument says the opposite, hence the negation: without
        // --read-only, true is passed.
        const Admin::Tokens tokens =
            admin.AddMember(o->role, o->store, !o->readOnly);
        // AddMember returns the tokens but no names, so the name of the content role is built
        // here: desk gives desk_content. It must agree with the role the catalog makes, or the
        // printed user could not sign in.
        const std::string content = o->role + "_content";
        ctx.Print({{"user", o->role},
                   {"content_user", content},
                   {"access_token", tokens.access.text()},
                   {"content_token", tokens.content.text()}},
                  [&](std::ostream &out) {
                    out << "user=" << o->role << "\n"
                        << "content_user=" << content << "\n"
                        << "access_token=" << tokens.access.text() << "\n"
                        << "content_token=" << tokens.content.text() << "\n";
                  });
        // Written to standard error, so a script that captures the KEY=VALUE lines does not get
        // the notice among them.
        std::cerr << kTokensOnce;
        return kExitOk;
      });
  // Has a shorter limit of its own, kLongestDesktopRole, because "_content" is added to this name.
  // new-token and revoke use kLongestRole, since they take the content roles as well.
  sub->add_option("ROLE", o->role, "The desktop's role (its user= name)")
      ->type_name("")
      ->required()
      ->check(RoleValue(kLongestDesktopRole));
  AddStoreId(sub, o->store, "--store");
  sub->add_flag("--read-only", o->readOnly,
                "The role reads the store and changes nothing");
}

void AddRemoteNewToken(Commands &commands, CLI::App *group,
                       const RemoteShared &options) {
  auto role = std::make_shared<std::string>();
  CLI::App *sub = AddAdmin(
      commands, group, "new-token",
      "Give a role a fresh token, printed once as token=TOKEN; the old one "
      "signs in no more",
      options, [role](const Context &ctx, Admin &admin, const RemoteOptions &) {
        // The change is made before anything is printed. If the output is lost, the token cannot
        // be shown again, and the way out is to run the command once more for another one.
        const SecretText token = admin.NewToken(*role);
        ctx.Print({{"user", *role}, {"token", token.text()}},
                  [&](std::ostream &out) {
                    out << "token=" << token.text() << "\n";
                  });
        std::cerr << kTokensOnce;
        return kExitOk;
      });
  sub->add_option("ROLE", *role, "A desktop role or a content role")
      ->type_name("")
      ->required()
      ->check(RoleValue(kLongestRole));
}

void AddRemoteRevoke(Commands &commands, CLI::App *group,
                     const RemoteShared &options) {
  auto role = std::make_shared<std::string>();
  CLI::App *sub =
      AddAdmin(commands, group, "revoke",
               "Drop a role and its memberships: it signs in no more", options,
               [role](const Context &ctx, Admin &admin, const RemoteOptions &) {
                 admin.Revoke(*role);
                 // Reached only when Revoke has returned, so an error thrown by it is not followed
                 // by "revoked ROLE".
                 ctx.Print({{"revoked", *role}}, [&](std::ostream &out) {
                   out << "revoked " << *role << "\n";
                 });
                 return kExitOk;
               });
  sub->add_option("ROLE", *role, "A desktop role or a content role")
      ->type_name("")
      ->required()
      ->check(RoleValue(kLongestRole));
}

// set-email, set-quota, set-expires: one account setting of a store.
template <class T>
void AddSetAccount(Commands &commands, CLI::App *group,
                   const RemoteShared &options, const char *name,
                   const char *description, const char *argument,
                   const char *help,
                   std::function<void(Admin &, std::int64_t, const T &)> set,
                   std::function<void(CLI::Option *)> prepare) {
  // T is what the parser fills in: text for the e-mail address, 64 bits for the quota, 32 bits for
  // the expiry. Both arguments are required, so the initial 0 and the empty `value` do not reach
  // the catalog by omission.
  struct Options {
    std::int64_t store = 0;
    T value{};
  };
  auto o = std::make_shared<Options>();
  CLI::App *sub =
      AddAdmin(commands, group, name, description, options,
               [o, set](const Context &, Admin &admin, const RemoteOptions &) {
                 set(admin, o->store, o->value);
                 return kExitOk;
               });
  AddStoreId(sub, o->store);
  // `prepare` adds the validators that suit T to the finished option, and `set` picks the one
  // account field to pass on. A new setting needs just these two and its texts.
  prepare(sub->add_option(argument, o->value, help)->type_name("")->required());
}

void AddRemoteSetEmail(Commands &commands, CLI::App *group,
                       const RemoteShared &options) {
  AddSetAccount<std::string>(
      commands, group, options, "set-email",
      "Set the e-mail address of a store's account", "EMAIL",
      "The address (may be empty)",
      [](Admin &admin, std::int64_t store, const std::string &email) {
        // std::nullopt stands for the fields this command does not set, so each of the three
        // commands passes one value. An empty address is still a value and is not the same as
        // nullopt.
        admin.SetAccount(store, email, std::nullopt, std::nullopt);
      },
      [](CLI::Option *opt) { opt->check(EmailValue()); });
}

void AddRemoteSetQuota(Commands &commands, CLI::App *group,
                       const RemoteShared &options) {
  AddSetAccount<std::uint64_t>(
      commands, group, options, "set-quota", "Set the storage quota of a store",
      "SIZE", "Bytes, or with a unit K, M, G or T (powers of 1024)",
      [](Admin &admin, std::int64_t store, const std::uint64_t &quota) {
        admin.SetAccount(store, std::nullopt, quota, std::nullopt);
      },
      [](CLI::Option *opt) {
        // The transform rewrites the text before the range is checked, so the check sees plain
        // bytes: 1G has become 1073741824. The upper limit is that of a signed 64-bit number,
        // although the field is unsigned.
        opt->transform(SizeValue())
            ->check(NumberValue(0, std::numeric_limits<std::int64_t>::max()));
      });
}

void AddRemoteSetExpires(Commands &commands, CLI::App *group,
                         const RemoteShared &options) {
  AddSetAccount<std::uint32_t>(
      commands, group, options, "set-expires",
      "Set when the service of a store expires", "EPOCH|never",
      "Seconds since 1970 (unsigned 32 bits), or never",
      [](Admin &admin, std::int64_t store, const std::uint32_t &when) {
        // The transform has already replaced the word "never" by a number, since the parser
        // converts the text to 32 bits only after the validators have run.
        admin.SetAccount(store, std::nullopt, std::nullopt, when);
      },
      [](CLI::Option *opt) { opt->transform(ExpiryValue()); });
}

void AddRemoteSetLink(Commands &commands, CLI::App *group,
                      const RemoteShared &options) {
  struct Options {
    std::int64_t store = 0;
    int type = 0;
    std::string text;
  };
  auto o = std::make_shared<Options>();
  CLI::App *sub = AddAdmin(
      commands, group, "set-link",
      "Set the link of a type of a store's account; an empty TEXT removes it",
      options, [o](const Context &, Admin &admin, const RemoteOptions &) {
        // LinkTypeValue has rewritten TYPE before it was stored as an int, so a name and its
        // number arrive here alike.
        admin.SetLink(o->store, o->type, o->text);
        return kExitOk;
      });
  AddStoreId(sub, o->store);
  sub->add_option("TYPE", o->type,
                  "The link type, a number 0-7 or a name (as for the local "
                  "set-link)")
      ->type_name("")
      ->required()
      ->transform(LinkTypeValue());
  // Required even when a link is to be removed: the empty text must be given as an argument of its
  // own, so leaving TEXT out by mistake is an error and removes nothing.
  sub->add_option("TEXT", o->text, "The link")->type_name("")->required();
}

// Refuses a content directory that is not `store`'s: another store's, or
// one no desktop of it has signed in with.
void CheckContentDirOf(const StoreDir &dir, std::int64_t store) {
  const auto owner = ContentDirStore(dir);
  // An empty optional is unequal to any id, so a directory that no store owns yet is refused by
  // the same test as another store's. The message then tells the two cases apart.
  if (owner != store) {
    Fail(Fault::kBadArgument,
         owner ? "the content directory " + dir.path() + " belongs to store " +
                     std::to_string(*owner) + ", not to store " +
                     std::to_string(store)
               : "the content directory " + dir.path() +
                     " belongs to no store yet (no desktop of store " +
                     std::to_string(store) + " has signed in with it)");
  }
}

// Collects the content directory of a directory store: what the catalog
// lets go, then every file whose key no row holds.
int CollectContentDir(const Context &ctx, Admin &admin, std::int64_t store,
                      const std::string &contentDir, std::size_t limit) {
  auto dir = std::make_shared<const StoreDir>(contentDir, DirSharing::kGroup);
  // Only the store's own directory: another's files are all unheld here.
  CheckContentDirOf(*dir, store);
  auto content = DirectoryContentStore(dir);
  // Has to come before the collection: once the catalog lets an object go, no row holds its key,
  // and the pass below can delete the file in the same run. `limit` bounds this step alone, so
  // that pass may delete more files than the limit.
  const std::size_t claimed = admin.ClaimDirectoryGarbage(store, limit).size();
  // The collector finds the files and asks this callback which of their keys the catalog still
  // holds; files with the other keys are deleted. The answer must therefore cover every held key
  // of the list, since one left out would cost a file that is in use.
  const Collected done = CollectUnheldContent(
      *dir, *content, [&](const std::vector<std::string> &keys) {
        return admin.HeldKeys(store, keys);
      });
  // The two counts need not agree: a file that no row ever held is deleted without having been let
  // go.
  ctx.Print(
      {{"claimed", claimed}, {"deleted", done.files}, {"bytes", done.bytes}},
      [&](std::ostream &out) {
        out << claimed << " objects let go, " << done.files
            << " files deleted (" << done.bytes << " bytes)\n";
      });
  return kExitOk;
}

void AddRemoteGc(Commands &commands, CLI::App *group,
                 const RemoteShared &options) {
  struct Options {
    std::size_t limit = 1000;
    std::string contentDir;
    std::int64_t store = 0;
  };
  auto o = std::make_shared<Options>();
  CLI::App *sub = AddAdmin(
      commands, group, "gc",
      "Delete the objects no file refers to once no URL can reach them, "
      "uploads never committed, and objects the catalog does not know; abort "
      "the multipart uploads no pending upload holds. With --content-dir: "
      "the same for the directory store --store, in its content directory",
      options, [o](const Context &ctx, Admin &admin, const RemoteOptions &) {
        // The directory option chooses the mode. Since it cannot be given without --store,
        // `o->store` holds a real id here and not its initial 0.
        if (!o->contentDir.empty()) {
          return CollectContentDir(ctx, admin, o->store, o->contentDir,
                                   o->limit);
        }
        const std::size_t limit = o->limit;
        const Admin::Collected done = admin.CollectGarbage(limit);
        ctx.Print({{"deleted", done.deleted}, {"aborted", done.aborted}},
                  [&](std::ostream &out) {
                    out << done.deleted << " objects deleted, " << done.aborted
                        << " multipart uploads aborted\n";
                  });
        return kExitOk;
      });
  // Applies in both modes: it goes to CollectGarbage for the object store, and to
  // ClaimDirectoryGarbage for a directory.
  sub->add_option("--limit", o->limit,
                  "The most objects the catalog lets go in one run (default "
                  "1000)")
      ->type_name("N")
      ->check(NumberValue(1, 1000000));
  CLI::Option *dir = AddContentDir(
      commands, sub, o->contentDir,
      "The content directory of the directory store --store (the desktops' "
      "CLOUDMGR_CONTENT_DIR); run as root: its files are the desktops' "
      "users'");
  sub->add_option("--store", o->store,
                  "The directory store whose content --content-dir holds")
      ->type_name("ID")
      ->check(StoreIdValue())
      ->needs(dir);
  // The tie runs both ways, so either option alone is refused while parsing. Without it, a --store
  // given alone would be ignored and the object store collected instead. The option is looked up
  // by name here, so this must come after --store has been added.
  dir->needs("--store");
}

void AddRemoteVerify(Commands &commands, CLI::App *group,
                     const RemoteShared &options) {
  struct Options {
    std::int64_t store = 0;
    std::string contentDir;
  };
  auto o = std::make_shared<Options>();
  CLI::App *sub = AddAdmin(
      commands, group, "verify",
      "Check a store: its counts against its items, and that every file's "
      "object is there with the file's size (with --content-dir, for a "
      "directory store: every file's content there with its size and MD5): "
      "one line per problem, then a summary; fails when there is a "
      "problem. Changes nothing",
      options, [o](const Context &ctx, Admin &admin, const RemoteOptions &) {
        // InContentDir has thrown if the option and the store's kind disagree. What is left is an
        // object-store store, checked by Admin alone, or a directory store with its directory
        // given.
        if (!InContentDir(admin, o->store, o->contentDir)) {
          return ReportVerify(ctx, {{"store_id", o->store}},
                              admin.Verify(o->store), false);
        }
        const StoreDir dir(o->contentDir, DirSharing::kGroup);
        // Without this, the directory of another store would show up as one problem for file after
        // file and not as the single mistake it is.
        CheckContentDirOf(dir, o->store);
        return ReportVerify(
            ctx, {{"store_id", o->store}},
            admin.Verify(o->store,
                         [&](const Admin::StoredFile &file) {
                           // Hands the catalog's record to CheckContent in the order path, key,
                           // size, MD5; the content itself is looked for in `dir`.
                           return CheckContent(
                               dir, {file.path, file.key, file.size, file.md5});
                         }),
            false);
      });
  AddStoreId(sub, o->store);
  AddContentDir(commands, sub, o->contentDir,
                "The content directory of a directory store (the desktops' "
                "CLOUDMGR_CONTENT_DIR), which it needs; read only");
}

}  // namespace

void AddRemote(Commands &commands) {
  // One object for the commands that are passed `options`. It is handed on as a pointer because
  // its fields are empty during registration and filled by the parser afterwards; a copy made here
  // would stay empty.
  auto options = std::make_shared<RemoteOptions>();
  CLI::App *group = commands.AddGroup(
      "remote",
      "Administer a remote cloud (its catalog and object store); see "
      "cloudmgr-store remote --help");
  group->footer(
      "The catalog's superuser connects with --admin CONNINFO, else "
      "CLOUDMGR_ADMIN_CATALOG; its password comes from PGPASSWORD or "
      "~/.pgpass, else it is asked for at a terminal. The CA that verifies "
      "both engines is --ca-file, else the setting CLOUDMGR_CA_FILE, else "
      "the system's.");
  group
      ->add_option("--admin", options->admin,
                   "The superuser's libpq connection string (no password)")
      ->type_name("CONNINFO")
      ->check(ConnInfoValue());
  // Checks only the option: a path that comes from CLOUDMGR_CA_FILE is read later, in CaFile, and
  // does not pass this test.
  group
      ->add_option("--ca-file", options->caFile,
                   "The CA certificates that verify the catalog and the "
                   "object store")
      ->type_name("FILE")
      ->check(ExistingValue(false));
  commands.Complete("--ca-file", {"@files"});
  AddRemoteMigrate(commands, group, options);
  AddRemoteSetStorage(commands, group, options);
  AddRemoteCreateStore(commands, group, options);
  AddRemoteAddMember(commands, group, options);
  AddRemoteNewToken(commands, group, options);
  AddRemoteRevoke(commands, group, options);
  AddRemoteSetEmail(commands, group, options);
  AddRemoteSetQuota(commands, group, options);
  AddRemoteSetExpires(commands, group, options);
  AddRemoteSetLink(commands, group, options);
  AddRemoteGc(commands, group, options);
  AddRemoteVerify(commands, group, options);
  AddRemoteMoveLocal(commands, group, options);
  // These last two calls take no `options`: check, ls and du work from the desktop's own settings
  // and the access token, so --admin and --ca-file do not affect them.
  AddRemoteCheck(commands, group);
  AddRemoteList(commands, group);
}

}  // namespace cloudmgr::tool
