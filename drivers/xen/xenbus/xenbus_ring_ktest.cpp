// The split drivers' ring and channel operations over the stand-in
// hypervisor, which plays the back end: a ring granted to it, a ring it
// granted mapped at a page of the balloon's pool and into a reserved
// page of address space, the mappings undone, channels allocated and
// closed, and each failure left in the device's store error node.
//
// The cases need a Xen guest (the `xen_standin` boot); elsewhere they skip.
#include <varno/completion.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/xenbus.h>
#include <varno/xen_standin.h>

#include "../../../arch/x86/xen/standin/standin_grant.h"
#include "../grant_table_internal.h"
#include "xenbus_ring_internal.h"

namespace {

constexpr const char *NODE = "device/vgnt/0";
constexpr const char *ERROR_DIR = "error/device/vgnt/0";

void release_device(struct device *d) { kfree(to_xenbus_device(d)); }

// A front-end device of the case's own, whose other end is the stand-in's
// back end; its store error node is removed with it.
class RingDevice {
public:
	RingDevice()
	{
		dev_ = static_cast<xenbus_device *>(kzalloc(sizeof(xenbus_device), GFP_KERNEL));
		if (!dev_)
			return;
		dev_->nodename = NODE;
		dev_->devicetype = "vgnt";
		dev_->otherend_id = XEN_STANDIN_BACKEND_DOMID;
		dev_->state = XenbusStateInitialising;
		init_completion(&dev_->down);
		device_initialize(&dev_->dev);
		dev_->dev.release = release_device;
		dev_set_name(&dev_->dev, "vgnt-0");
		xenbus_rm(XBT_NIL, ERROR_DIR, "error");
	}
	~RingDevice()
	{
		if (!dev_)
			return;
		xenbus_rm(XBT_NIL, ERROR_DIR, "error");
		xenbus_rm(XBT_NIL, NODE, "state");
		put_device(&dev_->dev);
	}
	RingDevice(const RingDevice &) = delete;
	RingDevice &operator=(const RingDevice &) = delete;
	xenbus_device *dev() const { return dev_; }

