// Power cuts, enumerated: a workload runs with an observer on every file-system effect
// (creates, writes, syncs, renames, removes, directory syncs). At each effect the states a
// file system may expose after a cut there are built: names created, renamed or removed since
// the directory was last synced may or may not have persisted (any subset, in order), and each
// file holds its last synced content, its current content, or something in between (a torn
// append cut at a sector boundary, a mix of old and new pages). Each state is opened by a fresh
// engine, which must succeed and find the state after some prefix of the logged entries that holds
// at least every entry flushed (with Durability::kFsync: every entry acknowledged).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/fs_events.h"
#include "crash_harness.h"
#include "test_util.h"

namespace norvex::testing {
namespace {

namespace fs = std::filesystem;
using crash::Kind;
using crash::Model;
using crash::Op;
using storage::engine::Durability;

struct Content {
  std::shared_ptr<const std::string> bytes;
  std::uint64_t hash = 0;
  bool operator==(const Content& o) const { return hash == o.hash && *bytes == *o.bytes; }
};

Content make_content(std::string bytes) {
  const std::uint64_t h = std::hash<std::string>{}(bytes);
  return {std::make_shared<const std::string>(std::move(bytes)), h};
}

const Content& empty_content() {
  static const Content empty = make_content("");
  return empty;
}

// A file, told apart from later files that reuse its inode number.
using FileId = std::uint64_t;

struct NameOp {
  enum { kCreate, kRename, kRemove } kind;
  std::string from, to;
  FileId ino = 0;
};

// What the file system could expose after a cut at one moment, and what the database must
// then hold: the state after `lo` to `hi` logged entries.
struct CrashPoint {
  std::map<std::string, FileId> durable_names;
  std::vector<NameOp> pending;  // since the last directory sync
  std::map<FileId, Content> synced;
  std::map<FileId, Content> current;
  std::size_t lo = 0, hi = 0;
};

// Follows the directory `dir` through the observer's events.
class FsModel {
 public:
  explicit FsModel(std::string dir) : dir_(std::move(dir)) {}

  void on_event(fs_events::Kind kind, const std::string& path, const std::string& to) {
    if (!inside(path) && !(kind == fs_events::Kind::kSyncDir && path == dir_)) return;
    switch (kind) {
      case fs_events::Kind::kCreate:
        pending_.push_back({NameOp::kCreate, name_of(path), {}, new_file(path)});
        break;
      case fs_events::Kind::kRename:
        pending_.push_back({NameOp::kRename, name_of(path), name_of(to), ino_of(to)});
        break;
      case fs_events::Kind::kRemove:
        pending_.push_back({NameOp::kRemove, name_of(path), {}, 0});
        break;
      case fs_events::Kind::kSync:
        if (const FileId ino = ino_of(path)) synced_[ino] = read(path);
        break;
      case fs_events::Kind::kSyncDir:
        durable_names_ = listing();
        pending_.clear();
        break;
      case fs_events::Kind::kWrite:
        break;
    }
    CrashPoint p;
    for (const auto& [name, ino] : listing()) seen_[ino] = read(dir_ + "/" + name);
    p.durable_names = durable_names_;
    p.pending = pending_;
    p.synced = synced_;
    p.current = seen_;
    p.lo = lo_;
    p.hi = hi_;
    points_.push_back(std::move(p));
  }

  void set_bounds(std::size_t lo, std::size_t hi) {
    lo_ = lo;
    hi_ = hi;
  }
  std::vector<CrashPoint> take_points() { return std::exchange(points_, {}); }

 private:
  bool inside(const std::string& path) const {
    return path.size() > dir_.size() && path.compare(0, dir_.size(), dir_) == 0 &&
           path[dir_.size()] == '/';
  }
  std::string name_of(const std::string& path) const { return path.substr(dir_.size() + 1); }
  FileId ino_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    const auto [it, added] = files_.try_emplace(st.st_ino, next_file_);
    if (added) ++next_file_;
    return it->second;
  }
  FileId new_file(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    files_[st.st_ino] = next_file_;
    return next_file_++;
  }
  static Content read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return make_content(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::map<std::string, FileId> listing() {
    std::map<std::string, FileId> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (!entry.is_regular_file() || entry.path().filename() == "LOCK") continue;
      out[entry.path().filename().string()] = ino_of(entry.path().string());
    }
    return out;
  }

