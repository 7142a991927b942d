// The archive fixtures the build makes for the unpacking tests (the folder
// ARCHIVE_FIXTURES names, relative to the test program's).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "program_dir.h"

// The bytes of fixture `name`; none, and a failed expectation, when it
// cannot be opened.
inline std::vector<std::uint8_t> fixture(const std::string &name)
{
	std::string path = program_dir_path(std::string(ARCHIVE_FIXTURES) + "/" + name);
	FILE *f = std::fopen(path.c_str(), "rb");
	EXPECT_NE(f, nullptr) << path;
	std::vector<std::uint8_t> b;
	if (!f)
		return b;
	std::uint8_t buf[4096];
	size_t n;
	while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
		b.insert(b.end(), buf, buf + n);
	std::fclose(f);
	return b;
}
