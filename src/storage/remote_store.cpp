/*
 * Implements the generational remote copy of a database. Commit objects are serialised as JSON and
 * checked field by field when read, and keys carry a fixed-width generation that the parsers
 * recover. RemoteStore::attach compares the working directory (its manifest and remote.json) with
 * the bucket's newest commit and then restores, continues or refuses. restore verifies each
 * downloaded file and writes the manifest last. publish uploads the changed files, records the
 * pending generation, then claims commit-G with a conditional create; on success it removes the
 * objects that neither G nor G-1 names.
 */
#include "storage/remote_store.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <set>

#include "common/coding.h"
#include "common/error.h"
#include "common/file_util.h"
#include "common/json.h"
#include "storage/s3_protocol.h"
#include "storage/s3_provider.h"

namespace norvex::storage {
namespace {

constexpr const char* kRecordFile = "remote.json";
constexpr const char* kManifest = "manifest.json";
// Twelve digits cover generations 0 through 999999999999; padded refuses anything larger, so keys
// keep the fixed width that parse_commit_key's exact length check relies on.
constexpr int kGenerationDigits = 12;
constexpr int kRestoreAttempts = 3;

// The upload count at which publish exits the process; -1 turns it off. It is shared by every
// RemoteStore in the process.
std::atomic<int> g_exit_after_uploads{-1};

std::string padded(std::uint64_t generation) {
  // Example: 42 becomes "000000000042". At 10^12 the number would need 13 digits and break
  // fixed-width parsing, so it throws instead.
  if (generation >= 1000000000000ULL) throw Error("remote generation numbers are exhausted");
  char buf[32];
  std::snprintf(buf, sizeof buf, "%012llu", static_cast<unsigned long long>(generation));
  return buf;
}

std::optional<std::uint64_t> parse_digits(const std::string& s, std::size_t at) {
  // Needs exactly kGenerationDigits decimal digits starting at `at`; what follows them is left to
  // the caller. Example: "commit-000000000007" read at 7 gives 7.
  if (s.size() < at + kGenerationDigits) return std::nullopt;
  std::uint64_t g = 0;
  for (int i = 0; i < kGenerationDigits; ++i) {
    const char c = s[at + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return std::nullopt;
    g = g * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return g;
}

std::string random_token() {
  std::random_device rd;
  // Two random draws fill the 64-bit word, and the process id is mixed in. The result prints as 16
  // hex digits, which buf (20 bytes) holds with its terminator.
  const std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^
                          (static_cast<std::uint64_t>(::getpid()) << 16);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Files of a database that a restore replaces: anything of these names left in a directory
// without a manifest belongs to no database.
bool is_database_file(const std::string& name) {
  // These names, the staging names (.tmp, .next) included, are the only ones a commit may list and
  // the ones restore deletes first.
  static const std::set<std::string> names = {
      "manifest.json",      "quantizer.bin",        "wal.log",
      "metadata.bin",       "live_codes.bin",       "live_vectors.bin",
      "live_ids.bin",       "graph_ids.json",       "graph.bin",
      "live_codes.bin.tmp", "live_vectors.bin.tmp", "metadata.bin.next",
      "live_ids.bin.next",  "compaction_state.json"};
  if (names.count(name) != 0) return true;
  // Segment files need the "seg-" prefix, the ".bin" suffix and at least one character between
  // them: "seg-1.bin" (9 chars) passes, "seg-.bin" (8) does not.
  return name.rfind("seg-", 0) == 0 && name.size() > 8 &&
         name.compare(name.size() - 4, 4, ".bin") == 0;
}

Json commit_json(const RemoteCommit& c) {
  Json files = Json::array();
  for (const RemoteFile& f : c.files) {
    Json j = Json::object();
    j["name"] = f.name;
    j["key"] = f.key;
    j["size"] = f.size;
    j["crc32"] = f.crc32;
    files.push_back(std::move(j));
  }
  Json j = Json::object();
  // commit_from_json rejects any format other than 1.
  j["format"] = 1;
  j["generation"] = c.generation;
  j["writer"] = c.writer;
  j["files"] = std::move(files);
  return j;
}

RemoteCommit commit_from_json(const Json& j) {
  // Declared to return RemoteCommit only so that callers can write `return fail(...)`; it always
  // throws.
  auto fail = [](const std::string& why) -> RemoteCommit {
    throw Error("damaged commit object: " + why);
  };
  if (!j.is_object()) return fail("not a JSON object");
  const auto format = j.find("format");
  if (format == j.end() || !format->is_number_unsigned() || format->get<std::uint64_t>() != 1) {
    return fail("unknown format");
  }
  const auto gen = j.find("generation");
  const auto writer = j.find("writer");
  const auto files = j.find("files");
  if (gen == j.end() || !gen->is_number_unsigned()) return fail("no generation");
  if (writer == j.end() || !writer->is_string()) return fail("no writer");
  if (files == j.end() || !files->is_array()) return fail("no file list");
  RemoteCommit c;
  c.generation = gen->get<std::uint64_t>();
  c.writer = writer->get<std::string>();
  for (const Json& f : *files) {
    if (!f.is_object()) return fail("a file entry is not an object");
    const auto name = f.find("name");
    const auto key = f.find("key");
    const auto size = f.find("size");
    const auto crc = f.find("crc32");
    if (name == f.end() || !name->is_string() || key == f.end() || !key->is_string() ||
        size == f.end() || !size->is_number_unsigned() || crc == f.end() ||
        !crc->is_number_unsigned() || crc->get<std::uint64_t>() > 0xFFFFFFFFu) {
      return fail("a file entry lacks name, key, size or crc32");
    }
    const std::string n = name->get<std::string>();
    // The name becomes a path in the working directory: a plain file name only.
    if (n.empty() || n.find('/') != std::string::npos || n == "." || n == ".." ||
        n.find('\0') != std::string::npos || !is_database_file(n)) {
      // Requiring a database file name keeps a commit from placing arbitrary files in the working
      // directory during restore.
      return fail("the file name '" + n + "' is not a database file");
    }
    c.files.push_back({n, key->get<std::string>(), size->get<std::uint64_t>(),
                       static_cast<std::uint32_t>(crc->get<std::uint64_t>())});
  }
  return c;
}

}  // namespace

// --- commit objects and keys ------------------------------------------------------------------

std::string RemoteCommit::encode() const { return commit_json(*this).dump(2); }

RemoteCommit RemoteCommit::decode(std::string_view text) {
  Json j;
  try {
    j = parse_json(text);
  } catch (const Error& e) {
    // Syntax errors get the same prefix as structural ones, so every decode failure reads "damaged
    // commit object: ...".
    throw Error(std::string("damaged commit object: ") + e.what());
  }
  return commit_from_json(j);
}

// Linear search; if a commit lists a name twice, the first entry is returned.
const RemoteFile* RemoteCommit::find(const std::string& name) const {
  for (const RemoteFile& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string commit_key(std::uint64_t generation) { return "commit-" + padded(generation); }

std::string data_key(std::uint64_t generation, const std::string& writer, const std::string& name) {
  return "gen-" + padded(generation) + "-" + writer + "/" + name;
}

std::optional<std::uint64_t> parse_commit_key(const std::string& name) {
  // The exact length of 19 ("commit-" plus 12 digits) rejects names with anything appended.
  if (name.rfind("commit-", 0) != 0 || name.size() != 7 + kGenerationDigits) return std::nullopt;
  return parse_digits(name, 7);
}

std::optional<std::uint64_t> parse_data_key(const std::string& name) {
  if (name.rfind("gen-", 0) != 0) return std::nullopt;
  const auto g = parse_digits(name, 4);
  // Needs a '-' right after the digits; the writer token and file name after it are not checked.
  // Example: "gen-000000000003-ab/x" gives 3.
  if (!g || name.size() <= 4 + kGenerationDigits || name[4 + kGenerationDigits] != '-') {
    return std::nullopt;
  }
  return g;
}

// --- the store ------------------------------------------------------------------------------

void RemoteStore::set_exit_after_uploads(int uploads) { g_exit_after_uploads = uploads; }

std::unique_ptr<RemoteStore> RemoteStore::open(const std::string& uri,
                                               const std::map<std::string, std::string>& options) {
  if (!s3_supported()) throw Error(kS3NeedsFeature);
  const S3Location location = parse_s3_uri(uri);
  return std::make_unique<RemoteStore>(uri,
                                       make_s3_provider(location, s3_options_from_map(options)));
}

RemoteStore::RemoteStore(std::string uri, std::unique_ptr<StorageProvider> provider)
    : uri_(std::move(uri)), provider_(std::move(provider)), writer_(random_token()) {}

std::optional<RemoteCommit> RemoteStore::latest() const {
  std::optional<std::uint64_t> newest;
  // Names that are not exact commit keys are skipped; the highest generation wins whatever the
  // listing order.
  for (const std::string& name : provider_->list("commit-")) {
    const auto g = parse_commit_key(name);
    if (g && (!newest || *g > *newest)) newest = g;
  }
  if (!newest) return std::nullopt;
  const Bytes bytes = provider_->read(commit_key(*newest));
  RemoteCommit c = RemoteCommit::decode(as_chars(bytes));
  // A commit whose body names a different generation than its key is refused as damaged.
  if (c.generation != *newest) {
    throw Error("damaged commit object " + commit_key(*newest) + ": it names generation " +
                std::to_string(c.generation));
  }
  return c;
}

std::optional<Bytes> RemoteStore::read_latest(const std::string& name) const {
  const std::optional<RemoteCommit> c = latest();
  if (!c) return std::nullopt;
  const RemoteFile* f = c->find(name);
  // A commit that lacks the file is an error, unlike the absence of any commit (nothing).
  if (f == nullptr) {
    throw Error("the newest commit in " + uri_ + " (generation " + std::to_string(c->generation) +
                ") has no " + name);
  }
  return provider_->read(f->key);
}

bool RemoteStore::attach(const std::string& dir) {
  dir_ = dir;
  const std::string record_path = join_path(dir, kRecordFile);
  // The manifest's presence decides whether the directory holds a database. Because restore writes
  // it last, an interrupted restore leaves the directory counting as empty and it is restored
  // again.
  const bool has_manifest = path_exists(join_path(dir, kManifest));
  std::optional<RemoteCommit> newest = latest();
  if (!has_manifest) {
    if (!newest) {
      dirty_ = true;  // a new database: published once created
      return false;
    }
    // Up to kRestoreAttempts (3) tries. Each retry rereads the newest commit, because a failure
    // may come from objects collected after a newer publish. The third failure is rethrown.
    for (int attempt = 1;; ++attempt) {
      try {
        restore(*newest);
        return true;
      } catch (const Error&) {
        // An object removed by a writer's collection after a newer commit: start over.
        if (attempt == kRestoreAttempts) throw;
        newest = latest();
        // When the bucket no longer holds any commit, the last restore error propagates.
        if (!newest) throw;
      }
    }
  }

  std::optional<Json> record;
  if (path_exists(record_path)) {
    const Bytes bytes = read_file(record_path);
    try {
      record = parse_json(as_chars(bytes));
    } catch (const Error& e) {
      throw Error(record_path + " is damaged: " + e.what());
    }
  }
  // A manifest without remote.json is refused when the bucket already has a commit; otherwise it
  // is taken as a new local database still to be published.
  if (!record) {
    if (newest) {
      throw Error(uri_ + " already holds a database (generation " +
                  std::to_string(newest->generation) + ") and the working directory " + dir +
                  " has one of its own: open the bucket's database from an empty directory, or "
                  "give this one another prefix");
    }
    dirty_ = true;
    return false;
  }
  const auto uri_field = record->find("uri");
  // The record must name exactly this URI; the message shows the recorded one when it is a string.
  if (uri_field == record->end() || !uri_field->is_string() || *uri_field != uri_) {
    throw Error("the working directory " + dir + " belongs to " +
                (uri_field != record->end() && uri_field->is_string()
                     ? uri_field->get<std::string>()
                     : std::string("another storage_uri")) +
                ", not " + uri_);
  }
  const auto commit = record->find("commit");
  if (commit != record->end() && !commit->is_null()) base_ = commit_from_json(*commit);
  const auto dirty = record->find("dirty");
  // A missing or non-boolean "dirty" reads as false.
  dirty_ = dirty != record->end() && dirty->is_boolean() && dirty->get<bool>();
  // 0 means never published: publish numbers from base + 1, so real commits start at 1.
  const std::uint64_t have = base_ ? base_->generation : 0;
  if (!newest || newest->generation < have) {
    dirty_ = true;  // the bucket lost what was published: publish again
    return false;
  }
  // Equal generations: directory and bucket agree, and dirty_ from the record tells whether local
  // changes remain unpublished.
  if (newest->generation == have) return false;
  const auto publishing = record->find("publishing");
  // A newer commit that matches the pending publishing entry by both generation and writer.
  // value() with a null default makes a missing field fail the comparison.
  if (publishing != record->end() && publishing->is_object() &&
      publishing->value("generation", Json()) == newest->generation &&
      publishing->value("writer", Json()) == newest->writer) {
    // This directory's own commit, made just before the process stopped.
    base_ = std::move(*newest);
    save_record(std::nullopt);
    return false;
  }
  // Any other newer commit came from another writer, so the directory's state cannot be combined
  // with it.
  throw Error(uri_ + " holds generation " + std::to_string(newest->generation) +
              ", newer than generation " + std::to_string(have) + " of the working directory " +
              dir +
              ": another writer has published since. Open from an empty directory to "
              "continue from the bucket's state");
}

void RemoteStore::restore(const RemoteCommit& commit) {
  // Whatever database files a directory without a manifest holds are leftovers.
  for (const std::string& name : LocalProvider(dir_).list("")) {
    if (is_database_file(name)) remove_file(join_path(dir_, name));
  }
  const RemoteFile* manifest = nullptr;
  auto fetch = [&](const RemoteFile& f) {
    const Bytes bytes = provider_->read(f.key);
    // Size and CRC-32 must both match. A mismatch aborts before the manifest is written, so attach
    // can retry or a later open restores again.
    if (bytes.size() != f.size || crc32(bytes) != f.crc32) {
      throw Error("the object " + f.key + " of " + uri_ + " (generation " +
                  std::to_string(commit.generation) + ", " + f.name +
                  ") does not match its commit: " + std::to_string(bytes.size()) +
                  " bytes instead of " + std::to_string(f.size) + " or another checksum");
    }
    write_file_atomic(join_path(dir_, f.name), bytes);
  };
  for (const RemoteFile& f : commit.files) {
    if (f.name == kManifest) {
      manifest = &f;
      continue;
    }
    fetch(f);
  }
  if (manifest == nullptr) {
    throw Error("the commit of generation " + std::to_string(commit.generation) + " in " + uri_ +
                " has no manifest.json");
  }
  // The record is saved before the manifest arrives. If the manifest fetch fails, the directory
  // still has no manifest, and the next attach restores afresh and rewrites the record.
  base_ = commit;
  dirty_ = false;
  save_record(std::nullopt);
  // The manifest last: it marks the directory as holding a database.
  fetch(*manifest);
}

// When given, `publishing` records the generation being committed together with this writer's
// token, for attach's crash check.
void RemoteStore::save_record(std::optional<std::uint64_t> publishing) const {
  Json j = Json::object();
  j["uri"] = uri_;
  j["commit"] = base_ ? commit_json(*base_) : Json();
  j["dirty"] = dirty_;
  if (publishing) {
    Json p = Json::object();
    p["generation"] = *publishing;
    p["writer"] = writer_;
    j["publishing"] = std::move(p);
  }
  write_file_atomic(join_path(dir_, kRecordFile), as_bytes(j.dump(2)));
}

void RemoteStore::mark_dirty() {
  // remote.json is written only on the transition from clean to dirty, so repeated calls between
  // publishes write nothing.
  if (dirty_) return;
  dirty_ = true;
  save_record(std::nullopt);
}

std::string RemoteStore::conflict_text(std::uint64_t generation) const {
  return "another writer has published generation " + std::to_string(generation) + " to " + uri_ +
         " (the conditional write of its commit was refused): this database's changes "
         "since generation " +
         std::to_string(generation - 1) +
         " are not in the bucket; they stay in the working directory " + dir_ +
         ". One prefix takes one writer: open the bucket's newest state from an empty directory";
}

void RemoteStore::publish(std::vector<PublishFile> files) {
  // Once a conflict has been seen, every later publish fails with the same text without touching
  // the bucket.
  if (conflict_) throw Error(*conflict_);
  // Example: a base at generation 4 gives 5; with no base, the first publish is 1.
  const std::uint64_t generation = (base_ ? base_->generation : 0) + 1;
  RemoteCommit commit;
  commit.generation = generation;
  commit.writer = writer_;
  int uploads = 0;
  for (PublishFile& f : files) {
    RemoteFile r{f.name, "", f.bytes.size(), crc32(f.bytes)};
    // An object is reused only for an immutable file whose size and CRC match the base commit's
    // entry. Mutable files, and every file of a first publish, are uploaded.
    const RemoteFile* old = base_ && f.immutable ? base_->find(f.name) : nullptr;
    if (old != nullptr && old->size == r.size && old->crc32 == r.crc32) {
      r.key = old->key;
    } else {
      // Checked before each upload, so K means exactly K objects were uploaded before the exit.
      if (g_exit_after_uploads >= 0 && uploads == g_exit_after_uploads) ::_exit(86);
      r.key = data_key(generation, writer_, f.name);
      provider_->write(r.key, f.bytes);
      ++uploads;
    }
    commit.files.push_back(std::move(r));
    // Frees each file's bytes once it is uploaded or reused; the commit keeps only name, key, size
    // and CRC.
    Bytes().swap(f.bytes);
  }
  // Also fires when K equals the total number of uploads: the exit then comes after all uploads
  // but before the record and the commit.
  if (g_exit_after_uploads >= 0 && uploads == g_exit_after_uploads) ::_exit(86);
  // The pending generation is recorded before the commit is attempted, so attach can recognise a
  // commit created just before a crash.
  save_record(generation);
  const std::string text = commit.encode();
  const std::string key = commit_key(generation);
  // False means commit-G already exists, whether from another writer or from an earlier attempt of
  // this request.
  bool created = provider_->create_if_absent(key, as_bytes(text));
  if (!created) {
    // A retried request whose first attempt was stored finds its own commit.
    try {
      // A read or decode failure leaves created false, so it is treated as a conflict.
      created = RemoteCommit::decode(as_chars(provider_->read(key))).writer == writer_;
    } catch (const Error&) {
    }
  }
  bool newer_exists = false;
  if (created) {
    // Commits below the newest may have been collected, so a writer that fell far behind could
    // create one: the newest commit decides.
    for (const std::string& name : provider_->list("commit-")) {
      const auto g = parse_commit_key(name);
      if (g && *g > generation) newer_exists = true;
    }
    if (newer_exists) {
      try {
        // The commit is withdrawn as far as possible; a removal error is ignored, and the conflict
        // is reported anyway.
        provider_->remove(key);
      } catch (const Error&) {
      }
    }
  }
  if (!created || newer_exists) {
    // The conflict text is kept for the object's lifetime. dirty_ is left as it was, so the local
    // changes stay marked unpublished.
    conflict_ = conflict_text(generation);
    save_record(std::nullopt);
    throw Error(*conflict_);
  }
  // base_ moves to the new commit only after success; the previous one is kept so that collection
  // spares the objects G-1 names.
  std::optional<RemoteCommit> previous = std::move(base_);
  base_ = std::move(commit);
  dirty_ = false;
  save_record(std::nullopt);
  try {
    // The commit already stands, so a collection failure does not fail the publish.
    collect_garbage(*base_, previous);
  } catch (const Error&) {
    // Left for the next collection.
  }
}

void RemoteStore::collect_garbage(const RemoteCommit& committed,
                                  const std::optional<RemoteCommit>& previous) {
  std::set<std::string> keep;
  // Keys named by G or G-1 are kept, so a restore that has just read commit G-1 can still fetch
  // its objects.
  for (const RemoteFile& f : committed.files) keep.insert(f.key);
  if (previous) {
    for (const RemoteFile& f : previous->files) keep.insert(f.key);
  }
  std::vector<std::string> keys;
  for (const std::string& name : provider_->list("gen-")) {
    // A name containing '/' is already a full data key, from a provider that lists recursively.
    if (name.find('/') != std::string::npos) {
      keys.push_back(name);
    } else {
      // A provider that lists one level (a local directory): the generation's directory.
      for (const std::string& inner : provider_->list(name + "/")) keys.push_back(inner);
    }
  }
  for (const std::string& key : keys) {
    const auto g = parse_data_key(key);
    // Only data keys of generation G or lower are removed; objects of higher generations, such as
    // another writer's uploads in progress, are left alone.
    if (g && *g <= committed.generation && keep.count(key) == 0) provider_->remove(key);
  }
  for (const std::string& name : provider_->list("commit-")) {
    const auto g = parse_commit_key(name);
    // Commits G and G-1 remain. Example: with G = 5, g + 1 < 5 removes commit-3 and everything
    // older.
    if (g && *g + 1 < committed.generation) provider_->remove(name);
  }
}

}  // namespace norvex::storage
