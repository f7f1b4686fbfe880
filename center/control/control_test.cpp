/*
 * Runs the handlers against a script that prints the arguments it was given, so that a reply's
 * message shows the exact command line a request turned into. Scripts are either served by a local
 * HTTP server or placed in the scripts folder beforehand. The runner starts them as real processes
 * and also records each start, which lets a test tell a refused request from one that ran. The
 * last test drives many calls at once while the served script keeps changing.
 */
#include "center/control/control.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_runner.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace brantix::control {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Md5Hex;

// Prints the number of its arguments, then each in brackets.
const std::string kEchoArgs =
    "#!/bin/sh\nprintf '%s:' \"$#\"\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho oops "
    ">&2\n";

class HandlersTest : public ::testing::Test {
 protected:
  HandlersTest() {
    paths_.scripts_dir = dir_.Join("scripts");
    paths_.virsh = dir_.WriteFile("virsh", kEchoArgs, 0755);
    http_.Set("/echo.sh", {.body = kEchoArgs});
    // Real programs, each run also recorded.
    runner_.answer = [](const testing::FakeRunner::Call& c) {
      // Handing on the recorded call's timeout is what lets a short limit given to Make end a real
      // process.
      return cmd_client::ExecProxyWithTimeout(ctx::Background(), c.timeout, c.program, c.args);
    };
  }
  void SetUp() override { testing::LogCapture::Get().Clear(); }
  Handlers Make(std::chrono::steady_clock::duration timeout = kCommandTimeout) {
    // Script names are appended to the base, hence the closing slash: the base plus "echo.sh"
    // reaches the "/echo.sh" set in the constructor.
    return Handlers(
        paths_, [this] { return http_.Base() + "/"; }, runner_, timeout);
  }

  testing::TempDir dir_;
  testing::HttpServer http_;
  Paths paths_;
  testing::FakeRunner runner_;
  const std::string md5_ = Md5Hex(kEchoArgs);
};

TEST_F(HandlersTest, ScriptsGetTheRequestFieldsInFieldOrder) {
  Handlers h = Make();
  auto bg = ctx::Background();

  ::control::CreateVMRequest create;
  create.set_ip_nm("10.0.0.9");
  create.set_cpu("4");
  create.set_memory("8192");
  create.set_disk("100");
  create.set_os("debian 12");
  create.set_uuid("u-1");
  create.set_mac1("52:54:00:00:00:01");
  create.set_gw("10.0.0.1");
  // The next three values would change the command if a shell parsed them; they are expected to
  // arrive letter for letter.
  create.set_idc("x;y");
  create.set_usage("$(id)");
  create.set_secusage("'q'");
  create.set_script_name("echo.sh");
  create.set_script_md5(md5_);
  auto c = h.HandCreateVM(bg, create);
  ASSERT_TRUE(c.ok()) << c.status();
  // Fields left unset keep their places: the two empty brackets after the MAC address are such
  // fields, and they count towards the 13. The "oops" that the script writes to stderr is not part
  // of the message.
  EXPECT_EQ(c->message(),
            "13:[10.0.0.9][4][8192][100][debian "
            "12][u-1][52:54:00:00:00:01][][][10.0.0.1][x;y][$(id)]['q']");
  EXPECT_EQ(c->error_code(), 0);

  ::control::DeleteVMRequest del;
  del.set_domain("vm01");
  del.set_script_name("echo.sh");
  del.set_script_md5(md5_);
  EXPECT_EQ(h.HandDeleteVM(bg, del)->message(), "2:[vm01][]");

  ::control::ScaleVMRequest scale;
  scale.set_domain("vm01");
  scale.set_cpu("8");
  // The blanks around 16 must survive into the argument, since values are passed on untrimmed.
  scale.set_memory(" 16 ");
  scale.set_script_name("echo.sh");
  scale.set_script_md5(md5_);
  EXPECT_EQ(h.HandScaleVM(bg, scale)->message(), "3:[vm01][8][ 16 ]");

  ::control::ReCreateVMRequest re;
  re.set_ip_nm("ip");
  re.set_os("os");
  re.set_uuid("uu");
  re.set_gw("gw");
  re.set_idc("idc");
  re.set_usage("use");
  re.set_secusage("sec");
  re.set_script_name("echo.sh");
  re.set_script_md5(md5_);
  EXPECT_EQ(h.HandReCreateVM(bg, re)->message(), "7:[ip][os][uu][gw][idc][use][sec]");

  EXPECT_EQ(http_.Hits("/echo.sh"), 1);  // downloaded once, then verified from disk
  auto info = testing::LogCapture::Get().WithMsg("ExecCmdWithTimeout");
  // One entry per handler call, in call order, so index 2 is the scale request.
  ASSERT_EQ(info.size(), 4u);
  EXPECT_THAT(info[2], HasSubstr("\"cmdName\":\"" + paths_.scripts_dir +
                                 "/echo.sh\",\"args\":[\"vm01\",\"8\",\" 16 \"]}"));
}

