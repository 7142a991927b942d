// For in-kernel tests of framebuffer drivers that look at the frame memory
// or the driver's calls themselves: while a KtestFbconAway lives, a
// framebuffer that registers is given no consoles (the boot map names no
// framebuffer and primary-device selection is off), as if the framebuffer
// console were not there. Consoles already on a framebuffer stay.
#pragma once

#include <varno/console.h>
#include <varno/string.h>

#include "fbcon_internal.h"

class KtestFbconAway {
public:
	[[nodiscard]] KtestFbconAway()
	{
		ConsoleLockGuard guard;
		memcpy(saved_map_, con2fb_map_boot, sizeof(saved_map_));
		saved_override_ = map_override;
		map_override = 1;
		for (s8 &entry : con2fb_map_boot)
			entry = -1;
	}
	~KtestFbconAway()
	{
		ConsoleLockGuard guard;
		memcpy(con2fb_map_boot, saved_map_, sizeof(saved_map_));
		map_override = saved_override_;
	}
	KtestFbconAway(const KtestFbconAway &) = delete;
	KtestFbconAway &operator=(const KtestFbconAway &) = delete;

private:
	s8 saved_map_[fbcon_rules::fbcon_limit::consoles];
	int saved_override_;
};
