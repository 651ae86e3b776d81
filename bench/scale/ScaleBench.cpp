// The load generator of `make bench-scale`: N desktops in N/4 stores, all
// in this one process (each an ICloudMgr of its own, signed in as a desktop
// role of its own), against the engines REMOTE_PG_ENV and REMOTE_S3_ENV
// describe (tools/remote/with-engines.sh). Each desktop polls the change
// feed every 5 s (with jitter), uploads a 64 KiB file every 30 s and
// downloads what the other desktops of its store wrote; a few desktops
// upload one large file. Prints one JSON document: throughput, the feed's
// latency (a file's commit on one desktop to its sight in another's feed),
// the calls' latencies, errors, the most server connections seen in
// pg_stat_activity (the desktops' and a pooler's, not the administrator's),
// and the CPU each engine used.
//
//   pcm_bench_scale [--desktops N] [--per-store 4] [--seconds S] [--poll 5]
//                   [--upload-every 30] [--file-size 65536]
//                   [--large-files K] [--large-size 16777216]
//                   [--idle-timeout SECONDS] [--workers 64] [--out FILE]
//                   [--catalog HOST:PORT] [--route NAME]
//
// --catalog sends the desktops' catalog calls to HOST:PORT (a pooler) in
// place of the server itself, and --route names the way they go in the
// figures ("direct" unless given). The administrator's connections (to
// provision and to count the server's connections) always go to the server.
// PG_PID_FILE in REMOTE_PG_ENV names the server's pid file when it is not
// beside that file; POOLER_PID_FILE, when given, adds the pooler's CPU.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudlib/ICloudMgr.h"
#include "cloudmgr/adapter/CloudMgr.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/remote/Admin.h"
#include "cloudmgr/remote/Pg.h"
#include "cloudmgr/remote/RemoteBackend.h"
#include "tests/engines/EngineFacts.h"
#include "tests/sinks/QuietSink.h"
#include "utf8/Utf8.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Times are in seconds and may be fractions, sizes are in bytes. ParseOptions checks the ranges
// and replaces a negative largeFiles, so the rest of the program sees a final count there.
struct Options {
  int desktops = 100;
  int perStore = 4;
  double seconds = 30;
  double poll = 5;
  double uploadEvery = 30;
  std::int64_t fileSize = 64 * 1024;
  int largeFiles = -1;  // -1: one per 50 desktops, at least one
  std::int64_t largeSize = 16 * 1024 * 1024;
  int idleTimeout = cloudmgr::remote::kDefaultIdleTimeoutSeconds;
  int workers = 64;
  std::string out;
  std::string catalogHost, catalogPort;  // empty: the server's own address
  std::string route = "direct";
};

// Ends the process with status 2. Being noreturn, it lets ParseOptions go on after a check with no
// fallback value. Go uses it too when the temporary folder can't be made; failed provisioning
// exits with 1 instead.
[[noreturn]] void Usage(const std::string &why) {
  std::fprintf(stderr, "pcm_bench_scale: %s\n", why.c_str());
  std::exit(2);
}

Options ParseOptions(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // Options come in pairs, so a name in last place is refused here, which also keeps the
    // argv[++i] below inside the array.
    if (i + 1 >= argc) Usage("no value for " + name);
    const std::string value = argv[++i];
    char *end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // The whole value must be a number: "5x" leaves end on the x, and an empty value leaves end at
    // the start. Negative numbers count as not numeric, so -1 can't be passed for --large-files;
    // leaving the option out is the way to get the default.
    const bool numeric = end != value.c_str() && *end == '\0' && number >= 0;
    // The three options that take text are handled before the numeric check, which would refuse
    // their values.
    if (name == "--out") {
      o.out = value;
      continue;
    }
    if (name == "--route") {
      o.route = value;
      continue;
    }
    if (name == "--catalog") {
      // The last colon divides host from port, so a host with colons of its own stays whole:
      // "a:b:6432" gives "a:b" and "6432". A colon in first or last place would leave one half
      // empty and is refused.
      const auto colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 ||
          colon + 1 == value.size()) {
        Usage("--catalog takes HOST:PORT, not " + value);
      }
      o.catalogHost = value.substr(0, colon);
      o.catalogPort = value.substr(colon + 1);
      continue;
    }
    if (!numeric) Usage(name + " takes a number, not " + value);
    if (name == "--desktops") {
      // The cast cuts off a fraction, so 4.9 desktops become 4. The range check after the loop
      // sees the value already cut.
      o.desktops = static_cast<int>(number);
    } else if (name == "--per-store") {
      o.perStore = static_cast<int>(number);
    } else if (name == "--seconds") {
      o.seconds = number;
    } else if (name == "--poll") {
      o.poll = number;
    } else if (name == "--upload-every") {
      o.uploadEvery = number;
    } else if (name == "--file-size") {
      o.fileSize = static_cast<std::int64_t>(number);
    } else if (name == "--large-files") {
      o.largeFiles = static_cast<int>(number);
    } else if (name == "--large-size") {
      o.largeSize = static_cast<std::int64_t>(number);
    } else if (name == "--idle-timeout") {
      o.idleTimeout = static_cast<int>(number);
    } else if (name == "--workers") {
      o.workers = static_cast<int>(number);
    } else {
      Usage("unknown option " + name);
    }
  }
  // A store needs two desktops because a desktop ignores its own files in the feed: alone in its
  // store it would give no feed latency and no downloads.
  if (o.desktops < 2 || o.perStore < 2 || o.seconds <= 0 || o.poll <= 0 ||
      o.uploadEvery <= 0 || o.workers < 1 || o.idleTimeout < 1) {
    Usage("--desktops and --per-store at least 2; times and --workers > 0");
  }
  // With 100 desktops this gives 2 large files, with 30 it gives max(1, 0) = 1. An explicit 0 is
  // kept and turns the large uploads off.
  if (o.largeFiles < 0) o.largeFiles = std::max(1, o.desktops / 50);
  return o;
}

