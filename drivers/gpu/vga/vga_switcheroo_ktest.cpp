// The graphics switcheroo with two stand-in adapters, their audio
// function and a stand-in platform handler, all test-only records that
// count what they are asked: QEMU's machine has neither a second adapter
// nor a display multiplexer. The switch file is read and written through
// a mount of debugfs.
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include <varno/pm_runtime.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/vga_switcheroo.h>
#include <varno/vgaarb.h>

namespace {

constexpr int CARDS = 4;
constexpr u8 STAND_IN_BUS = 0x7e;

// What one stand-in function was asked.
struct Card {
	struct pci_dev *pdev;
	int set_on, set_off, reprobes;
	bool refuse; // its can_switch answer is no
};
constinit Card cards[CARDS];

// What the handler was asked.
struct Handler {
	int inits;
	int switches, last_switch;
	int powers, last_power_id, last_power_state;
	int suspends, resumes; // of the stand-in bus
	char order[16];	       // 'P' handler power, 'S' set_gpu_state, 'B' bus
	int order_len;
};
constinit Handler seen;

void note(char c)
{
	if (seen.order_len < static_cast<int>(sizeof(seen.order)) - 1)
		seen.order[seen.order_len++] = c;
}

Card *card_of(struct pci_dev *pdev)
{
	for (Card &c : cards)
		if (c.pdev == pdev)
			return &c;
	return nullptr;
}

void set_gpu_state(struct pci_dev *pdev, enum vga_switcheroo_state state)
{
	note('S');
	if (Card *c = card_of(pdev))
		(state == VGA_SWITCHEROO_ON ? c->set_on : c->set_off)++;
}
void reprobe(struct pci_dev *pdev)
{
	if (Card *c = card_of(pdev))
		c->reprobes++;
}
bool can_switch(struct pci_dev *pdev)
{
	Card *c = card_of(pdev);
	return !c || !c->refuse;
}
constexpr struct vga_switcheroo_client_ops client_ops = {set_gpu_state, reprobe, can_switch};

int switchto(enum vga_switcheroo_client_id id)
{
	seen.switches++;
	seen.last_switch = id;
	return 0;
}
int power_state(enum vga_switcheroo_client_id id, enum vga_switcheroo_state state)
{
	note('P');
	seen.powers++;
	seen.last_power_id = id;
	seen.last_power_state = state;
	return 0;
}
int handler_init()
{
	seen.inits++;
	return 0;
}
// Card 0 is the integrated adapter, card 1 the discrete one; others have
// no identifier.
int get_client_id(struct pci_dev *pdev)
{
	if (pdev == cards[0].pdev)
		return VGA_SWITCHEROO_IGD;
	if (pdev == cards[1].pdev)
		return VGA_SWITCHEROO_DIS;
	return -EINVAL;
}
constexpr struct vga_switcheroo_handler handler = {switchto, power_state, handler_init, get_client_id};

// A bus whose runtime callbacks count.
int bus_suspend(struct device *)
{
	note('B');
	seen.suspends++;
	return 0;
}
int bus_resume(struct device *)
{
	note('B');
	seen.resumes++;
	return 0;
}
constinit struct dev_pm_ops standin_bus_pm = {};
constinit struct bus_type standin_bus_type = {};
constinit struct pci_bus standin_bus;

void release_standin(struct device *dev) { kfree(to_pci_dev(dev)); }

// The stand-in functions (card 3 is the discrete adapter's audio
// function, function 1 of its slot), the default VGA device moved to the
// integrated one, and debugfs mounted; all undone at the end, the
// switcheroo left with no client and no handler.
class Machine {
public:
	explicit Machine(struct ktest *kt) : kt_(kt)
	{
		seen = {};
		standin_bus.number = STAND_IN_BUS;
		standin_bus_pm.runtime_suspend = bus_suspend;
		standin_bus_pm.runtime_resume = bus_resume;
		standin_bus_type.name = "ktest_vgasr";
		standin_bus_type.pm = &standin_bus_pm;
		for (int i = 0; i < CARDS; i++) {
			cards[i] = {};
			auto *pdev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
			if (!pdev)
				return;
			INIT_LIST_HEAD(&pdev->bus_list);
			pdev->bus = &standin_bus;
			pdev->devfn = i == 3 ? PCI_DEVFN(1, 1) : PCI_DEVFN(static_cast<unsigned int>(i), 0);
			pdev->class_ = i == 3 ? 0x040300 : 0x030000;
			device_initialize(&pdev->dev);
			pdev->dev.release = release_standin;
			dev_set_name(&pdev->dev, "0000:%02x:%02x.%d", STAND_IN_BUS, PCI_SLOT(pdev->devfn),
				     PCI_FUNC(pdev->devfn));
			cards[i].pdev = pdev;
		}
		old_default_ = pci_dev_get(vga_default_device());
		vga_set_default_device(cards[0].pdev);
		mounted_ = sys_mkdir("/ktvgasr", 0755) == 0 &&
			   sys_mount(const_cast<char *>("debugfs"), const_cast<char *>("/ktvgasr"),
				     const_cast<char *>("debugfs"), 0, nullptr) == 0;
		ready_ = mounted_;
	}
	~Machine()
	{
		struct ktest *__kt = kt_;
		vga_switcheroo_unregister_handler();
		for (Card &c : cards)
			if (c.pdev)
				vga_switcheroo_unregister_client(c.pdev);
		KT_EXPECT_EQ(vga_switcheroo_get_client_state(cards[0].pdev), VGA_SWITCHEROO_NOT_FOUND);
		vga_set_default_device(old_default_);
		pci_dev_put(old_default_);
		for (Card &c : cards) {
			if (c.pdev)
				put_device(&c.pdev->dev);
			c.pdev = nullptr;
		}
		flush_delayed_fput();
		if (mounted_)
			KT_EXPECT_EQ(sys_umount(const_cast<char *>("/ktvgasr"), 0), 0L);
		sys_rmdir("/ktvgasr");
	}
	Machine(const Machine &) = delete;
	Machine &operator=(const Machine &) = delete;

