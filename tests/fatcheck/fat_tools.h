#pragma once
// The FAT tools of the distribution (dosfstools, mtools, fdisk) as judges of
// what the builders put on a drive: sfdisk for the partition table, fsck.fat
// for the volume, minfo for the boot record, mcopy for the content.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace qeltest {

struct ToolRun {
  int status = -1;
  std::string output;  // stdout and stderr together
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline ToolRun RunTool(const std::string& command) {
  ToolRun r;
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

struct MbrPartition {
  uint64_t start = 0, size = 0;
  std::string type;
};

// The partitions sfdisk -J reads from an image file; false when it fails.
inline bool SfdiskPartitions(const std::string& image, std::vector<MbrPartition>* out) {
  ToolRun r = RunTool("sfdisk -J " + Quote(image));
  if (r.status != 0) return false;
  out->clear();
  static const std::regex entry(R"re("start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-fA-F]+)")re");
  for (std::sregex_iterator it(r.output.begin(), r.output.end(), entry), end; it != end; ++it)
    out->push_back(MbrPartition{std::stoull((*it)[1]), std::stoull((*it)[2]), (*it)[3]});
  return true;
}

// fsck.fat -n on a volume file: empty when it is clean, else its report.
// "Free cluster summary uninitialized" is the FSInfo's "unknown" count,
// which the builders leave on purpose.
inline std::string FsckProblems(const std::string& volume) {
  ToolRun r = RunTool("fsck.fat -n " + Quote(volume));
  std::string remarks;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    const std::string line = r.output.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.rfind("fsck.fat", 0) == 0 || line.find("files,") != std::string::npos ||
        line.find("Free cluster summary uninitialized") != std::string::npos)
      continue;
    remarks += line + "\n";
  }
  if (r.status != 0 || !remarks.empty()) return "exit " + std::to_string(r.status) + ": " + r.output;
  return {};
}

// Copies the volume's whole tree out with mcopy and compares it with the
// source folder; empty when they match.
inline std::string RoundTripDifferences(const std::string& volume, const std::string& source,
                                        const std::filesystem::path& scratch) {
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  ToolRun copy = RunTool("MTOOLS_SKIP_CHECK=1 mcopy -s -n -m -i " + Quote(volume) + " '::*' " +
                         Quote(scratch.string() + "/"));
  // An empty volume has nothing to copy; mcopy says so and fails.
  const bool empty = std::filesystem::is_empty(source);
  if (copy.status != 0 && !empty) return "mcopy: " + copy.output;
  ToolRun diff = RunTool("diff -r " + Quote(source) + " " + Quote(scratch.string()));
  return diff.status == 0 ? std::string() : diff.output;
}

inline bool MinfoReads(const std::string& volume) {
  return RunTool("MTOOLS_SKIP_CHECK=1 minfo -i " + Quote(volume) + " ::").status == 0;
}

// Cuts sectors [first, first + count) out of an image file into another.
inline bool CutSectors(const std::string& image, uint64_t first, uint64_t count, const std::string& out) {
  return RunTool("dd if=" + Quote(image) + " of=" + Quote(out) + " bs=512 skip=" + std::to_string(first) +
                 " count=" + std::to_string(count) + " status=none")
             .status == 0;
}

inline std::filesystem::path ScratchDir(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("qel_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace qeltest
