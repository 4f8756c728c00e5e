#pragma once
// Reading a file whole, for tests that compare what was written or embedded.
#include <string>

// The bytes of the file at `path`; one that cannot be opened fails the current test and reads
// as empty.
std::string read_file(const std::string& path);