TEST_F(HandlersTest, PowerActionsMapToVirshCommands) {
  Handlers h = Make();
  // Actions match exactly, with no case folding or trimming. An unknown one is still an OK reply
  // that carries "invalid action" as its message, which is why the loop checks ok() for every row.
  struct Case {
    std::string action, want;
  } cases[] = {
      {"start_vm", "2:[start][uuid-1]"},
      {"reboot_vm", "2:[reset][uuid-1]"},
      {"shutdown_vm", "2:[destroy][uuid-1]"},
      {"START_VM", "invalid action"},
      {" start_vm", "invalid action"},
      {"start_vm ", "invalid action"},
      {"start", "invalid action"},
      {"", "invalid action"},
  };
  for (const auto& c : cases) {
    // The runner's record grows over the whole test, so the count taken here isolates what this
    // one case started.
    size_t runs = runner_.calls().size();
    ::control::OperationVMRequest req;
    req.set_uuid("uuid-1");
    req.set_action(c.action);
    auto r = h.HandPowerVM(ctx::Background(), req);
    ASSERT_TRUE(r.ok()) << c.action;
    EXPECT_EQ(r->message(), c.want) << c.action;
    bool ran = c.want != "invalid action";
    EXPECT_EQ(runner_.calls().size() - runs, ran ? 1u : 0u) << c.action;
  }
  ::control::OperationVMRequest empty_uuid;
  empty_uuid.set_action("start_vm");
  // An empty uuid is not refused: it reaches the program as an empty second argument.
  EXPECT_EQ(h.HandPowerVM(ctx::Background(), empty_uuid)->message(), "2:[start][]");
}

TEST_F(HandlersTest, FailuresBecomeErrorsAndNothingRuns) {
  Handlers h = Make();
  // The file is already in the scripts folder and the request carries its MD5, so it runs although
  // the HTTP server was given no such script. Its output before the failure does not appear in the
  // error, which is the exit status alone.
  dir_.WriteFile("scripts/exit3.sh", "#!/bin/sh\necho partial\nexit 3\n", 0755);
  ::control::DeleteVMRequest req;
  req.set_script_name("exit3.sh");
  req.set_script_md5(Md5Hex("#!/bin/sh\necho partial\nexit 3\n"));
  EXPECT_EQ(h.HandDeleteVM(ctx::Background(), req).status().message(), "exit status 3");

  // From the scripts folder this path leads to the virsh file, which exists and is executable, so
  // the check of the name is what has to stop it.
  req.set_script_name("../virsh");
  auto bad_name = h.HandDeleteVM(ctx::Background(), req);
  EXPECT_THAT(std::string(bad_name.status().message()), HasSubstr("not a plain file name"));

  // The server does have echo.sh, but its digest differs from the one asked for, so the download
  // itself works and the comparison after it fails.
  req.set_script_name("echo.sh");
  req.set_script_md5(Md5Hex("something else"));
  EXPECT_THAT(std::string(h.HandDeleteVM(ctx::Background(), req).status().message()),
              ::testing::StartsWith("script MD5 mismatch after download: expected " +
                                    Md5Hex("something else") + ", computed "));
  std::vector<testing::FakeRunner::Call> ran = runner_.calls();  // exit3.sh only
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].program, paths_.scripts_dir + "/exit3.sh");
}

