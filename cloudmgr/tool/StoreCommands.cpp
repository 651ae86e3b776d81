// Creating a store and editing its settings. Tokens are printed once, when
// they are made; the store keeps only their SHA-256 digests.
#include <cctype>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

#include "Commands.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/Settings.h"
#include "cloudmgr/local/Store.h"
#include "cloudmgr/local/StoreDir.h"

namespace cloudmgr::tool {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Passed by show to Store::Open, in milliseconds: 10 seconds.
constexpr int kBusyTimeoutMs = 10000;

// The settings.json list of a token kind ("access" or "content"), and the
// name its tokens are printed under.
std::string DigestKey(const std::string &kind) {
  // "access" gives "access_token_sha256". AddInit spells the same two keys out by hand, so a
  // change here must be made there too.
  return kind + "_token_sha256";
}
std::string TokenLabel(const std::string &kind) { return kind + "_token"; }

// 32 random bytes in base64url, drawn again when the text would start with
// '-', so that a token can be given as an argument like any other.
std::string NewToken() {
  // '-' is one of the 64 base64url characters, so about one draw in 64 is thrown away and the loop
  // nearly always ends on its first pass. A leading '-' would make revoke-token's argument look
  // like an option.
  for (;;) {
    std::string token = Base64Url(RandomBytes(32));
    if (token.front() != '-') return token;
  }
}

// Lets digests be compared whatever the case of their hex letters. The cast to unsigned char is
// needed because tolower is undefined for negative char values.
std::string Lower(std::string text) {
  for (auto &c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// One read-modify-write of settings.json under the settings lock.
template <class F>
void EditSettings(const StoreLayout &layout, F &&edit) {
  const StoreDir dir(layout.root());
  ReadSettingsJson(dir);  // a store, before the lock file is made in it
  const SettingsLock lock(dir);
  // Read again now that the lock is held: another process may have written between the first read
  // and the lock, and editing the older copy would drop its change.
  json settings = ReadSettingsJson(dir);
  // The edit changes the copy in memory. If it or the check after it throws, the file stays as it
  // was, because writing is the last step.
  edit(settings);
  ParseSettings(settings);  // never write what the library refuses
  // Still under the lock. `lock` is declared after `dir`, so it is destroyed first, while `dir`
  // still exists.
  WriteSettingsJson(dir, settings);
}

// Adds a token kind option (required) to `sub`.
void AddKindOption(Commands &commands, CLI::App *sub, std::string &kind) {
  // The option keeps a reference to `kind` and fills it at parse time, so the caller's string must
  // outlive this call. Both callers keep it in the shared state their action captures.
  sub->add_option("--kind", kind, "The kind of token: access or content")
      ->type_name("KIND")
      ->required()
      ->check(TokenKindValue());
  commands.Complete("--kind", {"access", "content"});
}

}  // namespace

// Registers init. When it runs, it refuses an existing store, creates the layout, writes
// settings.json under the settings lock and only then prints the tokens. The plain tokens exist
// only in this action, so its output is the one chance to see them.
void AddInit(Commands &commands) {
  struct Options {
    std::string email;
    // Initial values here are the defaults: an option left out of the command line leaves its
    // field untouched.
    std::uint64_t quota = kDefaultQuotaBytes;
    std::uint32_t expires = kNeverExpires;
  };
  // Shared between the options, which write into it during parsing, and the action, which reads it
  // later. The action's copy of the pointer keeps it alive after this function returns.
  auto o = std::make_shared<Options>();
  CLI::App *sub = commands.Add(
      "init",
      "Create a store with one fresh access token and one fresh content "
      "token, printed once as KEY=VALUE lines (root, access_token, "
      "content_token); refuses a location that holds a store",
      [o](const Context &ctx) {
        const StoreLayout &layout = ctx.layout();
        json settings = json::object();
        settings["email"] = o->email;
        settings["quota_bytes"] = o->quota;
        settings["expiration_time"] = o->expires;
        // Tested before CreateLayout, so that a refusal comes before anything is created at the
        // location.
        if (PathExists(layout.SettingsPath())) {
          throw Failure("a store already exists at " + layout.root());
        }
        // The settings name the catalog they belong with.
        settings["store_id"] = Store::CreateLayout(layout);
        const StoreDir dir(layout.root());
        // The lock file is made inside the store's directory, so this has to follow CreateLayout.
        const SettingsLock lock(dir);
        const std::string access = NewToken();
        const std::string content = NewToken();
        // A list even for a single token, since add-token appends to it and revoke-token walks it.
        settings["access_token_sha256"] = json::array({Sha256Hex(access)});
        settings["content_token_sha256"] = json::array({Sha256Hex(content)});
        settings["links"] = json::object();
        // Saved before anything is printed: if the write throws, no token is shown that the store
        // does not know.
        WriteSettingsJson(dir, settings);
        ctx.Print({{"root", layout.root()},
                   {"access_token", access},
                   {"content_token", content}},
                  [&](std::ostream &out) {
                    out << "root=" << layout.root() << "\n"
                        << "access_token=" << access << "\n"
                        << "content_token=" << content << "\n";
                  });
        // Goes to stderr, so stdout holds nothing but the KEY=VALUE lines or the JSON document.
        std::cerr << "cloudmgr-store: keep these tokens; they are shown only "
                     "once (the store keeps their SHA-256 digests).\n";
        return kExitOk;
      });
  // The limit is the largest 64-bit value, so init sets no bound on the quota beyond its type.
  AddAccountOptions(commands, sub, o->email, o->quota, o->expires,
                    std::numeric_limits<std::uint64_t>::max());
}

// Registers add-token, which appends one digest to the list of the kind. Tokens already listed
// stay listed.
void AddAddToken(Commands &commands) {
  auto kind = std::make_shared<std::string>();
  CLI::App *sub = commands.Add(
      "add-token",
      "Make another token of a kind and print it once as "
      "access_token=TOKEN or content_token=TOKEN",
      [kind](const Context &ctx) {
        const std::string key = DigestKey(*kind);
        const std::string token = NewToken();
        EditSettings(ctx.layout(), [&](json &settings) {
          // A missing list, or a value that is not a list, is replaced by an empty one, because
          // push_back needs an array.
          if (!settings.contains(key) || !settings[key].is_array()) {
            settings[key] = json::array();
          }
          settings[key].push_back(Sha256Hex(token));
        });
        // Reached only when EditSettings has returned, so a token that is printed has its digest
        // in settings.json.
        ctx.Print({{TokenLabel(*kind), token}}, [&](std::ostream &out) {
          out << TokenLabel(*kind) << "=" << token << "\n";
        });
        return kExitOk;
      });
  AddKindOption(commands, sub, *kind);
}

// Registers revoke-token. The argument is hashed as if it were a token and, when it has the form
// of a digest, also compared as it stands, so the user need not say which of the two was given.
void AddRevokeToken(Commands &commands) {
  struct Options {
    std::string kind;
    std::string given;
  };
  auto o = std::make_shared<Options>();
  CLI::App *sub = commands.Add(
      "revoke-token",
      "Remove a token of a kind, given as the token itself or as its hex "
      "SHA-256 digest; fails when it is not listed",
      [o](const Context &ctx) {
        const std::string key = DigestKey(o->kind);
        // For a token, this is what the list holds. For a digest copied from show, it is the hash
        // of a hash and matches nothing, and the comparison with `givenLower` finds the entry
        // instead.
        const std::string digest = Sha256Hex(o->given);
        const std::string givenLower = Lower(o->given);
        const bool givenIsDigest = IsSha256Hex(o->given);
        bool removed = false;
        EditSettings(ctx.layout(), [&](json &settings) {
          // Leaves only the edit, with `removed` still false. EditSettings then writes the
          // settings back unchanged and the failure is raised after it.
          if (!settings.contains(key) || !settings[key].is_array()) return;
          // The list is rebuilt rather than erased from while it is walked. A digest listed twice
          // loses both entries.
          json kept = json::array();
          for (const auto &entry : settings[key]) {
            // An entry that is not a string becomes the empty text, which equals no digest, so it
            // is kept.
            const std::string hex =
                Lower(entry.is_string() ? entry.get<std::string>() : "");
            if (hex == digest || (givenIsDigest && hex == givenLower)) {
              removed = true;
            } else {
              kept.push_back(entry);
            }
          }
          settings[key] = kept;
        });
        // Raised outside EditSettings, once the lock has been released.
        if (!removed) throw Failure("no such " + TokenLabel(o->kind));
        ctx.Print({{"revoked", TokenLabel(o->kind)}}, [&](std::ostream &out) {
          out << "revoked one " << TokenLabel(o->kind) << "\n";
        });
        return kExitOk;
      });
  AddKindOption(commands, sub, o->kind);
  sub->add_option("TOKEN_OR_DIGEST", o->given,
                  "The token, or the hex SHA-256 digest that show lists")
      ->type_name("")
      ->required();
}

// Registers set-link, which sets or removes one entry of the "links" object.
void AddSetLink(Commands &commands) {
  struct Options {
    int type = 0;
    std::string text;
  };
  auto o = std::make_shared<Options>();
  std::string types;
  const auto &names = LinkTypeNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Builds the help text from the names, as "0 account, 1 support, 2 howto" and so on, so it
    // follows LinkTypeNames().
    types += (i == 0 ? "" : ", ") + std::to_string(i) + " " + names[i];
  }
  CLI::App *sub = commands.Add(
      "set-link", "Set the link of a type; an empty TEXT removes it",
      [o](const Context &ctx) {
        // JSON object keys are text, so type 2 is stored under "2". A name such as "howto" has
        // already become 2 during parsing.
        const std::string type = std::to_string(o->type);
        EditSettings(ctx.layout(), [&](json &settings) {
          // Starts from an empty object when "links" is missing or of another type, so that the
          // lines below can use it as an object.
          if (!settings.contains("links") || !settings["links"].is_object()) {
            settings["links"] = json::object();
          }
          if (o->text.empty()) {
            // Erasing a key that is not there does nothing, so removing a link that was never set
            // succeeds.
            settings["links"].erase(type);
          } else {
            settings["links"][type] = o->text;
          }
        });
        return kExitOk;
      });
  // The transform runs before the text is converted to int, which is what lets a name be given for
  // an int option.
  sub->add_option("TYPE", o->type,
                  "The link type, a number or a name: " + types)
      ->type_name("")
      ->required()
      ->transform(LinkTypeValue());
  // Required, yet it may be empty: removing a link means giving "" explicitly, not leaving the
  // argument out.
  sub->add_option("TEXT", o->text, "The link")->type_name("")->required();
  // Completion offers the names first and then "0" to "7", since the argument takes either.
  std::vector<std::string> words = names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    words.push_back(std::to_string(i));
  }
  commands.Complete("set-link", words);
}

