// Fuzzes archive extraction on arbitrary tar streams. The input is the tar
// stream; the harness gzips it, so that a mutation reaches the tar reader
// instead of breaking the gzip checksum (gzip_fuzz covers the gzip stage).
// Extraction returns success or an error line, creates nothing outside the
// destination, and leaves only plain directories and single-link regular
// files behind, none with more than the owner's bits.
#include <dirent.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/fd_io.h"
#include "common/path.h"
#include "common/unique_fd.h"
#include "unpack/extract.h"

namespace fs = std::filesystem;

namespace {

// <root>/l1/l2/l3/dest: an escape of up to four levels shows in a level.
struct Layout {
  std::string root, archive, dest;
};

const Layout& layout() {
  static const Layout l = [] {
    std::string pattern = (fs::temp_directory_path() / "extract-fuzz-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    Layout out;
    out.root = pattern;
    out.archive = prebake::joinPath({pattern, "l1", "l2", "l3", "archive"});
    out.dest = prebake::joinPath({pattern, "l1", "l2", "l3", "dest"});
    fs::create_directories(fs::path(out.dest).parent_path());
    return out;
  }();
  return l;
}

// Writes data as one gzip member with ISA-L's deflate (level 0 needs no
// level buffer).
void writeGzip(const std::string& path, const uint8_t* data, size_t size) {
  prebake::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) abort();
  auto stream = std::make_unique<isal_zstream>();
  isal_deflate_init(stream.get());
  stream->gzip_flag = IGZIP_GZIP;
  stream->end_of_stream = 1;
  stream->next_in = const_cast<uint8_t*>(data);
  stream->avail_in = static_cast<uint32_t>(size);
  std::vector<char> out(64 * 1024);
  do {
    stream->next_out = reinterpret_cast<uint8_t*>(out.data());
    stream->avail_out = static_cast<uint32_t>(out.size());
    if (isal_deflate(stream.get()) != COMP_OK) abort();
    const size_t n = out.size() - stream->avail_out;
    if (prebake::writeAll(fd.get(), out.data(), n) != 0) abort();
  } while (stream->internal_state.state != ZSTATE_END);
}

// Each level above dest holds only the one entry on the way down (and the
// archive beside dest).
void checkNothingOutside(const Layout& l) {
  fs::path level = l.root;
  for (const char* next : {"l1", "l2", "l3"}) {
    for (const auto& entry : fs::directory_iterator(level)) {
      if (entry.path().filename() != next) abort();
    }
    level /= next;
  }
  for (const auto& entry : fs::directory_iterator(level)) {
    const std::string name = entry.path().filename();
    if (name != "archive" && name != "dest") abort();
  }
}

// The first entry of the directory fd other than "." and "..", or "".
std::string firstEntry(int fd) {
  DIR* dir = ::fdopendir(::dup(fd));
  if (dir == nullptr) abort();
  ::rewinddir(dir);  // The duplicate shares the offset of the last scan.
  std::string name;
  while (const dirent* entry = ::readdir(dir)) {
    name = entry->d_name;
    if (name != "." && name != "..") break;
    name.clear();
  }
  ::closedir(dir);
  return name;
}

// Checks every entry below dest and removes them and dest, depth first.
// Only the current directory is open and every call takes one name, so a
// tree of any depth is walked with two descriptors and no long path.
void checkAndRemove(const std::string& dest) {
  prebake::UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY));
  std::vector<std::string> names;  // From dest down to the current one.
  while (fd.valid()) {
    const std::string name = firstEntry(fd.get());
    if (name.empty()) {
      if (names.empty()) break;
      prebake::UniqueFd parent(
          ::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY));
      if (::unlinkat(parent.get(), names.back().c_str(), AT_REMOVEDIR) != 0)
        abort();
      names.pop_back();
      fd = std::move(parent);
      continue;
    }
    struct stat st;
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      abort();
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & 07077) != 0) abort();
      names.push_back(name);
      fd = prebake::UniqueFd(::openat(fd.get(), name.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) abort();
    if ((st.st_mode & 07077) != 0) abort();
    if (::unlinkat(fd.get(), name.c_str(), 0) != 0) abort();
  }
  if (!fd.valid() || ::rmdir(dest.c_str()) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Layout& l = layout();
  writeGzip(l.archive, data, size);
  if (::mkdir(l.dest.c_str(), 0700) != 0) abort();
  prebake::Error err = prebake::extractTarGZ(l.archive, l.dest);
  if (err.failed() && err.message().rfind("error ", 0) != 0) abort();
  checkNothingOutside(l);
  checkAndRemove(l.dest);
  return 0;
}
