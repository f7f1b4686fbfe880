// Decoding: TOML texts laid over each other by documented names, then read into a Config.

#include <algorithm>
#include <memory>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "config/keys.h"
#include "config/names.h"

// Must come before the include: with exceptions on, toml::parse returns a table and throws
// toml::parse_error, which is what Parse below is written for.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

namespace brantix::config {
namespace {

// Prefers the path the region carries, which is the source name Parse gave to toml::parse, so
// nodes of several files each report their own file. The `source` argument is the fallback for a
// region without a path. The result looks like "a.toml:3:8", line before column.
std::string Where(SV source, const toml::source_region& region) {
  std::string file = region.path ? *region.path : std::string(source);
  return absl::StrCat(file, ":", region.begin.line, ":", region.begin.column);
}

// The files laid over each other, by documented names: each table's node (of the last file that
// named it) and the node of each of its keys (of the last file that set it). The nodes stay in
// the parsed files, which keep their positions for messages.
struct Merged {
  struct Entry {
    // Points into a parsed document that DecodeAll owns. AddTable sets it as soon as it makes the
    // entry, so the decoder can follow it without a null check.
    const toml::node* node = nullptr;
    std::map<std::string, const toml::node*> keys;
  };
  // The transparent std::less<> lets Decoder::Table look a name up by its view, without building a
  // std::string.
  std::map<std::string, Entry, std::less<>> tables;
};

// Lays files over each other: tables and keys under their documented names, each key of a later
// file replacing the same key of an earlier one. Unknown tables and keys become warnings.
class Merger {
 public:
  explicit Merger(Loaded& out) : out_(out) {}

  // To be called once per file, the weakest first. `doc` must outlive the use of merged(), since
  // only pointers to its nodes are kept. Warnings gather in pending_ because the two passes below
  // do not meet the names in file order.
  void Add(const toml::table& doc, const std::string& file) {
    AddDoc(doc, file);
    // In the order of the file's lines.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [line, text] : pending_) out_.warnings.push_back(std::move(text));
    pending_.clear();
  }

  const Merged& merged() const { return merged_; }

 private:
  void AddDoc(const toml::table& doc, const std::string& file) {
    std::vector<SV> tables;
    for (const Table& t : Schema()) tables.push_back(t.name);
    // Other letter cases first, so that an exact name of the same file wins.
    for (bool exact_pass : {false, true}) {
      for (auto&& [key, node] : doc) {
        bool exact = false;
        int t = Find(View(key.str()), tables, &exact);
        if (t < 0) {
          if (exact_pass)
            Unknown(file, node, absl::StrCat("[", View(key.str()), "]: unknown table"),
                    Closest(View(key.str()), tables), true);
          continue;
        }
        if (exact != exact_pass) continue;
        AddTable(Schema()[static_cast<size_t>(t)], node, file);
      }
    }
  }

  // Keys add up over files: if the first sets Grpc.host and the second only Grpc.port, the entry
  // holds both, while `node` and the table's origin point to the second file.
  void AddTable(const Table& schema, const toml::node& node, const std::string& file) {
    const std::string name(schema.name);
    out_.origins.keys[name] = file;
    Merged::Entry& into = merged_.tables[name];
    into.node = &node;  // not a table: decoding says what is wrong with it
    const toml::table* tbl = node.as_table();
    // Keys from earlier files stay in the entry here, but they are not decoded: Decoder::Table
    // sees the node that is no table and fails first.
    if (tbl == nullptr) return;
    for (bool exact_pass : {false, true}) {
      for (auto&& [key, value] : *tbl) {
        bool exact = false;
        int k = Find(View(key.str()), schema.keys, &exact);
        if (k < 0) {
          if (exact_pass) {
            Unknown(file, value, absl::StrCat("[", name, "] ", View(key.str()), ": unknown key"),
                    Closest(View(key.str()), schema.keys), false);
          }
          continue;
        }
        if (exact != exact_pass) continue;
        std::string canonical(schema.keys[static_cast<size_t>(k)]);
        // Overwrites the pointer of an earlier file or of another letter case. An array is
        // replaced as a whole this way, not appended to. The origin on the next line must change
        // with it, or Validate would blame the wrong file.
        into.keys[canonical] = &value;
        out_.origins.keys[name + "." + canonical] = file;
      }
    }
  }

