// Members that several servers of one run unpack with the same path, size,
// mode and bytes are written once. Each such member has a few shared files
// for its contents, made with no name (O_TMPFILE) beside the first path that
// needs one. An extraction that reaches the member picks the one its first
// piece agrees with (or makes one), then compares each piece with what that
// file holds so far and writes only what goes past it, at its end. An
// extraction whose data matched from the first byte to the last gives the
// file its name as a hard link. One that meets a differing byte, or cannot
// link, makes a file of its own: it holds the matching part, read back from
// the shared file, and the rest written from the archive. So the bytes at
// every path are that archive's own, whoever wrote them, and no extraction
// ever waits for another: each piece is either compared with what is
// written already or written now.
//
// Once no extraction is at a shared file, it stays open for later servers
// while the descriptors allowed last (a share of RLIMIT_NOFILE, newest
// kept); an older one is closed and opened again by its first name when a
// later server needs it. One that no extraction linked is dropped. A shared
// file has the mode the laid-out server gives its path (part of its key), so
// that a later mode step finds it set and changes nothing, and its digest is
// taken once, as it is written.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "unpack/beneath.h"
#include "unpack/content_hash.h"
#include "unpack/path_pool.h"
#include "unpack/tar_stream.h"

namespace prebake {

// A file's identity on its file system; ino 0 where it is not known.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

class SharedFiles {
 public:
  // keepOpen: how many files no extraction is at may stay open; by default
  // a quarter of the descriptors the process may open, at most 4096.
  SharedFiles();
  explicit SharedFiles(size_t keepOpen) : keepOpen_(keepOpen) {}
  ~SharedFiles();

  // After the layout renamed the top directory of the tree unpacked into
  // dir to top: the first names of shared files there are below top now.
  void movedTop(const std::string& dir, const std::string& top);

  // The members' paths below their destinations and the destinations'
  // own paths, held once for the run.
  PathPool& paths() { return paths_; }

  // False once this run found that files with no name cannot be made or
  // linked here (a file system without O_TMPFILE, or neither /proc nor
  // CAP_DAC_READ_SEARCH): extractions then write their own files.
  bool usable() const { return usable_.load(); }

 private:
  friend class SharedMember;
  struct Key {
    const std::string* member;  // The member's path below dest, in paths_.
    uint64_t size;
    mode_t mode;
    bool operator==(const Key& other) const {
      return member == other.member && size == other.size &&
             mode == other.mode;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct File;
  using FilePtr = std::shared_ptr<File>;

  // Contents of one member kept at most: one for each server unpacking at
  // once, and the one before.
  static constexpr size_t kContents = 8;

  // The key's files; the caller enters the one it takes.
  std::vector<FilePtr> candidates(const Key& key);
  void enter(const FilePtr& file);
  // A new file for key, made in the directory dir; null when none can be.
  FilePtr make(const Key& key, int dir);
  // Lists made among its key's files, entered, when they are still seen.
  bool add(const FilePtr& made, const std::vector<FilePtr>& seen);
  void leave(const FilePtr& file);
  void unlist(const FilePtr& file);  // With mu_ held.
  bool reopen(File& file);
  void unusable() { usable_.store(false); }

  const size_t keepOpen_;
  std::atomic<bool> usable_{true};
  PathPool paths_;
  std::mutex mu_;
  std::unordered_map<Key, std::vector<FilePtr>, KeyHash> files_;
  std::list<FilePtr> idle_;  // Open, with no extraction at them; oldest first.
  // Guards tops_; taken with a file's mutex held, never the other way
  // round.
  std::mutex topsMu_;
  std::unordered_map<std::string, std::string> tops_;  // See movedTop.
};

// One member's data on its way to rel below dest (target is its full path,
// for the messages), through the run's shared files of (rel, size, mode).
// Its end gives rel its name: a link to a shared file, or the member's own
// file (openOwn makes it, empty and writable, at rel).
class SharedMember final : public MemberSink {
 public:
  using OpenOwn = std::function<Error(UniqueFd&)>;

  SharedMember(SharedFiles& files, const BeneathDir& dest,
               const std::string& rel, const std::string& target, uint64_t size, mode_t mode,
               OpenOwn openOwn);
  ~SharedMember() override;
  SharedMember(const SharedMember&) = delete;
  SharedMember& operator=(const SharedMember&) = delete;

  Error put(int64_t offset, const void* data, size_t size) override;
  Error end(int64_t offset) override;

  // After end: whether rel became a name of a shared file.
  bool linked() const { return linked_; }
  // After end: the directory (dest's path) of the server whose extraction
  // linked the shared file first, when rel became another name of it; null
  // when rel is its first name or a file of its own. A server that names
  // the file again after a failed attempt took its first name back (a
  // retry) holds its first name once more. It lasts as long as the
  // SharedFiles.
  const std::string* linkedTo() const { return linkedTo_; }
  // After end, when linked: the shared file rel names.
  FileId linkedFile() const { return linkedFile_; }
  // After end: the digest of the bytes at rel, when rel is a file of its
  // own (not sparse) or a name of a shared file whose bytes were all
  // hashed as they were written; false otherwise.
  bool digest(ContentDigest& out) const;

  // The failure of openOwn, when the member's own file could not be made:
  // the failure to report as it stands.
  const Error& creation() const { return creation_; }

 private:
  struct Own;
  bool openParent();
  Error start(const char* data, size_t size);
  Error writeAt(SharedFiles::File& file, const char* data, size_t size);
  Error goOwn();
  Error putShared(const char* data, size_t size);
  bool link();

  SharedFiles& files_;
  const BeneathDir& dest_;
  const SharedFiles::Key key_;
  const std::string& target_;
  OpenOwn openOwn_;
  SharedFiles::FilePtr file_;  // Null before the first piece and once left.
  UniqueFd parent_;            // The directory that holds rel, once needed.
  std::string name_;           // rel's last component.
  std::unique_ptr<Own> own_;
  Error creation_;
  int64_t pos_ = 0;  // Bytes of the member handled so far.
  bool linked_ = false;
  const std::string* linkedTo_ = nullptr;
  FileId linkedFile_;
  bool digest_ = false;  // The shared file's, once rel is its first name.
  ContentDigest digestValue_;
};

}  // namespace prebake
