// The real file system's calls, each over this machine's: what a call that
// fails returns is that failure (-errno), never a success with nothing done,
// and a listing that cannot be made is an error, never an empty directory.

#include "platform/file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/listing_cache.h"
#include "platform/names.h"
#include "support/module.h"

namespace tallyrn {
namespace {

namespace fs = std::filesystem;
using testing::WriteBytes;

// "-ENOENT (No such file or directory)", "4": a result as a failure names it.
std::string Told(int64_t result) {
  if (result >= 0) return std::to_string(result);
  return std::to_string(result) + " (" + std::strerror(static_cast<int>(-result)) + ")";
}

// Runs `call` with every descriptor below a lowered limit taken, so that
// whatever it opens fails with EMFILE; the limit and descriptors are given
// back before it returns.
int64_t WithNoDescriptorFree(const std::function<int64_t()>& call) {
  rlimit old{};
  if (getrlimit(RLIMIT_NOFILE, &old) != 0) return INT64_MIN;
  const int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  rlimit low = old;
  low.rlim_cur = 64;
  if (spare < 0 || setrlimit(RLIMIT_NOFILE, &low) != 0) {
    if (spare >= 0) close(spare);
    return INT64_MIN;
  }
  std::vector<int> taken = {spare};
  for (int fd; (fd = dup(spare)) >= 0;) taken.push_back(fd);
  const int64_t result = call();
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  return result;
}

// Runs `call` with files limited to `bytes` long (SIGXFSZ ignored, so that
// a write past the limit fails with EFBIG rather than ending the process).
int64_t WithFileSizeLimit(rlim_t bytes, const std::function<int64_t()>& call) {
  rlimit old{};
  if (getrlimit(RLIMIT_FSIZE, &old) != 0) return INT64_MIN;
  rlimit low = old;
  low.rlim_cur = bytes;
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &before);
  const int64_t result = setrlimit(RLIMIT_FSIZE, &low) == 0 ? call() : INT64_MIN;
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &before, nullptr);
  return result;
}

// A directory of a file, a directory with three names, symbolic links that
// lead nowhere, a pipe, and the descriptors a case opens (closed when the
// test ends).
class RealFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBytes(dir / "file", "0123456789");
    fs::create_directory(dir / "dir");
    for (const char* name : {"Mail1.DAT", "MAIL1.DAT", "other"}) WriteBytes(dir / "dir" / name, "");
    fs::create_directory(dir / "full");
    WriteBytes(dir / "full" / "x", "");
    fs::create_directory(dir / "empty");
    fs::create_symlink(dir / "missing", dir / "dangling");
    fs::create_symlink(dir / "loop", dir / "loop");
    ASSERT_EQ(pipe(pipe_), 0);
  }
  void TearDown() override {
    for (int fd : open_) close(fd);
    close(pipe_[0]);
    close(pipe_[1]);
  }

  std::string P(const std::string& name) const { return (dir / name).string(); }
  // `name` opened with `flags` through the seam, kept open to the end.
  int Fd(const std::string& name, int flags) {
    const int fd = real.Open(name.rfind('/', 0) == 0 ? name : P(name), flags, 0644);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  // A descriptor that was open and is no longer.
  int Closed() {
    const int fd = real.Open(P("file"), O_RDONLY, 0);
    real.Close(fd);
    return fd;
  }

  testing::TempDir dir;
  RealFileSystem real;
  int pipe_[2] = {-1, -1};
  std::vector<int> open_;
  char buffer[4096] = {};
};

struct Case {
  const char* name;
  int64_t want;
  std::function<int64_t()> call;
};

