// The O2Micro chip set-up over a configuration space in memory (QEMU has
// no O2Micro controller): each branch's register values, the lock opened
// around the set-up and closed after it (but left open on the 0x8520
// revisions that take the short set-up), a device outside the table left
// untouched, a failed read ending the set-up with its error, resume
// repeating the set-up, and the slot set-up over memory registers.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/sdhci-pci-o2micro.h>
#include <varno/string.h>

namespace {

constexpr int CONFIG_SIZE = 4096;
constinit u8 config[CONFIG_SIZE];
constinit int fail_read_at = -1; // a register whose reads fail
constinit int writes;
constinit u8 lock_writes[8]; // values written to the lock byte, in order
constinit int nr_lock_writes;
constinit u8 access_size[CONFIG_SIZE]; // width of the last read or write at each register

int standin_read(struct pci_bus *, unsigned int, int where, int size, u32 *val)
{
	if (where < 0 || where + size > CONFIG_SIZE || where == fail_read_at)
		return PCIBIOS_DEVICE_NOT_FOUND;
	access_size[where] = static_cast<u8>(size);
	u32 v = 0;
	for (int i = 0; i < size; i++)
		v |= static_cast<u32>(config[where + i]) << (8 * i);
	*val = v;
	return PCIBIOS_SUCCESSFUL;
}

int standin_write(struct pci_bus *, unsigned int, int where, int size, u32 val)
{
	if (where < 0 || where + size > CONFIG_SIZE)
		return PCIBIOS_DEVICE_NOT_FOUND;
	writes++;
	access_size[where] = static_cast<u8>(size);
	if (where == O2_CONFIG_LOCK && nr_lock_writes < 8)
		lock_writes[nr_lock_writes++] = static_cast<u8>(val);
	for (int i = 0; i < size; i++)
		config[where + i] = static_cast<u8>(val >> (8 * i));
	return PCIBIOS_SUCCESSFUL;
}

constinit struct pci_ops standin_ops = {standin_read, standin_write};
constinit struct pci_bus standin_bus;
constinit struct pci_dev standin_dev;
constinit struct sdhci_pci_chip chip;

// A chip of that device id whose configuration space reads `fill`.
struct sdhci_pci_chip *o2_chip(u16 device, u8 fill)
{
	standin_bus.ops = &standin_ops;
	standin_dev.bus = &standin_bus;
	standin_dev.vendor = 0x1217;
	standin_dev.device = device;
	chip.pdev = &standin_dev;
	memset(config, fill, sizeof(config));
	memset(access_size, 0, sizeof(access_size));
	fail_read_at = -1;
	writes = 0;
	nr_lock_writes = 0;
	return &chip;
}

u8 byte_at(int reg) { return config[reg]; }
u32 dword_at(int reg)
{
	u32 v = 0;
	for (int i = 0; i < 4; i++)
		v |= static_cast<u32>(config[reg + i]) << (8 * i);
	return v;
}
void set_dword(int reg, u32 v)
{
	for (int i = 0; i < 4; i++)
		config[reg + i] = static_cast<u8>(v >> (8 * i));
}

struct Expected {
	int reg;
	u32 value;
	int size; // 1 or 4
};

void expect_registers(struct ktest *__kt, const Expected *list, int n)
{
	for (int i = 0; i < n; i++) {
		const u32 got = list[i].size == 1 ? byte_at(list[i].reg) : dword_at(list[i].reg);
		if (got != list[i].value)
			ktest_fail_values(__kt, __FILE__, __LINE__, "register", list[i].reg,
					  static_cast<long long>(got));
	}
}

// The lock went open, then closed again.
bool unlocked_then_locked()
{
	return nr_lock_writes == 2 && !(lock_writes[0] & O2_CONFIG_LOCK_BIT) && (lock_writes[1] & O2_CONFIG_LOCK_BIT);
}

} // namespace

KTEST(sdhci_o2, branch_a_programs_the_byte_registers_under_the_open_lock)
{
	const u16 devices[] = {0x8220, 0x8221, 0x8320, 0x8321};
	for (const u16 device : devices) {
		struct sdhci_pci_chip *c = o2_chip(device, 0);
		config[O2_CONFIG_LOCK] = 0x81;
		config[0xec] = 0x01;
		config[0xf1] = 0x40;
		KT_EXPECT_EQ(sdhci_pci_o2_probe(c), 0);
		const Expected regs[] = {{0xee, 0x08, 1}, {0xec, 0x21, 1}, {0xe0, 0x73, 1}, {0xe2, 0x39, 1},
					 {0xe7, 0x08, 1}, {0xf1, 0x48, 1}, {O2_CONFIG_LOCK, 0x81, 1}};
		expect_registers(KT_CURRENT, regs, sizeof(regs) / sizeof(regs[0]));
		KT_EXPECT(unlocked_then_locked());
		KT_EXPECT_EQ(lock_writes[0], 0x01);
		const int byte_registers[] = {0xee, 0xec, 0xe0, 0xe2, 0xe7, 0xf1};
		for (const int reg : byte_registers)
			KT_EXPECT_EQ(access_size[reg], 1);
	}
}