	bool ready() const { return ready_ && cards[CARDS - 1].pdev; }
	struct pci_dev *pdev(int i) const { return cards[i].pdev; }
	const char *name(int i) const { return dev_name(&cards[i].pdev->dev); }
	// Integrated and discrete adapters, and the handler.
	bool register_all(bool dis_dynamic = false)
	{
		return vga_switcheroo_register_client(pdev(0), &client_ops, false) == 0 &&
		       vga_switcheroo_register_client(pdev(1), &client_ops, dis_dynamic) == 0 &&
		       vga_switcheroo_register_handler(&handler) == 0;
	}

private:
	struct ktest *kt_;
	KtestPrivateFiles files_;
	struct pci_dev *old_default_ = nullptr;
	bool mounted_ = false;
	bool ready_ = false;
};

constexpr const char *SWITCH_FILE = "/ktvgasr/vgaswitcheroo/switch";

const char *read_switch()
{
	static char text[256];
	ktest_read_text(SWITCH_FILE, text, sizeof(text));
	return text;
}

long write_switch(const char *text) { return ktest_write_text(SWITCH_FILE, text); }
long whole(const char *text) { return static_cast<long>(strlen(text)); }

} // namespace

// Switching needs the handler and exactly two graphics clients: with a
// third it stays off; the handler's arrival with two clients turns it on
// (its init called, the identifiers asked, the file made), and the loss
// of one of the two turns it off and removes the file.
KTEST(vga_switcheroo, a_handler_and_exactly_two_graphics_clients_enable_switching)
{
	Machine m(__kt);
	KT_ASSERT(m.ready());
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(0)), VGA_SWITCHEROO_NOT_FOUND);
	KT_ASSERT_EQ(vga_switcheroo_register_client(m.pdev(0), &client_ops, false), 0);
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(0)), VGA_SWITCHEROO_INIT);
	KT_ASSERT_EQ(vga_switcheroo_register_client(m.pdev(1), &client_ops, false), 0);
	KT_ASSERT_EQ(vga_switcheroo_register_client(m.pdev(2), &client_ops, false), 0);
	KT_ASSERT_EQ(vga_switcheroo_register_handler(&handler), 0);
	KT_EXPECT_EQ(vga_switcheroo_register_handler(&handler), -EINVAL);
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(0)), VGA_SWITCHEROO_INIT);
	KT_EXPECT_EQ(seen.inits, 0);
	KT_EXPECT_EQ(ktest_write_text(SWITCH_FILE, "DIS"), -ENOENT);

	vga_switcheroo_unregister_client(m.pdev(2));
	vga_switcheroo_unregister_handler();
	const unsigned long long seq = ktest_log_seq();
	KT_ASSERT_EQ(vga_switcheroo_register_handler(&handler), 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "vga_switcheroo: enabled"), 1);
	KT_EXPECT_EQ(seen.inits, 1);
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(0)), VGA_SWITCHEROO_ON);
	KT_EXPECT_EQ(write_switch("nothing"), whole("nothing"));

	vga_switcheroo_unregister_client(m.pdev(1));
	KT_EXPECT_EQ(ktest_log_records_since(seq, "vga_switcheroo: disabled"), 1);
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(0)), VGA_SWITCHEROO_INIT);
	KT_EXPECT_EQ(ktest_write_text(SWITCH_FILE, "DIS"), -ENOENT);
	KT_EXPECT_EQ(ktest_write_text("/ktvgasr/vgaswitcheroo", "x"), -ENOENT);
}