TEST_F(RealFileSystemTest, EachCallReportsItsFailureAsThatFailure) {
  std::vector<std::string> names;
  struct stat st {};
  const std::string too_long(5000, 'n');
  const Case cases[] = {
      {"open of a missing file", -ENOENT, [&] { return real.Open(P("missing"), O_RDONLY, 0); }},
      {"open below a regular file", -ENOTDIR, [&] { return real.Open(P("file/x"), O_RDONLY, 0); }},
      {"exclusive creation of a file that exists", -EEXIST,
       [&] { return real.Open(P("file"), O_RDWR | O_CREAT | O_EXCL, 0644); }},
      {"open of a directory to write", -EISDIR, [&] { return real.Open(P("dir"), O_RDWR, 0); }},
      {"open of a symbolic link not to be followed", -ELOOP,
       [&] { return real.Open(P("dangling"), O_RDWR | O_NOFOLLOW, 0); }},
      {"open of a regular file as a directory", -ENOTDIR,
       [&] { return real.Open(P("file"), O_RDONLY | O_DIRECTORY, 0); }},
      {"open with no descriptor free", -EMFILE,
       [&] { return WithNoDescriptorFree([&] { return real.Open(P("file"), O_RDONLY, 0); }); }},

      {"read of a closed descriptor", -EBADF, [&] { return real.ReadAt(Closed(), buffer, 4, 0); }},
      {"read of a file open to write only", -EBADF,
       [&] { return real.ReadAt(Fd("file", O_WRONLY), buffer, 4, 0); }},
      {"read of a directory", -EISDIR, [&] { return real.ReadAt(Fd("dir", O_RDONLY), buffer, 4, 0); }},
      {"read at a negative offset", -EINVAL, [&] { return real.ReadAt(Fd("file", O_RDONLY), buffer, 4, -1); }},
      {"read at an offset of a pipe", -ESPIPE, [&] { return real.ReadAt(pipe_[0], buffer, 4, 0); }},
      {"read past the end", 0, [&] { return real.ReadAt(Fd("file", O_RDONLY), buffer, 4, 20); }},
      {"read across the end: what there is", 4, [&] { return real.ReadAt(Fd("file", O_RDONLY), buffer, 8, 6); }},

      {"write to a closed descriptor", -EBADF, [&] { return real.WriteAt(Closed(), "abcd", 4, 0); }},
      {"write to a file open to read only", -EBADF,
       [&] { return real.WriteAt(Fd("file", O_RDONLY), "abcd", 4, 0); }},
      {"write to a full device", -ENOSPC, [&] { return real.WriteAt(Fd("/dev/full", O_WRONLY), "abcd", 4, 0); }},
      {"write at an offset of a pipe", -ESPIPE, [&] { return real.WriteAt(pipe_[1], "abcd", 4, 0); }},
      {"write at a negative offset", -EINVAL, [&] { return real.WriteAt(Fd("file", O_RDWR), "abcd", 4, -1); }},
      // The file takes the first 1000 bytes; the rest fails, and so does the
      // write: a part is no success.
      {"write the file takes only in part", -EFBIG,
       [&] {
         const int fd = Fd("part", O_RDWR | O_CREAT);
         return WithFileSizeLimit(1000, [&] { return real.WriteAt(fd, buffer, 2000, 0); });
       }},

      {"truncate of a closed descriptor", -EBADF, [&] { return real.Truncate(Closed(), 0); }},
      {"truncate of a file open to read only", -EINVAL, [&] { return real.Truncate(Fd("file", O_RDONLY), 0); }},
      {"truncate to a negative length", -EINVAL, [&] { return real.Truncate(Fd("file", O_RDWR), -1); }},
      {"truncate of a pipe", -EINVAL, [&] { return real.Truncate(pipe_[1], 0); }},

      {"sync of a closed descriptor", -EBADF, [&] { return real.Sync(Closed()); }},
      {"sync of a path-only descriptor", -EBADF, [&] { return real.Sync(Fd("file", O_PATH)); }},
      {"sync of a pipe", -EINVAL, [&] { return real.Sync(pipe_[1]); }},
      {"sync of a device that keeps nothing", -EINVAL, [&] { return real.Sync(Fd("/dev/null", O_WRONLY)); }},
      {"sync of a file", 0, [&] { return real.Sync(Fd("file", O_RDWR)); }},
      {"sync of a directory", 0, [&] { return real.Sync(Fd("dir", O_RDONLY | O_DIRECTORY)); }},

      {"close of a closed descriptor", -EBADF, [&] { return real.Close(Closed()); }},
      {"stat of a closed descriptor", -EBADF, [&] { return real.StatFd(Closed(), &st); }},

      {"stat of a missing file", -ENOENT, [&] { return real.StatPath(P("missing"), &st); }},
      {"stat of a symbolic link that leads nowhere", -ENOENT, [&] { return real.StatPath(P("dangling"), &st); }},
      {"stat of a loop of symbolic links", -ELOOP, [&] { return real.StatPath(P("loop"), &st); }},
      {"stat below a regular file", -ENOTDIR, [&] { return real.StatPath(P("file/x"), &st); }},
      {"stat of a name too long", -ENAMETOOLONG, [&] { return real.StatPath(P(too_long), &st); }},

      {"unlink of a missing file", -ENOENT, [&] { return real.Unlink(P("missing")); }},
      {"unlink of a directory", -EISDIR, [&] { return real.Unlink(P("dir")); }},
      {"unlink below a regular file", -ENOTDIR, [&] { return real.Unlink(P("file/x")); }},

      {"link of a missing file", -ENOENT, [&] { return real.Link(P("missing"), P("new")); }},
      {"link onto a name that exists", -EEXIST, [&] { return real.Link(P("file"), P("dir/other")); }},
      {"link of a directory", -EPERM, [&] { return real.Link(P("dir"), P("new")); }},
      {"link into a missing directory", -ENOENT, [&] { return real.Link(P("file"), P("missing/new")); }},

      {"rename of a missing file", -ENOENT, [&] { return real.Rename(P("missing"), P("new")); }},
      {"rename of a file onto a directory", -EISDIR, [&] { return real.Rename(P("file"), P("empty")); }},
      {"rename of a directory onto a file", -ENOTDIR, [&] { return real.Rename(P("dir"), P("file")); }},
      {"rename of a directory into itself", -EINVAL, [&] { return real.Rename(P("dir"), P("dir/sub")); }},
      {"rename onto a directory that holds names", -ENOTEMPTY, [&] { return real.Rename(P("dir"), P("full")); }},

      {"listing of a regular file", -ENOTDIR, [&] { return real.ListDirectory(P("file"), &names); }},
      {"listing of a missing directory", -ENOENT, [&] { return real.ListDirectory(P("missing"), &names); }},
      {"listing below a removed directory", -ENOENT,
       [&] {
         fs::create_directories(dir / "gone" / "sub");
         fs::remove_all(dir / "gone");
         return real.ListDirectory(P("gone/sub"), &names);
       }},
      {"listing through a loop of symbolic links", -ELOOP, [&] { return real.ListDirectory(P("loop"), &names); }},
      {"listing with no descriptor free", -EMFILE,
       [&] { return WithNoDescriptorFree([&] { return real.ListDirectory(P("dir"), &names); }); }},
      {"lookup in a regular file", -ENOTDIR,
       [&] { return real.ListMatchesIgnoringCase(P("file"), "x", &names); }},
      {"lookup in a missing directory", -ENOENT,
       [&] { return real.ListMatchesIgnoringCase(P("missing"), "x", &names); }},
      {"lookup below a removed directory", -ENOENT,
       [&] {
         fs::create_directories(dir / "gone" / "sub");
         fs::remove_all(dir / "gone");
         return real.ListMatchesIgnoringCase(P("gone/sub"), "x", &names);
       }},
      {"lookup with no descriptor free", -EMFILE,
       [&] { return WithNoDescriptorFree([&] { return real.ListMatchesIgnoringCase(P("dir"), "x", &names); }); }},
  };
  for (const Case& c : cases) {
    const int64_t got = c.call();
    EXPECT_EQ(got, c.want) << c.name << ": " << Told(got) << ", not " << Told(c.want);
  }
}

