#pragma once
// NSS's command-line tools (certutil, modutil), found on PATH and run with an argument
// vector, never through a shell: standard input from /dev/null, standard output and
// standard error read together.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.hpp"

namespace tavolet::setup_nss {

struct ToolRun {
  int status = 0;      // the exit status; a tool killed by a signal counts as a failure
  std::string output;  // at most output_limit bytes are kept
};

inline constexpr std::size_t output_limit = 1 << 20;

// The tool's path; when PATH holds no such program, an error that names the Debian
// package that has it.
Result<std::filesystem::path> find_tool(std::string_view name);

// Runs the tool to its end. Fails only when it cannot be started.
Result<ToolRun> run_tool(const std::filesystem::path& tool, const std::vector<std::string>& arguments);

}  // namespace tavolet::setup_nss
