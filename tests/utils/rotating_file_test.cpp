#include "utils/rotating_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/files.hpp"
#include "utils/gzip.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ElementsAre;
using testing::HasSubstr;

const system_clock::time_point kStart =
    sys_days{year{2026} / 3 / 10} + hours(13) + minutes(5) + seconds(9) + milliseconds(123);

class RotatingFileTest : public testing::Test {
 protected:
  void SetUp() override { testsupport::UseFixedZone(); }

  utils::RotatingFileOptions Options(std::uint64_t maxSize) {
    utils::RotatingFileOptions o;
    o.filename = dir.path() / "log" / "app.log";
    o.maxSizeBytes = maxSize;
    o.now = [this] { return now; };
    return o;
  }
  // File names in the log directory, sorted.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / "log"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir dir;
  system_clock::time_point now = kStart;
};

TEST_F(RotatingFileTest, BackupNameUsesLocalTime) {
  EXPECT_EQ(utils::BackupName("/var/log/x/velto-substrate-delivery.log", kStart, true),
            "/var/log/x/velto-substrate-delivery-2026-03-10T14-05-09.123.log");
  EXPECT_EQ(utils::BackupName("app.log", kStart, false), "app-2026-03-10T13-05-09.123.log");
}

TEST_F(RotatingFileTest, RecordThatWouldOverflowStartsTheNewFileAndBackupIsCompressed) {
  utils::RotatingFile f(Options(100));
  ASSERT_TRUE(f.Write(std::string(60, 'a')));
  ASSERT_TRUE(f.Write(std::string(40, 'b')));  // exactly the limit: no rotation
  ASSERT_TRUE(f.Write("next\n"));
  f.WaitIdle();
  EXPECT_THAT(Names(), ElementsAre("app-2026-03-10T14-05-09.123.log.gz", "app.log"));
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "log" / "app.log"), "next\n");
  auto backup = utils::Gunzip(
      testsupport::ReadFile(dir.path() / "log" / "app-2026-03-10T14-05-09.123.log.gz"));
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup.value(), std::string(60, 'a') + std::string(40, 'b'));
}

TEST_F(RotatingFileTest, DirectoryCreatedOnFirstWriteAndExistingFileContinued) {
  ::umask(022);
  {
    utils::RotatingFile f(Options(100));
    EXPECT_FALSE(fs::exists(dir.path() / "log"));
    ASSERT_TRUE(f.Write("one\n"));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  ASSERT_EQ(::stat((dir.path() / "log" / "app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  {
    utils::RotatingFile f(Options(100));
    ASSERT_TRUE(f.Write("two\n"));
  }
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "log" / "app.log"), "one\ntwo\n");
  {
    // An existing file that the first write would push past the limit is rotated first.
    utils::RotatingFile f(Options(10));
    ASSERT_TRUE(f.Write("three\n"));
    f.WaitIdle();
  }
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "log" / "app.log"), "three\n");
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(RotatingFileTest, OversizedRecordAndUnusableDirectoryAreRefused) {
  utils::RotatingFile f(Options(10));
  auto r = f.Write(std::string(11, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write length 11 exceeds maximum file size 10");

  testsupport::WriteFile(dir.path() / "blocker", "a file, not a directory");
  auto o = Options(10);
  o.filename = dir.path() / "blocker" / "sub" / "app.log";
  utils::RotatingFile g(o);
  auto e = g.Write("x");
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().Text(), testing::StartsWith("can't make directories for new logfile: "));
}

TEST_F(RotatingFileTest, PrunesBackupsBeyondCountKeepingTheNewest) {
  auto o = Options(4);
  o.maxBackups = 3;
  utils::RotatingFile f(o);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(
        f.Write(std::to_string(i) + "..."));  // 4 bytes: every write after the first rotates
    f.WaitIdle();
    now += seconds(1);
  }
  // Rotations at 14:05:10 .. 14:05:14 made five backups (of writes 0..4); the three newest remain.
  EXPECT_THAT(Names(), ElementsAre("app-2026-03-10T14-05-12.123.log.gz",
                                   "app-2026-03-10T14-05-13.123.log.gz",
                                   "app-2026-03-10T14-05-14.123.log.gz", "app.log"));
  EXPECT_EQ(utils::Gunzip(
                testsupport::ReadFile(dir.path() / "log" / "app-2026-03-10T14-05-14.123.log.gz"))
                .value(),
            "4...");
}

TEST_F(RotatingFileTest, OldBackupsRemovedWhenTheFileIsFirstOpened) {
  fs::create_directories(dir.path() / "log");
  const auto old = utils::BackupName(Options(0).filename, now - hours(24 * 31), true);
  const auto young = utils::BackupName(Options(0).filename, now - hours(24 * 29), true);
  testsupport::WriteFile(old, "old");
  testsupport::WriteFile(fs::path(young) += ".gz", utils::Gzip("young").value());
  testsupport::WriteFile(dir.path() / "log" / "unrelated-2000-01-01T00-00-00.000.log", "keep");
  utils::RotatingFile f(Options(100));
  ASSERT_TRUE(f.Write("x"));
  f.WaitIdle();
  EXPECT_THAT(Names(), ElementsAre(young.filename().string() + ".gz", "app.log",
                                   "unrelated-2000-01-01T00-00-00.000.log"));
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  auto o = Options(2);
  o.compress = false;
  utils::RotatingFile f(o);
  for (const char* r : {"a1", "b2", "c3"}) ASSERT_TRUE(f.Write(r));
  f.WaitIdle();
  EXPECT_THAT(Names(), ElementsAre("app-2026-03-10T14-05-09.123.log",
                                   "app-2026-03-10T14-05-09.124.log", "app.log"));
}

}  // namespace