TEST_F(RealFileSystemTest, ListingsGiveTheDirectorysNames) {
  std::vector<std::string> names;
  ASSERT_EQ(real.ListDirectory(P("dir"), &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"MAIL1.DAT", "Mail1.DAT", "other"}));
  ASSERT_EQ(real.ListDirectory(P("empty"), &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{});
  ASSERT_EQ(real.ListMatchesIgnoringCase(P("dir"), "mail1.dat", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"MAIL1.DAT", "Mail1.DAT"}));
  ASSERT_EQ(real.ListMatchesIgnoringCase(P("dir"), "Mail2.DAT", &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{});
  // A directory removed while it is open holds no names: that is no failure.
  fs::create_directory(dir / "removed");
  const int fd = Fd("removed", O_RDONLY | O_DIRECTORY);
  fs::remove(dir / "removed");
  names = {"stale"};
  EXPECT_EQ(real.ListDirectory("/proc/self/fd/" + std::to_string(fd), &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{});
}

// A name looked up in a directory whose listing fails (the scan cannot open
// it: no descriptor is free) fails as a lookup, over the real file system
// and over the listing cache on it: an empty listing would map the name as
// given, as if the directory held no spelling of it.
TEST_F(RealFileSystemTest, ALookupInADirectoryThatCannotBeListedFails) {
  // No upper-case spelling, so that the plain file system scans too.
  fs::create_directory(dir / "Host");
  WriteBytes(dir / "Host" / "player.dat", "");
  Environment env;
  CachingFileSystem cache(real);
  const struct {
    const char* name;
    FileSystem& fs;
  } systems[] = {{"the real file system", real}, {"the listing cache over it", cache}};
  for (const auto& system : systems) {
    MappedName found = MapSystemName("host\\PLAYER.DAT", dir.path().string(), env, system.fs);
    EXPECT_EQ(found.path, P("Host/player.dat")) << system.name;
    MappedName failed;
    WithNoDescriptorFree([&] {
      // A kept listing would need no scan: this one is the first.
      failed = MapSystemName("empty\\x", dir.path().string(), env, system.fs);
      return 0;
    });
    EXPECT_TRUE(failed.lookup_failed) << system.name << ": mapped as " << failed.path;
    EXPECT_NE(failed.error, 0) << system.name;
    EXPECT_NE(failed.problem.find(std::strerror(EMFILE)), std::string::npos) << system.name << ": " << failed.problem;
  }
}

// Run as root, an open that creates a file gives it the owner and group of
// its directory; an open of a file that is there changes no owner, and a
// symbolic link to a name that is not there is opened as asked.
TEST(RealFileSystem, RootGivesTheFilesItCreatesToTheirDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root";
  testing::TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 4242, 4243), 0);
  WriteBytes(dir / "there", "x");
  fs::create_symlink(dir / "nowhere", dir / "link");
  struct Case {
    const char* name;
    int flags;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {"new", O_RDWR | O_CREAT, 4242, 4243},
      {"new exclusive", O_RDWR | O_CREAT | O_EXCL, 4242, 4243},
      {"there", O_RDWR | O_CREAT, 0, 0},
      {"link", O_WRONLY | O_APPEND | O_CREAT, 0, 0},
  };
  RealFileSystem real;
  for (const Case& c : cases) {
    const int fd = real.Open((dir / c.name).string(), c.flags, 0644);
    ASSERT_GE(fd, 0) << c.name << ": " << Told(fd);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_uid, c.uid) << c.name;
    EXPECT_EQ(st.st_gid, c.gid) << c.name;
    ::close(fd);
  }
}

}  // namespace
}  // namespace tallyrn