  // Queues a warning such as "a.toml:4: [Grpc] prot: unknown key; did you mean port?". An empty
  // suggestion leaves the hint out, and `table` puts the suggested name in brackets. The line
  // number is stored beside the text as the sort key for Add.
  void Unknown(const std::string& file, const toml::node& node, const std::string& what,
               SV suggestion, bool table) {
    std::string text = absl::StrCat(file, ":", node.source().begin.line, ": ", what);
    if (!suggestion.empty()) {
      absl::StrAppend(&text, "; did you mean ", table ? "[" : "", suggestion, table ? "]" : "",
                      "?");
    }
    pending_.emplace_back(node.source().begin.line, std::move(text));
  }

  Loaded& out_;
  Merged merged_;
  std::vector<std::pair<uint32_t, std::string>> pending_;  // warnings of the file being added
};

// The value on line `line` (from 1) of `text` when it is a bare word TOML cannot take (an
// address or a name written without quotes), else empty.
std::string UnquotedValue(SV text, uint32_t line) {
  size_t at = 0;
  for (uint32_t l = 1; l < line && at != SV::npos; ++l) {
    at = text.find('\n', at);
    if (at != SV::npos) ++at;
  }
  if (at == SV::npos || at >= text.size()) return "";
  SV row = text.substr(at, text.find('\n', at) - at);
  size_t eq = row.find('=');
  if (eq == SV::npos) return "";
  SV value = absl::StripAsciiWhitespace(row.substr(eq + 1));
  if (size_t hash = value.find(" #"); hash != SV::npos) {
    value = absl::StripTrailingAsciiWhitespace(value.substr(0, hash));
  }
  if (value.empty() || absl::StrContains("\"'[{", value[0]) || value == "true" ||
      value == "false") {
    return "";
  }
  return std::string(value);
}

absl::StatusOr<toml::table> Parse(SV text, SV source) {
  try {
    return toml::parse(std::string_view(text.data(), text.size()),
                       std::string_view(source.data(), source.size()));
  } catch (const toml::parse_error& e) {
    std::string message =
        absl::StrCat(Where(source, e.source()), ": ", std::string(e.description()));
    if (std::string bare = UnquotedValue(text, e.source().begin.line); !bare.empty()) {
      absl::StrAppend(&message, " (text values need quotes: \"", bare, "\")");
    }
    return absl::InvalidArgumentError(message);
  }
}

absl::Status TypeError(SV table, SV key, const toml::node& node, SV want) {
  std::ostringstream got;
  got << node.type();
  return absl::InvalidArgumentError(absl::StrCat(Where("", node.source()), ": cannot decode ",
                                                 got.str(), " into ", table, ".", key, " (", want,
                                                 ")"));
}

// Decodes the merged tables: every name is the documented one.
class Decoder final : public KeyReader {
 public:
  explicit Decoder(const Merged& merged) : merged_(merged) {}

  // Every key, table by table, in the order of the key table; the first error ends it.
  absl::StatusOr<Config> Run() {
    Config cfg;
    std::string_view current;
    for (const Key& k : Keys()) {
      if (k.table != current) {
        current = k.table;
        if (!Table(SV(k.table.data(), k.table.size()))) return status_;
      }
      if (table_ == nullptr) continue;
      key_ = SV(k.name.data(), k.name.size());
      k.decode(*this, cfg);
      if (!status_.ok()) return status_;
    }
    return cfg;
  }