// Keeps the fraction of a millisecond; callers that want seconds divide by 1000.
double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Figures of one kind: values in milliseconds, and the failures by code.
class Figures {
 public:
  void Add(double ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(ms);
  }
  // Failures are grouped by the code's text, so E_FAIL is counted under "0x80004005". The cast to
  // unsigned keeps a negative HRESULT at eight digits, and the ten characters with their
  // terminator fit in the buffer.
  void Fail(HRESULT hr) {
    std::lock_guard<std::mutex> lock(mutex_);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    ++failures_[code];
  }
  long failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    long n = 0;
    for (const auto &entry : failures_) n += entry.second;
    return n;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }
  // p50, p95, p99 and the largest.
  void Report(Json &out, const std::string &prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sorts a copy, since the method is const and values_ keeps its order of arrival.
    std::vector<double> v = values_;
    std::sort(v.begin(), v.end());
    // Takes the value at the nearest rank, with no interpolation. For 10 values p50 is index 0.5 *
    // 9 + 0.5 = 5, and p95 is 0.95 * 9 + 0.5 = 9.05, so index 9, the largest. With no values it
    // gives null, so that "nothing measured" can't be read as 0 ms.
    const auto at = [&](double q) -> Json {
      if (v.empty()) return nullptr;
      const auto i =
          static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
      return std::round(v[i] * 10) / 10;
    };
    out[prefix + "_p50_ms"] = at(0.50);
    out[prefix + "_p95_ms"] = at(0.95);
    out[prefix + "_p99_ms"] = at(0.99);
    out[prefix + "_max_ms"] = v.empty() ? Json(nullptr) : Json(v.back());
    // The failures key is left out when there were none, so a reader of the JSON must allow for
    // its absence.
    if (!failures_.empty()) out[prefix + "_failures"] = failures_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> values_;
  std::map<std::string, long> failures_;
};

// Shared by the workers and the sinks of all desktops. Figures lock themselves and the byte
// counters are atomic; committed and seen are guarded by seenMutex. The feed figures stay empty
// during the load and are filled by Go once the transfers have ended.
struct Stats {
  Figures upload, download, poll, feed, signIn;
  std::atomic<std::int64_t> bytesUp{0}, bytesDown{0};
  // When each file was committed (its upload's completion), and when other
  // desktops saw it; paired at the end, since a feed may show a file before
  // its writer hears of the commit.
  std::mutex seenMutex;
  std::map<std::wstring, Clock::time_point> committed;
  std::vector<std::pair<std::wstring, Clock::time_point>> seen;
};

// One desktop's sink for its transfers: each transfer is known by its
// thread id, which may complete before the call that started it returns.
class DesktopSink final : public sinks::QuietSink {
 public:
  struct Transfer {
    bool upload = false;
    std::wstring cloud;
    fs::path local;  // a download's file, removed once it ended
    std::int64_t bytes = 0;
    Clock::time_point start;
  };
  explicit DesktopSink(Stats &stats) : stats_(stats) {}

  // Called after the starting call has returned the thread id. Either the completion is still to
  // come and the transfer is parked in running_, or it came first and its result waits in ended_.
  // Both sides look and store under the same mutex, so one of them always finds the other's entry
  // and the transfer is finished once.
  void Started(UINT tid, Transfer t) {
    std::optional<std::pair<HRESULT, Clock::time_point>> early;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = ended_.find(tid);
      if (it == ended_.end()) {
        running_[tid] = std::move(t);
        return;
      }
      early = it->second;
      ended_.erase(it);
    }
    // Runs outside the mutex, so the statistics' locks and the file removal don't hold up other
    // completions. t is still whole here, because it is moved from only on the branch that
    // returns.
    Finish(t, early->first, early->second);
  }
  // Counts transfers whose completion is still awaited. One that completed before Started was
  // called never enters running_.
  int running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(running_.size());
  }

  void OnBackgroundUploadComplete(HRESULT hr, UINT tid) override {
    // Taken before the lock, so that waiting for the mutex doesn't lengthen the measured latency.
    const auto now = Clock::now();
    Transfer t;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = running_.find(tid);
      if (it == running_.end()) {
        // The start isn't known yet, so the result and its time are kept for Started to pick up.
        ended_[tid] = {hr, now};
        return;
      }
      t = std::move(it->second);
      running_.erase(it);
    }
    Finish(t, hr, now);
  }

  void OnFileBegin(LPCTSTR) override {}
  void OnFileComplete(LPCTSTR, HRESULT) override {}
  void OnBackgroundUploadBegin() override {}
  using QuietSink::OnBackgroundUploadComplete;

 private:
  // The latency runs from just before the starting call to the completion, so time spent queued
  // behind other transfers is part of it. A failed transfer adds to the failures but gives no
  // latency and no bytes.
  void Finish(const Transfer &t, HRESULT hr, Clock::time_point end) {
    Figures &f = t.upload ? stats_.upload : stats_.download;
    if (hr == S_OK) {
      f.Add(Ms(end - t.start));
      (t.upload ? stats_.bytesUp : stats_.bytesDown) += t.bytes;
      if (t.upload) {
        std::lock_guard<std::mutex> lock(stats_.seenMutex);
        // This is the moment the writer heard of its commit, the zero point of the feed latency.
        // One map serves all stores because the path holds the desktop's index, which is unique in
        // the run.
        stats_.committed[t.cloud] = end;
      }
    } else {
      f.Fail(hr);
    }
    // Downloads are removed on failure too, so a long run doesn't fill the disk with them. An
    // upload's source is shared by the desktops and has to stay.
    if (!t.upload) {
      std::error_code ignored;
      fs::remove(t.local, ignored);
    }
  }
  Stats &stats_;
  std::mutex mutex_;
  std::map<UINT, Transfer> running_;
  std::map<UINT, std::pair<HRESULT, Clock::time_point>> ended_;
};

