#include "download/cache.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "common/path.h"
#include "common/unique_fd.h"
#include "download/digest_list.h"
#include "unpack/file_ops.h"

namespace prebake {

namespace {

constexpr int kNameAttempts = 64;
constexpr size_t kCopyBufferSize = 1 << 20;

// A path that is removed when the holder goes, unless kept.
class TempPath {
 public:
  TempPath() = default;
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }

  void set(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// Runs in other containers that share the directory may have our pid, so
// the name carries random bits too.
std::string tempNameBeside(const std::string& dest) {
  static std::atomic<unsigned> counter{0};
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    bits = static_cast<uint64_t>(now.tv_nsec) ^ ::getpid();
  }
  char suffix[48];
  snprintf(suffix, sizeof suffix, ".tmp-%016llx-%u",
           static_cast<unsigned long long>(bits), counter++);
  const size_t slash = dest.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return dest.substr(0, start) + "." + dest.substr(start) + suffix;
}

// Creates a new file under a fresh temporary name beside dest, for writing.
Error createTemp(const std::string& dest, TempPath& temp, UniqueFd& out) {
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string name = tempNameBeside(dest);
    const int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out.reset(fd);
      temp.set(std::move(name));
      return Error();
    }
    if (errno != EEXIST) return Error::fail(sysCause("open", name, errno));
  }
  return Error::fail(sysCause("open", tempNameBeside(dest), EEXIST));
}

Error copyData(int in, int out, const std::string& source,
               const std::string& target) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::fail(sysCause("read", source, errno));
    if (got == 0) return Error();
    const int werr = writeAll(out, buffer.data(), static_cast<size_t>(got));
    if (werr != 0) return Error::fail(sysCause("write", target, werr));
  }
}

// Copies source to a fresh temporary name beside dest, with source's mode.
Error copyToTemp(const std::string& source, const std::string& dest,
                 TempPath& temp) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Error::fail(sysCause("open", source, errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) {
    return Error::fail(sysCause("stat", source, errno));
  }
  UniqueFd out;
  Error err = createTemp(dest, temp, out);
  if (err.failed()) return err;
  err = copyData(in.get(), out.get(), source, temp.path());
  if (err.failed()) return err;
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) {
    return Error::fail(sysCause("chmod", temp.path(), errno));
  }
  // Some file systems report a failed write only when the file is closed.
  if (::close(out.release()) != 0) {
    return Error::fail(sysCause("close", temp.path(), errno));
  }
  return Error();
}

// Moves source to a fresh temporary name beside dest, or copies it there
// when dest lies on another file system.
Error moveToTemp(const std::string& source, const std::string& dest,
                 TempPath& temp) {
  const std::string name = tempNameBeside(dest);
  if (::rename(source.c_str(), name.c_str()) == 0) {
    temp.set(name);
    return Error();
  }
  const int saved = errno;
  if (saved != EXDEV) {
    return Error::fail(sysCause("rename", source + " " + name, saved));
  }
  return copyToTemp(source, dest, temp);
}

// The file's data on disk, so that the rename that publishes it cannot be
// kept by a crash while the data is lost.
Error syncFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::fail(sysCause("open", path, errno));
  if (::fsync(fd.get()) != 0) {
    return Error::fail(sysCause("fsync", path, errno));
  }
  return Error();
}

// The directory must be there (made when missing) and readable, so that its
// files can be found. Whether it can be written is left to each store: a
// directory that refuses it (a read-only mount seeded by hand) still serves
// its hits, and a store then fails with its own cause. Nothing is created
// in it here.
Error checkUsable(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Error::fail("not a directory");
  }
  Error err = makeDirs(dir, 0755);
  if (err.failed()) return err;
  if (::faccessat(AT_FDCWD, dir.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
    return Error::fail(sysCause("access", dir, errno));
  }
  return Error();
}

}  // namespace

std::string cacheFileName(std::string_view build, std::string_view commitHash) {
  std::string name(build);
  name += '-';
  name += commitHash;
  name += ".tar.gz";
  return name;
}

std::string cliCacheFileName(std::string_view arch,
                             std::string_view commitHash) {
  return cacheFileName("cli-alpine-" + std::string(arch), commitHash);
}

