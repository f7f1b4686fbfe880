/*
 * Draws a random value on the first call and returns the same zero-padded text on later ones.
 */
#include "pkg/sys/run_id.h"

#include <cstdio>
#include <random>

namespace brantix::sys {

const std::string& RunId() {
  static const std::string id = [] {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(std::random_device{}()));
    return std::string(text);
  }();
  return id;
}

}  // namespace brantix::sys