// Instances come from NewCloudMgr and have to go back through DeleteCloudMgr, not through a plain
// delete.
struct MgrDeleter {
  void operator()(ICloudMgr *mgr) const { cloudmgr::DeleteCloudMgr(mgr); }
};

// Held by pointer in desktops_, since the mutex makes it immovable and threads keep references to
// it. Provision fills in store, role and token, then SignIn makes mgr, sink and proxy; Work skips
// a desktop that lacks mgr or proxy.
struct Desktop {
  int index = 0;
  std::int64_t store = 0;
  std::string role;
  cloudmgr::remote::SecretText token;
  std::unique_ptr<ICloudMgr, MgrDeleter> mgr;
  std::unique_ptr<DesktopSink> sink;
  HCLOUDPROGRESSPROXY proxy = nullptr;
  fs::path dir;
  // The feed's revision up to which this desktop has read. It is 0 until a first poll succeeds and
  // moves on only after a poll that read its pages without an error.
  int revision = 0;
  int uploads = 0;
  bool large = false;  // uploads one large file during the run
  std::mutex mutex;    // one poll of the desktop at a time
};

std::wstring Wide(const std::string &text) { return utf8::DecodeReplace(text); }

// Desktop 7 writes under "/d7". Poll recognises the desktops' files by this form, so the two must
// change together.
std::wstring FolderOf(int desktop) { return L"/d" + std::to_wstring(desktop); }

// Stores and members in four administrator's sessions at once (a member's
// two SCRAM verifiers are computed here, which is most of its cost).
void Provision(const Options &o, const std::map<std::string, std::string> &pg,
               std::vector<std::unique_ptr<Desktop>> &desktops) {
  const std::string admin =
      "host=" + pg.at("PG_SOCKET_DIR") + " port=" + pg.at("PGPORT") +
      " dbname=" + pg.at("PGDATABASE") + " user=" + pg.at("PG_ADMIN_USER");
  // A random part in the role names keeps them apart from those an earlier run left in the same
  // server.
  const std::string prefix = "sb" + cloudmgr::RandomHex(3) + "_";
  // Rounds up: 10 desktops at 4 per store give (10 + 3) / 4 = 3 stores, the last one with 2
  // desktops.
  const int stores = (o.desktops + o.perStore - 1) / o.perStore;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  std::mutex failMutex;
  std::string failure;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // An exception that left the thread's function would end the process, so it is caught here
      // and reported after the join. The other threads go on with their stores until then.
      try {
        cloudmgr::remote::Admin a(
            admin, "",
            cloudmgr::remote::SecretText(pg.at("PG_ADMIN_PASSWORD")));
        // The atomic counter gives each store number to one thread. Store 2 at 4 per store covers
        // desktops 8 to 11, cut off at the number of desktops, so the threads write to different
        // Desktop objects and need no lock for them.
        for (int s = next++; s < stores; s = next++) {
          const std::int64_t store = a.CreateStore(
              "bench" + std::to_string(s) + "@example.org", 1ull << 40,
              0xFFFFFFFFu);  // never expires
          for (int k = s * o.perStore;
               k < std::min(o.desktops, (s + 1) * o.perStore); ++k) {
            Desktop &d = *desktops[static_cast<std::size_t>(k)];
            d.store = store;
            d.role = prefix + std::to_string(k);
            d.token = a.AddMember(d.role, store, true).access;
          }
        }
      } catch (const std::exception &e) {
        std::lock_guard<std::mutex> lock(failMutex);
        failure = e.what();
      }
    });
  }
  for (auto &t : threads) t.join();
  if (!failure.empty()) {
    std::fprintf(stderr, "pcm_bench_scale: provisioning failed: %s\n",
                 failure.c_str());
    std::exit(1);
  }
}

