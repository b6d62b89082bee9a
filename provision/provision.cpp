#include "provision/provision.h"

namespace prebake {

Error downloadBinary(const std::string&, const std::string&,
                     const std::string&) {
  return Error::fail("error downloading binary: not built yet");
}

}  // namespace prebake
