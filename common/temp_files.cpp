#include "common/temp_files.h"

#include <unistd.h>

#include <mutex>
#include <set>

namespace prebake {

namespace {

std::mutex listMutex;

std::set<std::string>& listed() {
  static auto* const paths = new std::set<std::string>;
  return *paths;
}

}  // namespace

void noteTempFile(const std::string& path) {
  std::lock_guard lock(listMutex);
  listed().insert(path);
}

void forgetTempFile(const std::string& path) {
  std::lock_guard lock(listMutex);
  listed().erase(path);
}

void removeTempFiles() {
  // Held until the process is gone: no file is listed or renamed meanwhile.
  listMutex.lock();
  for (const std::string& path : listed()) (void)::unlink(path.c_str());
}

}  // namespace prebake
