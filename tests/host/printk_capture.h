// The kernel messages the code under test printed, with their level
// markers removed, for host tests that link printk_capture.cpp in place of
// the log buffer.
#pragma once

#include <string>

std::string &captured_log();
