// ls and du: what a cloud holds, read through the library's backend
// interface as a desktop reads it. The items are the change feed replayed
// from its start (every change of a folder's tree is recorded item by
// item), so a listing needs nothing of the catalog but what desktops are
// given; it reads the whole feed once.
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "Commands.h"
#include "RemoteSupport.h"
#include "cloudmgr/backend/Backend.h"
#include "cloudmgr/backend/CloudPath.h"
#include "cloudmgr/local/LocalBackend.h"
#include "cloudmgr/remote/RemoteBackend.h"

namespace cloudmgr::tool {
namespace {

using nlohmann::ordered_json;

// Replays a backend's change feed into a map sorted by path and answers both listings from that
// map. RunList and RunDu normalise the path, open the backend, build the tree and walk the keys
// that share the folder's prefix; the map's order makes a subtree one unbroken run. AddListing
// registers the same two commands for the local store and for the remote cloud, and OpenBackend is
// where the two sides part.
constexpr std::int64_t kFeedPage = 10000;

struct Entry {
  bool folder = false;
  std::int64_t size = 0;
  std::string md5;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::int64_t revision = 0;  // of its latest change
};

// Every item by its normalised path; the root is not listed.
using Tree = std::map<std::string, Entry>;

// The last change of a path wins: a deletion erases the entry and any other change overwrites it
// whole. This needs the records in ascending revision, since `after` takes the revision of the
// last one seen and the next page goes on from there.
Tree ReadTree(Backend &backend) {
  Tree tree;
  std::int64_t after = 0;
  for (;;) {
    const auto page = backend.ChangePage(after, 1, kFeedPage, {});
    for (const ChangeRecord &c : page) {
      if (c.kind == kChangeDeleted) {
        // Erasing one path is enough only because each item below a deleted folder has a record of
        // its own.
        tree.erase(c.path);
      } else {
        tree[c.path] = {c.folder, c.size, c.md5, c.created, c.modified, c.rev};
      }
      after = c.rev;
    }
    // A page shorter than asked for ends the feed. With exactly 10000 records the first page is
    // full, so a second call is made, brings none and ends the loop.
    if (static_cast<std::int64_t>(page.size()) < kFeedPage) return tree;
  }
}

// Where a listing reads: the local store of --root, or the remote cloud of
// the library's settings signed in with the access token of standard input.
enum class Where { kLocal, kRemote };

std::shared_ptr<Backend> OpenBackend(const Context &ctx, Where where) {
  if (where == Where::kLocal) {
    return LocalBackendProvider(ctx.layout().root())->Open();
  }
  // Settings are tested before the token is read, so a missing catalog fails without a prompt, and
  // an empty token is turned down before SignIn.
  const auto settings = ConfiguredRemoteSettings();
  if (!settings) throw UsageError("CLOUDMGR_CATALOG is not set");
  auto backend = RemoteBackendProvider(*settings)->Open();
  const remote::SecretText token = ReadSecret("access token: ");
  if (token.empty()) throw Failure("no access token");
  backend->SignIn(token.text());
  return backend;
}

std::string Normalised(const std::string &path) {
  auto normal = NormaliseCloudPath(path, CloudPathUse::kFolder);
  if (!normal) throw UsageError("PATH: not a cloud path: '" + path + "'");
  return *normal;
}

// The prefix of the paths below a folder.
std::string Below(const std::string &folder) {
  // The root already ends in a slash. For /a the result is /a/, so the sibling /ab is not taken
  // for something below it.
  return folder == "/" ? folder : folder + "/";
}

bool StartsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Formats seconds since 1970 in UTC: 0 gives 1970-01-01T00:00:00Z. The text stays "-" when
// gmtime_r cannot convert the value.
std::string Time(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[32] = "-";
  if (::gmtime_r(&t, &tm) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  }
  return text;
}

struct ListOptions {
  std::string path = "/";
  bool recursive = false;
};

int RunList(const Context &ctx, Where where, const ListOptions &o) {
  const std::string path = Normalised(o.path);
  const Tree tree = ReadTree(*OpenBackend(ctx, where));
  struct Item {
    std::string name;  // from the folder listed
    std::string path;
    // Points into the tree, which must therefore live until Print has returned.
    const Entry *entry;
  };
  std::vector<Item> items;
  const auto self = tree.find(path);
  // The root has no entry of its own, so it is let through, and an empty store lists as an empty
  // folder.
  if (path != "/" && self == tree.end()) {
    throw Failure("no such item: " + path);
  }
  if (self != tree.end() && !self->second.folder) {
    items.push_back({CloudBaseName(path), path, &self->second});
  } else {
    const std::string prefix = Below(path);
    // For /a this starts at the first key not less than /a/ and stops at the first without that
    // prefix, so /a itself is left out.
    for (auto it = tree.lower_bound(prefix);
         it != tree.end() && StartsWith(it->first, prefix); ++it) {
      const std::string name = it->first.substr(prefix.size());
      // A name without a slash is a direct child: below /a, "b" is listed, and "b/c" only with
      // --recursive.
      if (o.recursive || name.find('/') == std::string::npos) {
        items.push_back({name, it->first, &it->second});
      }
    }
  }
  ordered_json list = ordered_json::array();
  for (const auto &[name, full, e] : items) {
    // A folder's size and md5 are JSON null, which keeps it apart from an empty file's 0.
    list.push_back(
        {{"name", name},
         {"path", full},
         {"kind", e->folder ? "folder" : "file"},
         {"size", e->folder ? ordered_json() : ordered_json(e->size)},
         {"md5", e->folder ? ordered_json() : ordered_json(e->md5)},
         {"created", e->created},
         {"modified", e->modified},
         {"revision", e->revision}});
  }
  ctx.Print({{"path", path}, {"items", list}}, [&](std::ostream &out) {
    for (const auto &[name, full, e] : items) {
      out << (e->folder ? "folder " : "file   ");
      const std::string size = e->folder ? "-" : std::to_string(e->size);
      // Right-aligns the size in 12 columns. The comparison comes first because the unsigned 12 -
      // size.size() would wrap for a longer text.
      out << std::string(size.size() < 12 ? 12 - size.size() : 0, ' ') << size
          << "  " << Time(e->modified) << "  " << e->revision << "  " << name
          << (e->folder ? "/" : "") << "\n";
    }
  });
  return kExitOk;
}

struct DuOptions {
  std::string path = "/";
  int depth = -1;  // every folder
};

// Sums in one pass: each file below PATH is added to the total and to the folders between. A file
// given as PATH is its own total, with a count of 1 and no folder lines.
int RunDu(const Context &ctx, Where where, const DuOptions &o) {
  const std::string path = Normalised(o.path);
  const Tree tree = ReadTree(*OpenBackend(ctx, where));
  struct Usage {
    std::int64_t bytes = 0;
    std::int64_t files = 0;
  };
  Usage total;
  std::map<std::string, Usage> folders;  // below `path`, by path
  const auto self = tree.find(path);
  if (path != "/" && self == tree.end()) {
    throw Failure("no such item: " + path);
  }
  if (self != tree.end() && !self->second.folder) {
    total = {self->second.size, 1};
  } else {
    const std::string prefix = Below(path);
    for (auto it = tree.lower_bound(prefix);
         it != tree.end() && StartsWith(it->first, prefix); ++it) {
      const std::string rest = it->first.substr(prefix.size());
      if (it->second.folder) {
        // Gives a folder without files its line of zeros, and leaves an entry that is already
        // there alone.
        folders.try_emplace(it->first);
        continue;
      }
      ++total.files;
      total.bytes += it->second.size;
      // Each folder between `path` and the file holds it.
      for (auto slash = rest.find('/'); slash != std::string::npos;
           slash = rest.find('/', slash + 1)) {
        // With prefix /a/ and rest b/c/f the slashes are at 1 and 3, so the file counts in /a/b
        // and /a/b/c.
        Usage &u = folders[prefix + rest.substr(0, slash)];
        ++u.files;
        u.bytes += it->second.size;
      }
    }
  }
  // Limits what is printed, not what is summed. Below /a, the folder /a/b has depth 1 and /a/b/c
  // depth 2, so --depth 0 leaves just the total.
  auto shown = [&](const std::string &folder) {
    if (o.depth < 0) return true;
    const std::string rest = folder.substr(Below(path).size());
    int depth = 1;
    for (const char c : rest) depth += c == '/' ? 1 : 0;
    return depth <= o.depth;
  };
  ordered_json list = ordered_json::array();
  for (const auto &[folder, u] : folders) {
    if (shown(folder)) {
      list.push_back(
          {{"path", folder}, {"bytes", u.bytes}, {"files", u.files}});
    }
  }
  ctx.Print({{"path", path},
             {"bytes", total.bytes},
             {"files", total.files},
             {"folders", list}},
            [&](std::ostream &out) {
              for (const auto &[folder, u] : folders) {
                if (shown(folder)) {
                  out << u.bytes << "\t" << u.files << "\t" << folder << "\n";
                }
              }
              out << total.bytes << "\t" << total.files << "\t" << path << "\n";
            });
  return kExitOk;
}

const char kListHelp[] =
    "List a folder of the %s: each item's kind, size, modification time "
    "(UTC), latest revision and name; a file lists itself";
const char kDuHelp[] =
    "Print the bytes and files below each folder of the %s under PATH, one "
    "line each (BYTES, FILES, PATH), then PATH's own, the total";

// The text must hold a %s: without one, find gives npos and replace throws.
std::string Help(const char *text, const char *cloud) {
  std::string out = text;
  out.replace(out.find("%s"), 2, cloud);
  return out;
}

void AddListing(Commands &commands, CLI::App *group, Where where,
                const char *cloud, const std::string &extra) {
  // Shared because the parser fills the options and the action reads them after this function has
  // returned; the pointer captured by the action keeps them alive.
  auto lo = std::make_shared<ListOptions>();
  CLI::App *ls = commands.Add(
      "ls", Help(kListHelp, cloud) + extra,
      [lo, where](const Context &ctx) { return RunList(ctx, where, *lo); },
      group);
  ls->add_option("PATH", lo->path, "A cloud folder or file (default /)")
      ->type_name("");
  ls->add_flag("-R,--recursive", lo->recursive,
               "List everything below the folder, by its path from it");
  auto du = std::make_shared<DuOptions>();
  CLI::App *sub = commands.Add(
      "du", Help(kDuHelp, cloud) + extra,
      [du, where](const Context &ctx) { return RunDu(ctx, where, *du); },
      group);
  sub->add_option("PATH", du->path, "A cloud folder (default /)")
      ->type_name("");
  sub->add_option("--depth", du->depth,
                  "Only the folders at most N levels below PATH")
      ->type_name("N")
      ->check(NumberValue(0, 4096));
}

}  // namespace

void AddList(Commands &commands) {
  AddListing(commands, nullptr, Where::kLocal, "store", "");
}

void AddRemoteList(Commands &commands, CLI::App *group) {
  AddListing(commands, group, Where::kRemote, "remote cloud",
             ". Read as a desktop reads it, with the library's settings "
             "(CLOUDMGR_CATALOG, CLOUDMGR_STORE, ...) and the access token "
             "read from standard input (or asked for at a terminal)");
}

}  // namespace cloudmgr::tool
