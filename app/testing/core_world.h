// Helpers of the connection core's tests: a private data directory and state documents
// compared as golden JSON.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>

#include "layout/scoped_env.h"

namespace orvik::app::testing {

// A fresh LOCALAPPDATA for one test, removed afterwards.
class TempDataDir {
 public:
  TempDataDir() : path_(make()), env_("LOCALAPPDATA", path_.string()) {}
  ~TempDataDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static std::filesystem::path make() {
    std::random_device rd;
    auto p = std::filesystem::temp_directory_path() / ("orvik-core-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(p);
    return p;
  }
  std::filesystem::path path_;
  layout::ScopedEnv env_;
};

// Replaces the value of every member named in `keys`, at any depth, with "*".
inline void maskKeys(nlohmann::json& doc, const std::set<std::string>& keys) {
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (keys.count(it.key())) {
        it.value() = "*";
      } else {
        maskKeys(it.value(), keys);
      }
    }
  } else if (doc.is_array()) {
    for (auto& v : doc) maskKeys(v, keys);
  }
}

// The document equals the golden text (as JSON values, so member order does not matter).
inline void expectGolden(const nlohmann::json& doc, const char* golden) {
  nlohmann::json want = nlohmann::json::parse(golden);
  EXPECT_EQ(doc, want) << "got:\n" << doc.dump(2) << "\nwant:\n" << want.dump(2);
}

}  // namespace orvik::app::testing
