// LOCK prefixes that follow the processors online: switched off while one
// processor runs (the image's and each listed region's), back on for good
// before a second one starts, and never switched with "noreplace-smp". A
// region stands in for a module's ".text" in module memory; a region taken
// off the list is left as it is when the others are locked again.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/module.h>
#include <varno/smp.h>
#include <varno/string.h>

extern "C" {
// "lock incl (%rdi)" with its prefix recorded, then return.
void ktest_locked_inc(int *counter);
}

asm(".pushsection .text\n"
    ".balign 16\n"
    ".globl ktest_locked_inc\n"
    "ktest_locked_inc:\n\t" SMP_LOCK "incl (%rdi)\n"
    "\tret\n"
    ".popsection\n");

namespace {

constexpr u8 LOCK = 0xf0;
constexpr u8 DS = 0x3e;

const u8 *image_site()
{
	return reinterpret_cast<const u8 *>(ktest_locked_inc);
}

bool image_listed()
{
	auto *site = const_cast<u8 *>(image_site());
	return alternatives_text_reserved(site, site + 1) == 1;
}

// A code region in module memory laid out as a module's: two locked
// increments inside [text, text_end), one locked byte after text_end, and
// the lock table (with an empty entry) after that.
class Region {
public:
	static constexpr unsigned int SITES[] = {0x00, 0x10};
	static constexpr unsigned int TEXT_END = 0x40;
	static constexpr unsigned int OUTSIDE = 0x40;
	static constexpr unsigned int TABLE = 0x100;
	static constexpr unsigned int ENTRIES = 4;

	Region() : base_(static_cast<u8 *>(module_alloc(PAGE_SIZE)))
	{
		if (!base_)
			return;
		memset(base_, 0xcc, PAGE_SIZE);
		const u8 inc[] = {LOCK, 0xff, 0x07, 0xc3}; // lock incl (%rdi); ret
		for (unsigned int site : SITES)
			memcpy(base_ + site, inc, sizeof(inc));
		base_[OUTSIDE] = LOCK;
		const unsigned int targets[ENTRIES] = {SITES[0], 0, SITES[1], OUTSIDE};
		for (unsigned int i = 0; i < ENTRIES; i++) {
			u8 *entry = base_ + TABLE + i * sizeof(s32);
			const s32 offset = i == 1 ? 0 : static_cast<s32>(base_ + targets[i] - entry);
			memcpy(entry, &offset, sizeof(offset));
		}
	}
	~Region()
	{
		if (base_)
			module_memfree(base_);
	}
	Region(const Region &) = delete;
	Region &operator=(const Region &) = delete;

	bool ok() const { return base_ != nullptr; }
	void add(struct module *owner)
	{
		const auto *locks = reinterpret_cast<const s32 *>(base_ + TABLE);
		alternatives_smp_module_add(owner, "ktest region", locks, locks + ENTRIES, base_, base_ + TEXT_END);
	}
	bool listed() { return alternatives_text_reserved(base_, base_ + TEXT_END) == 1; }
	// Every prefix of the region holds `want`; the byte outside it is
	// never touched.
	bool sites_hold(u8 want) const
	{
		for (unsigned int site : SITES)
			if (base_[site] != want)
				return false;
		return base_[OUTSIDE] == LOCK;
	}
	// Both increments still count, with or without their prefix.
	bool sites_run() const
	{
		int counter = 0;
		for (unsigned int site : SITES)
			reinterpret_cast<void (*)(int *)>(base_ + site)(&counter);
		return counter == 2;
	}

private:
	u8 *base_;
};

// The owners the regions are listed under: only their addresses count.
char owners[3];

struct module *owner(int i)
{
	return reinterpret_cast<struct module *>(&owners[i]);
}

// A processor that is present but was never started or is down now.
int offline_present_cpu()
{
	unsigned int cpu;
	for_each_present_cpu(cpu)
		if (!cpu_online(cpu))
			return static_cast<int>(cpu);
	return -1;
}

} // namespace

