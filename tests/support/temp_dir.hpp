// A fresh folder under the system's temporary folder, removed with its content.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
public:
    // Creates the folder; throws std::runtime_error when it cannot (a test set-up fault).
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() joined with a relative name.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A whole file's bytes ("" when it cannot be read).
std::string read_file(const std::string& path);
// Writes the bytes, creating the parent folders.
void write_file(const std::string& path, const std::string& bytes);

}  // namespace testsupport
