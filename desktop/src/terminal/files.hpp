// Directory listing and text-file reading and writing on the local machine or over ssh, for the
// workspace explorer and editor. No workspace root is enforced: a path goes wherever the user's
// own permissions reach. A write never leaves a partly written target: locally a rename, remotely
// the final mv, is the only step that touches it.
#pragma once

#include "desktop/src/terminal/ssh.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::terminal {

constexpr std::string_view kChooseRegularFile = "Choose a regular file";
constexpr std::string_view kTextTooLarge = "Choose a UTF-8 text file up to 1 MiB";
constexpr std::string_view kNotUtf8 = "Choose a UTF-8 text file";
constexpr std::string_view kNoParent = "File has no parent directory";

constexpr std::size_t kMaxEntries = 5000;
constexpr std::size_t kMaxTextBytes = 1048576;

struct Entry {
  std::string name;
  bool directory = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};
nlohmann::ordered_json to_json(const std::vector<Entry>& listing);

// The blocking work of the three commands.
Result<std::vector<Entry>> list_directory(const std::optional<Server>& server,
                                          const std::string& path);
Result<std::string> read_text_file(const std::optional<Server>& server, const std::string& path);
Result<void> write_text_file(const std::optional<Server>& server, const std::string& path,
                             const std::string& text);

// The commands: each runs its work as one task on the blocking pool.
boost::asio::awaitable<Result<std::vector<Entry>>> browse_directory(std::optional<Server> server,
                                                                    std::string path);
boost::asio::awaitable<Result<std::string>> read_workspace_file(std::optional<Server> server,
                                                                std::string path);
boost::asio::awaitable<Result<void>> write_workspace_file(std::optional<Server> server,
                                                          std::string path, std::string text);

}  // namespace kestrune::terminal
