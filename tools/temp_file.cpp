// A file in a folder of its own under $TMPDIR (or /tmp), removed with the folder at destruction.
// Main thread only.
#include "temp_file.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace host {

bool TempFile::create(const std::string& prefix, const std::string& name, const std::string& text,
                      std::string& error) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        error = "cannot create a temporary folder from " + pattern;
        return false;
    }
    folder_ = pattern;
    file_ = folder_ + "/" + name;
    std::ofstream out(file_);
    out << text;
    if (!out.flush()) {
        error = "cannot write " + file_;
        return false;
    }
    return true;
}

TempFile::~TempFile() {
    if (!file_.empty()) unlink(file_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
}

}  // namespace host
