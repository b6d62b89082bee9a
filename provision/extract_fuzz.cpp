// Fuzzes archive extraction on arbitrary bytes: it returns success or an
// error, creates nothing outside the destination, and leaves only plain
// directories and single-link regular files behind.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/path.h"
#include "provision/extract.h"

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

void checkOnlyPlainEntries(const std::string& dest) {
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0) abort();
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Layout& l = layout();
  int fd =
      ::open(l.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    abort();
  }
  ::close(fd);
  fs::create_directory(l.dest);
  (void)prebake::extractTarGZ(l.archive, l.dest);
  checkNothingOutside(l);
  checkOnlyPlainEntries(l.dest);
  std::error_code ec;
  fs::remove_all(l.dest, ec);
  return 0;
}
