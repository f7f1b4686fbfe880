#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace brantix::digest {

// MD5 of the whole file at `path`, streamed, as 32 lower-case hexadecimal characters; failures
// read "open PATH: reason" or "read PATH: reason".
absl::StatusOr<std::string> FileMD5(const std::string& path);

// A digest's bytes as lower-case hexadecimal characters.
std::string Hex(const unsigned char* digest, unsigned int len);

}  // namespace brantix::digest