KTEST(sdhci_o2, branch_b_sets_clock_pll_and_functions)
{
	struct sdhci_pci_chip *c = o2_chip(0x8420, 0);
	set_dword(0xdc, 0xffffffff);
	set_dword(0x328, 0x12345678);
	set_dword(0x304, 0xffffffff);
	set_dword(0x330, 0xffffffff);
	config[0xec] = 0x10;
	KT_EXPECT_EQ(sdhci_pci_o2_probe(c), 0);
	const Expected regs[] = {{0xdc, 0xffffdfff, 4}, {0xd4, 0x00000040, 4}, {0x328, 0x17f4c878, 4},
				 {0xec, 0x13, 1},	{0x304, 0xf8e7f9f7, 4}, {0x330, 0xffffff1f, 4},
				 {0x350, 0, 4},		{0x88, 0, 4}};
	expect_registers(KT_CURRENT, regs, sizeof(regs) / sizeof(regs[0]));
	KT_EXPECT(unlocked_then_locked());
	// This branch reads and writes whole dwords, 0xEC included; only the
	// lock is a byte.
	const int dword_registers[] = {0xdc, 0xd4, 0x328, 0xec, 0x304, 0x330};
	for (const int reg : dword_registers)
		KT_EXPECT_EQ(access_size[reg], 4);
	KT_EXPECT_EQ(access_size[O2_CONFIG_LOCK], 1);
}

// The 0x8520 also gets the further set-up, step by step.
KTEST(sdhci_o2, the_8520_gets_the_further_set_up)
{
	struct sdhci_pci_chip *c = o2_chip(0x8520, 0xff);
	KT_EXPECT_EQ(sdhci_pci_o2_probe(c), 0);
	const Expected regs[] = {
		{0x88, 0xffff8fff, 4},	{0x64, 0xfff7f7ff, 4},	{0xd4, 0xffffffff, 4}, {0x350, 0x00002492, 4},
		{0x68, 0xffffcfff, 4},	{0x334, 0xfffffecd, 4}, {0x300, 0xffffff66, 4}, {0x35c, 0xffffff87, 4},
		{0x3e0, 0xbfdfffff, 4}, {0xe0, 0x3fffffff, 4},	{0xfc, 0xfff8ffff, 4}, {0xdc, 0xffffdfff, 4},
		{0x304, 0xf8e7f9f7, 4}, {0x330, 0xffffff1f, 4}, {O2_CONFIG_LOCK, 0xff, 1},
	};
	expect_registers(KT_CURRENT, regs, sizeof(regs) / sizeof(regs[0]));
	KT_EXPECT(unlocked_then_locked());
}

// Revisions 0x11 and 0x12 take only the PLL, function and tuning values
// and stay unlocked.
KTEST(sdhci_o2, the_8520_of_revision_0x11_stays_unlocked)
{
	const u32 revisions[] = {0x11, 0x12};
	for (const u32 revision : revisions) {
		struct sdhci_pci_chip *c = o2_chip(0x8520, 0);
		config[O2_CONFIG_LOCK] = 0x80;
		set_dword(0xdc, (revision << 24) | 0xabcd);
		set_dword(0x3e4, 0x00000001);
		set_dword(0x328, 0x12345678);
		KT_EXPECT_EQ(sdhci_pci_o2_probe(c), 0);
		const Expected regs[] = {{0x304, 0x2c28abcd, 4}, {0x3e4, 0x00400001, 4}, {0x300, 0x44, 1},
					 {0x328, 0x12345678, 4}, {0x350, 0, 4},		 {O2_CONFIG_LOCK, 0x00, 1}};
		expect_registers(KT_CURRENT, regs, sizeof(regs) / sizeof(regs[0]));
		KT_EXPECT_EQ(nr_lock_writes, 1);
	}
}

KTEST(sdhci_o2, branch_d_chooses_the_pll_by_revision)
{
	struct Case {
		u16 device;
		u32 pll, pll_after, func4_after;
	};
	const Case cases[] = {
		{0x8620, 0x01001234, 0x1f341234, 0x00000002},
		{0x8621, 0x02005678, 0x2c285678, 0x00400002},
		{0x8620, 0x00009abc, 0x2c289abc, 0x00400002},
	};
	for (const Case &k : cases) {
		struct sdhci_pci_chip *c = o2_chip(k.device, 0);
		set_dword(0x304, k.pll);
		set_dword(0x3e4, 0x00000002);
		KT_EXPECT_EQ(sdhci_pci_o2_probe(c), 0);
		const Expected regs[] = {{0x304, k.pll_after, 4}, {0x3e4, k.func4_after, 4}, {0x300, 0x55, 1}};
		expect_registers(KT_CURRENT, regs, sizeof(regs) / sizeof(regs[0]));
		KT_EXPECT(unlocked_then_locked());
	}
}