// One line per client in registration order: identifier, audio mark,
// '+' for the active one, "Dyn" for driver-managed power, power.
KTEST(vga_switcheroo, the_switch_file_lists_every_client)
{
	Machine m(__kt);
	KT_ASSERT(m.ready());
	KT_ASSERT(m.register_all(true));
	KT_ASSERT_EQ(vga_switcheroo_register_audio_client(m.pdev(3), &client_ops, VGA_SWITCHEROO_DIS, false), 0);
	char expected[256];
	snprintf(expected, sizeof(expected), "0:IGD:+:Pwr:%s\n1:DIS: :DynPwr:%s\n2:DIS-Audio: :Pwr:%s\n", m.name(0),
		 m.name(1), m.name(3));
	KT_EXPECT_STREQ(read_switch(), expected);
	// At most 63 bytes are taken; what no command begins with is taken
	// and ignored.
	char longer[100];
	memset(longer, 'x', sizeof(longer) - 1);
	longer[sizeof(longer) - 1] = '\0';
	KT_EXPECT_EQ(write_switch(longer), 63L);
	KT_EXPECT_STREQ(read_switch(), expected);
}

// "DIS" moves the display: the discrete adapter becomes the default VGA
// device and the active client, the integrated one is powered off; "DIS"
// again changes nothing; "MIGD" only moves the multiplexer; "ON" and
// "OFF" power the idle adapter.
KTEST(vga_switcheroo, switching_moves_the_display_and_powers_the_idle_adapter)
{
	Machine m(__kt);
	KT_ASSERT(m.ready());
	KT_ASSERT(m.register_all());
	KT_ASSERT_EQ(vga_switcheroo_register_audio_client(m.pdev(3), &client_ops, VGA_SWITCHEROO_DIS, false), 0);
	KT_ASSERT_EQ(write_switch("DIS\n"), whole("DIS\n"));
	KT_EXPECT_EQ(seen.switches, 1);
	KT_EXPECT_EQ(seen.last_switch, VGA_SWITCHEROO_DIS);
	KT_EXPECT(vga_default_device() == m.pdev(1));
	KT_EXPECT_EQ(cards[0].set_off, 1);
	KT_EXPECT_EQ(seen.last_power_id, VGA_SWITCHEROO_IGD);
	KT_EXPECT_EQ(seen.last_power_state, VGA_SWITCHEROO_OFF);
	KT_EXPECT_EQ(cards[1].reprobes, 1);
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(0)), VGA_SWITCHEROO_OFF);
	char expected[256];
	snprintf(expected, sizeof(expected), "0:IGD: :Off:%s\n1:DIS:+:Pwr:%s\n2:DIS-Audio: :Pwr:%s\n", m.name(0),
		 m.name(1), m.name(3));
	KT_EXPECT_STREQ(read_switch(), expected);

	KT_EXPECT_EQ(write_switch("DIS"), whole("DIS"));
	KT_EXPECT_EQ(seen.switches, 1);
	KT_EXPECT_EQ(write_switch("MIGD"), whole("MIGD"));
	KT_EXPECT_EQ(seen.switches, 2);
	KT_EXPECT_EQ(seen.last_switch, VGA_SWITCHEROO_IGD);
	KT_EXPECT_STREQ(read_switch(), expected);
	// A write too short for "MDIS" is no command.
	KT_EXPECT_EQ(write_switch("MDI"), whole("MDI"));
	KT_EXPECT_EQ(seen.switches, 2);

	seen.order_len = 0;
	KT_EXPECT_EQ(write_switch("ON"), whole("ON"));
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(0)), VGA_SWITCHEROO_ON);
	KT_EXPECT_EQ(cards[0].set_on, 1);
	KT_EXPECT_STREQ(seen.order, "PS");
	seen = {};
	KT_EXPECT_EQ(write_switch("OFF"), whole("OFF"));
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(0)), VGA_SWITCHEROO_OFF);
	KT_EXPECT_STREQ(seen.order, "SP");
	// Switching back turns the discrete adapter's audio off with it.
	KT_EXPECT_EQ(write_switch("IGD"), whole("IGD"));
	KT_EXPECT(vga_default_device() == m.pdev(0));
	KT_EXPECT_EQ(cards[3].set_off, 1);
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(3)), VGA_SWITCHEROO_OFF);
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(1)), VGA_SWITCHEROO_OFF);
}