std::string digestFileName(std::string_view fileName) {
  return std::string(fileName) + ".sha256";
}

Error StagedFile::stageText(std::string_view text, const std::string& dest,
                            StagedFile& out) {
  out.drop();
  TempPath temp;
  UniqueFd fd;
  Error err = createTemp(dest, temp, fd);
  if (err.failed()) return err;
  const int werr = writeAll(fd.get(), text.data(), text.size());
  if (werr != 0) return Error::fail(sysCause("write", temp.path(), werr));
  if (::fchmod(fd.get(), 0644) != 0) {
    return Error::fail(sysCause("chmod", temp.path(), errno));
  }
  if (::fsync(fd.get()) != 0) {
    return Error::fail(sysCause("fsync", temp.path(), errno));
  }
  if (::close(fd.release()) != 0) {
    return Error::fail(sysCause("close", temp.path(), errno));
  }
  out.temp_ = temp.path();
  out.dest_ = dest;
  temp.keep();
  return Error();
}

Error StagedFile::stage(const std::string& source, const std::string& dest,
                        StagedFile& out) {
  out.drop();
  TempPath temp;
  Error err = moveToTemp(source, dest, temp);
  if (err.failed()) return err;
  err = syncFile(temp.path());
  if (err.failed()) return err;
  out.temp_ = temp.path();
  out.dest_ = dest;
  temp.keep();
  return Error();
}

Error StagedFile::commit() {
  if (!staged()) return Error();
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) {
    const int renameErr = errno;
    Error err = Error::fail(sysCause("rename", temp_ + " " + dest_, renameErr));
    drop();
    return err;
  }
  temp_.clear();
  return Error();
}

void StagedFile::drop() {
  if (!temp_.empty()) (void)::unlink(temp_.c_str());
  temp_.clear();
}

Error DownloadCache::prepare(const char* dir) {
  dir_.clear();
  if (dir == nullptr || *dir == '\0') return Error();
  Error err = checkUsable(dir);
  if (err.failed()) {
    return err.wrap("Cache directory " + std::string(dir) + " is not usable");
  }
  dir_ = dir;
  return Error();
}

Error DownloadCache::lookup(std::string_view fileName, std::string& path,
                            UniqueFd& file) const {
  path.clear();
  if (!enabled()) return Error();
  const std::string name = joinPath({dir_, std::string(fileName)});
  // A link there is the user's seeding and is followed; what it names is
  // looked at before it is opened.
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    path = name;
    return Error::fail(sysCause("stat", name, errno));
  }
  path = name;
  if (!S_ISREG(st.st_mode)) {
    return Error::fail(noFollowCause("open", name, kNotRegularFile));
  }
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::fail(sysCause("open", name, errno));
  if (::fstat(fd.get(), &st) != 0) {
    return Error::fail(sysCause("fstat", name, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Error::fail(noFollowCause("open", name, kNotRegularFile));
  }
  file = std::move(fd);
  return Error();
}

Error DownloadCache::stage(std::string_view fileName,
                           const std::string& archivePath,
                           StagedFile& staged) const {
  if (!enabled()) return Error();
  return StagedFile::stage(archivePath, joinPath({dir_, std::string(fileName)}),
                           staged);
}

Error DownloadCache::stageDigest(std::string_view fileName,
                                 std::string_view hex,
                                 StagedFile& staged) const {
  if (!enabled()) return Error();
  return StagedFile::stageText(digestLine(hex, fileName),
                               joinPath({dir_, digestFileName(fileName)}),
                               staged);
}

Error DownloadCache::recordedDigest(std::string_view fileName,
                                    std::string& path, std::string& hex) const {
  hex.clear();
  path = joinPath({dir_, digestFileName(fileName)});
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Error();
  DigestList recorded;
  Error err = recorded.load(path);
  if (err.failed()) return err;
  const std::string* found = recorded.find(fileName);
  if (found == nullptr) {
    return Error::fail("no sha256 for " + std::string(fileName) + " in " +
                       path);
  }
  hex = *found;
  return Error();
}

}  // namespace prebake
