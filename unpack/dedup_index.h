// Identical files across the servers of one run, stored once. While a
// server's archive is unpacked, each regular file of kDedupMinSize bytes or
// more is hashed as its data is written (ContentHasher, XXH3-128), and its
// digest is noted with its path (ServerDigests). Once the server is laid out
// with its modes set, DedupIndex, shared by the workers, replaces each of its
// files that matches a file of a server laid out earlier in the run in size,
// digest and mode by a hard link to that file. The bytes are compared first,
// so that a hash collision never merges two different files; the link is
// made at a temporary name beside the file and renamed over it, so that the
// path is never missing; both names are reached below their commit server
// directories without following a link (BeneathDir). A link that cannot be
// made (EMLINK, a full inode table) keeps the file as it is.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/error.h"

namespace prebake {

// Smaller files are neither hashed nor linked: a link saves little there.
inline constexpr uint64_t kDedupMinSize = 4096;

struct ContentDigest {
  uint64_t low = 0;
  uint64_t high = 0;
  auto operator<=>(const ContentDigest&) const = default;
};

// Hashes one file's data in the order it is written. Data that does not
// start where the last piece ended (a hole of a sparse member) leaves no
// usable digest.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void add(int64_t offset, const void* data, size_t size);
  // Whether every one of size bytes, from the start, went through add.
  bool covers(uint64_t size) const;
  ContentDigest digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digests of one server's files, by path below the directory the
// archive was unpacked into. Filled by one extraction at a time.
class ServerDigests {
 public:
  struct File {
    uint64_t size = 0;
    ContentDigest digest;
  };

  void clear() { files_.clear(); }
  // A later member of the same name replaces what was noted for it.
  void forget(const std::string& rel) { files_.erase(rel); }
  void note(const std::string& rel, uint64_t size, ContentDigest digest) {
    files_[rel] = File{size, digest};
  }
  // Once the archive's one top directory has been renamed to top: each
  // path's first component becomes top.
  void renameTop(const std::string& top);
  const std::map<std::string, File>& files() const { return files_; }

 private:
  std::map<std::string, File> files_;
};

// "1", or unset, empty or "0" for off; anything else is "Invalid
// VSCODE_PREBAKE_DEDUP "<value>": expected 1 or 0".
Error parseDedupSetting(const char* value, bool& on);

class DedupIndex {
 public:
  // Links the files of the server laid out below commitServerDir (paths of
  // digests below it) to the matching files of servers linked before it,
  // and keeps each of its other files as the one later servers link to.
  // Fails only when the directory cannot be opened, or a temporary name
  // cannot be taken back.
  Error linkServer(const std::string& commitServerDir,
                   const ServerDigests& digests);

  // "Linked <n> identical files across <k> servers, saving <size>": n files
  // replaced by a link, k servers that share a file with another one. Empty
  // when fewer than two servers were linked, as in a run that keeps all or
  // all but one of its servers: there was nothing to share.
  std::string summaryLine() const;

 private:
  struct Key {
    uint64_t size;
    ContentDigest digest;
    unsigned mode;
    auto operator<=>(const Key&) const = default;
  };
  struct Canonical;
  // The file that matches of key link to, or null when the file at rel
  // (st) below serverDir has just become it.
  std::shared_ptr<const Canonical> claim(const Key& key,
                                         const std::string& serverDir,
                                         const std::string& rel,
                                         const struct stat& st);
  void countLink(const std::string& from, const std::string& to, uint64_t size);

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<const Canonical>> files_;
  size_t linked_ = 0;
  uint64_t saved_ = 0;
  std::set<std::string> servers_;
  size_t laidOut_ = 0;  // Servers that linkServer went through.
};

}  // namespace prebake