// A client that refuses: "DIS" does nothing; "DDIS" powers the discrete
// adapter and makes it the default device at once, and the switch
// completes when a driver processes it while nobody refuses any more.
KTEST(vga_switcheroo, a_refused_delayed_switch_completes_when_processed)
{
	Machine m(__kt);
	KT_ASSERT(m.ready());
	KT_ASSERT(m.register_all());
	KT_ASSERT_EQ(write_switch("OFF"), whole("OFF"));
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(1)), VGA_SWITCHEROO_OFF);
	cards[0].refuse = true;
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(write_switch("DIS"), whole("DIS"));
	KT_EXPECT_EQ(ktest_log_records_since(seq, "vga_switcheroo: client 0 refused switch"), 1);
	KT_EXPECT_EQ(seen.switches, 0);
	KT_EXPECT(vga_default_device() == m.pdev(0));
	KT_EXPECT_EQ(vga_switcheroo_process_delayed_switch(), -EINVAL);

	KT_EXPECT_EQ(write_switch("DDIS"), whole("DDIS"));
	KT_EXPECT_EQ(ktest_log_records_since(seq, "vga_switcheroo: setting delayed switch to client 1"), 1);
	KT_EXPECT_EQ(seen.switches, 0);
	KT_EXPECT(vga_default_device() == m.pdev(1));
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(1)), VGA_SWITCHEROO_ON);
	KT_EXPECT_EQ(vga_switcheroo_process_delayed_switch(), -EINVAL);
	KT_EXPECT_EQ(seen.switches, 0);

	cards[0].refuse = false;
	KT_EXPECT_EQ(vga_switcheroo_process_delayed_switch(), 0);
	KT_EXPECT_EQ(seen.switches, 1);
	KT_EXPECT_EQ(seen.last_switch, VGA_SWITCHEROO_DIS);
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(0)), VGA_SWITCHEROO_OFF);
	KT_EXPECT_EQ(vga_switcheroo_process_delayed_switch(), -EINVAL);
	char expected[256];
	snprintf(expected, sizeof(expected), "0:IGD: :Off:%s\n1:DIS:+:Pwr:%s\n", m.name(0), m.name(1));
	KT_EXPECT_STREQ(read_switch(), expected);

	// A switch left pending when the handler goes is dropped with it.
	cards[0].refuse = true;
	KT_EXPECT_EQ(write_switch("DIGD"), whole("DIGD"));
	KT_EXPECT(vga_default_device() == m.pdev(0));
	vga_switcheroo_unregister_handler();
	cards[0].refuse = false;
	KT_EXPECT_EQ(vga_switcheroo_process_delayed_switch(), -EINVAL);
	KT_EXPECT_EQ(seen.switches, 1);
}

