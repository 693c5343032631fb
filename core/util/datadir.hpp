#pragma once
// The per-user application-data directory shared by both programs (qualifier "qz",
// organisation "morvique", application "Tavolet"). Nothing here touches the disk.
#include <filesystem>
#include <optional>

namespace tavolet::datadir {

// HOME when set and non-empty, else the user database's entry for the current user.
std::optional<std::filesystem::path> home_directory();

// The platform's data directory for a given home:
//   macOS: <home>/Library/Application Support/qz.morvique.Tavolet
//   Linux and other Unix: $XDG_DATA_HOME/tavolet when XDG_DATA_HOME is absolute,
//                         else <home>/.local/share/tavolet
std::filesystem::path platform_data_directory(const std::filesystem::path& home);

// The data directory, or nothing when no home directory is known.
std::optional<std::filesystem::path> data_directory();

}  // namespace tavolet::datadir
