/*
 * Registers the tool's commands with CLI11, lays out their help, checks their values and prints
 * their results. Commands::Add pairs each subcommand with an action; after parsing, Chosen finds
 * the action of the command that was named, and that action prints through Context::Print. The
 * validators run during parsing and may rewrite a value, such as a size into bytes, before CLI11
 * converts it to the option's type. The same list of actions, together with the words given to
 * Complete, produces the shell completion table, so what is registered is also what gets
 * completed.
 */
#include "ToolSupport.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>

#include "cloudmgr/common/Config.h"

namespace cloudmgr::tool {
namespace {

// Plain decimal digits up to `max`.
std::optional<std::uint64_t> ParseDecimal(const std::string &text,
                                          std::uint64_t max) {
  // Signs, spaces and the empty text are refused, not only letters. Leading zeros are accepted.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit > max without computing it, so nothing can overflow. With max 255
    // and value 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and is
    // refused. `digit > max` comes first because max - digit would otherwise wrap around, as with
    // max 7 and digit 9.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

constexpr std::size_t kHelpWidth = 79;
// Descriptions start at this column, which leaves them 79 - 28 = 51 columns.
constexpr std::size_t kHelpColumn = 28;

// `text` with its lines broken at spaces to at most `width` columns.
std::string Wrap(const std::string &text, std::size_t width) {
  std::string out;
  // Index in `out` where the current output line begins. Its length is out.size() - lineStart,
  // counted in bytes.
  std::size_t lineStart = 0;
  std::istringstream lines(text);
  std::string line;
  bool firstLine = true;
  while (std::getline(lines, line)) {
    // Written before each input line but the first, so an empty line in the text survives as an
    // empty line.
    if (!firstLine) out += '\n';
    firstLine = false;
    lineStart = out.size();
    // Reading by words drops indentation and turns runs of spaces into one.
    std::istringstream words(line);
    std::string word;
    bool firstWord = true;
    while (words >> word) {
      // The 1 is the space before the word. At width 10, "hello" and "world" need 5 + 1 + 5 = 11,
      // so "world" moves to the next line. A word longer than the width gets a line to itself and
      // is not cut.
      if (!firstWord && out.size() - lineStart + 1 + word.size() > width) {
        out += '\n';
        lineStart = out.size();
      } else if (!firstWord) {
        out += ' ';
      }
      out += word;
      firstWord = false;
    }
  }
  // getline swallows a final newline, so it is put back here.
  if (!text.empty() && text.back() == '\n') out += '\n';
  return out;
}

// CLI11's layout with the descriptions wrapped. --help-all gives each command
// a section of its own ("cloudmgr-store init [OPTIONS]:" and its options
// indented below), a layout help2man turns into one subsection per command
// of the manual page; the footer is left to the manual's own sections.
class HelpLayout : public CLI::Formatter {
 public:
  HelpLayout() {
    column_width(kHelpColumn);
    label("SUBCOMMAND", "COMMAND");
  }

  std::string make_help(const CLI::App *app, std::string name,
                        CLI::AppFormatMode mode) const override {
    // CLI11's own layout serves the other modes; it still calls the overrides below for
    // descriptions and the footer.
    if (mode != CLI::AppFormatMode::All) {
      return CLI::Formatter::make_help(app, name, mode);
    }
    // Normal mode is passed on so that the commands are listed one per line here. With All, CLI11
    // would expand each of them in its own layout, ahead of the sections added below.
    std::string out = make_description(app) + make_usage(app, name) +
                      make_groups(app, CLI::AppFormatMode::Normal) +
                      make_subcommands(app, CLI::AppFormatMode::Normal);
    // An empty filter returns every declared subcommand; calling without an argument would return
    // only those that were parsed.
    for (const CLI::App *sub : app->get_subcommands({})) {
      // CLI11 treats an empty group name as hidden.
      if (sub->get_group().empty()) continue;
      out += "\n" + CommandSection(sub, name + " " + sub->get_name());
      // A group's commands follow it, each in a section of its own.
      for (const CLI::App *inner : sub->get_subcommands({})) {
        if (inner->get_group().empty()) continue;
        out += "\n" + CommandSection(inner, name + " " + sub->get_name() + " " +
                                                inner->get_name());
      }
    }
    return out;
  }
  std::string make_description(const CLI::App *app) const override {
    return Wrap(CLI::Formatter::make_description(app), kHelpWidth);
  }
  // A command's help lists the options of its group and of the tool that
  // it takes too (--root, --json), before the footer.
  std::string make_footer(const CLI::App *app) const override {
    const std::string footer =
        Wrap(CLI::Formatter::make_footer(app), kHelpWidth);
    std::string inherited;
    // Walks upwards, so a group's options come before the tool's. The tool has no parent and gets
    // just its footer.
    for (const CLI::App *up = app->get_parent(); up != nullptr;
         up = up->get_parent()) {
      inherited += InheritedOptions(up);
    }
    if (inherited.empty()) return footer;
    // Each CLI11 option group starts with a newline; the first one is dropped and another
    // separates the options from a footer, if there is one.
    return inherited.substr(1) + (footer.empty() ? "" : "\n" + footer);
  }
  std::string make_subcommand(const CLI::App *sub) const override {
    std::stringstream out;
    // format_help indents whatever follows a newline to the description column, so text wrapped to
    // the remaining width lines up.
    CLI::detail::format_help(
        out, sub->get_display_name(true),
        Wrap(sub->get_description(), kHelpWidth - kHelpColumn), kHelpColumn);
    return out.str();
  }
  std::string make_option_desc(const CLI::Option *opt) const override {
    return Wrap(CLI::Formatter::make_option_desc(opt),
                kHelpWidth - kHelpColumn);
  }

 private:
  // The options of `up` (the tool, or a group) that its commands take,
  // under "Global options" or "Options of GROUP".
  std::string InheritedOptions(const CLI::App *up) const {
    std::vector<const CLI::Option *> options;
    for (const CLI::Option *opt : up->get_options()) {
      // Leaves out hidden options and the help and version flags, which are not worth repeating
      // under each command.
      if (opt->get_group().empty() || opt == up->get_help_ptr() ||
          opt == up->get_help_all_ptr() || opt == up->get_version_ptr()) {
        continue;
      }
      options.push_back(opt);
    }
    // Returns nothing rather than a heading with no options below it; make_footer relies on this
    // to tell whether there is anything to add.
    if (options.empty()) return {};
    // Only the tool itself has no parent, so that is how it is told from a group. The false means
    // these are not positionals.
    return make_group(up->get_parent() == nullptr
                          ? std::string("Global options")
                          : "Options of " + up->get_name(),
                      false, options);
  }

  std::string CommandSection(const CLI::App *sub,
                             const std::string &name) const {
    std::string usage = make_usage(sub, name);
    // The + 2 steps over the colon and the space after it. CLI11 writes that space only when a
    // name is given, so `name` must not be empty.
    usage = usage.substr(usage.find(':') + 2);  // after "Usage: "
    usage.pop_back();                           // the newline
    std::string out = usage + ":\n";
    // Two columns narrower, to make room for the indent added to each line.
    std::istringstream description(
        Wrap(sub->get_description(), kHelpWidth - 2));
    for (std::string line; std::getline(description, line);) {
      out += "  " + line + "\n";
    }
    out += "\n";
    for (const CLI::Option *opt : sub->get_options()) {
      if (opt == sub->get_help_ptr() || opt == sub->get_help_all_ptr() ||
          opt->get_group().empty()) {
        continue;
      }
      // Positionals are listed along with the options; the second argument tells CLI11 which form
      // to print.
      out += make_option(opt, opt->get_positional());
    }
    return out;
  }
};

// Wraps a function that returns an empty string to accept a value, or else the reason for refusing
// it. The function may also rewrite the text, but CLI11 keeps the new text only when the validator
// is attached with transform(), not with check().
CLI::Validator Check(std::function<std::string(std::string &)> check) {
  // The description stays empty: the option's type name says what it takes.
  return CLI::Validator(std::move(check), "");
}

}  // namespace

void Context::Print(const nlohmann::ordered_json &doc,
                    const std::function<void(std::ostream &)> &text) const {
  if (json_) {
    // Indents by two spaces and leaves non-ASCII text as it is. The replace handler puts U+FFFD in
    // place of invalid UTF-8, where the default would throw in the middle of a command, for
    // example over a path with odd bytes.
    std::cout << doc.dump(2, ' ', false,
                          nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
  } else {
    text(std::cout);
  }
}

// The returned subcommand is where the caller declares its options; the action is stored here and
// runs only after parsing.
CLI::App *Commands::Add(const std::string &name, const std::string &description,
                        Action action, CLI::App *parent) {
  CLI::App *sub =
      (parent != nullptr ? parent : &app_)->add_subcommand(name, description);
  // The heading it is listed under in the help. It must not be empty, or the command would be
  // hidden.
  sub->group("Commands");
  actions_.emplace_back(sub, std::move(action));
  return sub;
}

CLI::App *Commands::AddGroup(const std::string &name,
                             const std::string &description) {
  CLI::App *group = app_.add_subcommand(name, description);
  group->group("Commands");
  // Exactly one of the group's commands has to follow its name.
  group->require_subcommand(1);
  // Lets options that are not known at one level be tried at the level above. CLI11 subcommands
  // take this setting from their parent when they are created, so it has to be set before commands
  // are added to the group.
  group->fallthrough();
  // An empty action marks the entry as a group: Chosen passes over it and the completion table
  // gives it a "group" line.
  actions_.emplace_back(group, Action());
  return group;
}

std::string CommandPath(const CLI::App *command) {
  std::string path = command->get_name();
  // Stops below the topmost app, so the tool's own name is left out.
  for (const CLI::App *up = command->get_parent();
       up != nullptr && up->get_parent() != nullptr; up = up->get_parent()) {
    path = up->get_name() + " " + path;
  }
  return path;
}

void Commands::Complete(const std::string &key,
                        std::vector<std::string> words) {
  // A later call with the same key replaces the earlier words. Option keys such as "--kind" are
  // shared by all commands that have the option, so those commands must register the same words.
  completions_[key] = std::move(words);
}

std::vector<std::string> Commands::Names(const CLI::App *group) const {
  const CLI::App *parent = group != nullptr ? group : &app_;
  std::vector<std::string> names;
  for (const auto &entry : actions_) {
    // Only direct children match, so the tool's list holds a group's name but not the commands
    // inside it.
    if (entry.first->get_parent() == parent) {
      names.push_back(entry.first->get_name());
    }
  }
  return names;
}

const Action *Commands::Chosen() const {
  for (const auto &[sub, action] : actions_) {
    // With "remote migrate" both the group and its command count as parsed; the test of `action`
    // skips the group. The pointer returned leads into actions_, so it is good only until another
    // command is added.
    if (sub->parsed() && action) return &action;
  }
  return nullptr;
}

void Commands::PrintCompletionTable(std::ostream &out) const {
  // Visible options only: a hidden one has no group. A command's own help
  // flags are the tool's, which also follow a command.
  auto optionWords = [this](const CLI::App &app) {
    std::string words;
    for (const CLI::Option *opt : app.get_options()) {
      if (opt->get_group().empty()) continue;
      if (&app != &app_ &&
          (opt == app.get_help_ptr() || opt == app.get_help_all_ptr())) {
        continue;
      }
      for (const auto &name : opt->get_lnames()) words += " --" + name;
      for (const auto &name : opt->get_snames()) words += " -" + name;
    }
    return words;
  };
  // A group's commands are named "group:command" in the table.
  auto key = [](const CLI::App &app) {
    std::string path = CommandPath(&app);
    // Rows are separated by spaces, so the key must be a single word: "remote migrate" becomes
    // "remote:migrate".
    std::replace(path.begin(), path.end(), ' ', ':');
    return path;
  };
  out << "commands";
  for (const auto &name : Names()) out << " " << name;
  // The "-" stands where other rows have a command's key and marks the tool's own options.
  out << "\noptions -" << optionWords(app_) << "\n";
  auto valueOptions = [&](const CLI::App &app) {
    for (const CLI::Option *opt : app.get_options()) {
      // A maximum of 0 expected values means a flag, which has nothing to complete. Positionals
      // are covered by the "args" rows.
      if (opt->get_group().empty() || opt->get_expected_max() == 0 ||
          opt->get_positional()) {
        continue;
      }
      for (const auto &name : opt->get_lnames()) {
        // An option without registered words still gets its row, such as "values --email" with
        // nothing after it.
        const auto it = completions_.find("--" + name);
        out << "values --" << name;
        if (it != completions_.end()) {
          for (const auto &word : it->second) out << " " << word;
        }
        out << "\n";
      }
    }
  };
  valueOptions(app_);
  for (const auto &[sub, action] : actions_) {
    out << "options " << key(*sub) << optionWords(*sub) << "\n";
    valueOptions(*sub);
    if (!action) {
      out << "group " << key(*sub);
      for (const auto &name : Names(sub)) out << " " << name;
      out << "\n";
    }
    // Looked up by the path with spaces, the form Complete is called with, while the row itself is
    // printed with the colon form.
    if (const auto it = completions_.find(CommandPath(sub));
        it != completions_.end()) {
      out << "args " << key(*sub);
      for (const auto &word : it->second) out << " " << word;
      out << "\n";
    }
  }
}

std::shared_ptr<CLI::Formatter> HelpFormatter() {
  return std::make_shared<HelpLayout>();
}

const std::vector<std::string> &LinkTypeNames() {
  // The position in this list is the number stored in settings.json, so new names belong at the
  // end; inserting or reordering would change the meaning of links already stored. Being static,
  // the list is built once and the returned reference stays valid.
  static const std::vector<std::string> names = {"account",
                                                 "support",
                                                 "howto",
                                                 "uploaded-preset",
                                                 "privacy",
                                                 "terms",
                                                 "subscription-signin",
                                                 "uploaded-media"};
  return names;
}

CLI::Validator NonEmpty() {
  return Check([](std::string &text) -> std::string {
    return text.empty() ? "must not be empty" : "";
  });
}

CLI::Validator SizeValue() {
  return Check([](std::string &text) -> std::string {
    bool tooLarge = false;
    const auto bytes = ParseSize(text, &tooLarge);
    // Tested before the missing result, so that a well-formed but huge size is reported as too
    // large and not as malformed.
    if (tooLarge) {
      return "too large: '" + text + "' (at most " +
             std::to_string(std::numeric_limits<std::uint64_t>::max()) +
             " bytes)";
    }
    if (!bytes) {
      return "not a size: '" + text +
             "' (digits with an optional K, M, G or T)";
    }
    // Passes plain digits on, "1K" as "1024", which both the numeric conversion and a following
    // NumberValue check can read.
    text = std::to_string(*bytes);
    return {};
  });
}

CLI::Validator EmailValue() {
  return Check([](std::string &text) -> std::string {
    if (text.empty()) return {};
    const std::string refused = "not an e-mail address: '" + text + "'";
    const std::size_t at = text.find('@');
    // Refuses an address with no '@', with nothing before it, or with a second one. The search for
    // a second '@' comes last because `at` is known to be a real position by then.
    if (text.size() > 254 || at == 0 || at == std::string::npos ||
        text.find('@', at + 1) != std::string::npos) {
      return refused;
    }
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      // The first test covers the space and all control characters below it. The byte is taken as
      // unsigned so that non-ASCII bytes are large values and pass, not negative ones that would
      // be refused.
      if (u <= ' ' || u == 0x7f || c == '<' || c == '>' || c == ',' ||
          c == ';' || c == '"' || c == '\\') {
        return refused;
      }
    }
    // The domain: labels of letters, digits and '-' (or any non-ASCII
    // byte), none empty, none starting or ending with '-'.
    const std::string domain = text.substr(at + 1);
    std::size_t start = 0;
    while (true) {
      // Without another dot, find returns npos, the largest value, and min turns it into the end
      // of the text. "mail.example" gives 0 to 4 and then 5 to 12. An empty domain, two dots in a
      // row or a dot at the end produce an empty label and are refused.
      const std::size_t end = std::min(domain.find('.', start), domain.size());
      const std::string label = domain.substr(start, end - start);
      if (label.empty() || label.front() == '-' || label.back() == '-') {
        return refused;
      }
      for (const char c : label) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && !std::isalnum(u) && c != '-') return refused;
      }
      if (end == domain.size()) break;
      start = end + 1;
    }
    return {};
  });
}

