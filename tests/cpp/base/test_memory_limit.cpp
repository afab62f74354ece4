// The memory a process may use: cgroup limit files, /proc/self/cgroup and
// /proc/self/statm parsed from given text, reading real files, what an
// address space limit leaves, and the level-size refusal of the fast drivers
// measured against it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/solver_limits.hpp"
#include "base/memory_limit.hpp"

namespace {

namespace ml = zorlo::memory_limit;

// Whether a path stays below the cgroup mounts: it starts there and has no
// "." or ".." component.
bool stays_below_the_mounts(const std::string& path) {
  if (path.rfind("/sys/fs/cgroup/", 0) != 0) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

TEST(MemoryLimit, ParseLimitReadsDecimalBytesAndNothingElse) {
  const struct {
    std::string text;
    std::uint64_t bytes;
  } cases[] = {
      {"1073741824\n", 1073741824u},
      {"  536870912 \t\r\n", 536870912u},
      {"9223372036854771712\n", 9223372036854771712u},  // version 1 "unlimited"
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},  // beyond 64 bits
      {"max\n", 0},
      {"0\n", 0},
      {"", 0},
      {" \n", 0},
      {"-1", 0},
      {"12 34", 0},
      {"1e9", 0},
      {"0x400", 0},
      {"512M", 0},
      {std::string("64\0", 3), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ml::parse_limit(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(MemoryLimit, LowerKnownIgnoresUnknown) {
  EXPECT_EQ(ml::lower_known(0, 0), 0u);
  EXPECT_EQ(ml::lower_known(0, 5), 5u);
  EXPECT_EQ(ml::lower_known(5, 0), 5u);
  EXPECT_EQ(ml::lower_known(7, 5), 5u);
}

TEST(MemoryLimit, CgroupLimitFollowsTheHierarchyOfEachVersion) {
  using Files = std::map<std::string, std::string>;
  const struct {
    const char* name;
    const char* proc_self_cgroup;
    Files files;
    std::uint64_t bytes;
  } cases[] = {
      {"v2 container", "0::/\n", {{"/sys/fs/cgroup/memory.max", "536870912\n"}}, 536870912u},
      {"v2 unlimited", "0::/\n", {{"/sys/fs/cgroup/memory.max", "max\n"}}, 0},
      {"v2 own cgroup",
       "0::/user.slice/app.scope\n",
       {{"/sys/fs/cgroup/user.slice/app.scope/memory.max", "1000000\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "2000000\n"}},
       1000000u},
      {"v2 limit of a parent",
       "0::/user.slice/app.scope\n",
       {{"/sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "2000000\n"}},
       2000000u},
      {"v2 garbage file", "0::/a\n", {{"/sys/fs/cgroup/a/memory.max", "lots\n"}}, 0},
      {"v1 container",
       "12:cpu,cpuacct:/docker/abc\n11:memory:/docker/abc\n1:name=systemd:/docker/abc\n",
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n"}},
       268435456u},
      {"v1 unlimited",
       "4:memory:/\n",
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       9223372036854771712u},
      {"v1 controllers listed together",
       "3:blkio,memory,pids:/job\n",
       {{"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "4096\n"}},
       4096u},
      {"v1 controller named alike", "3:memoryx:/\n",
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "4096\n"}}, 0},
      {"hybrid: the lower of both",
       "4:memory:/job\n0::/job\n",
       {{"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "8000\n"},
        {"/sys/fs/cgroup/job/memory.max", "6000\n"}},
       6000u},
      {"no files", "0::/a/b\n4:memory:/a\n", {}, 0},
      {"no cgroups", "", {{"/sys/fs/cgroup/memory.max", "4096\n"}}, 0},
      {"no line feed at the end", "0::/", {{"/sys/fs/cgroup/memory.max", "4096"}}, 4096u},
      {"garbage lines",
       "\n:\n::\n0:\n0::\n0::relative\nnonsense\n0::/\n",
       {{"/sys/fs/cgroup/memory.max", "4096\n"}},
       4096u},
      {"paths that leave the mount",
       "0::/../../etc\n4:memory:/a/./b\n0::/a/..\n",
       {{"/sys/fs/cgroup/memory.max", "4096\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "4096\n"}},
       0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> read;
    const ml::FileReader reader = [&](const std::string& path) -> std::optional<std::string> {
      read.push_back(path);
      const auto found = c.files.find(path);
      if (found == c.files.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(ml::cgroup_limit(c.proc_self_cgroup, reader), c.bytes) << c.name;
    for (const std::string& path : read) {
      EXPECT_TRUE(stays_below_the_mounts(path)) << c.name << ": " << path;
    }
  }
}

// Lines assembled from pieces that matter to the parser, some of them
// malformed: whatever they say, only files below the two mounts are read.
TEST(MemoryLimit, CgroupLimitReadsOnlyBelowTheMountsWhateverTheText) {
  const std::vector<std::string> ids{"0", "4", "", "x"};
  const std::vector<std::string> separators{":", ":", "", "::"};
  const std::vector<std::string> controllers{"", "memory", "cpu,memory", "memoryx", ","};
  const std::vector<std::string> path_pieces{"/", "/", "a", ".", "..", " ", ":", "max"};
  std::mt19937 generator(7);
  auto pick = [&generator](const std::vector<std::string>& pieces) -> const std::string& {
    return pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(generator)];
  };
  std::vector<std::string> read;
  const ml::FileReader reader = [&](const std::string& path) -> std::optional<std::string> {
    read.push_back(path);
    return std::string(path.size() % 3 == 0 ? "4096" : "max");
  };
  std::size_t reads = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    std::string text;
    for (int line = 0; line < 3; ++line) {
      text += pick(ids) + pick(separators) + pick(controllers) + pick(separators);
      for (int piece = trial % 7; piece > 0; --piece) text += pick(path_pieces);
      if (trial % 5 != 0) text += '\n';
    }
    read.clear();
    const std::uint64_t limit = ml::cgroup_limit(text, reader);
    EXPECT_TRUE(limit == 0 || limit == 4096) << text;
    for (const std::string& path : read) {
      EXPECT_TRUE(stays_below_the_mounts(path)) << text << ": " << path;
    }
    reads += read.size();
  }
  EXPECT_GT(reads, 100u) << "too few texts named a cgroup";
}

TEST(MemoryLimit, ReadFileReadsSmallFilesWhole) {
  char directory[] = "/tmp/zorlo_memory_limit_XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/memory.max";
  const std::string missing = std::string(directory) + "/missing";
  EXPECT_EQ(ml::read_file(missing), std::nullopt);
  for (const std::string& text :
       {std::string("max\n"), std::string(), std::string("12\0\n", 4),
        std::string(ml::kMaxText + 10, '7')}) {
    std::ofstream(path, std::ios::binary) << text;
    const std::optional<std::string> read = ml::read_file(path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, text.substr(0, ml::kMaxText)) << text.size() << " characters";
  }
  EXPECT_EQ(ml::read_file(directory).value_or(""), "");
  std::remove(path.c_str());
  rmdir(directory);
}

TEST(MemoryLimit, ParseMappedBytesReadsTheFirstFieldOfStatm) {
  const struct {
    std::string text;
    std::uint64_t page_size;
    std::uint64_t bytes;
  } cases[] = {
      {"164016 13550 5644 1 0 18716 0\n", 4096, 671809536u},
      {"164016 13550 5644 1 0 18716 0\n", 65536, 10748952576u},
      {"7", 4096, 7u * 4096u},
      {"12\t3\n", 4096, 12u * 4096u},
      {"0 0 0 0 0 0 0\n", 4096, 0},
      {"", 4096, 0},
      {" 12 3", 4096, 0},  // the first field is empty
      {"x12 3", 4096, 0},
      {"12x 3", 4096, 0},
      {"-12 3", 4096, 0},
      {"164016 13550", 0, 0},
      {"18446744073709551615 1", 1, 18446744073709551615u},
      {"18446744073709551615 1", 2, 0},  // bytes beyond 64 bits
      {"4503599627370496 1", 4096, 0},   // 2^52 pages of 2^12 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ml::parse_mapped_bytes(c.text, c.page_size), c.bytes)
        << '"' << c.text << "\" pages of " << c.page_size;
  }
}

TEST(MemoryLimit, AddressSpaceLeftIsTheLimitLessWhatIsMapped) {
  constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;
  const struct {
    std::uint64_t limit, mapped, left;
  } cases[] = {
      {0, 0, 0},            // no limit
      {0, 1 * kGiB, 0},     // no limit, whatever is mapped
      {8 * kGiB, 0, 8 * kGiB},  // mapped bytes unknown
      {8 * kGiB, 3 * kGiB, 5 * kGiB},
      {8 * kGiB, 8 * kGiB - 1, 1},
      {8 * kGiB, 8 * kGiB, 1},  // nothing left, which is not unknown
      {8 * kGiB, 9 * kGiB, 1},  // mapped before the limit was lowered
      {18446744073709551615u, 4096, 18446744073709551615u - 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ml::address_space_left(c.limit, c.mapped), c.left)
        << c.limit << " limit, " << c.mapped << " mapped";
  }
}

// AddressSanitizer maps terabytes of shadow memory: no address space limit
// leaves it room.
#if !defined(__SANITIZE_ADDRESS__)
// Whether a child process whose address space limit is `limit` finds a
// known usable memory of at most `bound` bytes: 0 if it does, 1 if not, 2
// if it could not set the limit, -1 if it did not exit.
int usable_in_a_child_below(std::uint64_t limit, std::uint64_t bound) {
  const pid_t child = fork();
  if (child == 0) {
    const rlimit capped{limit, limit};
    if (setrlimit(RLIMIT_AS, &capped) != 0) _exit(2);
    const std::uint64_t usable = zorlo::usable_memory_bytes();
    _exit(usable > 0 && usable <= bound ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Regression: the memory a process may use ignored its address space limit,
// so that a size beyond it got through every refusal.
TEST(MemoryLimit, UsableMemoryIsWhatTheAddressSpaceLimitLeaves) {
  const std::optional<std::string> statm = ml::read_file(ml::kProcSelfStatm);
  ASSERT_TRUE(statm.has_value());
  const std::uint64_t mapped = ml::parse_mapped_bytes(*statm, sysconf(_SC_PAGESIZE));
  ASSERT_GT(mapped, 0u);
  // 64 MiB beyond what is mapped now: the child finds at most those usable.
  const std::uint64_t room = std::uint64_t(64) << 20;
  EXPECT_EQ(usable_in_a_child_below(mapped + room, room), 0);
}
#endif

TEST(MemoryLimit, UsableMemoryIsKnownAndAtMostThePhysicalMemory) {
  const std::uint64_t physical = ml::physical_memory();
  const std::uint64_t usable = zorlo::usable_memory_bytes();
  ASSERT_GT(physical, 0u);
  EXPECT_GT(usable, 0u);
  EXPECT_LE(usable, physical);
  const std::optional<std::string> cgroups = ml::read_file(ml::kProcSelfCgroup);
  ASSERT_TRUE(cgroups.has_value());
  EXPECT_EQ(usable, ml::lower_known(
                        ml::lower_known(physical, ml::cgroup_limit(*cgroups, ml::read_file)),
                        ml::address_space_available()));
}

// Regression: the level check of the fast drivers compared with the machine's
// physical memory and let a level through that a container's limit cannot hold.
TEST(MemoryLimit, LevelCheckMeasuresAgainstUsableMemory) {
  // Boxes of 2^20 weights (8 MiB) each, so that the share of memory per box
  // is many pages.
  constexpr unsigned int poly_ord = (1u << 20) - 1;
  constexpr std::uint64_t per_box = (std::uint64_t(1) << 20) * sizeof(double);
  const std::uint64_t usable = zorlo::usable_memory_bytes();
  const std::uint64_t fitting = usable / per_box / 2;
  const std::uint64_t exceeding = usable / per_box * 2;
  ASSERT_GT(fitting, 0u);
  EXPECT_EQ((zorlo::limits::check_level_size<double, 1>(fitting, poly_ord, 1.0)), poly_ord + 1u);
  EXPECT_THROW((zorlo::limits::check_level_size<double, 1>(exceeding, poly_ord, 1.0)),
               std::bad_alloc);
  // Many tiny boxes whose total fits are let through: the comparison is in
  // bytes, not in whole pages per box.
  const std::uint64_t tiny_boxes = usable / 4096 * 2;
  EXPECT_NO_THROW((zorlo::limits::check_level_size<double, 1>(tiny_boxes, 0, 0.0)));
}

// A plan's kept kernel values are bounded by its budget and by what the
// memory left beside the rest of the plan holds: they never make it fail.
TEST(MemoryLimit, KernelValueBudgetIsWhatMemoryLeaves) {
  const std::uint64_t usable = zorlo::usable_memory_bytes();
  ASSERT_GT(usable, std::uint64_t(1) << 30);
  const std::size_t all = std::numeric_limits<std::size_t>::max();
  const struct {
    std::size_t max_memory;
    double kept;
    std::uint64_t budget;
  } cases[] = {
      {std::size_t(1) << 30, 0, std::uint64_t(1) << 30},
      {0, 0, 0},
      {all, 0, usable},
      {all, double(usable / 4), usable - usable / 4},
      {std::size_t(1) << 20, double(usable - 4096), 4096},
      {std::size_t(1) << 20, double(usable), 0},
      {std::size_t(1) << 20, 2.0 * double(usable), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorlo::limits::kernel_value_budget(c.max_memory, c.kept), c.budget)
        << c.max_memory << " budget, " << c.kept << " kept";
  }
}

}  // namespace
