// Identical files across the servers of one run, stored once, in two steps.
// While the archives are unpacked, a member that another server of the run
// unpacks with the same path, size, mode and bytes is written once and given
// its other names as hard links (SharedFiles, shared_files.h). Each regular
// file of kDedupMinSize bytes or more that is left a file of its own, or is
// the first name of a shared one, is hashed as its data is written
// (ContentHasher, XXH3-128), and its digest is noted with its path and the
// mode it has once laid out (ServerDigests). Once the server is laid out
// with its modes set, DedupIndex, shared by the workers, replaces each of its
// files that matches a file of a server laid out earlier in the run in size,
// digest and mode by a hard link to that file: files at other paths, and
// those the first step missed, and identical files at two paths of one
// server alike. The bytes are compared first, so that a hash
// collision never merges two different files; the link is made at a
// temporary name beside the file and renamed over it, so that the path is
// never missing; both names are reached below their commit server
// directories without following a link (BeneathDir). A link that cannot be
// made (EMLINK, a full inode table) keeps the file as it is. What is counted
// as linked is the names that laid-out servers hold of each file: a name an
// attempt gave and a retry took back is not among them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "unpack/beneath.h"
#include "unpack/content_hash.h"
#include "unpack/path_pool.h"
#include "unpack/shared_files.h"

namespace prebake {

// Smaller files are neither hashed nor linked: a link saves little there.
inline constexpr uint64_t kDedupMinSize = 4096;

class DedupIndex;

// The digests of one server's files, by path below the directory the
// archive was unpacked into (with the shared file each names, if any), and
// the names the extraction gave shared files whose digest it lacks. Filled
// by one extraction at a
// time. Paths are held by the run's PathPool (the index's, or one of its
// own without an index): the keys are its pointers.
class ServerDigests {
 public:
  struct File {
    uint64_t size = 0;
    ContentDigest digest;
    unsigned mode = 0;  // As the laid-out server has it.
    FileId shared;      // The shared file the path names, if it names one.
  };
  struct Shared {
    // The directory of the server that linked the file first, when that is
    // another one; null for its first name.
    const std::string* linkedTo;
    uint64_t size = 0;
    FileId file;
  };

  // index: the run's, whose shared files the extraction writes through.
  explicit ServerDigests(DedupIndex* index = nullptr);
  ~ServerDigests();
  DedupIndex* index() const { return index_; }

  void clear();
  // A later member of the same name replaces what was noted for it. True
  // when the path was a name of a shared file.
  bool forget(const std::string& rel);
  void note(const std::string& rel, uint64_t size, ContentDigest digest,
            unsigned mode, FileId shared = FileId());
  void noteShared(const std::string& rel, const std::string* linkedTo,
                  uint64_t size, FileId file);
  // Once the archive's one top directory has been renamed to top: each
  // path's first component becomes top.
  void renameTop(const std::string& top);
  // The top directory's new name, held by the pool; null before renameTop.
  const std::string* top() const { return top_; }
  // The path of the file noted at rel as it is now (see withTop).
  std::string path(const std::string* rel) const { return withTop(*rel, top_); }

  const std::unordered_map<const std::string*, File>& files() const {
    return files_;
  }
  const std::unordered_map<const std::string*, Shared>& shared() const {
    return shared_;
  }

 private:
  PathPool& paths();

  DedupIndex* index_;
  std::unique_ptr<PathPool> own_;  // The paths, without an index.
  const std::string* top_ = nullptr;
  std::unordered_map<const std::string*, File> files_;
  std::unordered_map<const std::string*, Shared> shared_;
};

// "1", or unset, empty or "0" for off; anything else is "Invalid
// VSCODE_PREBAKE_DEDUP "<value>": expected 1 or 0".
Error parseDedupSetting(const char* value, bool& on);

class DedupIndex {
 public:
  // The mode a file unpacked at rel (below the server's directory, in the
  // archive's top directory) with mode has once its server is laid out.
  using LaidOutMode = std::function<mode_t(const std::string& rel, mode_t)>;

  // Without laidOutMode, a file keeps its mode, narrowed by the umask.
  explicit DedupIndex(LaidOutMode laidOutMode = nullptr)
      : laidOutMode_(std::move(laidOutMode)) {}

  // The members that servers of the run unpack alike, written once.
  SharedFiles& sharedFiles() { return shared_; }
  // The paths of the run's tables.
  PathPool& paths() { return shared_.paths(); }
  mode_t laidOutMode(const std::string& rel, mode_t mode) const;

  // Links the files of the server laid out below commitServerDir (paths of
  // digests below it) to the matching files of servers linked before it,
  // or of its own, and keeps each of its other files as the one later
  // matches link to. The names its extraction gave shared files count
  // among the names of those files.
  // Fails only when the directory cannot be opened, or a temporary name
  // cannot be taken back.
  Error linkServer(const std::string& commitServerDir,
                   const ServerDigests& digests);

  // "Linked <n> identical files across <k> servers, saving <size>": n names
  // beyond each file's first, size their bytes, k servers that hold a name
  // of a file of several ("1 server" for one). Empty when nothing was
  // linked and fewer than two servers went through linkServer, as in a run
  // that keeps all or all but one of its servers.
  std::string summaryLine() const;

 private:
  struct Key {
    uint64_t size;
    ContentDigest digest;
    unsigned mode;
    auto operator<=>(const Key&) const = default;
  };
  // The file every later match links to: its commit server directory, and
  // its path below it as noted (rel) with the top directory's name in the
  // laid-out server, all in paths(). The directory is opened again for each
  // match, so that a long list holds no descriptor per server.
  struct Canonical {
    const std::string* serverDir;
    const std::string* rel;
    const std::string* top;
    FileId shared;  // The shared file it names, if it names one.
  };
  // The file that matches of key link to, or none when noted, the file
  // just looked at, has become it.
  std::optional<Canonical> claim(const Key& key, const Canonical& noted);
  Error linkTo(const Canonical& canonical, const BeneathDir& dir,
               const std::string* server, const std::string& rel,
               const ServerDigests::File& file);
  // With mu_ held: a name of file (of size bytes) in server was made, or
  // replaced by a name of another file.
  void addName(FileId file, uint64_t size, const std::string* server);
  void dropName(FileId file, uint64_t size, const std::string* server);
  // Once a name in server of the file replaced became a name of file,
  // whose first name is in firstServer.
  void countLink(FileId replaced, FileId file, const std::string* firstServer,
                 const std::string* server, uint64_t size);

  struct FileIdHash {
    size_t operator()(const FileId& id) const;
  };

  const LaidOutMode laidOutMode_;
  SharedFiles shared_;
  mutable std::mutex mu_;
  std::map<Key, Canonical> files_;
  // The servers of each name laid-out servers hold of a file that a link
  // may name; what is counted as linked comes from them.
  std::unordered_map<FileId, std::vector<const std::string*>, FileIdHash>
      names_;
  size_t linked_ = 0;
  uint64_t saved_ = 0;
  size_t laidOut_ = 0;  // Servers that linkServer went through.
};

}  // namespace prebake
