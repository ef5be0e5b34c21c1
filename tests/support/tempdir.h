// A fresh temporary directory that a test works in (the process's current directory while the
// fixture lives), removed with everything in it afterwards.
#pragma once
#include <string>
#include <vector>

class TempDir {
public:
    TempDir();                 // creates it and changes into it
    ~TempDir();                // changes back and removes it
    const std::string& path() const { return path_; }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

private:
    std::string path_;
    std::string previous_;
};

std::vector<unsigned char> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> bytes_of(const std::string& text);
