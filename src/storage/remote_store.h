// The durable copy of a database in an object store (s3://bucket/prefix), kept as published
// generations. The local working directory is where the engine runs; a flush or a close
// publishes its state as the next generation, and an open from an empty directory restores
// the newest one.
//
// Object layout below the prefix (G: a generation number, 12 decimal digits, zero-padded;
// W: the publishing writer's random token, 16 hex digits):
//
//   gen-G-W/<file>   the files uploaded for generation G by writer W: manifest.json,
//                    quantizer.bin, live_ids.bin, live_codes.bin (cut to the slots in use),
//                    live_vectors.bin, metadata.bin, seg-*.bin, and graph_ids.json and
//                    graph.bin while a graph index is in force. Never overwritten.
//   commit-G         the commit of generation G: JSON {"format": 1, "generation": G,
//                    "writer": W, "files": [{"name", "key", "size", "crc32"}, ...]}, naming
//                    for each file the object that holds it (a file that cannot change,
//                    quantizer.bin or a segment, keeps the object of an earlier generation).
//
// Commit protocol: the files of generation G are uploaded first, then commit-G is created with
// a conditional write (If-None-Match: *); that creation is the commit point, and the newest
// commit object is the database. A writer publishes G only on top of G-1, the generation its
// working directory holds: when commit-G exists already, another writer has published, and the
// publish fails naming the conflict (the local state stays as it is). After a commit, the
// objects that neither G nor G-1 name, and the commits before G-1, are removed (best effort;
// a restore that meets a removed object starts over from the newest commit). A process killed
// during the uploads leaves G-1 as the newest commit and unreferenced objects for the next
// collection.
//
// Locally, remote.json in the working directory records the URI and the last generation the
// directory was published as or restored from, whether it has changed since (set before a
// flush changes anything) and the generation being published (so that an open after a crash
// right after a commit recognises its own commit).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "storage/backend.h"

namespace norvex::storage {

// One file of a generation.
struct RemoteFile {
  std::string name;  // the file's name in the working directory
  std::string key;   // the object holding it, relative to the prefix
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

struct RemoteCommit {
  std::uint64_t generation = 0;
  std::string writer;
  std::vector<RemoteFile> files;

  std::string encode() const;
  // Throws Error "damaged commit object: ..." for anything but the format above.
  static RemoteCommit decode(std::string_view text);
  const RemoteFile* find(const std::string& name) const;
};

// A file to publish: its bytes, and whether it can never change under its name (its object is
// then reused while size and CRC agree).
struct PublishFile {
  std::string name;
  Bytes bytes;
  bool immutable = false;
};

// "commit-" + G (12 digits) and "gen-" + G + "-" + W + "/" + name.
std::string commit_key(std::uint64_t generation);
std::string data_key(std::uint64_t generation, const std::string& writer, const std::string& name);
// The generation of a commit key, or nothing for any other name.
std::optional<std::uint64_t> parse_commit_key(const std::string& name);
// The generation of a data key ("gen-G-W/..."), or nothing.
std::optional<std::uint64_t> parse_data_key(const std::string& name);

class RemoteStore {
 public:
  // Test hook: when set to K >= 0, the process exits (status 86) at the K+1-th object upload
  // of a publish, as a process killed between uploads would. -1 (the default): off.
  static void set_exit_after_uploads(int uploads);

  // The store of `uri` ("s3://bucket/prefix") with the given options (s3_protocol.h). Throws
  // Error for a bad URI, bad options, or a build without s3.
  static std::unique_ptr<RemoteStore> open(const std::string& uri,
                                           const std::map<std::string, std::string>& options);
  // On any provider (tests use a LocalProvider).
  RemoteStore(std::string uri, std::unique_ptr<StorageProvider> provider);

  const std::string& uri() const { return uri_; }
  StorageProvider& provider() { return *provider_; }

  // The newest commit, or nothing when the prefix holds none.
  std::optional<RemoteCommit> latest() const;
  // The bytes of `name` in the newest commit, or nothing when there is no commit.
  std::optional<Bytes> read_latest(const std::string& name) const;

  // Binds the store to the working directory `dir` (whose files the caller has not opened
  // yet). Without manifest.json in `dir`: restores the newest generation into it and returns
  // true, or returns false when the bucket holds none (a new database). With one: checks that
  // the directory and the bucket agree (the directory is the newest generation, or ahead of it
  // by unpublished changes) and returns false. Throws Error when the bucket holds a newer
  // generation than the directory, or a database the directory was never bound to.
  bool attach(const std::string& dir);

  // Whether the directory has changes that are not published.
  bool dirty() const { return dirty_; }
  // Records in remote.json that the directory is about to change (once per publish cycle).
  void mark_dirty();
  // Publishes `files` as the next generation (see the protocol above) and records it in
  // remote.json. Throws Error on a failed upload (nothing is committed; a retry publishes
  // again), or when another writer has published that generation (then every later publish
  // fails the same way).
  void publish(std::vector<PublishFile> files);

 private:
  void save_record(std::optional<std::uint64_t> publishing) const;
  void restore(const RemoteCommit& commit);
  void collect_garbage(const RemoteCommit& committed, const std::optional<RemoteCommit>& previous);
  std::string conflict_text(std::uint64_t generation) const;

  std::string uri_;
  std::unique_ptr<StorageProvider> provider_;
  std::string dir_;
  std::string writer_;                // this process's token
  std::optional<RemoteCommit> base_;  // the generation the directory holds
  bool dirty_ = false;
  std::optional<std::string> conflict_;
};

}  // namespace norvex::storage
