/*
 * These tests write through a size-limited log file in a temporary directory and then inspect
 * which files exist and what they contain. Time comes from a variable of the fixture, so backup
 * names are predictable and a test ages files by changing that variable. Rotation happens inside a
 * write, while compression and pruning may still be under way when it returns, so tests call
 * WaitIdle before they look at those results. Backup names, listing and compression are also
 * checked through their own functions, and one test plants symbolic links to prove that nothing
 * outside the directory is touched.
 */
#include "utils/rotating_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "common/clock.hpp"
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

  // The log directory is named here but not created, since creating it is part of what is tested.
  // Tests that need only the file name pass a size of 0.
  utils::RotatingFileOptions Options(std::uint64_t maxSize) {
    utils::RotatingFileOptions o;
    o.filename = dir.path() / "log" / "app.log";
    o.maxSizeBytes = maxSize;
    // The clock reads the fixture's variable at each call, so a change to now reaches files that
    // are already open. It holds a pointer to the fixture, which must outlive the file.
    o.clock = common::WallClock([this] { return now; });
    return o;
  }
  // File names in the log directory, sorted.
  std::vector<std::string> Names() {
    // Iteration throws when the directory does not exist, so call this after a write or after
    // creating it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / "log"))
      names.push_back(e.path().filename().string());
    // Directory order is unspecified. In the sorted list "app-" comes before "app.log", because a
    // hyphen sorts before a dot.
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir dir;
  system_clock::time_point now = kStart;
};

// The last argument chooses between local time and UTC, hence 14-05 against 13-05 for the same
// moment. The stamp goes before the extension and keeps the milliseconds.
TEST_F(RotatingFileTest, BackupNameUsesLocalTime) {
  EXPECT_EQ(utils::BackupName("/var/log/x/velto-substrate-delivery.log", kStart, true),
            "/var/log/x/velto-substrate-delivery-2026-03-10T14-05-09.123.log");
  EXPECT_EQ(utils::BackupName("app.log", kStart, false), "app-2026-03-10T13-05-09.123.log");
}

// 60 + 40 bytes fill the limit of 100 exactly and stay together. The next 5 bytes would make 105,
// so the file is rotated first and the record goes whole into the new one.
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
    // Constructing the object touches nothing on disk; the first write creates both directory and
    // file.
    EXPECT_FALSE(fs::exists(dir.path() / "log"));
    ASSERT_TRUE(f.Write("one\n"));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "log").c_str(), &st), 0);
  // The umask is set at the start because these modes depend on it: a new file or directory loses
  // the bits that the mask holds.
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  ASSERT_EQ(::stat((dir.path() / "log" / "app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  {
    // Reopening appends: the 4 bytes already there count towards the limit, and 4 + 4 stays far
    // below 100.
    utils::RotatingFile f(Options(100));
    ASSERT_TRUE(f.Write("two\n"));
  }
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "log" / "app.log"), "one\ntwo\n");
  {
    // An existing file that the first write would push past the limit is rotated first.
    utils::RotatingFile f(Options(10));
    // The file holds 8 bytes from before and this record has 6. Together they exceed 10, so the
    // old content moves to a backup although this object never wrote it.
    ASSERT_TRUE(f.Write("three\n"));
    f.WaitIdle();
  }
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "log" / "app.log"), "three\n");
  EXPECT_EQ(Names().size(), 2u);
}