// The power domains: a driver-managed client's runtime suspend runs the
// bus's, moves the multiplexer to the integrated adapter and cuts the
// power through the handler; resume powers it first. A device without
// bus operations gets no domain; the audio function's resume wakes the
// graphics function of its slot first and gives its reference back when
// that fails.
KTEST(vga_switcheroo, domains_cut_and_restore_a_driver_managed_adapter)
{
	Machine m(__kt);
	KT_ASSERT(m.ready());
	KT_ASSERT(m.register_all(true));
	KT_ASSERT_EQ(vga_switcheroo_register_audio_client(m.pdev(3), &client_ops, VGA_SWITCHEROO_DIS, false), 0);
	struct device *dis = &m.pdev(1)->dev;
	struct dev_pm_domain domain = {};
	KT_EXPECT_EQ(vga_switcheroo_init_domain_pm_ops(dis, &domain), -EINVAL);
	KT_EXPECT(dis->pm_domain == nullptr);

	dis->bus = &standin_bus_type;
	KT_ASSERT_EQ(vga_switcheroo_init_domain_pm_ops(dis, &domain), 0);
	KT_EXPECT(dis->pm_domain == &domain);
	KT_ASSERT(domain.ops.runtime_suspend && domain.ops.runtime_resume);
	seen.order_len = 0;
	KT_EXPECT_EQ(domain.ops.runtime_suspend(dis), 0);
	KT_EXPECT_EQ(seen.suspends, 1);
	KT_EXPECT_EQ(seen.switches, 1);
	KT_EXPECT_EQ(seen.last_switch, VGA_SWITCHEROO_IGD);
	KT_EXPECT_EQ(seen.last_power_id, VGA_SWITCHEROO_DIS);
	KT_EXPECT_EQ(seen.last_power_state, VGA_SWITCHEROO_OFF);
	KT_EXPECT_EQ(domain.ops.runtime_resume(dis), 0);
	KT_EXPECT_EQ(seen.resumes, 1);
	KT_EXPECT_EQ(seen.last_power_state, VGA_SWITCHEROO_ON);
	KT_EXPECT_STREQ(seen.order, "BPPB");
	vga_switcheroo_fini_domain_pm_ops(dis);
	KT_EXPECT(dis->pm_domain == nullptr);

	// The driver says its adapter is off: the audio function follows.
	vga_switcheroo_set_dynamic_switch(m.pdev(1), VGA_SWITCHEROO_OFF);
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(1)), VGA_SWITCHEROO_OFF);
	KT_EXPECT_EQ(cards[3].set_off, 1);
	// Not for an adapter whose power the switcheroo manages.
	vga_switcheroo_set_dynamic_switch(m.pdev(0), VGA_SWITCHEROO_OFF);
	KT_EXPECT_EQ(vga_switcheroo_get_client_state(m.pdev(0)), VGA_SWITCHEROO_ON);

	struct device *audio = &m.pdev(3)->dev;
	audio->bus = &standin_bus_type;
	struct dev_pm_domain audio_domain = {};
	KT_ASSERT_EQ(vga_switcheroo_init_domain_pm_optimus_hdmi_audio(audio, &audio_domain), 0);
	KT_EXPECT(audio_domain.ops.runtime_suspend == bus_suspend);
	// The graphics function has runtime power off: its wake fails.
	const int usage = atomic_read(&dis->power.usage_count);
	const int resumes = seen.resumes;
	KT_EXPECT(audio_domain.ops.runtime_resume(audio) < 0);
	KT_EXPECT_EQ(atomic_read(&dis->power.usage_count), usage);
	KT_EXPECT_EQ(seen.resumes, resumes);
	vga_switcheroo_fini_domain_pm_ops(audio);
	dis->bus = nullptr;
	audio->bus = nullptr;
}
