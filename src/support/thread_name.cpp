#include "support/thread_name.h"

#include <pthread.h>

#include <string>

namespace support {

std::string_view threadNameFor(std::string_view name) {
  if (name.size() <= kThreadNameMax)
    return name;
  std::size_t n = kThreadNameMax;
  // Step back over continuation bytes so the cut ends on a whole character.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
    --n;
  return name.substr(0, n);
}

void nameThisThread(std::string_view name) {
  const std::string cut(threadNameFor(name));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

} // namespace support
