// main() of every unit test binary: the process-wide logger is the capture, so that code under
// test logs without a configuration file and tests can read what it wrote.

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  brantix::testing::LogCapture::Get();
  return RUN_ALL_TESTS();
}