// CPU seconds of a process; a server's reaped children are counted with it
// (cutime, cstime), its living ones are added by the caller.
double CpuSeconds(int pid, bool withChildren) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that has ended, or can't be read, counts as 0 seconds.
  if (!std::getline(in, line)) return 0;
  // The second field is the command's name in parentheses and may itself hold spaces or
  // parentheses, so the fields are counted from the last one. The + 2 skips the parenthesis and
  // the space after it.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Fields from the state (3rd) on: utime is the 14th, so index 11 here.
  if (fields.size() < 15) return 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // User plus system time in clock ticks; indexes 13 and 14 hold the same two for children already
  // waited for. Dividing by the ticks per second gives seconds: 250 ticks at 100 per second are
  // 2.5 s.
  double t = std::stod(fields[11]) + std::stod(fields[12]);
  if (withChildren) t += std::stod(fields[13]) + std::stod(fields[14]);
  return t / tick;
}

// The engines' processes by name: "postgres" (the server and its children),
// and each Ceph daemon of the pid files beside CEPH_CONF.
std::map<std::string, int> EnginePids(
    const std::map<std::string, std::string> &pg,
    const std::map<std::string, std::string> &s3) {
  std::map<std::string, int> pids;
  const auto pidFile = pg.find("PG_PID_FILE");
  pids["postgres"] = engines::PidIn(
      pidFile != pg.end()
          ? fs::path(pidFile->second)
          : fs::path(std::getenv("REMOTE_PG_ENV")).parent_path() /
                "postgres.pid");
  const auto pooler = pg.find("POOLER_PID_FILE");
  if (pooler != pg.end()) pids["pgbouncer"] = engines::PidIn(pooler->second);
  const auto conf = s3.find("CEPH_CONF");
  if (conf != s3.end()) {
    std::error_code ec;
    // The error_code form gives an empty range when there is no run folder, so the figures then
    // simply lack the daemons.
    for (const auto &e : fs::directory_iterator(
             fs::path(conf->second).parent_path() / "run", ec)) {
      if (e.path().extension() == ".pid") {
        // The key is the file's name without its last extension: "osd.0.pid" gives "osd.0". These
        // keys become the names under cpu_cores.
        pids[e.path().stem().string()] = engines::PidIn(e.path());
      }
    }
  }
  return pids;
}

// Totals since each process started, so a caller has to subtract two readings. PostgreSQL serves
// each connection in a child process: living children are summed from /proc, and the time of those
// that ended is in the server's own child counters, so a connection closed between two readings
// isn't lost.
std::map<std::string, double> EngineCpu(
    const std::map<std::string, int> &pids) {
  std::map<std::string, double> cpu;
  for (const auto &[name, pid] : pids) {
    double t = CpuSeconds(pid, name == "postgres");
    if (name == "postgres") {
      for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string child = e.path().filename().string();
        // Only the entries of /proc that begin with a digit are processes; others, such as
        // "meminfo", are passed over.
        if (!std::isdigit(static_cast<unsigned char>(child[0]))) continue;
        if (engines::ParentOf(child) == pid)
          t += CpuSeconds(std::stoi(child), false);
      }
    }
    cpu[name] = t;
  }
  return cpu;
}

// User and system time of this whole process, all threads together, also as a total since its
// start.
double OwnCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Due work of the desktops, run by a few worker threads.
class Schedule {
 public:
  // kPoll and kUpload are put back by Work after each turn; kLarge runs once for a desktop.
  enum Kind { kPoll, kUpload, kLarge };
  struct Job {
    Clock::time_point due;
    int desktop;
    Kind kind;
    // Together with std::greater this puts the earliest due time on top; the queue's default order
    // would put the latest there.
    bool operator>(const Job &o) const { return due > o.due; }
  };
  void Add(Job job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push(job);
    // The new job may be due before the one the workers are waiting for, so one of them is woken
    // to look at the top again.
    cv_.notify_one();
  }
  // The next due job; false once stopped.
  bool Next(Job &job) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After any wake-up the state is read afresh: another worker may have taken the job, an
    // earlier one may have arrived, or the schedule may have stopped. Stopping is checked first,
    // so jobs that are due but not yet taken are dropped.
    for (;;) {
      if (stopped_) return false;
      if (!jobs_.empty() && jobs_.top().due <= Clock::now()) {
        job = jobs_.top();
        jobs_.pop();
        return true;
      }
      if (jobs_.empty()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, jobs_.top().due);
      }
    }
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    // Wakes all waiting workers, or those asleep until a later job would hold up the join in Go. A
    // job already handed out is still carried through.
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::priority_queue<Job, std::vector<Job>, std::greater<Job>> jobs_;
  bool stopped_ = false;
};

class Run {
 public:
  Run(Options o, std::map<std::string, std::string> pg,
      std::map<std::string, std::string> s3)
      : o_(std::move(o)), pg_(std::move(pg)), s3_(std::move(s3)) {}