// A command that sets one value of settings.json from its one argument.
template <class T, class Prepare>
void AddSetValue(Commands &commands, const char *name, const char *description,
                 const char *key, const char *argument, const char *help,
                 Prepare prepare) {
  // T decides the JSON type that is stored: text for std::string, a number for the integer types.
  // The value is shared by the option and the action, as in the other commands.
  auto value = std::make_shared<T>();
  // `key` is captured as a bare pointer and read when the command runs, so callers must pass a
  // string that lives that long, such as a literal.
  CLI::App *sub =
      commands.Add(name, description, [value, key](const Context &ctx) {
        EditSettings(ctx.layout(),
                     [&](json &settings) { settings[key] = *value; });
        return kExitOk;
      });
  // `prepare` is called once, while the command is being registered, to attach the check or
  // transform that suits the value.
  prepare(sub->add_option(argument, *value, help)->type_name("")->required());
}

// Uses check rather than transform because the address is stored exactly as typed.
void AddSetEmail(Commands &commands) {
  AddSetValue<std::string>(commands, "set-email",
                           "Set the account's e-mail address", "email", "EMAIL",
                           "The address (may be empty)",
                           [](CLI::Option *opt) { opt->check(EmailValue()); });
}

// The transform turns "2G" into "2147483648" before CLI11 converts the text to a 64-bit number.
void AddSetQuota(Commands &commands) {
  AddSetValue<std::uint64_t>(
      commands, "set-quota", "Set the storage quota", "quota_bytes", "SIZE",
      "Bytes, or with a unit K, M, G or T (powers of 1024)",
      [](CLI::Option *opt) { opt->transform(SizeValue()); });
}

