// Test kit: a scratch folder under /tmp (mkdtemp), removed with everything in it at destruction,
// and whole-file reads. Owned by one thread; the files in it may be used by any while it lives.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace mbm_test {

// Everything in the file at `path`; empty when there is none.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class ScratchDir {
  public:
    // The folder is /tmp/<prefix>-XXXXXX; the prefix tells whose it is when one is left behind.
    explicit ScratchDir(const std::string& prefix = "mbm-test") {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
        path_ = name.data();
    }
    ~ScratchDir() {
        std::error_code ignored;  // a test that made the folder unreadable still ends cleanly
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside the folder; nothing is created.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `text` byte for byte to `name` in the folder and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

  private:
    std::string path_;
};

}  // namespace mbm_test