	// Whether the device's error was reported: logged as "vgnt-0: " and
	// the text, and left in its store error node.
	bool error_is(const char *expected) const
	{
		char line[160];
		snprintf(line, sizeof(line), "vgnt-0: %s", expected);
		if (ktest_log_count(line) <= 0)
			return false;
		unsigned int len;
		char *value = static_cast<char *>(xenbus_read(XBT_NIL, ERROR_DIR, "error", &len));
		if (IS_ERR(value))
			return false;
		const bool same = !strncmp(value, expected, strlen(expected));
		kfree(value);
		return same;
	}

private:
	xenbus_device *dev_ = nullptr;
};

#define NEED_XEN()                                            \
	do {                                                  \
		if (!xen_domain() || !xen_standin_booted())   \
			KT_SKIP("not a Xen guest");           \
		KT_ASSERT_EQ(xen_standin_grant_setup(), 0);        \
	} while (0)

KTEST(xenbus_ring, a_ring_is_granted_writable_to_the_other_end)
{
	NEED_XEN();
	RingDevice d;
	KT_ASSERT(d.dev());
	const unsigned long page = get_zeroed_page(GFP_KERNEL);
	KT_ASSERT(page);
	const int ref = xenbus_grant_ring(d.dev(), virt_to_mfn(reinterpret_cast<void *>(page)));
	KT_ASSERT(ref >= 8);
	unsigned int handle;
	s16 status;
	u8 *mapped = static_cast<u8 *>(xen_standin_backend_map(static_cast<grant_ref_t>(ref), false, &handle, &status));
	KT_ASSERT_EQ(status, GNTST_okay);
	mapped[100] = 0x77;
	KT_EXPECT_EQ(reinterpret_cast<u8 *>(page)[100], 0x77);
	KT_EXPECT_EQ(xen_standin_backend_unmap(handle), GNTST_okay);
	gnttab_end_foreign_access(static_cast<grant_ref_t>(ref), 0, page);
}

// The other end's ring, mapped by both variants: one page both sides see,
// then unmapped, leaving no mapping behind.
KTEST(xenbus_ring, the_other_ends_ring_is_mapped_and_unmapped)
{
	NEED_XEN();
	RingDevice d;
	KT_ASSERT(d.dev());
	struct Variant {
		const char *name;
		int (*map)(struct xenbus_device *, grant_ref_t, void **);
		int (*unmap)(struct xenbus_device *, void *);
	} variants[] = {
		{"reserving the balloon's page", xenbus_map_ring_valloc_hvm, xenbus_unmap_ring_vfree_hvm},
		{"reserving address space", xenbus_map_ring_valloc_pv, xenbus_unmap_ring_vfree_pv},
		{"the one start-up chose", xenbus_map_ring_valloc, xenbus_unmap_ring_vfree},
	};
	for (const Variant &v : variants) {
		const int bref = xen_standin_backend_grant(false);
		KT_ASSERT(bref >= 0);
		static_cast<u8 *>(xen_standin_backend_page(static_cast<grant_ref_t>(bref)))[7] = 0x31;
		const unsigned int before = xen_standin_guest_mappings();
		void *addr = reinterpret_cast<void *>(1);
		KT_ASSERT_EQ(v.map(d.dev(), static_cast<grant_ref_t>(bref), &addr), 0);
		KT_ASSERT(addr);
		KT_EXPECT_EQ(xen_standin_guest_mappings(), before + 1);
		u8 *ring = static_cast<u8 *>(addr);
		KT_EXPECT_EQ(ring[7], 0x31);
		ring[8] = 0x32;
		KT_EXPECT_EQ(static_cast<u8 *>(xen_standin_backend_page(static_cast<grant_ref_t>(bref)))[8], 0x32);
		KT_EXPECT_EQ(v.unmap(d.dev(), addr), 0);
		KT_EXPECT_EQ(xen_standin_guest_mappings(), before);
		KT_EXPECT_EQ(static_cast<u8 *>(xen_standin_backend_page(static_cast<grant_ref_t>(bref)))[8], 0x32);
		KT_EXPECT_EQ(xen_standin_backend_revoke(static_cast<grant_ref_t>(bref)), 0);
		if (__kt->failures)
			printk(KERN_INFO "xenbus_ring: the failing variant maps by %s\n", v.name);
	}
}

// An address never mapped by the reserving variants: -ENOENT in the
// store, the grant-table status for a bad virtual address returned.
KTEST(xenbus_ring, unmapping_an_address_never_mapped_is_refused)
{
	NEED_XEN();
	RingDevice d;
	KT_ASSERT(d.dev());
	int local;
	char expected[96];
	snprintf(expected, sizeof(expected), "2 can't find mapped virtual address %p", static_cast<void *>(&local));
	KT_EXPECT_EQ(xenbus_unmap_ring_vfree_hvm(d.dev(), &local), GNTST_bad_virt_addr);
	KT_EXPECT(d.error_is(expected));
	KT_EXPECT_EQ(xenbus_unmap_ring_vfree_pv(d.dev(), &local), GNTST_bad_virt_addr);
	KT_EXPECT(d.error_is(expected));
}

// A reference the other end did not grant: the status reported fatal in
// the store, returned, and no mapping left behind.
KTEST(xenbus_ring, a_reference_not_granted_is_reported_and_leaves_nothing)
{
	NEED_XEN();
	struct Variant {
		int (*map)(struct xenbus_device *, grant_ref_t, void **);
		int (*unmap)(struct xenbus_device *, void *);
	} variants[] = {
		{xenbus_map_ring_valloc_hvm, xenbus_unmap_ring_vfree_hvm},
		{xenbus_map_ring_valloc_pv, xenbus_unmap_ring_vfree_pv},
	};
	for (const Variant &v : variants) {
		RingDevice d;
		KT_ASSERT(d.dev());
		const unsigned int before = xen_standin_guest_mappings();
		void *addr = reinterpret_cast<void *>(1);
		KT_EXPECT_EQ(v.map(d.dev(), 0x6666, &addr), GNTST_bad_gntref);
		KT_EXPECT(addr == nullptr);
		KT_EXPECT(d.error_is("3 mapping in shared page 26214 from domain 0"));
		KT_EXPECT_EQ(d.dev()->state, XenbusStateClosing);
		KT_EXPECT_EQ(xen_standin_guest_mappings(), before);
	}
}

// A translated unmap the hypervisor refuses keeps the page out of the
// pool, says so, and returns the status.
KTEST(xenbus_ring, a_refused_unmap_leaks_the_page_and_says_so)
{
	NEED_XEN();
	RingDevice d;
	KT_ASSERT(d.dev());
	const int bref = xen_standin_backend_grant(false);
	KT_ASSERT(bref >= 0);
	void *addr;
	KT_ASSERT_EQ(xenbus_map_ring_valloc_hvm(d.dev(), static_cast<grant_ref_t>(bref), &addr), 0);
	char leaking[48];
	snprintf(leaking, sizeof(leaking), "Leaking %p", addr);
	const unsigned long long seq = ktest_log_seq();
	xen_standin_grant_fail_unmaps(1);
	KT_EXPECT_EQ(xenbus_unmap_ring_vfree_hvm(d.dev(), addr), GNTST_general_error);
	KT_EXPECT_EQ(ktest_log_records_since(seq, leaking), 1);
	KT_EXPECT(d.error_is("1 unmapping page at handle "));
	// The node went with the failure: the address is no longer known.
	KT_EXPECT_EQ(xenbus_unmap_ring_vfree_hvm(d.dev(), addr), GNTST_bad_virt_addr);
}

// A channel for the other end, closed again; closing it twice is an
// error left in the store.
KTEST(xenbus_ring, a_channel_is_allocated_and_freed)
{
	NEED_XEN();
	RingDevice d;
	KT_ASSERT(d.dev());
	int port = -1;
	KT_ASSERT_EQ(xenbus_alloc_evtchn(d.dev(), &port), 0);
	KT_EXPECT(port > 0);
	KT_EXPECT_EQ(xenbus_free_evtchn(d.dev(), port), 0);
	const int again = xenbus_free_evtchn(d.dev(), port);
	KT_EXPECT(again < 0);
	char expected[48];
	snprintf(expected, sizeof(expected), "%d freeing event channel %d", -again, port);
	KT_EXPECT(d.error_is(expected));
}

} // namespace
