/*
 * Looks up a program on PATH and runs it as a child process, giving back its exit status and
 * output. Exceptions from Boost are caught here and become error results like the other failures.
 * A non-zero exit status is not an error at this level: it comes back in the ToolRun, and the
 * caller has to check it.
 */
#include "pkcs11/setup_nss/nss_tool.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/process/search_path.hpp>

namespace tavolet::setup_nss {

namespace process = boost::process;

Result<std::filesystem::path> find_tool(std::string_view name) {
  std::filesystem::path found;
  try {
    found = process::search_path(std::filesystem::path(name));
  } catch (const std::exception& e) {
    return fail("Cannot look for " + std::string(name) + " on PATH: " + e.what());
  }
  // search_path reports a program it did not find with an empty path, not with an exception.
  if (found.empty()) {
    return fail(std::string(name) +
                " was not found: it comes with NSS's tools, in Debian the package libnss3-tools "
                "(sudo apt install libnss3-tools)");
  }
  return found;
}

Result<ToolRun> run_tool(const std::filesystem::path& tool, const std::vector<std::string>& arguments) {
  const std::string name = tool.filename().string();
  try {
    process::ipstream from_tool;
    std::error_code error;
    // Without process::limit_handles: Boost 1.81's closes the pipe the output goes to.
    process::child child(tool, process::args(arguments), process::std_in < process::null,
                         (process::std_out & process::std_err) > from_tool, error);
    if (error) return fail("Cannot run " + tool.string() + ": " + error.message());

    // Read to the end, keeping at most output_limit bytes, so that the tool never
    // waits on a full pipe.
    ToolRun run;
    std::array<char, 4096> chunk;
    // sgetn blocks until the chunk is full or the output ends, so 0 means the end.
    while (std::streamsize n = from_tool.rdbuf()->sgetn(chunk.data(), chunk.size())) {
      // 256 full chunks of 4096 bytes reach the limit of 1048576; from then on `kept` is 0 and the
      // loop only drains the pipe.
      std::size_t kept = std::min(static_cast<std::size_t>(n), output_limit - run.output.size());
      run.output.append(chunk.data(), kept);
    }
    // The exit code is known only once the child has been waited for.
    child.wait(error);
    if (error) return fail("Cannot learn how " + name + " ended: " + error.message());
    run.status = child.exit_code();
    return run;
  } catch (const std::exception& e) {
    return fail("Cannot run " + name + ": " + e.what());
  }
}

}  // namespace tavolet::setup_nss