CLI::Validator ExpiryValue() {
  return Check([](std::string &text) -> std::string {
    if (text == "never") {
      text = std::to_string(kNeverExpires);
      return {};
    }
    // Used only as a check, since plain digits need no rewriting. The number equal to
    // kNeverExpires is accepted and means the same as "never".
    if (!ParseDecimal(text, kNeverExpires)) {
      return "not a time: '" + text + "' (seconds since 1970 up to " +
             std::to_string(kNeverExpires) + ", or never)";
    }
    return {};
  });
}

CLI::Validator LinkTypeValue() {
  return Check([](std::string &text) -> std::string {
    const auto &names = LinkTypeNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Names must match exactly, including case; "howto" becomes "2".
      if (text == names[i]) {
        text = std::to_string(i);
        return {};
      }
    }
    // The highest number follows from the list, 7 for its eight names.
    if (!ParseDecimal(text, names.size() - 1)) {
      return "not a link type: '" + text + "' (0-" +
             std::to_string(names.size() - 1) + " or a name)";
    }
    return {};
  });
}

// The options write through these references during parsing, so the variables must live until
// then. Their values on entry are the defaults.
void AddAccountOptions(Commands &commands, CLI::App *sub, std::string &email,
                       std::uint64_t &quota, std::uint32_t &expires,
                       std::uint64_t maxQuota) {
  sub->add_option("--email", email, "The account's e-mail address")
      ->type_name("EMAIL")
      ->check(EmailValue());
  sub->add_option("--quota", quota,
                  "The storage quota (default 1G): bytes, or with a unit K, "
                  "M, G or T (powers of 1024)")
      ->type_name("SIZE")
      ->transform(SizeValue())
      ->check(NumberValue(0, maxQuota));
  sub->add_option("--expires", expires,
                  "When the service expires, in seconds since 1970 "
                  "(unsigned 32 bits), or never (the default)")
      ->type_name("EPOCH|never")
      ->transform(ExpiryValue());
  commands.Complete("--expires", {"never"});
}

