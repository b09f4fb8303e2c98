// A file in a folder of its own under $TMPDIR (or /tmp), both removed when the object goes: the
// demo's configuration and the private copies the views run the driver on. Main thread only.
#pragma once

#include <string>

namespace host {

class TempFile {
  public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Makes the folder from prefix ("mbm-demo": /tmp/mbm-demo-XXXXXX) and writes text to name in
    // it; false with the reason in error.
    bool create(const std::string& prefix, const std::string& name, const std::string& text,
                std::string& error);
    const std::string& file() const { return file_; }

  private:
    std::string folder_;
    std::string file_;
};

}  // namespace host
