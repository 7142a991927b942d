// Comparing a mode with a row of expected values written out.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fb_modes_kernel.h"

struct ModeRow {
	u32 refresh, xres, yres, pixclock, left, right, upper, lower, hsync, vsync, sync, vmode, flag;
};

inline void expect_mode(const fb_videomode &m, const ModeRow &r, const std::string &what)
{
	SCOPED_TRACE(what);
	EXPECT_EQ(m.name, nullptr);
	EXPECT_EQ(m.refresh, r.refresh);
	EXPECT_EQ(m.xres, r.xres);
	EXPECT_EQ(m.yres, r.yres);
	EXPECT_EQ(m.pixclock, r.pixclock);
	EXPECT_EQ(m.left_margin, r.left);
	EXPECT_EQ(m.right_margin, r.right);
	EXPECT_EQ(m.upper_margin, r.upper);
	EXPECT_EQ(m.lower_margin, r.lower);
	EXPECT_EQ(m.hsync_len, r.hsync);
	EXPECT_EQ(m.vsync_len, r.vsync);
	EXPECT_EQ(m.sync, r.sync);
	EXPECT_EQ(m.vmode, r.vmode);
	EXPECT_EQ(m.flag, r.flag);
}