  std::string dir_;
  std::map<ino_t, FileId> files_;
  FileId next_file_ = 1;
  std::map<std::string, FileId> durable_names_;
  std::vector<NameOp> pending_;
  std::map<FileId, Content> synced_;
  std::map<FileId, Content> seen_;  // kept for files renamed over or removed
  std::size_t lo_ = 0, hi_ = 0;
  std::vector<CrashPoint> points_;
};

using State = std::map<std::string, Content>;

// The states a cut at `p` may leave, at most `cap` of them, always including the two extremes
// (nothing unsynced persisted; everything persisted).
std::vector<State> states_of(const CrashPoint& p, std::mt19937_64& rng, std::size_t cap) {
  // Namespaces: every subset of the pending name operations (applied in order) when there are
  // few, else every prefix and some random subsets.
  std::vector<std::vector<bool>> subsets;
  const std::size_t k = p.pending.size();
  if (k <= 4) {
    for (std::size_t mask = 0; mask < (std::size_t{1} << k); ++mask) {
      std::vector<bool> s(k);
      for (std::size_t i = 0; i < k; ++i) s[i] = (mask >> i) & 1;
      subsets.push_back(s);
    }
  } else {
    for (std::size_t n = 0; n <= k; ++n) {
      std::vector<bool> s(k, false);
      std::fill(s.begin(), s.begin() + static_cast<long>(n), true);
      subsets.push_back(s);
    }
    for (int r = 0; r < 6; ++r) {
      std::vector<bool> s(k);
      for (std::size_t i = 0; i < k; ++i) s[i] = rng() % 2 == 0;
      subsets.push_back(s);
    }
  }
  auto synced = [&](FileId ino) -> const Content& {
    const auto it = p.synced.find(ino);
    return it == p.synced.end() ? empty_content() : it->second;
  };
  auto current = [&](FileId ino) -> const Content& {
    const auto it = p.current.find(ino);
    return it == p.current.end() ? synced(ino) : it->second;
  };
  std::vector<State> out;
  std::set<std::uint64_t> keys;
  auto add = [&](State s) {
    std::uint64_t key = 1469598103934665603ull;
    for (const auto& [name, c] : s)
      key = (key ^ std::hash<std::string>{}(name) ^ c.hash) * 1099511628211ull;
    if (keys.insert(key).second) out.push_back(std::move(s));
  };
  for (const auto& subset : subsets) {
    std::map<std::string, FileId> names = p.durable_names;
    for (std::size_t i = 0; i < k; ++i) {
      if (!subset[i]) continue;
      const NameOp& op = p.pending[i];
      if (op.kind == NameOp::kCreate) {
        names[op.from] = op.ino;
      } else if (op.kind == NameOp::kRename) {
        const auto it = names.find(op.from);
        if (it == names.end()) continue;  // its creation did not persist
        const FileId ino = it->second;
        names.erase(it);
        names[op.to] = ino;
      } else {
        names.erase(op.from);
      }
    }
    std::vector<std::pair<std::string, FileId>> files(names.begin(), names.end());
    auto build = [&](const std::function<Content(std::size_t, FileId)>& pick) {
      State s;
      for (std::size_t i = 0; i < files.size(); ++i) s[files[i].first] = pick(i, files[i].second);
      add(std::move(s));
    };
    build([&](std::size_t, FileId ino) { return synced(ino); });
    build([&](std::size_t, FileId ino) { return current(ino); });
    for (std::size_t j = 0; j < files.size(); ++j) {
      const FileId ino_j = files[j].second;
      if (synced(ino_j) == current(ino_j)) continue;
      // One file behind (or ahead of) all the others.
      build([&](std::size_t i, FileId ino) { return i == j ? synced(ino) : current(ino); });
      build([&](std::size_t i, FileId ino) { return i == j ? current(ino) : synced(ino); });
      // Between its synced and its current content: a torn append, or a mix of pages.
      const std::string& a = *synced(ino_j).bytes;
      const std::string& b = *current(ino_j).bytes;
      std::string torn;
      if (b.size() > a.size() && b.compare(0, a.size(), a) == 0) {
        // Disks write whole sectors: an append persists up to a sector boundary.
        constexpr std::size_t kSector = 512;
        const std::size_t cut = a.size() + 1 + rng() % (b.size() - a.size());
        torn = b.substr(0, std::min(b.size(), (cut + kSector - 1) / kSector * kSector));
      } else {
        torn = b;
        for (std::size_t page = 0; page < torn.size(); page += 4096) {
          if (rng() % 2 == 0) continue;
          for (std::size_t x = page; x < std::min(torn.size(), page + 4096); ++x) {
            torn[x] = x < a.size() ? a[x] : '\0';
          }
        }
      }
      const Content mixed = make_content(std::move(torn));
      build([&](std::size_t i, FileId ino) { return i == j ? mixed : current(ino); });
    }
  }
  if (out.size() > cap) {
    std::shuffle(out.begin() + 2, out.end(), rng);
    out.resize(cap);
  }
  return out;
}

// " name(size)" for each file.
std::string describe(const State& s) {
  std::string out;
  for (const auto& [name, c] : s) out += " " + name + "(" + std::to_string(c.bytes->size()) + ")";
  return out;
}

void materialize(const State& s, const std::string& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [name, c] : s) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(c.bytes->data(), static_cast<long>(c.bytes->size()));
  }
}

