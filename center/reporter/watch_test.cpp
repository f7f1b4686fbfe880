#include "center/reporter/watch.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <functional>
#include <set>
#include <vector>

#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace brantix::reporter {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Counts the changes a watch reports, and keeps the last one.
class Changes {
 public:
  std::function<void(const HostChanges&)> Callback() {
    return [this](const HostChanges& c) {
      std::lock_guard lock(mu_);
      ++n_;
      last_ = c;
      all_.push_back(c);
      cv_.notify_all();
    };
  }
  // Waits (a bounded while) for more than `seen` changes; the count then.
  int After(int seen) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return n_ > seen; });
    return n_;
  }
  HostChanges last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // Waits (a bounded while) for a change after the first `seen` one for which `ok` holds; its
  // number (from 1), or 0.
  int Until(int seen, const std::function<bool(const HostChanges&)>& ok) {
    std::unique_lock lock(mu_);
    int found = 0;
    cv_.wait_for(lock, 10s, [&] {
      for (int i = seen; i < n_ && found == 0; ++i) {
        if (ok(all_[i])) found = i + 1;
      }
      return found > 0;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
  HostChanges last_;
  std::vector<HostChanges> all_;
};

// Puts a file at `path` in one step (written beside the folders, then renamed into place), so
// that the watched folder sees exactly one event.
void Put(testing::TempDir& dir, const std::string& path) {
  std::string staged = dir.WriteFile("staged", "");
  fs::rename(staged, path);
}

// A definition or run-state file put, renamed or removed is a change of its domain.
TEST(HostWatch, DefinitionAndRunStateFilesAreChangesOfTheirDomain) {
  testing::TempDir dir;
  fs::create_directories(dir.Join("qemu"));
  fs::create_directories(dir.Join("run"));
  Changes changes;
  HostWatch watch({dir.Join("qemu/"), dir.Join("run")}, changes.Callback());
  ASSERT_TRUE(watch.Start().ok());
  Put(dir, dir.Join("run/vm1.xml"));  // started
  ASSERT_EQ(changes.After(0), 1);
  EXPECT_EQ(changes.last().domains, std::set<std::string>{"vm1"});
  EXPECT_FALSE(changes.last().all);
  fs::remove(dir.Join("run/vm1.xml"));  // stopped
  ASSERT_EQ(changes.After(1), 2);
  // Defined as libvirt writes a definition: a temporary name first, then the rename. Only the
  // rename is a change.
  dir.WriteFile("qemu/vm2.xml.new", "<domain/>");
  fs::rename(dir.Join("qemu/vm2.xml.new"), dir.Join("qemu/vm2.xml"));
  ASSERT_EQ(changes.After(2), 3);
  EXPECT_EQ(changes.last().domains, std::set<std::string>{"vm2"});
  fs::remove(dir.Join("qemu/vm2.xml"));  // undefined
  ASSERT_EQ(changes.After(3), 4);
  watch.Stop();
}

// Files that are not a domain's (libvirt's own temporary names, notes, folders) are no change:
// the next change reported is of the domain file that follows them, alone.
TEST(HostWatch, OtherFilesAreNoChange) {
  testing::TempDir dir;
  fs::create_directories(dir.Join("qemu"));
  Changes changes;
  HostWatch watch({dir.Join("qemu")}, changes.Callback());
  ASSERT_TRUE(watch.Start().ok());
  dir.WriteFile("qemu/vm3.xml.new", "<domain/>");
  dir.WriteFile("qemu/notes.txt", "x");
  fs::create_directory(dir.Join("qemu/autostart"));
  dir.WriteFile("qemu/.xml", "");
  Put(dir, dir.Join("qemu/vm4.xml"));
  ASSERT_EQ(changes.After(0), 1);
  EXPECT_EQ(changes.last().domains, std::set<std::string>{"vm4"});
  watch.Stop();
}

// A folder that does not exist yet, or goes away and comes back (libvirtd restarted), is watched
// again when it appears, and its appearance is a change.
TEST(HostWatch, FoldersThatAppearLaterOrComeBack) {
  testing::TempDir dir;
  std::string run = dir.Join("var/run/libvirt/qemu");
  Changes changes;
  HostWatch watch({run}, changes.Callback());
  ASSERT_TRUE(watch.Start().ok());
  // Several levels at once: each may be a change, and they may come over a while.
  fs::create_directories(run);
  ASSERT_GE(changes.After(0), 1);
  // Once it is there, its files are watched.
  auto named = [](const std::string& domain) {
    return [domain](const HostChanges& c) { return c.domains.count(domain) > 0; };
  };
  Put(dir, run + "/vm1.xml");
  int n = changes.Until(0, named("vm1"));
  ASSERT_GT(n, 0);
  // Taken away, it is waited for again: a change of everything; back, it is watched again.
  fs::rename(run, dir.Join("qemu.old"));
  auto everything = [](const HostChanges& c) { return c.all; };
  int gone = changes.Until(n, everything);
  ASSERT_GT(gone, 0);
  fs::create_directory(run);
  int back = changes.Until(gone, everything);
  ASSERT_GT(back, 0);
  Put(dir, run + "/vm9.xml");
  EXPECT_GT(changes.Until(back, named("vm9")), 0);
  watch.Stop();
}

}  // namespace
}  // namespace brantix::reporter
