// How much memory this process may use: the machine's physical memory, or
// less when the control group (cgroup) of a container or service limits it,
// or when its address space limit (RLIMIT_AS, `ulimit -v`) leaves less.
// Sizes are in bytes; 0 means "unknown or unlimited", so a caller compares
// only with a non-zero value. A limit file that holds "max", a value of 0 or
// anything but a decimal number sets no limit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace zorlo {
namespace memory_limit {

// Where the kernel shows the process's cgroups, and where the cgroup file
// systems are mounted: version 2 (unified) and the version 1 memory hierarchy.
inline constexpr const char* kProcSelfCgroup = "/proc/self/cgroup";
inline constexpr const char* kUnifiedRoot = "/sys/fs/cgroup";
inline constexpr const char* kUnifiedLimit = "memory.max";
inline constexpr const char* kMemoryRoot = "/sys/fs/cgroup/memory";
inline constexpr const char* kMemoryLimit = "memory.limit_in_bytes";
// Where the kernel shows the process's address space, in pages.
inline constexpr const char* kProcSelfStatm = "/proc/self/statm";

// The text of a file, or nothing when it cannot be opened. The files read
// are small; more than kMaxText characters are not read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
inline constexpr std::size_t kMaxText = std::size_t(1) << 16;

inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (file && text.size() < kMaxText) {
    file.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, kMaxText - text.size())));
    text.append(chunk, static_cast<std::size_t>(file.gcount()));
  }
  return text;
}

// The lower of two sizes where 0 means unknown.
inline std::uint64_t lower_known(std::uint64_t a, std::uint64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

// The limit written in a memory.max or memory.limit_in_bytes file: a decimal
// number of bytes with optional surrounding white space. "max", a number too
// large for 64 bits and any other text give 0 (no limit).
inline std::uint64_t parse_limit(const std::string& text) {
  const char* const space = " \t\r\n";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return 0;
  const std::size_t last = text.find_last_not_of(space);
  std::uint64_t value = 0;
  for (std::size_t k = first; k <= last; ++k) {
    const char c = text[k];
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Whether a cgroup path from /proc/self/cgroup names a directory inside the
// mount: absolute, without "." or ".." components and without a NUL.
inline bool is_plain_cgroup_path(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

// The lowest limit in the file `limit_name` of the cgroup `path` under `root`
// and of each of its ancestors: a limit applies to everything below it.
inline std::uint64_t hierarchy_limit(const char* root, const char* limit_name,
                                     std::string path, const FileReader& read) {
  std::uint64_t limit = 0;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (;;) {
    const std::optional<std::string> text = read(root + path + "/" + limit_name);
    if (text) limit = lower_known(limit, parse_limit(*text));
    if (path.empty()) return limit;
    path.erase(path.rfind('/'));
  }
}

// The memory limit of the cgroups listed in `proc_self_cgroup` (the text of
// /proc/self/cgroup: lines "id:controllers:path"), 0 when there is none.
// The unified hierarchy is the line "0::path"; the version 1 memory hierarchy
// is the line whose comma-separated controllers include "memory". Every file
// is read through `read`, and only below the two fixed mount points.
inline std::uint64_t cgroup_limit(const std::string& proc_self_cgroup, const FileReader& read) {
  std::uint64_t limit = 0;
  std::size_t start = 0;
  while (start < proc_self_cgroup.size()) {
    std::size_t end = proc_self_cgroup.find('\n', start);
    if (end == std::string::npos) end = proc_self_cgroup.size();
    const std::string line = proc_self_cgroup.substr(start, end - start);
    start = end + 1;

    const std::size_t first_colon = line.find(':');
    if (first_colon == std::string::npos) continue;
    const std::size_t second_colon = line.find(':', first_colon + 1);
    if (second_colon == std::string::npos) continue;
    const std::string id = line.substr(0, first_colon);
    const std::string controllers = line.substr(first_colon + 1, second_colon - first_colon - 1);
    const std::string path = line.substr(second_colon + 1);
    if (!is_plain_cgroup_path(path)) continue;

    if (id == "0" && controllers.empty()) {
      limit = lower_known(limit, hierarchy_limit(kUnifiedRoot, kUnifiedLimit, path, read));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      limit = lower_known(limit, hierarchy_limit(kMemoryRoot, kMemoryLimit, path, read));
    }
  }
  return limit;
}

// The machine's physical memory, 0 when the system does not tell.
inline std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  const std::uint64_t count = static_cast<std::uint64_t>(pages);
  const std::uint64_t size = static_cast<std::uint64_t>(page_size);
  return count > std::numeric_limits<std::uint64_t>::max() / size
             ? std::numeric_limits<std::uint64_t>::max()
             : count * size;
}

// The bytes of address space the process maps, from the text of
// /proc/self/statm, whose first field counts its pages (reserved and
// touched alike: what the address space limit counts); 0 when the text does
// not start with a number of pages or its bytes exceed 64 bits.
inline std::uint64_t parse_mapped_bytes(const std::string& statm, std::uint64_t page_size) {
  const std::size_t end = statm.find_first_of(" \t\r\n");
  const std::uint64_t pages = parse_limit(statm.substr(0, end));
  if (page_size == 0 || pages > std::numeric_limits<std::uint64_t>::max() / page_size) return 0;
  return pages * page_size;
}

// What an address space limit of `limit` bytes leaves to a process that
// maps `mapped` bytes: 0 (no limit) for limit 0, at least 1 byte (nothing
// left, which is not unknown) once the mapped bytes reach the limit.
inline std::uint64_t address_space_left(std::uint64_t limit, std::uint64_t mapped) {
  if (limit == 0) return 0;
  return mapped < limit ? limit - mapped : 1;
}

// The soft address space limit of the process in bytes, 0 when unlimited.
inline std::uint64_t address_space_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// What the address space limit leaves: the limit less the bytes mapped now,
// 0 without a limit. The mapped bytes count even when they were only
// reserved (thread stacks, the allocator's arenas), since the limit counts
// them too; when /proc/self/statm cannot be read, the limit itself.
inline std::uint64_t address_space_available() {
  const std::uint64_t limit = address_space_limit();
  if (limit == 0) return 0;
  const std::optional<std::string> statm = read_file(kProcSelfStatm);
  const long page_size = sysconf(_SC_PAGESIZE);
  const std::uint64_t mapped =
      statm && page_size > 0 ? parse_mapped_bytes(*statm, static_cast<std::uint64_t>(page_size))
                             : 0;
  return address_space_left(limit, mapped);
}

}  // namespace memory_limit

// The bytes of memory this process may use: the lowest of the physical
// memory, the limit of its cgroups and what its address space limit leaves,
// read afresh on every call (a limit may change while the process runs); 0
// when none is known.
inline std::uint64_t usable_memory_bytes() {
  const std::optional<std::string> cgroups = memory_limit::read_file(memory_limit::kProcSelfCgroup);
  const std::uint64_t cgroup =
      cgroups ? memory_limit::cgroup_limit(*cgroups, memory_limit::read_file) : 0;
  return memory_limit::lower_known(
      memory_limit::lower_known(memory_limit::physical_memory(), cgroup),
      memory_limit::address_space_available());
}

}  // namespace zorlo
