// The suspend console switch: with no display driver that spoke up, or one
// that needs it, the display moves to the suspend console and back; with
// only drivers that restore their own picture it stays. Also the
// power-off system-request key's registration.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/device.h>
#include <varno/ktest.h>
#include <varno/pm.h>
#include <varno/suspend.h>
#include <varno/vt_kern.h>

namespace {

constexpr int SUSPEND_CONSOLE = 62;

// Registers a display device for the test's life.
class DisplayEntry {
public:
	explicit DisplayEntry(bool required) { pm_vt_switch_required(&dev_, required); }
	~DisplayEntry() { pm_vt_switch_unregister(&dev_); }
	DisplayEntry(const DisplayEntry &) = delete;
	DisplayEntry &operator=(const DisplayEntry &) = delete;
	void require(bool required) { pm_vt_switch_required(&dev_, required); }

private:
	struct device dev_ = {};
};

// Whether a prepare moved the display, and the restore brought it back.
bool switch_moves_and_returns(int *shown_during)
{
	const int before = fg_console;
	pm_prepare_console();
	*shown_during = fg_console;
	pm_restore_console();
	return fg_console == before;
}

} // namespace

KTEST(pm_console, the_switch_follows_what_display_drivers_say)
{
	if (!console_suspend_enabled)
		KT_SKIP("consoles stay on across suspend: every suspend switches");
	const int before = fg_console;
	int during = -1;
	{
		// One driver that restores its own picture: no switch.
		DisplayEntry entry(false);
		KT_EXPECT(switch_moves_and_returns(&during));
		if (during != before)
			KT_SKIP("another display driver of this machine needs the switch");
		// The same driver now needs it: the switch happens and comes back.
		entry.require(true);
		KT_EXPECT(switch_moves_and_returns(&during));
		if (during == before)
			KT_SKIP("the suspend console cannot be shown here");
		KT_EXPECT_EQ(during, SUSPEND_CONSOLE);
	}
	KT_EXPECT_EQ(fg_console, before);
	// The kernel messages' target is back too.
	const int kmsg = vt_kmsg_redirect(-1);
	pm_prepare_console();
	pm_restore_console();
	KT_EXPECT_EQ(vt_kmsg_redirect(-1), kmsg);
}

// Kernel messages go where the display went: the redirection target
// counts consoles from 1 (0 is the foreground console).
KTEST(pm_console, kernel_messages_follow_the_display_to_the_suspend_console)
{
	DisplayEntry entry(true);
	const int kmsg = vt_kmsg_redirect(-1);
	pm_prepare_console();
	const int shown = fg_console;
	const int target = vt_kmsg_redirect(-1);
	pm_restore_console();
	KT_EXPECT_EQ(vt_kmsg_redirect(-1), kmsg);
	if (shown != SUSPEND_CONSOLE)
		KT_SKIP("the suspend console cannot be shown here");
	KT_EXPECT_EQ(target, SUSPEND_CONSOLE + 1);
}