KTEST(sdhci_o2, device_outside_the_table_is_left_untouched)
{
	const u16 devices[] = {0x8120, 0x8222, 0x8530, 0x0000};
	for (const u16 device : devices) {
		struct sdhci_pci_chip *c = o2_chip(device, 0x5a);
		KT_EXPECT_EQ(sdhci_pci_o2_probe(c), 0);
		KT_EXPECT_EQ(writes, 0);
		KT_EXPECT_EQ(sdhci_pci_o2_resume(c), 0);
		KT_EXPECT_EQ(writes, 0);
	}
}

// A read that fails ends the set-up there with its error; the steps
// after it are not taken. A failing register of the 0x8520's further
// set-up ends only that part.
KTEST(sdhci_o2, failed_read_ends_the_set_up_with_its_error)
{
	const int err = pcibios_err_to_errno(PCIBIOS_DEVICE_NOT_FOUND);
	KT_ASSERT(err < 0);
	struct sdhci_pci_chip *c = o2_chip(0x8220, 0);
	fail_read_at = O2_CONFIG_LOCK;
	KT_EXPECT_EQ(sdhci_pci_o2_probe(c), err);
	KT_EXPECT_EQ(writes, 0);

	c = o2_chip(0x8220, 0);
	fail_read_at = 0xec;
	KT_EXPECT_EQ(sdhci_pci_o2_probe(c), err);
	KT_EXPECT_EQ(byte_at(0xee), 0x08);
	KT_EXPECT_EQ(byte_at(0xe0), 0x00);
	KT_EXPECT_EQ(nr_lock_writes, 1); // left open

	c = o2_chip(0x8620, 0);
	fail_read_at = 0x304;
	KT_EXPECT_EQ(sdhci_pci_o2_probe(c), err);
	KT_EXPECT_EQ(byte_at(0x300), 0x00);

	// The conditional steps of branch B are skipped, the rest runs.
	c = o2_chip(0x8421, 0);
	fail_read_at = 0xdc;
	KT_EXPECT_EQ(sdhci_pci_o2_probe(c), 0);
	KT_EXPECT_EQ(dword_at(0xd4), 0u);
	KT_EXPECT_EQ(dword_at(0x328), 0x07e0c800u);
	KT_EXPECT(unlocked_then_locked());

	c = o2_chip(0x8520, 0);
	fail_read_at = 0x68;
	KT_EXPECT_EQ(sdhci_pci_o2_probe(c), 0);
	KT_EXPECT_EQ(dword_at(0x350), 0x2492u);
	KT_EXPECT_EQ(dword_at(0x334), 0u);
	KT_EXPECT(unlocked_then_locked());
}

// Resume repeats the whole chip set-up, and answers 0 even when it fails.
KTEST(sdhci_o2, resume_repeats_the_chip_set_up)
{
	struct sdhci_pci_chip *c = o2_chip(0x8221, 0);
	KT_EXPECT_EQ(sdhci_pci_o2_probe(c), 0);
	// What sleep lost.
	memset(config, 0, sizeof(config));
	nr_lock_writes = 0;
	KT_EXPECT_EQ(sdhci_pci_o2_resume(c), 0);
	KT_EXPECT_EQ(byte_at(0xe0), 0x73);
	KT_EXPECT_EQ(byte_at(0xe7), 0x08);
	KT_EXPECT(unlocked_then_locked());
	fail_read_at = O2_CONFIG_LOCK;
	KT_EXPECT_EQ(sdhci_pci_o2_resume(c), 0);
}

KTEST(sdhci_o2, slot_set_up_reads_the_slot_registers)
{
	alignas(4) static u8 mmio[0x200];
	struct Case {
		u16 device;
		u32 flags;
		bool quirk;
		bool bit12;
	};
	const Case cases[] = {
		{0x8420, 1, true, false},  {0x8421, 0x3, true, false}, {0x8520, 1, true, true},
		{0x8520, 0, false, true},  {0x8620, 1, true, false},   {0x8621, 0x2, false, false},
		{0x8220, 1, false, false}, {0x8321, 1, false, false},  {0x8000, 1, false, false},
	};
	for (const Case &k : cases) {
		memset(mmio, 0, sizeof(mmio));
		mmio[0x110] = static_cast<u8>(k.flags);
		mmio[0x1c8] = 0x01;
		struct sdhci_host host = {mmio, 0x4};
		struct sdhci_pci_slot slot = {o2_chip(k.device, 0), &host};
		KT_EXPECT_EQ(sdhci_pci_o2_probe_slot(&slot), 0);
		KT_EXPECT_EQ(host.quirks, k.quirk ? 0x10000004u : 0x4u);
		KT_EXPECT_EQ(mmio[0x1c9], k.bit12 ? 0x10 : 0x00);
		KT_EXPECT_EQ(mmio[0x1c8], 0x01);
		KT_EXPECT_EQ(writes, 0);
	}
}
