// A throwaway application layout for panel tests: a resource directory with the console's sample
// folder and a small editor library, and an empty data directory.
#pragma once

#include "desktop/src/panel/panel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace kestrune::panel::testing {

namespace fs = std::filesystem;

// Creates missing parent directories first and replaces old content. Binary mode keeps the bytes
// exactly as given.
inline void write_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so compare with non-empty text to prove
// that a file exists.
inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One id in two spellings: tests enroll with the upper-case form and expect the console to report
// the lower-case one.
inline constexpr std::string_view kUpperId = "0B8F1F4E-3C2A-4D5E-9F60-7A1B2C3D4E5F";
inline constexpr std::string_view kLowerId = "0b8f1f4e-3c2a-4d5e-9f60-7a1b2c3d4e5f";

class Layout {
 public:
  Layout() {
    std::random_device rd;
    base_ = fs::temp_directory_path() /
            ("kestrune-panel-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(base_);
    // Canonicalized only after creation, because canonical fails on a path that does not exist.
    // Tests can then compare base_ paths directly with the resolved ones.
    base_ = fs::canonical(base_);
    fs::create_directories(resources() / "console");
    fs::copy(fs::path(KESTRUNE_SOURCE_DIR) / "console/sample", resources() / "console/sample",
             fs::copy_options::recursive);
    write_file(resources() / "console/vendor/monaco/vs/loader.js", "// loader\n");
    fs::create_directories(data());
  }
  ~Layout() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path base() const { return base_; }
  fs::path resources() const { return base_ / "Resources"; }
  fs::path data() const { return base_ / "data"; }
  fs::path config_file() const { return data() / "kestrune.json"; }
  fs::path sample() const { return resources() / "console/sample"; }

  // A workspace folder, enrolled with `id` unless id is empty.
  fs::path workspace(std::string_view name, std::string_view id = {}) const {
    auto dir = base_ / name;
    fs::create_directories(dir);
    if (!id.empty()) enroll(dir, id);
    return dir;
  }

  // The folder must already exist, since its canonical path is stored as root. Path and id are
  // pasted in without JSON escaping, so neither may hold quotes or backslashes.
  static void enroll(const fs::path& dir, std::string_view id) {
    write_file(
        dir / ".kestrune/identity.json",
        "{\"schema\":1,\"workspace_id\":\"" + std::string(id) + "\",\"name\":\"n\",\"root\":\"" +
            fs::canonical(dir).native() +
            "\",\"backend\":\"local\",\"tofu_workspace\":\"default\",\"tofu_binary\":\"tofu\"}");
  }

  // Each warning is recorded as "message | error". The callback keeps the raw pointer, so the
  // vector must stay alive while the panel can still warn. A failed start is recorded as a test
  // failure and gives null, which callers check.
  std::unique_ptr<Panel> start(std::vector<std::string>* warnings = nullptr) const {
    auto panel = Panel::create(
        resources(), data(), [warnings](std::string_view message, std::string_view error) {
          if (warnings) warnings->push_back(std::string(message) + " | " + std::string(error));
        });
    EXPECT_TRUE(panel) << panel.error().message;
    return panel ? std::move(*panel) : nullptr;
  }

 private:
  fs::path base_;
};

}  // namespace kestrune::panel::testing