TEST_F(HandlersTest, TheCommandLimitStopsALongScript) {
  // The context passed below has no deadline, so the DeadlineExceeded status can only come from
  // this 300 ms limit.
  Handlers h = Make(300ms);
  const std::string slow = "#!/bin/sh\nsleep 30\n";
  dir_.WriteFile("scripts/slow.sh", slow, 0755);
  ::control::ScaleVMRequest req;
  req.set_script_name("slow.sh");
  req.set_script_md5(Md5Hex(slow));
  auto start = std::chrono::steady_clock::now();
  auto r = h.HandScaleVM(ctx::Background(), req);
  // Far above the 300 ms limit to allow for a busy machine, yet far below the script's 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(r.status().message(), "context deadline exceeded");
}

// Calls that run one script while the download server changes it: each call verifies and runs one
// whole version, and none fails to start with ETXTBSY although downloads write files while other
// threads spawn children.
TEST_F(HandlersTest, ConcurrentCallsRunWholeVerifiedCopiesWhileTheScriptChanges) {
  Handlers h = Make();
  // Shared with the server's threads, which may outlive this body.
  auto made = std::make_shared<std::vector<std::string>>();
  // Versions differ in filler letter and size, from about 50,000 to 200,000 bytes, so a file mixed
  // from two of them would match no expected digest. The closing echo tells which version ran.
  for (int v = 0; v < 4; ++v) {
    made->push_back("#!/bin/sh\n# " + std::string(50000 * (v + 1), 'a' + v) + "\necho version " +
                    std::to_string(v) + "\n");
  }
  std::shared_ptr<const std::vector<std::string>> shared = made;
  const std::vector<std::string>& versions = *shared;
  auto served = std::make_shared<std::atomic<int>>(0);
  // Each request moves the served script on by one version: counts 0 to 3 pick versions 0 to 3,
  // and count 4 wraps round to 0.
  http_.OnRequest([this, shared, served](const std::string&) {
    http_.Set("/v.sh", {.body = (*shared)[served->fetch_add(1) % shared->size()]});
  });
  std::atomic<int> ok{0}, mismatched{0};
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> threads;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  // Other programs spawned all the while: their children may inherit a download's write descriptor.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      ::control::OperationVMRequest req;
      req.set_action("start_vm");
      while (std::chrono::steady_clock::now() < deadline) {
        auto r = h.HandPowerVM(ctx::Background(), req);
        if (!r.ok()) {
          std::lock_guard lock(mu);
          failures.push_back("virsh: " + std::string(r.status().message()));
        }
      }
    });
  }
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        // Callers start at different versions and step through them in turn: thread 5 in its round
        // 2 asks for (5 + 2) % 4 = 3. Calls running at the same time therefore want different
        // contents under the same name.
        int v = (t + i) % versions.size();
        ::control::ReCreateVMRequest req;
        req.set_script_name("v.sh");
        req.set_script_md5(Md5Hex(versions[v]));
        auto r = h.HandReCreateVM(ctx::Background(), req);
        // Success alone is not enough: the output must name the version whose digest was sent, or
        // another version was run.
        if (r.ok() && r->message() == "version " + std::to_string(v) + "\n") {
          ++ok;
        } else if (!r.ok() &&
                   absl::StartsWith(r.status().message(), "script MD5 mismatch after download: ")) {
          ++mismatched;  // the server moved on between the two downloads: allowed
        } else {
          std::lock_guard lock(mu);
          failures.push_back(r.ok() ? "ran " + r->message() : std::string(r.status().message()));
        }
      }
    });
  }
  // With every thread joined, the failures can be read below without the mutex.
  for (auto& th : threads) th.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_GT(ok.load(), 0);
  EXPECT_GE(ok.load() + mismatched.load(), 40);  // every caller got through at least once
  // Guards against a run in which the script was hardly ever replaced, which would prove little.
  EXPECT_GT(served->load(), 10);
}

}  // namespace
}  // namespace brantix::control