CLI::Validator ExistingDirectoryValue() {
  return Check([](std::string &text) -> std::string {
    std::error_code error;
    // The error_code form returns false instead of throwing when the path cannot be examined, so
    // that case is refused as well.
    return std::filesystem::is_directory(text, error)
               ? ""
               : "no such directory: '" + text + "'";
  });
}

CLI::Validator NumberValue(std::uint64_t min, std::uint64_t max) {
  return Check([min, max](std::string &text) -> std::string {
    // ParseDecimal enforces the upper limit, which leaves only the lower one to test here.
    const auto n = ParseDecimal(text, max);
    if (!n || *n < min) {
      return "not a number from " + std::to_string(min) + " to " +
             std::to_string(max) + ": '" + text + "'";
    }
    return {};
  });
}

CLI::Validator TokenKindValue() {
  return Check([](std::string &text) -> std::string {
    // The accepted word becomes part of a settings key, so a new kind would also need its list
    // written by init and read by show.
    if (text == "access" || text == "content") return {};
    return "must be access or content, not '" + text + "'";
  });
}

int ReportVerify(const Context &ctx, nlohmann::ordered_json where,
                 const VerifyResult &result, bool withContent) {
  nlohmann::ordered_json problems = nlohmann::ordered_json::array();
  for (const StoreProblem &p : result.problems) {
    nlohmann::ordered_json entry = {{"path", p.path}};
    // Added between "path" and "problem" because ordered_json prints keys in the order they were
    // inserted.
    if (withContent) entry["content"] = p.content;
    entry["problem"] = StoreProblemName(p.kind);
    entry["detail"] = p.detail;
    problems.push_back(std::move(entry));
  }
  where["files"] = result.files;
  where["bytes"] = result.bytes;
  where["problems"] = std::move(problems);
  ctx.Print(where, [&](std::ostream &out) {
    for (const StoreProblem &p : result.problems) {
      out << p.path << ": " << p.detail << "\n";
    }
    const std::size_t n = result.problems.size();
    out << result.files << " files (" << result.bytes << " bytes) checked, "
        << n << (n == 1 ? " problem" : " problems") << "\n";
  });
  // Problems found are a result, not an exception: the full report has been printed, and only the
  // exit status tells a script that the store did not pass.
  return result.problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace cloudmgr::tool
