#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace brantix::config {

// Reads the value of the key being decoded into its place, when the key is there; a value of
// another type is an error (kept by the reader, which then reads nothing more).
class KeyReader {
 public:
  virtual ~KeyReader() = default;
  // Whether the key is there.
  virtual bool Present() = 0;
  virtual void Read(std::string& out) = 0;
  virtual void Read(int64_t& out) = 0;
  virtual void Read(bool& out) = 0;
  virtual void Read(std::optional<int64_t>& out) = 0;
  virtual void Read(std::vector<std::string>& out) = 0;
};

// Every key the configuration knows, in the order the documentation gives them: its table, its
// name, whether a change to it waits for the next start, its value in a configuration as text
// (an absent table reads as its defaults), and how it is decoded (its table's section made on
// the first key read). Decoding, the known names (Schema), the reload's differences and its
// list of compared keys all come from here.
struct Key {
  std::string_view table, name;
  bool at_start;
  std::string (*text)(const Config& cfg);
  void (*decode)(KeyReader& in, Config& cfg);
};
const std::vector<Key>& Keys();

}  // namespace brantix::config