// Refusals name the call that failed and every path it was given.
TEST_F(RotatingFileTest, RefusalsNameTheCallAndItsPaths) {
  const fs::path blocker = dir.path() / "blocker";
  testsupport::WriteFile(blocker, "a file, not a directory");
  const fs::path log = dir.path() / "log";
  struct Case {
    std::string name;
    // Runs before the file object is built, so a case can change the options or prepare the disk.
    std::function<void(utils::RotatingFileOptions&)> setUp;
    std::string write;
    std::string want;
  };
  // The first case shows that a record larger than a whole file is refused rather than split,
  // since no rotation could make room for it.
  const Case cases[] = {
      {"record above the size limit", [](utils::RotatingFileOptions&) {}, std::string(11, 'x'),
       "write length 11 exceeds maximum file size 10"},
      {"directory below a file",
       [&](utils::RotatingFileOptions& o) { o.filename = blocker / "sub" / "app.log"; }, "x",
       "can't make directories for new logfile: mkdir " + blocker.string() + ": not a directory"},
      // Every name a backup of this moment could take is held by a directory.
      {"backup name taken",
       [&](utils::RotatingFileOptions&) {
         fs::create_directories(log);
         // Ten bytes fill the limit of 10, so the single byte written later forces a rotation.
         testsupport::WriteFile(log / "app.log", "0123456789");
         // This takes the name of the current millisecond and of the 1000 after it. The expected
         // error names the last one, offset 1000, which is where the search for a free name gives
         // up.
         for (int ms = 0; ms <= 1000; ++ms) {
           fs::create_directory(utils::BackupName(log / "app.log", now + milliseconds(ms), true));
         }
       },
       "x",
       "can't rename log file: rename " + (log / "app.log").string() + " " +
           utils::BackupName(log / "app.log", now + milliseconds(1000), true).string() +
           ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options(10);
    c.setUp(o);
    utils::RotatingFile f(o);
    auto r = f.Write(c.write);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(RotatingFileTest, PrunesBackupsBeyondCountKeepingTheNewest) {
  auto o = Options(4);
  o.maxBackups = 3;
  utils::RotatingFile f(o);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(
        f.Write(std::to_string(i) + "..."));  // 4 bytes: every write after the first rotates
    // The wait comes before the clock moves, so the work of one rotation is finished under the
    // time it started with and before the next rotation begins.
    f.WaitIdle();
    now += seconds(1);
  }
  // Rotations at 14:05:10 .. 14:05:14 made five backups (of writes 0..4); the three newest remain.
  EXPECT_THAT(Names(), ElementsAre("app-2026-03-10T14-05-12.123.log.gz",
                                   "app-2026-03-10T14-05-13.123.log.gz",
                                   "app-2026-03-10T14-05-14.123.log.gz", "app.log"));
  // A stamp is the time of the rotation, not of the write. Write 4 was made at 14:05:13 and moved
  // away at 14:05:14 by write 5, so it is found under the later time.
  EXPECT_EQ(utils::Gunzip(
                testsupport::ReadFile(dir.path() / "log" / "app-2026-03-10T14-05-14.123.log.gz"))
                .value(),
            "4...");
}

// The options leave the age limit at its default, which the two files bracket: 31 days is removed
// and 29 days is kept. The one-byte write causes no rotation, so opening the file is enough to
// start the pruning.
TEST_F(RotatingFileTest, OldBackupsRemovedWhenTheFileIsFirstOpened) {
  fs::create_directories(dir.path() / "log");
  const auto old = utils::BackupName(Options(0).filename, now - hours(24 * 31), true);
  const auto young = utils::BackupName(Options(0).filename, now - hours(24 * 29), true);
  testsupport::WriteFile(old, "old");
  testsupport::WriteFile(fs::path(young) += ".gz", utils::Gzip("young").value());
  // Far older than the others, but its name does not begin with that of this log, so it must
  // survive.
  testsupport::WriteFile(dir.path() / "log" / "unrelated-2000-01-01T00-00-00.000.log", "keep");
  utils::RotatingFile f(Options(100));
  ASSERT_TRUE(f.Write("x"));
  f.WaitIdle();
  EXPECT_THAT(Names(), ElementsAre(young.filename().string() + ".gz", "app.log",
                                   "unrelated-2000-01-01T00-00-00.000.log"));
}

// Each record fills the limit of 2, so b2 and c3 both rotate while the clock stands still. The
// second backup takes the next free millisecond, .124, instead of replacing the first. Compression
// is off to keep the plain names visible.
TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  auto o = Options(2);
  o.compress = false;
  utils::RotatingFile f(o);
  for (const char* r : {"a1", "b2", "c3"}) ASSERT_TRUE(f.Write(r));
  f.WaitIdle();
  EXPECT_THAT(Names(), ElementsAre("app-2026-03-10T14-05-09.123.log",
                                   "app-2026-03-10T14-05-09.124.log", "app.log"));
}

TEST_F(RotatingFileTest, SymbolicLinksInTheLogDirectoryAreNeverFollowed) {
  // Links planted in the log directory (the process runs as root): none of their targets may be
  // created, written or read into a backup.
  const fs::path log = dir.path() / "log";
  // Any file that appears here besides the secret would mean that a link had been followed.
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(log);
  fs::create_directories(outside);
  testsupport::WriteFile(outside / "secret", "secret\n");
  const fs::path file = Options(0).filename;
  // The log file itself, dangling; and another log file that leads to an existing file.
  fs::create_symlink(outside / "by-log", file);
  fs::create_symlink(outside / "secret", log / "other.log");
  // A backup waiting for compression, its .gz name taken by a dangling link.
  const fs::path waiting = utils::BackupName(file, now - hours(1), true);
  testsupport::WriteFile(waiting, "waiting\n");
  fs::create_symlink(outside / "by-gzip", fs::path(waiting) += ".gz");
  // A link posing as a backup.
  const fs::path posing = utils::BackupName(file, now - hours(2), true);
  fs::create_symlink(outside / "secret", posing);
  // A dangling link under the name the next rotation would give its backup: the name is taken.
  const fs::path next = utils::BackupName(file, now, true);
  fs::create_symlink(outside / "by-rename", next);

  {
    // The file name is a link, so the first write moves the link itself away and creates a regular
    // file. Its backup gets .124 because the planted link already holds .123.
    utils::RotatingFile f(Options(100));
    ASSERT_TRUE(f.Write("one\n"));
    f.WaitIdle();
    auto o = Options(100);
    o.filename = log / "other.log";
    // Here the link has an existing target, which could be appended to without any error, so the
    // content of the secret is compared below.
    utils::RotatingFile other(o);
    ASSERT_TRUE(other.Write("two\n"));
  }

  EXPECT_THAT(Names(), ElementsAre(posing.filename().string(),           // left alone
                                   waiting.filename().string() + ".gz",  // compressed
                                   next.filename().string(),             // left alone
                                   "app-2026-03-10T14-05-09.124.log",    // the old app.log link
                                   "app.log", "other-2026-03-10T14-05-09.123.log", "other.log"));
  std::vector<std::string> outsideNames;
  for (const auto& e : fs::directory_iterator(outside))
    outsideNames.push_back(e.path().filename().string());
  EXPECT_THAT(outsideNames, ElementsAre("secret"));
  EXPECT_EQ(testsupport::ReadFile(outside / "secret"), "secret\n");

  // symlink_status looks at the entry itself. A plain status call would follow a link and could
  // report a regular file at its target.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(testsupport::ReadFile(file), "one\n");
  EXPECT_EQ(testsupport::ReadFile(log / "other.log"), "two\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fs::path(waiting) += ".gz")));
  EXPECT_EQ(utils::Gunzip(testsupport::ReadFile(fs::path(waiting) += ".gz")).value(), "waiting\n");
  EXPECT_EQ(fs::read_symlink(posing), outside / "secret");
  EXPECT_EQ(fs::read_symlink(next), outside / "by-rename");
}

}  // namespace

namespace {

// Eight entries are placed in the directory and three are listed. The current log, a name without
// a valid stamp, another log's backup and a symbolic link are left out, and the pair with equal
// stamps counts once.
TEST_F(RotatingFileTest, ListBackupsGivesEachBackupOnceNewestFirst) {
  const fs::path log = dir.path() / "log" / "app.log";
  fs::create_directories(log.parent_path());
  // The content is a plain "x" even under a .gz name, so the listing has to judge by the name and
  // cannot rely on unpacking.
  auto backup = [&](system_clock::time_point t, std::string_view suffix) {
    fs::path p = utils::BackupName(log, t, true);
    p += std::string(suffix);
    testsupport::WriteFile(p, "x");
    return p;
  };
  const fs::path oldest = backup(kStart - hours(48), ".gz");
  // Half compressed: the archive may not be complete yet, the plain file is.
  const fs::path middle = backup(kStart - hours(24), "");
  backup(kStart - hours(24), ".gz");
  const fs::path newest = backup(kStart - hours(1), "");
  testsupport::WriteFile(log, "current");
  testsupport::WriteFile(log.parent_path() / "app-notastamp.log.gz", "x");
  testsupport::WriteFile(log.parent_path() / "other-2026-03-10T14-05-09.123.log", "x");
  // The link has a valid backup name and a real target, so it can be excluded only for being a
  // link.
  fs::create_symlink(oldest, utils::BackupName(log, kStart - hours(2), true));

  const auto backups = utils::ListBackups(log);
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(backups[0].path, newest);
  // The time is read back from the name, milliseconds included, and converted from local time.
  EXPECT_EQ(backups[0].time, kStart - hours(1));
  EXPECT_FALSE(backups[0].compressed);
  EXPECT_EQ(backups[1].path, middle);
  EXPECT_FALSE(backups[1].compressed);
  EXPECT_EQ(backups[2].path, oldest);
  EXPECT_TRUE(backups[2].compressed);
  // A missing directory counts as having no backups and is not an error.
  EXPECT_TRUE(utils::ListBackups(dir.path() / "nowhere" / "app.log").empty());
}

}  // namespace