crash::OpenOptions options_for(const std::string& dir, Durability durability) {
  crash::OpenOptions o = crash::crash_options(dir);
  o.durability = durability;
  return o;
}

// Runs `ops` calls of the crash harness's workload (with a graph build now and then) under
// the observer and checks every state a cut could leave. Returns the number of states checked.
std::size_t run_power_cuts(Durability durability, std::uint64_t seed, int ops,
                           std::size_t states_per_point) {
  const std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  TempDir root(base);
  const std::string dir = root.path() + "/db";
  const std::string scratch = root.path() + "/cut";
  fs::create_directories(dir);

  FsModel model(dir);
  crash::Workload workload(seed);
  std::mt19937_64 rng(seed ^ 0x5eed);
  // Models after each logged entry since the last commit: history[i] holds `first + i` entries.
  std::vector<Model> history{Model{}};
  std::size_t first = 0;
  std::size_t checked = 0;
  std::map<std::pair<std::uint64_t, std::size_t>, bool> verdicts;

  auto check_points = [&]() {
    for (const CrashPoint& p : model.take_points()) {
      for (const State& s : states_of(p, rng, states_per_point)) {
        materialize(s, scratch);
        std::unique_ptr<crash::NorvaneEngine> e;
        try {
          e = crash::NorvaneEngine::open_with_options(options_for(scratch, durability));
        } catch (const std::exception& ex) {
          ADD_FAILURE() << "a state after a cut does not open: " << ex.what()
                        << "; files:" << describe(s);
          return;
        }
        bool found = false;
        for (std::size_t n = p.hi + 1; n-- > p.lo && !found;) {
          found = crash::compare(*e, history.at(n - first), {}).empty();
        }
        ++checked;
        if (!found) {
          ADD_FAILURE() << "a cut loses or tears data: entries " << p.lo << " to " << p.hi
                        << " allowed; files:" << describe(s)
                        << "; vs the fullest: " << crash::compare(*e, history.at(p.hi - first), {});
          return;
        }
      }
    }
  };

  fs_events::set_observer([&](fs_events::Kind k, const std::string& a, const std::string& b) {
    model.on_event(k, a, b);
  });
  std::unique_ptr<crash::NorvaneEngine> engine;
  model.set_bounds(0, 0);
  engine = crash::NorvaneEngine::open_with_options(options_for(dir, durability));
  check_points();
  std::size_t logged = 0;
  for (int i = 0; i < ops && !::testing::Test::HasFailure(); ++i) {
    Op op = workload.next(history.back());
    const bool build_index = i % 17 == 16;
    const std::size_t n = build_index ? 0 : crash::entry_count(history.back(), op);
    for (std::size_t prefix = 1; prefix <= n; ++prefix) {
      Model m = history[logged - first];
      crash::apply_op(m, op, prefix);
      history.push_back(std::move(m));
    }
    model.set_bounds(first, logged + n);
    if (build_index) {
      engine->create_index_with_params(8, 16, 16, 1.2, 2);
    } else {
      crash::run(*engine, op);
    }
    check_points();
    logged += n;
    // Flushed entries (and, with kFsync, acknowledged ones) are the new floor.
    const bool flushed = engine->stats().buffered_vectors == 0;
    if (flushed || durability == Durability::kFsync) {
      history.erase(history.begin(), history.begin() + static_cast<long>(logged - first));
      first = logged;
    }
  }
  fs_events::set_observer({});
  engine.reset();
  return checked;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr int kOps = 25;  // every state is opened by a fresh engine: slow under a sanitizer
#else
constexpr int kOps = 70;
#endif

// NORVEX_POWER_CUT_SEEDS=n runs n workloads (seeds) in place of one, for a longer campaign.
void run_campaign(Durability durability, std::uint64_t first_seed, const char* label) {
  const char* env = std::getenv("NORVEX_POWER_CUT_SEEDS");
  const int seeds = env ? std::max(1, std::atoi(env)) : 1;
  std::size_t checked = 0;
  for (int i = 0; i < seeds && !::testing::Test::HasFailure(); ++i) {
    checked +=
        run_power_cuts(durability, first_seed + 1000 * static_cast<std::uint64_t>(i), kOps, 12);
  }
  std::printf("power cuts (durability %s): %d workloads, %zu states checked\n", label, seeds,
              checked);
}

TEST(PowerLossTest, EveryCutOpensWithNothingFlushedLost) {
  run_campaign(Durability::kOs, 11, "os");
}

TEST(PowerLossTest, WithFsyncEveryCutKeepsEveryAcknowledgedWrite) {
  run_campaign(Durability::kFsync, 12, "fsync");
}

}  // namespace
}  // namespace norvex::testing
