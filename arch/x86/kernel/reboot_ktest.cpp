// The reset chain's order, run over methods that only record their call,
// and the shoot-down with no other processor to stop.
#include <asm/nmi.h>
#include <asm/reboot.h>
#include <varno/irqflags.h>
#include <varno/cpumask.h>
#include <varno/dmi.h>
#include <varno/ktest.h>
#include <varno/string.h>

namespace {

char trail[32];
unsigned int trail_len;
u8 cf9_code;

void note(char c)
{
	if (trail_len < sizeof(trail) - 1)
		trail[trail_len++] = c;
	trail[trail_len] = '\0';
}

const struct reboot_methods recording = {
	.acpi = [] { note('a'); },
	.kbd = [] { note('k'); },
	.efi = [](enum reboot_mode) { note('e'); return false; },
	.bios = [] { note('b'); return false; },
	.cf9 = [](u8 code) { cf9_code = code; note('p'); },
	.triple = [] { note('t'); },
};

} // namespace

KTEST(x86_reboot, chain_order)
{
	struct {
		enum reboot_type start;
		enum reboot_mode mode;
		bool cf9_safe;
		unsigned int steps;
		const char *trail;
		u8 cf9_code;
	} cases[] = {
		// ACPI gets a second chance after the keyboard; the BIOS reset
		// needs the real-mode path, so the chipset port (not allowed
		// here) and a triple fault come next.
		{BOOT_ACPI, REBOOT_COLD, false, 9, "akakebtk", 0},
		{BOOT_TRIPLE, REBOOT_COLD, false, 6, "tkebt", 0},
		{BOOT_KBD, REBOOT_COLD, false, 4, "keb", 0},
		{BOOT_CF9_SAFE, REBOOT_COLD, false, 3, "tk", 0},
		{BOOT_CF9_FORCE, REBOOT_COLD, false, 4, "ptk", 0x0e},
		{BOOT_CF9_SAFE, REBOOT_WARM, true, 2, "pt", 0x06},
	};
	for (auto &c : cases) {
		trail_len = 0;
		trail[0] = '\0';
		cf9_code = 0;
		bool safe = c.cf9_safe;
		reboot_chain_run(&recording, c.start, c.mode, &safe, c.steps);
		KT_EXPECT_STREQ(trail, c.trail);
		KT_EXPECT_EQ(cf9_code, c.cf9_code);
		if (c.start == BOOT_CF9_FORCE)
			KT_EXPECT(safe);
	}
}

KTEST(x86_reboot, shootdown_alone_returns)
{
	if (num_online_cpus() != 1)
		KT_SKIP("other processors would be stopped");
	static bool ran;
	ran = false;
	{
		IrqSaveGuard irqs_off;
		nmi_shootdown_cpus([](int, struct pt_regs *) { ran = true; });
	}
	// A real shoot-down keeps its handler; this one must not answer the
	// NMIs of the tests that follow. Taking it off waits for a grace
	// period, so interrupts are on again first.
	unregister_nmi_handler(NMI_LOCAL, "crash");
	KT_EXPECT(!ran);
}

// The reset-method quirks against made-up identification strings: the
// machine's own strings are put back afterwards, and so is the method.
KTEST(x86_reboot, dmi_quirks_select_the_method)
{
	struct {
		const char *sys_vendor, *product, *board_vendor, *board;
		int matches;
		enum reboot_type type;
	} cases[] = {
		{"Acer", "AOA110", nullptr, nullptr, 1, BOOT_KBD},
		{"Apple Inc.", "MacBookPro5,5", nullptr, nullptr, 1, BOOT_CF9_FORCE},
		{nullptr, nullptr, "ASUSTeK Computer INC.", "P4S800", 1, BOOT_BIOS},
		// Three entries name this model, two of them with a board: the
		// plain one and the matching board one both count.
		{"Dell Inc.", "OptiPlex 745", nullptr, "0MM599", 2, BOOT_BIOS},
		// A board entry needs its board string.
		{"Dell Inc.", "OptiPlex 330", nullptr, nullptr, 0, BOOT_ACPI},
		{"Dell Computer Corporation", "PowerEdge 300/", nullptr, nullptr, 1, BOOT_BIOS},
		{"Dell Computer Corporation", "PowerEdge 300", nullptr, nullptr, 0, BOOT_ACPI},
		{"QEMU", "Standard PC (i440FX + PIIX, 1996)", nullptr, nullptr, 0, BOOT_ACPI},
	};
	const char *saved_ident[DMI_STRING_MAX];
	memcpy(saved_ident, dmi_ident, sizeof(saved_ident));
	enum reboot_type saved_type = reboot_type;
	for (auto &c : cases) {
		memset(dmi_ident, 0, sizeof(dmi_ident));
		dmi_ident[DMI_SYS_VENDOR] = c.sys_vendor;
		dmi_ident[DMI_PRODUCT_NAME] = c.product;
		dmi_ident[DMI_BOARD_VENDOR] = c.board_vendor;
		dmi_ident[DMI_BOARD_NAME] = c.board;
		reboot_type = BOOT_ACPI;
		KT_EXPECT_EQ(dmi_check_system(reboot_dmi_table), c.matches);
		KT_EXPECT_EQ(reboot_type, c.type);
	}
	memcpy(dmi_ident, saved_ident, sizeof(saved_ident));
	reboot_type = saved_type;
	// The machine itself is in no entry.
	KT_EXPECT_EQ(dmi_check_system(reboot_dmi_table), 0);
}