  // Works in a fixed order: source files, desktops, provisioning, sign-in, the timed load, the
  // wait for open transfers, then the report. Baselines are read just before the load starts, so
  // provisioning and sign-in don't enter the rates or the CPU figures.
  Json Go() {
    char pattern[] = "/tmp/pcm-bench-scale-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why pattern is an array and not a
    // pointer to a literal.
    if (::mkdtemp(pattern) == nullptr) Usage("no temporary folder");
    root_ = pattern;
    // Two source files serve the uploads of all desktops, so the disk needed for them doesn't grow
    // with the number of desktops.
    WriteFile(root_ / "small", o_.fileSize);
    WriteFile(root_ / "large", o_.largeSize);
    for (int i = 0; i < o_.desktops; ++i) {
      auto d = std::make_unique<Desktop>();
      d->index = i;
      d->dir = root_ / ("d" + std::to_string(i));
      fs::create_directories(d->dir);
      desktops_.push_back(std::move(d));
    }
    // The fixed seed picks the same desktops in each run with the same options, which keeps runs
    // comparable.
    std::mt19937 pickLarge(7);
    for (int i = 0; i < std::min(o_.largeFiles, o_.desktops); ++i) {
      desktops_[pickLarge() % desktops_.size()]->large = true;
    }
    auto t = Clock::now();
    Provision(o_, pg_, desktops_);
    const double provisionS = Ms(Clock::now() - t) / 1000;
    std::fprintf(stderr, "== %d desktops in %d stores provisioned in %.1f s\n",
                 o_.desktops, (o_.desktops + o_.perStore - 1) / o_.perStore,
                 provisionS);

    admin_ = AdminConnection();
    std::atomic<bool> sampling{true};
    std::atomic<long> serverMax{0}, poolMax{0};
    // Has a connection of its own, since this thread uses admin_ meanwhile. It starts before the
    // sign-in, so the burst of new connections there counts towards the maximum. A peak shorter
    // than the 250 ms between samples can be missed.
    std::thread sampler([&] {
      auto conn = AdminConnection();
      while (sampling) {
        try {
          const long n = static_cast<long>(
              conn->Exec("SELECT count(*) FROM pg_stat_activity "
                         "WHERE backend_type = 'client backend' "
                         "AND usename <> current_user")
                  .int64(0, 0));
          // Reading and then storing needs no compare-and-swap, because this thread is the sole
          // writer; the atomic is for Go, which reads it at the end.
          serverMax = std::max<long>(serverMax, n);
        } catch (const std::exception &) {
          // Counted at the next sample.
        }
        poolMax = std::max<long>(
            poolMax,
            static_cast<long>(cloudmgr::remote::Pool::Instance().OpenCount()));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });

    t = Clock::now();
    Parallel([&](Desktop &d) { SignIn(d); });
    const double signInS = Ms(Clock::now() - t) / 1000;
    std::fprintf(stderr, "== signed in in %.1f s\n", signInS);

    // The processes are looked up once and both CPU readings use this map, so each name in
    // cpuBefore is also in cpuAfter, as the at() in the report requires.
    const auto pids = EnginePids(pg_, s3_);
    const auto cpuBefore = EngineCpu(pids);
    const auto xactsBefore = Transactions();
    const double ownBefore = OwnCpuSeconds();
    start_ = Clock::now();
    // Set before the workers start, because Poll compares the time with end_ from their threads.
    end_ = start_ +
           std::chrono::milliseconds(static_cast<long long>(o_.seconds * 1000));
    std::mt19937 rng(11);
    // A random moment in the first given seconds. Spreading the first jobs over a full interval
    // avoids one burst at the start: 100 desktops polling every 5 s begin at about 20 polls per
    // second. The seed is fixed, so the spread is the same in each run.
    const auto within = [&](double seconds) {
      return start_ + std::chrono::milliseconds(static_cast<long long>(
                          std::uniform_real_distribution<double>(
                              0, seconds * 1000)(rng)));
    };
    for (auto &d : desktops_) {
      schedule_.Add({within(o_.poll), d->index, Schedule::kPoll});
      schedule_.Add({within(o_.uploadEvery), d->index, Schedule::kUpload});
      if (d->large) {
        // Large uploads begin in the first half of the run, which leaves them at least the other
        // half to finish in.
        schedule_.Add({within(o_.seconds / 2), d->index, Schedule::kLarge});
      }
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < o_.workers; ++i) {
      workers.emplace_back([this] { Work(); });
    }
    std::this_thread::sleep_until(end_);
    schedule_.Stop();
    for (auto &w : workers) w.join();
    // Measured rather than taken from --seconds, since the workers finish the calls they are in
    // after Stop. The readings that follow are taken at once, before the wait for transfers, so
    // they cover about the same span as wall.
    const double wall = Ms(Clock::now() - start_) / 1000;
    const auto cpuAfter = EngineCpu(pids);
    const auto xactsAfter = Transactions();
    const double ownAfter = OwnCpuSeconds();
    // Transfers still running are waited for (a minute at most).
    for (int i = 0; i < 600 && Running() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int unfinished = Running();
    sampling = false;
    sampler.join();

    Json out;
    out["desktops"] = o_.desktops;
    out["stores"] = (o_.desktops + o_.perStore - 1) / o_.perStore;
    out["route"] = o_.route;
    out["seconds"] = std::round(wall * 10) / 10;
    out["cores"] = std::thread::hardware_concurrency();
    out["idle_timeout_s"] = o_.idleTimeout;
    out["server_max_connections"] = std::stol(
        admin_->Exec("SELECT current_setting('max_connections')").text(0, 0));
    out["server_connections_max"] = serverMax.load();
    out["client_pool_connections_max"] = poolMax.load();
    // Transfers still open after the wait count as errors, so a hanging one can't pass unnoticed.
    // The feed has no failures of its own; a failed read of it is in the poll figures.
    const long errors = stats_.upload.failures() + stats_.download.failures() +
                        stats_.poll.failures() + stats_.signIn.failures() +
                        unfinished;
    out["errors"] = errors;
    out["unfinished_transfers"] = unfinished;
    out["uploads"] = stats_.upload.count();
    out["uploads_per_s"] =
        std::round(static_cast<double>(stats_.upload.count()) / wall * 10) / 10;
    out["downloads"] = stats_.download.count();
    out["downloads_per_s"] =
        std::round(static_cast<double>(stats_.download.count()) / wall * 10) /
        10;
    // Each catalog call is one statement in a transaction of its own.
    out["catalog_transactions_per_s"] = std::round(
        static_cast<double>(xactsAfter.first - xactsBefore.first) / wall);
    out["catalog_sessions_per_s"] = std::round(
        static_cast<double>(xactsAfter.second - xactsBefore.second) / wall);
    out["polls"] = stats_.poll.count();
    out["polls_per_s"] =
        std::round(static_cast<double>(stats_.poll.count()) / wall * 10) / 10;
    // Whole MiB, rounded down: 100 files of 65536 bytes are 6553600 bytes, shown as 6.
    out["mib_up"] = stats_.bytesUp.load() >> 20;
    out["mib_down"] = stats_.bytesDown.load() >> 20;
    out["large_files"] = std::min(o_.largeFiles, o_.desktops);
    {
      std::lock_guard<std::mutex> lock(stats_.seenMutex);
      // Each sight by a desktop is one sample, so a file seen by three others counts three times.
      // A file whose upload never reported success has no commit time and is left out. If the feed
      // showed a file before its writer heard of the commit, the difference is negative and counts
      // as 0.
      for (const auto &[path, when] : stats_.seen) {
        auto it = stats_.committed.find(path);
        if (it != stats_.committed.end()) {
          stats_.feed.Add(std::max(0.0, Ms(when - it->second)));
        }
      }
    }
    out["feed_seen"] = stats_.feed.count();
    stats_.feed.Report(out, "feed_latency");
    stats_.upload.Report(out, "upload_latency");
    stats_.download.Report(out, "download_latency");
    stats_.poll.Report(out, "poll_call");
    stats_.signIn.Report(out, "sign_in");
    out["provision_s"] = std::round(provisionS * 10) / 10;
    out["sign_in_s"] = std::round(signInS * 10) / 10;
    Json cpu;
    for (const auto &[name, before] : cpuBefore) {
      // CPU seconds per second of the run, that is, the average number of cores in use: 15 CPU
      // seconds over 30 s give 0.5.
      cpu[name] = std::round((cpuAfter.at(name) - before) / wall * 100) / 100;
    }
    cpu["load_generator"] =
        std::round((ownAfter - ownBefore) / wall * 100) / 100;
    out["cpu_cores"] = cpu;

    // Each proxy goes back to the instance that made it, so this has to come before the desktops
    // are cleared.
    for (auto &d : desktops_) {
      if (d->proxy != nullptr) d->mgr->ReleaseProgressProxy(d->proxy);
    }
    desktops_.clear();  // releases the instances and their connections
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    return out;
  }

 private:
  // Opens a new connection on each call, over the server's socket folder and so past any --catalog
  // address.
  std::unique_ptr<cloudmgr::remote::Connection> AdminConnection() const {
    cloudmgr::remote::Credentials creds;
    creds.conninfo =
        "host=" + pg_.at("PG_SOCKET_DIR") + " port=" + pg_.at("PGPORT") +
        " dbname=" + pg_.at("PGDATABASE") + " user=" + pg_.at("PG_ADMIN_USER");
    creds.password = cloudmgr::remote::SecretText(pg_.at("PG_ADMIN_PASSWORD"));
    return std::make_unique<cloudmgr::remote::Connection>(creds);
  }

  // Transactions and sessions (sign-ins) of the catalog's database so far
  // (the statistics lag by up to half a second).
  std::pair<std::int64_t, std::int64_t> Transactions() const {
    const cloudmgr::remote::Rows rows = admin_->Exec(
        "SELECT xact_commit + xact_rollback, sessions FROM pg_stat_database "
        "WHERE datname = current_database()");
    return {rows.int64(0, 0), rows.int64(0, 1)};
  }

  // Pseudo-random bytes, so the content doesn't compress the way a file of zeros would. The size
  // is the seed, which makes the content the same in each run.
  static void WriteFile(const fs::path &path, std::int64_t size) {
    std::string data(static_cast<std::size_t>(size), '\0');
    std::mt19937 rng(static_cast<unsigned>(size));
    for (auto &c : data) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary) << data;
  }

  // Runs the job once for each desktop on at most 32 threads and returns when all have ended. A
  // desktop is handed to one thread, so the job may change it without a lock.
  void Parallel(const std::function<void(Desktop &)> &job) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < std::min(o_.workers, 32); ++i) {
      threads.emplace_back([&] {
        for (std::size_t k = next++; k < desktops_.size(); k = next++) {
          job(*desktops_[k]);
        }
      });
    }
    for (auto &t : threads) t.join();
  }

  // Builds the desktop's instance, sink and proxy, signs in and makes its folder. When the sign-in
  // fails, mgr and proxy remain set, so the desktop's later jobs still run and their failures are
  // counted too.
  void SignIn(Desktop &d) {
    cloudmgr::RemoteSettings s;
    const auto ca = pg_.find("PG_CA_FILE");
    // An empty PG_CA_FILE counts as none. The choice also decides the host name used when
    // --catalog gives no other.
    const bool tls = ca != pg_.end() && !ca->second.empty();
    const std::string host = !o_.catalogHost.empty() ? o_.catalogHost
                             : tls                   ? "localhost"
                                                     : "127.0.0.1";
    const std::string port =
        !o_.catalogPort.empty() ? o_.catalogPort : pg_.at("PGPORT");
    s.catalog = "host=" + host + " port=" + port +
                " dbname=" + pg_.at("PGDATABASE") + " user=" + d.role;
    if (tls) s.caFile = ca->second;
    // The connection pool is one for the whole process, so the limit has to grow with the
    // desktops: 100 of them get 800.
    s.maxConnections = 8 * o_.desktops;  // as if each had its own process
    s.idleTimeoutSeconds = o_.idleTimeout;
    d.mgr.reset(
        cloudmgr::NewCloudMgr(cloudmgr::RemoteBackendProvider(std::move(s))));
    d.mgr->SetInitInfo(L"Bench", L"1.0", L"Retail", L"100", L"SR1", nullptr,
                       L"en_US");
    d.sink = std::make_unique<DesktopSink>(stats_);
    d.proxy = d.mgr->CreateProgressProxy(d.sink.get());
    // The time covers Authorize alone, not the building of the instance or the folder made
    // afterwards.
    const auto t = Clock::now();
    int code = -1;
    const HRESULT hr = d.mgr->Authorize(Wide(d.token.text()).c_str(), &code);
    if (hr != S_OK) {
      stats_.signIn.Fail(hr);
      return;
    }
    stats_.signIn.Add(Ms(Clock::now() - t));
    ICloudItemList *items = d.mgr->CreateItemList();
    items->AddItem(FolderOf(d.index).c_str(), nullptr, L"Template", nullptr,
                   nullptr, nullptr, nullptr);
    int server = -1;
    const HRESULT made = d.mgr->CreateFolder(items, &server);
    d.mgr->ReleaseItemList(items);
    // Counted with the sign-ins, so one desktop can have both a latency and a failure there.
    if (made != S_OK) stats_.signIn.Fail(made);
  }

  int Running() {
    int n = 0;
    for (auto &d : desktops_) {
      if (d->sink) n += d->sink->running();
    }
    return n;
  }

  // Between 0.8 and 1.2 times the interval from now: 5 s becomes 4 to 6 s, which keeps the
  // desktops from falling into step. Each thread has its own generator, since a shared one would
  // need a lock.
  Clock::time_point Jittered(double seconds) {
    thread_local std::mt19937 rng(std::random_device{}());
    const double f = std::uniform_real_distribution<double>(0.8, 1.2)(rng);
    return Clock::now() + std::chrono::milliseconds(
                              static_cast<long long>(seconds * f * 1000));
  }

  // The loop of one worker. A repeating job is added again only after its turn has ended, so a
  // desktop has one poll waiting or running at a time, and slow calls stretch the interval instead
  // of piling up work.
  void Work() {
    Schedule::Job job{};
    while (schedule_.Next(job)) {
      Desktop &d = *desktops_[static_cast<std::size_t>(job.desktop)];
      // Skipping without adding the job again takes such a desktop out of the rest of the run.
      if (!d.mgr || d.proxy == nullptr) continue;
      switch (job.kind) {
        case Schedule::kPoll:
          Poll(d);
          schedule_.Add({Jittered(o_.poll), d.index, Schedule::kPoll});
          break;
        case Schedule::kUpload:
          Upload(d, false);
          schedule_.Add({Jittered(o_.uploadEvery), d.index, Schedule::kUpload});
          break;
        case Schedule::kLarge:
          Upload(d, true);
          break;
      }
    }
  }

  void Upload(Desktop &d, bool large) {
    // Gives "/d7/f7_3" for a small file and "/d7/f7_3.large" for a large one. Poll looks for the
    // "/f" and Download takes the size from the ".large", so both depend on this form.
    const std::wstring cloud =
        FolderOf(d.index) + L"/f" + std::to_wstring(d.index) + L"_" +
        std::to_wstring(d.uploads++) + (large ? L".large" : L"");
    const fs::path local = root_ / (large ? "large" : "small");
    ICloudItemList *items = d.mgr->CreateItemList();
    items->AddItem(cloud.c_str(), Wide(local.string()).c_str(), nullptr,
                   nullptr, nullptr, nullptr, nullptr);
    UINT tid = 0;
    const auto start = Clock::now();
    const HRESULT hr = d.mgr->UploadFolderFile(items, d.proxy, &tid);
    d.mgr->ReleaseItemList(items);
    // A transfer that didn't start is counted here and not given to the sink, where it would wait
    // for a completion and show up as unfinished.
    if (hr != S_OK) {
      stats_.upload.Fail(hr);
      return;
    }
    DesktopSink::Transfer t;
    t.upload = true;
    t.cloud = cloud;
    t.bytes = large ? o_.largeSize : o_.fileSize;
    t.start = start;
    d.sink->Started(tid, std::move(t));
  }

  // Reads the feed after the desktop's last revision; files of the other
  // desktops are noted as seen and downloaded.
  void Poll(Desktop &d) {
    std::lock_guard<std::mutex> lock(d.mutex);
    const auto start = Clock::now();
    // Both calls get the same page size, or the page numbers wouldn't match the count.
    constexpr int kPageSize = 200;
    int pages = 0, latest = 0, server = -1;
    HRESULT hr = d.mgr->GetChangePageCount(&pages, &latest, kPageSize,
                                           d.revision, 0, &server);
    std::vector<std::wstring> fresh;
    // Stops at the first error. The revision then stays where it was, so the next poll asks for
    // the same changes again.
    for (int i = 1; hr == S_OK && i <= pages; ++i) {  // pages count from 1
      ICloudChangeList *list = d.mgr->CreateChangeList();
      hr = d.mgr->GetChangePage(list, i, kPageSize, nullptr, d.revision, -1,
                                &server);
      for (UINT k = 0; hr == S_OK && k < list->GetCount(); ++k) {
        ICloudChangeEntry *e = list->GetChange(k);
        if (e == nullptr) continue;
        const int length = e->GetTextLength();
        std::wstring text(static_cast<std::size_t>(std::max(0, length)), L'\0');
        if (length > 0 && e->GetText(text.data(), length) == S_OK) {
          // Cuts the text at its terminator, in case the reported length includes it; an extra
          // null character would keep the path from matching its entry in committed.
          text.resize(std::wcslen(text.c_str()));
          fresh.push_back(text);
        }
      }
      d.mgr->ReleaseChangeList(list);
    }
    // One time for the whole poll, taken after the last page. It ends the poll's latency and is
    // also the moment at which its files count as seen.
    const auto now = Clock::now();
    if (hr != S_OK) {
      stats_.poll.Fail(hr);
      return;
    }
    stats_.poll.Add(Ms(now - start));
    const int before = d.revision;
    d.revision = latest;
    if (before == 0) return;  // the first look: what was there already
    // The closing slash matters: without it desktop 1 would take "/d12/f12_0" for a file of its
    // own.
    const std::wstring own = FolderOf(d.index) + L"/";
    for (const std::wstring &path : fresh) {
      // Keeps files of other desktops: "/d3/f3_0" passes, while the folder "/d3" lacks the "/f"
      // and is dropped.
      if (path.rfind(L"/d", 0) != 0 || path.rfind(own, 0) == 0 ||
          path.find(L"/f") == std::wstring::npos) {
        continue;
      }
      {
        std::lock_guard<std::mutex> seen(stats_.seenMutex);
        stats_.seen.emplace_back(path, now);
      }
      // No download starts after the end of the run, which keeps the final wait short; the sight
      // of the file is still noted.
      if (Clock::now() < end_) Download(d, path);
    }
  }

  void Download(Desktop &d, const std::wstring &cloud) {
    // The counter runs over all desktops, so two downloads never share a local file, even when one
    // desktop has several open.
    const fs::path local = d.dir / ("r" + std::to_string(downloads_++));
    ICloudItemList *items = d.mgr->CreateItemList();
    items->AddItem(cloud.c_str(), Wide(local.string()).c_str(), nullptr,
                   nullptr, nullptr, nullptr, nullptr);
    UINT tid = 0;
    const auto start = Clock::now();
    const HRESULT hr = d.mgr->DownloadFiles(items, d.proxy, &tid);
    d.mgr->ReleaseItemList(items);
    if (hr != S_OK) {
      stats_.download.Fail(hr);
      return;
    }
    DesktopSink::Transfer t;
    t.cloud = cloud;
    t.local = local;
    // The size is inferred from the name and not measured: ".large" is six characters long, and
    // any other file has the small size.
    t.bytes =
        cloud.size() > 6 && cloud.compare(cloud.size() - 6, 6, L".large") == 0
            ? o_.largeSize
            : o_.fileSize;
    t.start = start;
    d.sink->Started(tid, std::move(t));
  }

  const Options o_;
  const std::map<std::string, std::string> pg_, s3_;
  fs::path root_;
  std::vector<std::unique_ptr<Desktop>> desktops_;
  std::unique_ptr<cloudmgr::remote::Connection> admin_;
  // The sinks hold a reference to this, and Go clears desktops_ before it returns, so no sink
  // outlives it.
  Stats stats_;
  Schedule schedule_;
  std::atomic<long> downloads_{0};
  // Written by Go before the workers start and only read afterwards, so they need no lock.
  Clock::time_point start_, end_;
};

}  // namespace

