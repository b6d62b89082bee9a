#include "install/installer.h"

namespace prebake {

Error installExtensionFn(const std::string&, const std::string&) {
  return Error::fail("error installing extension: not built yet");
}

}  // namespace prebake