// "never" reaches the settings as the number kNeverExpires, not as text.
void AddSetExpires(Commands &commands) {
  AddSetValue<std::uint32_t>(
      commands, "set-expires", "Set when the service expires",
      "expiration_time", "EPOCH|never",
      "Seconds since 1970 (unsigned 32 bits), or never",
      [](CLI::Option *opt) { opt->transform(ExpiryValue()); });
  commands.Complete("set-expires", {"never"});
}

// Registers show, which only reads and does not take the settings lock. Everything is gathered
// before printing starts, so a store that fails to open leaves no partial output.
void AddShow(Commands &commands) {
  commands.Add(
      "show",
      "Print the settings, the bytes used, the latest revision and the "
      "token digests (never a token) as KEY=VALUE lines",
      [](const Context &ctx) {
        const StoreLayout &layout = ctx.layout();
        const StoreDir dir(layout.root());
        const StoreSettings settings = ParseSettings(ReadSettingsJson(dir));
        const auto store = Store::Open(StoreLayout(dir.path()), kBusyTimeoutMs);
        const std::int64_t used = store->UsedBytes();
        const std::int64_t revision = store->LatestRevision();
        // The link numbers become text because JSON object keys must be strings.
        ordered_json links = ordered_json::object();
        for (const auto &[type, link] : settings.links) {
          links[std::to_string(type)] = link;
        }
        // With --json the expiration time is a plain number even when it is kNeverExpires; only
        // the text form below says "never".
        ctx.Print({{"root", layout.root()},
                   {"email", settings.email},
                   {"quota_bytes", settings.quotaBytes},
                   {"used_bytes", used},
                   {"expiration_time", settings.expirationTime},
                   {"latest_revision", revision},
                   {"access_token_sha256", settings.accessTokenSha256},
                   {"content_token_sha256", settings.contentTokenSha256},
                   {"links", links}},
                  [&](std::ostream &out) {
                    out << "root=" << layout.root() << "\n"
                        << "email=" << settings.email << "\n"
                        << "quota_bytes=" << settings.quotaBytes << "\n"
                        << "used_bytes=" << used << "\n"
                        << "expiration_time=";
                    if (settings.expirationTime == kNeverExpires) {
                      out << "never\n";
                    } else {
                      out << settings.expirationTime << "\n";
                    }
                    out << "latest_revision=" << revision << "\n";
                    // One line per digest, so the key repeats when there are several tokens and is
                    // absent when there are none.
                    for (const auto &digest : settings.accessTokenSha256) {
                      out << "access_token_sha256=" << digest << "\n";
                    }
                    for (const auto &digest : settings.contentTokenSha256) {
                      out << "content_token_sha256=" << digest << "\n";
                    }
                    // The type is part of the key, as in "link.2=" for the howto link.
                    for (const auto &[type, link] : settings.links) {
                      out << "link." << type << "=" << link << "\n";
                    }
                  });
        return kExitOk;
      });
}

}  // namespace cloudmgr::tool