int main(int argc, char **argv) {
  const Options o = ParseOptions(argc, argv);
  auto pg = engines::ReadEnvFile("REMOTE_PG_ENV");
  auto s3 = engines::ReadEnvFile("REMOTE_S3_ENV");
  if (pg.empty() || s3.empty()) {
    Usage(
        "REMOTE_PG_ENV and REMOTE_S3_ENV name no engines "
        "(run under tools/remote/with-engines.sh)");
  }
  // Many desktops hold many sockets: take every descriptor allowed.
  rlimit files{};
  // Raising the soft limit as far as the hard one needs no privilege. If the limit can't be read,
  // the run goes on with what it has.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Every desktop's transfers run as they would in a process of its own.
  ::setenv("CLOUDMGR_MAX_TRANSFERS", "8", 1);
  // The descriptor limit and the environment are set before this point, because Go starts threads
  // and creates the instances that depend on them.
  Run run(o, std::move(pg), std::move(s3));
  const Json result = run.Go();
  const std::string text = result.dump(1);
  // Progress and errors go to stderr, so standard output holds the JSON document alone and can be
  // piped on.
  if (o.out.empty()) {
    std::printf("%s\n", text.c_str());
  } else {
    std::ofstream(o.out) << text << '\n';
  }
  return 0;
}