  bool Present() override { return Get() != nullptr; }
  void Read(std::string& out) override {
    if (const toml::node* n = Get()) {
      if (!n->is_string()) {
        status_ = TypeError(name_, key_, *n, "string");
        return;
      }
      out = *n->value<std::string>();
    }
  }
  void Read(int64_t& out) override {
    if (const toml::node* n = Get()) {
      if (!n->is_integer()) {
        status_ = TypeError(name_, key_, *n, "integer");
        return;
      }
      out = *n->value<int64_t>();
    }
  }
  void Read(bool& out) override {
    if (const toml::node* n = Get()) {
      if (!n->is_boolean()) {
        status_ = TypeError(name_, key_, *n, "boolean");
        return;
      }
      out = *n->value<bool>();
    }
  }
  void Read(std::optional<int64_t>& out) override {
    if (Get() == nullptr) return;
    int64_t v = 0;
    Read(v);
    out = v;
  }
  void Read(std::vector<std::string>& out) override {
    const toml::node* n = Get();
    if (n == nullptr) return;
    const toml::array* arr = n->as_array();
    if (arr == nullptr) {
      status_ = TypeError(name_, key_, *n, "array of strings");
      return;
    }
    out.clear();
    for (const toml::node& item : *arr) {
      if (!item.is_string()) {
        status_ = TypeError(name_, key_, item, "string");
        return;
      }
      out.push_back(*item.value<std::string>());
    }
  }

 private:
  // Selects the table `name`; false (with the status set) when it is there but no table.
  bool Table(SV name) {
    name_ = name;
    table_ = nullptr;
    auto it = merged_.tables.find(name);
    if (it == merged_.tables.end()) return status_.ok();
    const toml::node* node = it->second.node;
    if (node->as_table() != nullptr) table_ = &it->second;
    if (table_ == nullptr) {
      std::ostringstream got;
      got << node->type();
      status_ = absl::InvalidArgumentError(absl::StrCat(
          Where("", node->source()), ": cannot decode ", got.str(), " into table ", name));
      return false;
    }
    return status_.ok();
  }
  const toml::node* Get() {
    if (!status_.ok() || table_ == nullptr) return nullptr;
    auto it = table_->keys.find(std::string(key_));
    return it == table_->keys.end() ? nullptr : it->second;
  }

  const Merged& merged_;
  SV name_, key_;
  const Merged::Entry* table_ = nullptr;
  absl::Status status_;
};

}  // namespace

// Falls back from the key to its table and then to the main file. With origins holding only "Grpc"
// from b.toml, Of("Grpc", "port") gives b.toml and Of("Log", "level") gives main. The reference is
// into this object and lives no longer than it.
const std::string& Origins::Of(std::string_view table_in, std::string_view key_in) const {
  SV table = View(table_in), key = View(key_in);
  if (!key.empty()) {
    auto it = keys.find(absl::StrCat(table, ".", key));
    if (it != keys.end()) return it->second;
  }
  auto it = keys.find(std::string(table));
  return it != keys.end() ? it->second : main;
}

// Later texts win over earlier ones, and the first counts as the main file. One text that does not
// parse fails the whole call.
absl::StatusOr<Loaded> DecodeAll(const std::vector<std::pair<std::string, std::string>>& texts) {
  Loaded out;
  if (!texts.empty()) out.origins.main = texts.front().first;
  Merger merger(out);
  // Each table is held by pointer so that its address stays put while the vector grows. The
  // documents must live until the Decoder has run; it copies the values out, so the result does
  // not refer to them.
  std::vector<std::unique_ptr<toml::table>> docs;  // the merged nodes live in them
  for (const auto& [source, text] : texts) {
    absl::StatusOr<toml::table> doc = Parse(text, source);
    if (!doc.ok()) return doc.status();
    docs.push_back(std::make_unique<toml::table>(*std::move(doc)));
    merger.Add(*docs.back(), source);
    out.files.push_back(source);
  }
  absl::StatusOr<Config> cfg = Decoder(merger.merged()).Run();
  if (!cfg.ok()) return cfg.status();
  out.config = *std::move(cfg);
  return out;
}

// For a single text: the warnings and origins that DecodeAll collects are dropped.
absl::StatusOr<Config> Decode(std::string_view text, std::string_view source) {
  absl::StatusOr<Loaded> loaded = DecodeAll({{std::string(source), std::string(text)}});
  if (!loaded.ok()) return loaded.status();
  return std::move(loaded->config);
}

}  // namespace brantix::config
