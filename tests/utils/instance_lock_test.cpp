// The instance lock between real processes: each holder is a process of its own (fork), since a
// lock is held per process.

#include "utils/instance_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// A process that takes the lock on `path`, says whether it got it, and keeps it until End.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto lock = utils::TakeInstanceLock(path);
      char c = lock ? '1' : '0';
      (void)!::write(ready[1], &c, 1);
      // Until the test closes its end of the pipe.
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    took_ = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
    release_ = release[1];
  }
  ~Holder() { End(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void End() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }
  bool Took() const { return took_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool took_ = false;
};

TEST(InstanceLock, AnotherProcessIsRefusedAndToldTheHolder) {
  testsupport::TempDir dir;
  const std::string path = (dir / "gw.lock").string();

  auto first = std::make_unique<Holder>(path);
  ASSERT_TRUE(first->Took());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(path), std::to_string(first->Pid()) + "\n");

  auto refused = utils::TakeInstanceLock(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), path + " is held by process " + std::to_string(first->Pid()));
  ASSERT_NE(refused.error().As<utils::LockHeld>(), nullptr);
  EXPECT_EQ(refused.error().As<utils::LockHeld>()->Holder, first->Pid());
  // The refused process left the holder's id as it was.
  EXPECT_EQ(ReadFile(path), std::to_string(first->Pid()) + "\n");

  // The holder's end frees the lock: the next one takes it and writes its own id.
  first.reset();
  {
    auto taken = utils::TakeInstanceLock(path);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken.value().Path(), path);
    EXPECT_EQ(ReadFile(path), std::to_string(::getpid()) + "\n");
    Holder second(path);
    EXPECT_FALSE(second.Took());
  }
  // Released with the object.
  Holder third(path);
  EXPECT_TRUE(third.Took());
}

TEST(InstanceLock, AProgramTheHolderStartsDoesNotKeepIt) {
  testsupport::TempDir dir;
  const std::string path = (dir / "gw.lock").string();
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  pid_t child = -1;
  {
    auto lock = utils::TakeInstanceLock(path);
    ASSERT_TRUE(lock) << lock.error();
    // A program that outlives the lock's holder, as the `date` child may: it reads until the
    // test closes the pipe.
    int execed[2];
    ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
    child = ::fork();
    if (child == 0) {
      ::dup2(input[0], 0);
      ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    // Until the exec has closed the child's copy of `execed` (and of the lock file with it).
    ::close(execed[1]);
    char c;
    EXPECT_EQ(::read(execed[0], &c, 1), 0);
    ::close(execed[0]);
  }
  Holder next(path);
  EXPECT_TRUE(next.Took());
  next.End();  // it holds the pipe's writing end too
  ::close(input[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(InstanceLock, OnlyARegularFileIsLockedAndNoLinkIsFollowed) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "target", "keep me\n");
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"link", "too many levels of symbolic links"},
      {"dangling", "too many levels of symbolic links"},
      {"folder", "is a directory"},
      {"fifo", "not a regular file"},
      {"missing/gw.lock", "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    auto lock = utils::TakeInstanceLock(path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().Text(), "open " + path + ": " + c.error);
    EXPECT_EQ(lock.error().As<utils::LockHeld>(), nullptr);
  }
  EXPECT_EQ(ReadFile(dir / "target"), "keep me\n");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
