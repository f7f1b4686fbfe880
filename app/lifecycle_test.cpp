#include "app/lifecycle.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/reload.h"
#include "app/sizing.h"
#include "config/names.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace brantix::app {
namespace {

using ::testing::ElementsAre;

// A component that notes its starts and stops in a shared journal, and fails its start when
// told to.
class Fake final : public obs::Component {
 public:
  Fake(std::string name, std::vector<std::string>& journal, bool fails = false)
      : name_(std::move(name)), journal_(journal), fails_(fails) {}
  std::string_view Name() const override { return name_; }
  absl::Status Start() override {
    // Noted before the result is decided, so a start that fails leaves an entry as well.
    journal_.push_back("start " + name_);
    return fails_ ? absl::UnavailableError(name_ + " cannot") : absl::OkStatus();
  }
  obs::Health health() const override { return obs::Health::kServing; }
  void Stop() override { journal_.push_back("stop " + name_); }

 private:
  const std::string name_;
  // A reference, so the journal must outlive the fake; the tests declare it first.
  std::vector<std::string>& journal_;
  const bool fails_;
};

// The stopping stage first, then the components in reverse, a late one first of them; once.
TEST(Lifecycle, StartsInOrderAndStopsInReverseOnce) {
  std::vector<std::string> journal;
  Fake a("a", journal), b("b", journal), c("c", journal), late("late", journal);
  Lifecycle life;
  life.OnStopping([&] { journal.push_back("stopping"); });
  life.Add(&a, true);
  life.Add(&b, false);
  life.Add(&c, true);
  ASSERT_TRUE(life.Start().ok());
  ASSERT_TRUE(life.StartLate(&late).ok());
  EXPECT_EQ(life.running().size(), 4u);
  life.Stop();
  life.Stop();
  EXPECT_THAT(journal, ElementsAre("start a", "start b", "start c", "start late", "stopping",
                                   "stop late", "stop c", "stop b", "stop a"));
  // After the stop a late component is not started.
  Fake after("after", journal);
  EXPECT_FALSE(life.StartLate(&after).ok());
  EXPECT_EQ(journal.size(), 9u);
}

TEST(Lifecycle, ARequiredFailureStopsWhatStartedAndAnOptionalOneIsLeftOut) {
  testing::LogCapture::Get().Clear();
  std::vector<std::string> journal;
  Fake a("a", journal), optional("watch", journal, true), b("b", journal),
      required("port", journal, true), never("never", journal);
  Lifecycle life;
  life.OnStopping([&] { journal.push_back("stopping"); });  // not for a start that failed
  life.Add(&a, true);
  life.Add(&optional, false);
  life.Add(&b, true);
  life.Add(&required, true);
  life.Add(&never, true);
  absl::Status s = life.Start();
  EXPECT_EQ(s.message(), "port cannot");
  EXPECT_THAT(journal,
              ElementsAre("start a", "start watch", "start b", "start port", "stop b", "stop a"));
  EXPECT_TRUE(life.running().empty());
  ASSERT_EQ(testing::LogCapture::Get().WithMsg("component does not run").size(), 1u);
  EXPECT_THAT(testing::LogCapture::Get().WithMsg("component does not run")[0],
              ::testing::HasSubstr(R"("component":"watch","error":"watch cannot")"));
  life.Stop();  // nothing more to stop
  EXPECT_EQ(journal.size(), 6u);
}

TEST(Lifecycle, StoppedBeforeItsStartStartsNothing) {
  std::vector<std::string> journal;
  Fake a("a", journal);
  Lifecycle life;
  life.Add(&a, true);
  life.Stop();
  // The earlier Stop had nothing to stop but still marked the lifecycle, so Start returns an error
  // before it reaches a.
  EXPECT_FALSE(life.Start().ok());
  EXPECT_TRUE(journal.empty());
}

// How many calls run at once: as the descriptors, tasks and memory allow, within 1 and 256,
// shared by the two lanes; the configuration's figures win, the script lane's standing for the
// power lane's unless it has its own.
TEST(Sizing, CallsFitTheLimitsTheAgentRunsUnder) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    sys::Limits limits;
    CallBounds given;
    int script, queued, power, power_queued;
  } cases[] = {
      {{.descriptors = 1 << 20, .tasks = {}, .memory = {}}, {}, 128, 1024, 128, 1024},
      {{.descriptors = 1024, .tasks = {}, .memory = {}}, {}, 96, 1024, 96, 1024},
      {{.descriptors = 1 << 20, .tasks = 364, .memory = {}}, {}, 50, 1024, 50, 1024},
      {{.descriptors = 1 << 20, .tasks = {}, .memory = kGiB}, {}, 30, 1024, 30, 1024},
      {{.descriptors = 100, .tasks = 10, .memory = {}}, {}, 1, 1024, 1, 1024},
      {{.descriptors = 1 << 20, .tasks = 67, .memory = {}}, {}, 1, 1024, 1, 1024},
      {{.descriptors = 1 << 20, .tasks = 73, .memory = {}}, {}, 2, 1024, 1, 1024},
      {{.descriptors = 1024, .tasks = {}, .memory = {}},
       {.max_calls = 7, .max_queued = 3},
       7,
       3,
       7,
       3},
      {{.descriptors = 1024, .tasks = {}, .memory = {}},
       {.max_calls = 7, .max_queued = 3, .max_power_calls = 2, .max_power_queued = 0},
       7,
       3,
       2,
       0},
      {{.descriptors = 1024, .tasks = {}, .memory = {}}, {.max_power_calls = 5}, 96, 1024, 5, 1024},
  };
  for (const Case& c : cases) {
    grpcx::ServerLimits got = ControlLimits(c.limits, 64, c.given);
    EXPECT_EQ(got.calls.max_running, c.script) << c.limits.descriptors;
    EXPECT_EQ(got.calls.max_queued, c.queued) << c.limits.descriptors;
    EXPECT_EQ(got.power.max_running, c.power) << c.limits.descriptors;
    EXPECT_EQ(got.power.max_queued, c.power_queued) << c.limits.descriptors;
  }
}

