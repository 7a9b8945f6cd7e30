// The ustar writer, read back by the system's tar.

#include "utils/tar.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/command_output.hpp"
#include "support/files.hpp"
#include "utils/gzip.hpp"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;
using testing::HasSubstr;

using testsupport::CommandOutput;

// Only text ended by a newline counts: a last piece without one is dropped, and empty text gives
// an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

// Content that shows where it was cut or shifted.
std::string content(std::size_t size) {
  // Seven shares no factor with 26, so each run of 26 bytes holds every letter once, and i / 26
  // moves the next run on by one: byte 0 is 'a', byte 1 'h', byte 26 'b'. A slip of a whole
  // 512-byte block therefore changes every letter, which a plain repeated alphabet would show less
  // surely.
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// The result is dirLength + 1 + nameLength long, with a single slash as the only place to split
// it: longPath(40, 90) has 131 characters, too many for the 100-byte name field alone.
std::string longPath(std::size_t dirLength, std::size_t nameLength) {
  return std::string(dirLength, 'd') + "/" + std::string(nameLength, 'n');
}

TEST(TarWriterTest, MembersOfEverySizeAndNameShapeReadBackAsWritten) {
  struct Case {
    std::string name;
    std::size_t size;
  };
  // The sizes sit around the 512-byte block: 511 needs one byte of padding, 512 none and 513
  // another 511.
  const std::vector<Case> cases = {
      {"empty.txt", 0},
      {"one", 1},
      {"just-below-a-block.log", 511},
      {"a-block.log", 512},
      {"just-above.log", 513},
      {"larger-than-the-read-buffer.log.gz", 200000},
      {std::string(100, 'x'), 3},  // fills the name field exactly
      {longPath(155, 100), 10},    // prefix and name fields both full
      {longPath(40, 90), 10},      // split at the slash
  };
  testsupport::TempDir dir;
  std::string archive;
  utils::TarWriter tar([&](std::string_view d) -> common::Result<void> {
    archive.append(d);
    return common::Ok();
  });
  std::uint64_t expected = 0;
  const auto mtime = std::chrono::system_clock::from_time_t(1709622249);  // 2024-03-05 07:04:09
  for (const Case& c : cases) {
    ASSERT_TRUE(tar.Add({c.name, 0, mtime, 0640}, content(c.size))) << c.name;
    // In ustar a member takes a 512-byte header plus its data rounded up to whole blocks, so 513
    // bytes of content take 512 + 1024 = 1536.
    expected += utils::TarWriter::MemberSize(c.size);
  }
  ASSERT_TRUE(tar.Finish());
  EXPECT_EQ(tar.Size(), expected + utils::TarWriter::kEndSize);
  EXPECT_EQ(archive.size(), tar.Size());
  EXPECT_EQ(archive.size() % 512, 0u);

  testsupport::WriteFile(dir / "a.tar", archive);
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  EXPECT_THAT(lines(CommandOutput("tar -tf " + (dir / "a.tar").string())), ElementsAreArray(names));
  // tar prints times in the local zone, so TZ is fixed to keep the expected hour the same on every
  // machine.
  const std::string verbose = CommandOutput("TZ=UTC tar -tvf " + (dir / "a.tar").string() + " one");
  EXPECT_THAT(verbose, HasSubstr("-rw-r----- root/root"));
  EXPECT_THAT(verbose, HasSubstr("2024-03-05 07:04"));
  fs::create_directories(dir / "out");
  // The "ok" appears only when tar exits with zero, and with stderr merged in, a mere warning also
  // breaks the comparison.
  ASSERT_EQ(CommandOutput("tar -xf " + (dir / "a.tar").string() + " -C " + (dir / "out").string() +
                          " 2>&1 && echo ok"),
            "ok\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testsupport::ReadFile(dir / "out" / c.name), content(c.size));
  }
}

TEST(TarWriterTest, NamesAndSizesThatNoUstarHeaderHoldsAreRefused) {
  std::string archive;
  utils::TarWriter tar([&](std::string_view d) -> common::Result<void> {
    archive.append(d);
    return common::Ok();
  });
  // In turn: no name, 101 characters without a slash, a prefix over 155, a last part over 100, and
  // a slash only at the end, which leaves nothing for the name field.
  for (const std::string& name : {std::string(), std::string(101, 'x'), longPath(156, 10),
                                  longPath(10, 101), std::string(200, 'x') + "/"}) {
    auto added = tar.Add({name, 0, {}, 0644}, "x");
    ASSERT_FALSE(added) << name;
    EXPECT_THAT(added.error().Text(), HasSubstr("tar: "));
  }
  // Refused before anything is written: the archive goes on.
  EXPECT_TRUE(archive.empty());
  const int fd = ::open("/dev/null", O_RDONLY);
  // The size field holds eleven octal digits, at most 2^33 - 1, so this is the first size that
  // does not fit.
  EXPECT_FALSE(tar.AddFrom({"huge", 1ull << 33, {}, 0644}, fd));
  ::close(fd);
  EXPECT_TRUE(tar.Add({"fine", 0, {}, 0644}, "x"));
}

TEST(TarWriterTest, AFileReadWhileItShrinksKeepsItsHeaderSizeAndTheArchiveGzipsForTar) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "log", content(70000));
  const int out = ::open((dir / "a.tar.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  utils::GzipWriter gz([&](std::string_view d) -> common::Result<void> {
    if (::write(out, d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
      return common::Error("write");
    }
    return common::Ok();
  });
  // Archive bytes go from tar through gz to the descriptor, so they must be finished in that
  // order: the end blocks from Finish still have to pass through gz before its Close.
  utils::TarWriter tar([&](std::string_view d) { return gz.Write(d); });
  const int in = ::open((dir / "log").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  // The size taken before the file was cut to half.
  ASSERT_EQ(::truncate((dir / "log").c_str(), 35000), 0);
  // The read ends after 35000 bytes, yet the header promises 70000; the call still succeeds and
  // zeros fill the rest, so that a following header would stay where tar looks for it.
  ASSERT_TRUE(tar.AddFrom({"log", 70000, {}, 0644}, in));
  ::close(in);
  ASSERT_TRUE(tar.Finish());
  ASSERT_TRUE(gz.Close());
  ::close(out);

  EXPECT_EQ(CommandOutput("tar -tzf " + (dir / "a.tar.gz").string()), "log\n");
  const std::string back = CommandOutput("tar -xzOf " + (dir / "a.tar.gz").string() + " log");
  // Asserted, since substr(35000) below throws on a shorter string.
  ASSERT_EQ(back.size(), 70000u);
  EXPECT_EQ(back.substr(0, 35000), content(35000));
  EXPECT_EQ(back.substr(35000), std::string(35000, '\0'));
}

}  // namespace