KTEST(smp_alternatives, the_image_prefix_matches_the_patching_state)
{
	KT_EXPECT_EQ(image_site()[0], uniproc_patched ? DS : LOCK);
	int counter = 0;
	ktest_locked_inc(&counter);
	KT_EXPECT_EQ(counter, 1);
	if (uniproc_patched)
		KT_EXPECT_EQ(num_online_cpus(), 1u);
	if (noreplace_smp)
		KT_EXPECT(!uniproc_patched);
	// Switched off, the image's prefixes are listed when a second
	// processor may still come.
	if (uniproc_patched)
		KT_EXPECT_EQ(image_listed(), num_possible_cpus() > 1);
}

KTEST(smp_alternatives, a_second_processor_locks_the_image_and_every_listed_region)
{
	const int cpu = offline_present_cpu();
	if (!uniproc_patched || cpu < 0)
		KT_SKIP("needs lock prefixes switched off and a processor to start");
	Region a, b, after;
	KT_ASSERT(a.ok() && b.ok() && after.ok());

	// Added while one processor runs: switched off and listed; taken off
	// the list, it keeps its bytes.
	a.add(owner(0));
	KT_EXPECT(a.sites_hold(DS));
	KT_EXPECT(a.listed());
	KT_EXPECT(a.sites_run());
	alternatives_smp_module_del(owner(0));
	KT_EXPECT(!a.listed());
	KT_EXPECT(a.sites_hold(DS));

	b.add(owner(1));
	KT_EXPECT(b.sites_hold(DS));
	KT_EXPECT(b.listed());

	KT_ASSERT_EQ(cpu_up(static_cast<unsigned int>(cpu)), 0);
	KT_EXPECT(!uniproc_patched);
	KT_EXPECT_EQ(image_site()[0], LOCK);
	KT_EXPECT(image_listed());
	KT_EXPECT(b.sites_hold(LOCK));
	KT_EXPECT(b.sites_run());
	// Off the list: nobody writes there any more.
	KT_EXPECT(a.sites_hold(DS));
	KT_EXPECT(!boot_cpu_has(X86_FEATURE_UP));
	KT_EXPECT(!cpu_has(&cpu_data(0), X86_FEATURE_UP));

	// A region added now keeps its prefixes and is not listed.
	after.add(owner(2));
	KT_EXPECT(after.sites_hold(LOCK));
	KT_EXPECT(!after.listed());
	alternatives_smp_module_del(owner(2));

	// The way back to one processor keeps the prefixes.
	KT_ASSERT_EQ(cpu_down(static_cast<unsigned int>(cpu)), 0);
	KT_EXPECT(!uniproc_patched);
	KT_EXPECT_EQ(image_site()[0], LOCK);
	KT_EXPECT(b.sites_hold(LOCK));
	alternatives_smp_module_del(owner(1));
	KT_EXPECT(!b.listed());
}

KTEST(smp_alternatives, noreplace_smp_keeps_every_prefix)
{
	if (!noreplace_smp)
		KT_SKIP("needs noreplace-smp");
	KT_EXPECT(!uniproc_patched);
	KT_EXPECT_EQ(image_site()[0], LOCK);
	Region r;
	KT_ASSERT(r.ok());
	r.add(owner(0));
	KT_EXPECT(r.sites_hold(LOCK));
	KT_EXPECT(!r.listed());
	const int cpu = offline_present_cpu();
	if (cpu >= 0) {
		KT_ASSERT_EQ(cpu_up(static_cast<unsigned int>(cpu)), 0);
		KT_EXPECT_EQ(image_site()[0], LOCK);
		KT_EXPECT(r.sites_hold(LOCK));
		KT_ASSERT_EQ(cpu_down(static_cast<unsigned int>(cpu)), 0);
	}
	alternatives_smp_module_del(owner(0));
}