// Every key the configuration knows is compared by a reload (else a change to it would be
// neither applied nor reported) and documented in the README's table of keys.
TEST(ConfigKeys, EachIsComparedByAReloadAndNamedInTheReadme) {
  std::vector<std::string> listed = ComparedKeys();
  const std::set<std::string> compared(listed.begin(), listed.end());
  EXPECT_EQ(compared.size(), listed.size()) << "a key compared twice";
  std::ifstream in(BRANTIX_SOURCE_DIR "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  // The table: "| `[Table]` ... | `key` | ..." rows (an empty first cell: the table above), up to
  // the paragraph after it, which names the TLS keys as "`[Table]` `key`, `key`; ...".
  const size_t from = readme.find("| `[Log]` |");
  const size_t tls = readme.find("Optional TLS keys", from);
  const size_t to = readme.find("\n\n", tls);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::set<std::string> documented;
  std::string table;
  std::istringstream lines(readme.substr(from, tls - from));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| ", 0) != 0) continue;
    size_t second = line.find(" | ", 1);
    if (second == std::string::npos) continue;
    std::string first = line.substr(2, second - 2);
    if (size_t open = first.find("`["); open != std::string::npos) {
      table = first.substr(open + 2, first.find("]`") - open - 2);
    }
    size_t key = line.find('`', second);
    size_t end = key == std::string::npos ? key : line.find('`', key + 1);
    if (end != std::string::npos)
      documented.insert("[" + table + "] " + line.substr(key + 1, end - key - 1));
  }
  std::string words = readme.substr(tls, to - tls);
  for (size_t at = words.find('`'); at != std::string::npos; at = words.find('`', at + 1)) {
    size_t end = words.find('`', at + 1);
    std::string word = words.substr(at + 1, end - at - 1);
    if (word.front() == '[') {
      table = word.substr(1, word.size() - 2);
    } else {
      documented.insert("[" + table + "] " + word);
    }
    at = end;
  }
  for (const config::Table& t : config::Schema()) {
    for (config::SV key : t.keys) {
      const std::string name = "[" + std::string(t.name) + "] " + std::string(key);
      EXPECT_TRUE(compared.count(name)) << name << " is not compared by a reload";
      EXPECT_TRUE(documented.count(name)) << name << " is not in the README's table of keys";
    }
  }
}

}  // namespace
}  // namespace brantix::app
