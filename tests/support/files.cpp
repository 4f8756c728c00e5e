/*
 * Reads a whole file as raw bytes, and records a test failure, yielding empty text, when it cannot
 * open it.
 */
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
