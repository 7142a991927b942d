// The PC keyboard controller (an 8042 behind I/O ports 0x60 and 0x64): it
// is checked and configured at start-up, its keyboard port and its
// auxiliary port (or the four ports of an active multiplexer) are exposed
// on the serio bus, every received byte is forwarded with its port and
// error flags, and the controller is reset or restored around suspend and
// shutdown.
//
// i8042_lock (interrupts saved) serialises every register access, the
// interrupt handler, the filter and the acknowledgement count; i8042_mutex
// is for outside users only, through i8042_lock_chip.
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/i8042.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/panic.h>
#include <varno/platform_device.h>
#include <varno/pm_wakeup.h>
#include <varno/pnp.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/serio.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timer.h>

#include <asm/io.h>
#include <asm/x86_init.h>

#include <stdarg.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "i8042."
#include <varno/moduleparam.h>

namespace {

using namespace i8042_rules;
using serio_rules::command_byte;
using serio_rules::command_params;
using serio_rules::command_results;

constexpr unsigned long I8042_DATA_REG = 0x60;
constexpr unsigned long I8042_COMMAND_REG = 0x64;
constexpr int I8042_KBD_IRQ = 1;
constexpr int I8042_AUX_IRQ = 12;

// The registers and lines in use: the defaults, or what PnP detection
// found at start-up.
constinit unsigned long i8042_data_reg = I8042_DATA_REG;
constinit unsigned long i8042_command_reg = I8042_COMMAND_REG;
constinit int i8042_kbd_irq = I8042_KBD_IRQ;
constinit int i8042_aux_irq = I8042_AUX_IRQ;
constexpr unsigned int I8042_AUX_IRQ_TEST_MS = 250;

// Parameters, all off by default.
bool i8042_nokbd;
bool i8042_noaux;
bool i8042_nomux;
bool i8042_unlock;
bool i8042_reset;
bool i8042_direct;
bool i8042_dumbkbd;
bool i8042_noloop;
bool i8042_notimeout;
bool i8042_kbdreset;
bool i8042_dritek;
bool i8042_nopnp;
bool i8042_debug;

} // namespace

module_param_named(nokbd, i8042_nokbd, bool, 0);
module_param_named(noaux, i8042_noaux, bool, 0);
module_param_named(nomux, i8042_nomux, bool, 0);
module_param_named(unlock, i8042_unlock, bool, 0);
module_param_named(reset, i8042_reset, bool, 0);
module_param_named(direct, i8042_direct, bool, 0);
module_param_named(dumbkbd, i8042_dumbkbd, bool, 0);
module_param_named(noloop, i8042_noloop, bool, 0);
module_param_named(notimeout, i8042_notimeout, bool, 0);
module_param_named(kbdreset, i8042_kbdreset, bool, 0);
module_param_named(dritek, i8042_dritek, bool, 0);
module_param_named(nopnp, i8042_nopnp, bool, 0);
module_param_named(debug, i8042_debug, bool, 0600);

namespace {

struct i8042_port {
	struct serio *serio;
	int irq;
	bool exists;	  // from the port's start to its stop; bytes go only to an existing port
	signed char mux;  // multiplexed port number, -1 for the plain auxiliary port
};

DEFINE_SPINLOCK(i8042_lock);
DEFINE_MUTEX(i8042_mutex);

// All under i8042_lock once the ports exist.
constinit struct i8042_port i8042_ports[I8042_NUM_PORTS];
constinit unsigned char i8042_ctr;
constinit unsigned char i8042_initial_ctr;
constinit bool i8042_mux_present;
constinit bool i8042_kbd_irq_registered;
constinit bool i8042_aux_irq_registered;
constinit unsigned char i8042_suppress_kbd_ack;
constinit i8042_filter_fn i8042_platform_filter;
constinit unsigned char i8042_last_str;	      // status of the last multiplexed byte
constinit unsigned long i8042_last_transmit; // and when it came
constinit unsigned long i8042_start_time;
constinit char i8042_kbd_firmware_id[128];
constinit char i8042_aux_firmware_id[128];
constinit bool i8042_bypass_aux_irq_test;
constinit struct platform_device *i8042_platform_device;

constinit bool i8042_irq_being_tested;
DECLARE_COMPLETION(i8042_aux_irq_delivered);

__printf(1, 2) void dbg(const char *fmt, ...)
{
	if (!i8042_debug)
		return;
	printk(KERN_DEBUG "i8042: [%lu] ", jiffies - i8042_start_time);
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

u8 i8042_read_data() { return inb(i8042_data_reg); }
u8 i8042_read_status() { return inb(i8042_command_reg); }
void i8042_write_data(u8 val) { outb(val, i8042_data_reg); }
void i8042_write_command(u8 val) { outb(val, i8042_command_reg); }

// A wait that sees the bit change only at the last poll has timed out.
template <typename Cond>
int i8042_wait(Cond cond)
{
	int i = 0;
	while (!cond() && i < I8042_CTL_TIMEOUT) {
		udelay(50);
		i++;
	}
	return -(i == I8042_CTL_TIMEOUT);
}

int i8042_wait_read() { return i8042_wait([] { return (i8042_read_status() & I8042_STR_OBF) != 0; }); }
int i8042_wait_write() { return i8042_wait([] { return (i8042_read_status() & I8042_STR_IBF) == 0; }); }

// Reads and drops what the controller holds: -EIO when it keeps giving
// bytes (no controller answers there).
int i8042_flush()
{
	SpinLockIrqSaveGuard guard(i8042_lock);
	int count = 0;
	while (i8042_read_status() & I8042_STR_OBF) {
		if (count++ >= I8042_BUFFER_SIZE)
			return -EIO;
		udelay(50);
		u8 data = i8042_read_data();
		dbg("%02x <- i8042 (flush)\n", data);
	}
	return 0;
}

int __i8042_command(unsigned char *param, int command)
{
	lockdep_assert_held(&i8042_lock);
	const unsigned int params = command_params(command);
	const unsigned int results = command_results(command);
	if ((params || results) && !param)
		return -1;
	if (i8042_noloop && command == I8042_CMD_AUX_LOOP)
		return -1;
	if (i8042_wait_write())
		return -1;
	dbg("%02x -> i8042 (command)\n", command_byte(command));
	i8042_write_command(command_byte(command));
	for (unsigned int i = 0; i < params; i++) {
		if (i8042_wait_write())
			return -1;
		dbg("%02x -> i8042 (parameter)\n", param[i]);
		i8042_write_data(param[i]);
	}
	for (unsigned int i = 0; i < results; i++) {
		if (i8042_wait_read()) {
			dbg("     -- i8042 (timeout)\n");
			return -1;
		}
		if (command == I8042_CMD_AUX_LOOP && !(i8042_read_status() & I8042_STR_AUXDATA)) {
			dbg("     -- i8042 (auxerr)\n");
			return -1;
		}
		param[i] = i8042_read_data();
		dbg("%02x <- i8042 (return)\n", param[i]);
	}
	return 0;
}

int i8042_write_ctr() { return i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR); }

int i8042_kbd_write(struct serio *, unsigned char c)
{
	SpinLockIrqSaveGuard guard(i8042_lock);
	if (i8042_wait_write())
		return -1;
	dbg("%02x -> i8042 (kbd-data)\n", c);
	i8042_write_data(c);
	return 0;
}

int i8042_aux_write(struct serio *serio, unsigned char c)
{
	auto *port = static_cast<struct i8042_port *>(serio->port_data);
	return i8042_command(&c, port->mux == -1 ? I8042_CMD_AUX_SEND : I8042_CMD_MUX_SEND + port->mux);
}

bool i8042_filter(unsigned char data, unsigned char str, struct serio *serio)
{
	if (i8042_suppress_kbd_ack && is_kbd_ack(str, data)) {
		i8042_suppress_kbd_ack--;
		dbg("Extra keyboard ACK - filtered out\n");
		return true;
	}
	if (i8042_platform_filter && i8042_platform_filter(data, str, serio)) {
		dbg("Filtered out by platform filter\n");
		return true;
	}
	return false;
}

// For both lines, and called with no line to pick up a byte that arrived
// while interrupts were off.
irqreturn_t i8042_interrupt(int irq, void *)
{
	struct serio *serio;
	bool filtered;
	Route route;
	{
		SpinLockIrqSaveGuard guard(i8042_lock);
		const u8 str = i8042_read_status();
		if (!(str & I8042_STR_OBF)) {
			if (irq)
				dbg("Interrupt %d, without any data\n", irq);
			return IRQ_NONE;
		}
		const u8 data = i8042_read_data();
		const bool recent = time_before(jiffies, i8042_last_transmit + HZ / 10);
		route = route_byte(str, data, i8042_mux_present, i8042_notimeout, i8042_last_str, recent);
		if (route.from_mux) {
			i8042_last_str = route.status;
			i8042_last_transmit = jiffies;
		}
		struct i8042_port *port = &i8042_ports[route.port];
		serio = port->exists ? port->serio : nullptr;
		dbg("%02x <- i8042 (interrupt, %d, %d%s%s)\n", route.data, route.port, irq,
		    (route.flags & SERIO_PARITY) ? ", bad parity" : "", (route.flags & SERIO_TIMEOUT) ? ", timeout" : "");
		filtered = i8042_filter(route.data, route.status, serio);
	}
	if (serio && !filtered)
		serio_interrupt(serio, route.data, route.flags);
	return IRQ_HANDLED;
}

// The interrupt handler of a port close: the driver is gone, the port stays
// enabled in the controller.
void i8042_port_close(struct serio *serio)
{
	const bool aux = serio == i8042_ports[I8042_AUX_PORT_NO].serio;
	const u8 irq_bit = aux ? I8042_CTR_AUXINT : I8042_CTR_KBDINT;
	const u8 disable_bit = aux ? I8042_CTR_AUXDIS : I8042_CTR_KBDDIS;
	const char *port_name = aux ? "AUX" : "KBD";
	i8042_ctr &= ~irq_bit;
	if (i8042_write_ctr())
		pr_warn("i8042: Can't write CTR while closing %s port\n", port_name);
	udelay(50);
	i8042_ctr &= ~disable_bit;
	i8042_ctr |= irq_bit;
	if (i8042_write_ctr())
		pr_err("i8042: Can't reactivate %s port\n", port_name);
	i8042_interrupt(0, nullptr);
}

int i8042_start(struct serio *serio)
{
	auto *port = static_cast<struct i8042_port *>(serio->port_data);
	// Under the lock, so that the handler sees the port whole.
	SpinLockIrqSaveGuard guard(i8042_lock);
	port->exists = true;
	return 0;
}

// No byte reaches the port once this returns: exists is cleared first, then
// both handlers are waited for.
void i8042_stop(struct serio *serio)
{
	auto *port = static_cast<struct i8042_port *>(serio->port_data);
	{
		SpinLockIrqSaveGuard guard(i8042_lock);
		port->exists = false;
	}
	synchronize_irq(static_cast<unsigned int>(i8042_aux_irq));
	synchronize_irq(static_cast<unsigned int>(i8042_kbd_irq));
	port->serio = nullptr;
}

int i8042_enable_kbd_port()
{
	i8042_ctr &= ~I8042_CTR_KBDDIS;
	i8042_ctr |= I8042_CTR_KBDINT;
	if (i8042_write_ctr()) {
		i8042_ctr &= ~I8042_CTR_KBDINT;
		i8042_ctr |= I8042_CTR_KBDDIS;
		pr_err("i8042: Failed to enable KBD port\n");
		return -EIO;
	}
	return 0;
}

int i8042_enable_aux_port()
{
	i8042_ctr &= ~I8042_CTR_AUXDIS;
	i8042_ctr |= I8042_CTR_AUXINT;
	if (i8042_write_ctr()) {
		i8042_ctr &= ~I8042_CTR_AUXINT;
		i8042_ctr |= I8042_CTR_AUXDIS;
		pr_err("i8042: Failed to enable AUX port\n");
		return -EIO;
	}
	return 0;
}

int i8042_enable_mux_ports()
{
	unsigned char param;
	for (int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
		i8042_command(&param, I8042_CMD_MUX_PFX + i);
		i8042_command(&param, I8042_CMD_AUX_ENABLE);
	}
	return i8042_enable_aux_port();
}

// Three loopbacks switch multiplexing on or off; the third one's answer is
// the multiplexer's version.
int i8042_set_mux_mode(bool multiplex, unsigned char *mux_version)
{
	i8042_flush();
	unsigned char param = 0xf0;
	if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != 0xf0)
		return -1;
	const unsigned char second = multiplex ? 0x56 : 0xf6;
	param = second;
	if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != second)
		return -1;
	const unsigned char third = multiplex ? 0xa4 : 0xa5;
	param = third;
	if (i8042_command(&param, I8042_CMD_AUX_LOOP) || !mux_version_valid(third, param))
		return -1;
	if (mux_version)
		*mux_version = param;
	return 0;
}

int i8042_check_mux()
{
	unsigned char mux_version;
	if (i8042_set_mux_mode(true, &mux_version))
		return -ENODEV;
	pr_info("i8042: Detected active multiplexing controller, rev %d.%d\n", (mux_version >> 4) & 0xf,
		mux_version & 0xf);
	i8042_ctr |= I8042_CTR_AUXDIS;
	i8042_ctr &= ~I8042_CTR_AUXINT;
	if (i8042_write_ctr()) {
		pr_err("i8042: Failed to disable AUX port, can't use MUX\n");
		return -EIO;
	}
	i8042_mux_present = true;
	return 0;
}

irqreturn_t i8042_aux_test_irq(int, void *)
{
	SpinLockIrqSaveGuard guard(i8042_lock);
	u8 str;
	while ((str = i8042_read_status()) & I8042_STR_OBF) {
		u8 data = i8042_read_data();
		dbg("%02x <- i8042 (aux_test_irq, %s)\n", data, (str & I8042_STR_AUXDATA) ? "aux" : "kbd");
		if (i8042_irq_being_tested && data == 0xa5 && (str & I8042_STR_AUXDATA))
			complete(&i8042_aux_irq_delivered);
	}
	return IRQ_HANDLED;
}

// Turns the auxiliary interface on or off and waits for the CTR to show it.
int i8042_toggle_aux(bool on)
{
	unsigned char param;
	if (i8042_command(&param, on ? I8042_CMD_AUX_ENABLE : I8042_CMD_AUX_DISABLE))
		return -1;
	for (int i = 0; i < 100; i++) {
		udelay(50);
		if (i8042_command(&param, I8042_CMD_CTL_RCTR))
			return -1;
		if (!(param & I8042_CTR_AUXDIS) == on)
			return 0;
	}
	return -1;
}

// Whether an auxiliary port exists and its interrupt is delivered.
int i8042_check_aux()
{
	i8042_flush();
	unsigned char param = 0x5a;
	const int loop_result = i8042_command(&param, I8042_CMD_AUX_LOOP);
	bool aux_loop_broken = false;
	if (loop_result || param != 0x5a) {
		if (i8042_command(&param, I8042_CMD_AUX_TEST) || !aux_test_passed(param))
			return -1;
		// A loopback that answers with another byte cannot test the
		// interrupt.
		if (!loop_result)
			aux_loop_broken = true;
	}
	if (i8042_toggle_aux(false)) {
		pr_warn("i8042: Failed to disable AUX port, but continuing anyway... Is this a SiS?\n");
		pr_warn("i8042: If AUX port is really absent please use the 'i8042.noaux' option\n");
	}
	if (i8042_toggle_aux(true))
		return -1;
	if (i8042_kbdreset) {
		pr_warn("i8042: Attempting to reset device connected to KBD port\n");
		i8042_kbd_write(nullptr, 0xff);
	}

	int retval = 0;
	bool irq_registered = false;
	// The port is left disabled whatever the test found (the set-up
	// enables it later), and the test line is given back.
	auto result = [&] {
		i8042_ctr |= I8042_CTR_AUXDIS;
		i8042_ctr &= ~I8042_CTR_AUXINT;
		if (i8042_write_ctr())
			retval = -1;
		if (irq_registered)
			free_irq(static_cast<unsigned int>(i8042_aux_irq), i8042_platform_device);
		return retval;
	};
	// Without a working loopback the interrupt cannot be tested: the port
	// is taken as working.
	if (i8042_noloop || i8042_bypass_aux_irq_test || aux_loop_broken)
		return result();
	retval = loop_result;
	if (request_irq(static_cast<unsigned int>(i8042_aux_irq), i8042_aux_test_irq, IRQH_SHARED, "i8042", i8042_platform_device))
		return result();
	irq_registered = true;
	if (i8042_enable_aux_port())
		return result();
	{
		SpinLockIrqSaveGuard guard(i8042_lock);
		reinit_completion(&i8042_aux_irq_delivered);
		i8042_irq_being_tested = true;
		param = 0xa5;
		retval = __i8042_command(&param, I8042_CMD_AUX_LOOP_NORESULT);
	}
	if (!retval && wait_for_completion_timeout(&i8042_aux_irq_delivered, msecs_to_jiffies(I8042_AUX_IRQ_TEST_MS)) == 0) {
		dbg("     -- i8042 (aux irq test timeout)\n");
		i8042_flush();
		retval = -1;
	}
	{
		SpinLockIrqSaveGuard guard(i8042_lock);
		i8042_irq_being_tested = false;
	}
	return result();
}

int i8042_controller_selftest()
{
	unsigned char param;
	for (int i = 0; i < 6; i++) {
		if (i8042_command(&param, I8042_CMD_CTL_TEST)) {
			pr_err("i8042: i8042 controller selftest timeout\n");
			return -ENODEV;
		}
		if (param == I8042_RET_CTL_TEST)
			return 0;
		dbg("i8042 controller selftest: %#x != %#x\n", param, I8042_RET_CTL_TEST);
		msleep(50);
	}
	// Some controllers never pass and work all the same.
	pr_info("i8042: giving up on controller selftest, continuing anyway...\n");
	return 0;
}

int i8042_controller_init()
{
	unsigned char ctr[2];
	int n = 0;
	do {
		if (n >= 10) {
			pr_err("i8042: Unable to get stable CTR read\n");
			return -EIO;
		}
		if (n != 0)
			udelay(50);
		if (i8042_command(&ctr[n++ % 2], I8042_CMD_CTL_RCTR)) {
			pr_err("i8042: Can't read CTR while initializing i8042\n");
			return -EIO;
		}
	} while (n < 2 || ctr[0] != ctr[1]);
	i8042_initial_ctr = i8042_ctr = ctr[0];
	i8042_ctr |= I8042_CTR_KBDDIS;
	i8042_ctr &= ~I8042_CTR_KBDINT;
	{
		SpinLockIrqSaveGuard guard(i8042_lock);
		if (~i8042_read_status() & I8042_STR_KEYLOCK) {
			if (i8042_unlock)
				i8042_ctr |= I8042_CTR_IGNKEYLOCK;
			else
				pr_warn("i8042: Warning: Keylock active\n");
		}
	}
	// A controller found untranslating stays so.
	if (~i8042_ctr & I8042_CTR_XLATE)
		i8042_direct = true;
	if (i8042_direct)
		i8042_ctr &= ~I8042_CTR_XLATE;
	if (i8042_write_ctr()) {
		pr_err("i8042: Can't write CTR while initializing i8042\n");
		return -EIO;
	}
	i8042_flush();
	return 0;
}

void i8042_dritek_enable()
{
	unsigned char param = I8042_DRITEK_PARAM;
	if (int error = i8042_command(&param, I8042_CMD_DRITEK))
		pr_warn("i8042: Failed to enable DRITEK extension: %d\n", error);
}

// Puts the controller back as it was found, with both ports disabled first.
void i8042_controller_reset(bool force_reset)
{
	i8042_flush();
	i8042_ctr |= I8042_CTR_KBDDIS | I8042_CTR_AUXDIS;
	i8042_ctr &= ~(I8042_CTR_KBDINT | I8042_CTR_AUXINT);
	if (i8042_write_ctr())
		pr_warn("i8042: Can't write CTR while resetting\n");
	if (i8042_mux_present)
		i8042_set_mux_mode(false, nullptr);
	if (i8042_reset || force_reset)
		i8042_controller_selftest();
	if (i8042_command(&i8042_initial_ctr, I8042_CMD_CTL_WCTR))
		pr_warn("i8042: Can't restore CTR\n");
}

int i8042_controller_resume(bool force_reset)
{
	if (i8042_flush()) {
		pr_err("i8042: No controller found\n");
		return -ENODEV;
	}
	if (i8042_reset || force_reset) {
		if (int error = i8042_controller_selftest())
			return error;
	}
	i8042_ctr = i8042_initial_ctr;
	if (i8042_direct)
		i8042_ctr &= ~I8042_CTR_XLATE;
	i8042_ctr |= I8042_CTR_AUXDIS | I8042_CTR_KBDDIS;
	i8042_ctr &= ~(I8042_CTR_AUXINT | I8042_CTR_KBDINT);
	if (i8042_write_ctr()) {
		pr_warn("i8042: Can't write CTR to resume, retrying...\n");
		msleep(50);
		if (i8042_write_ctr()) {
			pr_err("i8042: CTR write retry failed\n");
			return -EIO;
		}
	}
	if (i8042_dritek)
		i8042_dritek_enable();
	if (i8042_mux_present) {
		if (i8042_set_mux_mode(true, nullptr) || i8042_enable_mux_ports())
			pr_warn("i8042: failed to resume active multiplexor, mouse won't work\n");
	} else if (i8042_ports[I8042_AUX_PORT_NO].serio) {
		i8042_enable_aux_port();
	}
	if (i8042_ports[I8042_KBD_PORT_NO].serio)
		i8042_enable_kbd_port();
	i8042_interrupt(0, nullptr);
	return 0;
}

// Turns the LEDs on or off while the system is stopped: the registers are
// used directly, without the lock, and the keyboard's two acknowledgements
// are swallowed later by the handler.
long i8042_panic_blink(int state)
{
	long delay = 0;
	auto step = [&] {
		mdelay(1);
		return ++delay > 10;
	};
	const unsigned char led = state ? 0x01 | 0x04 : 0;
	while (i8042_read_status() & I8042_STR_IBF)
		if (step())
			return delay;
	dbg("%02x -> i8042 (panic blink)\n", 0xed);
	i8042_suppress_kbd_ack = 2;
	i8042_write_data(0xed);
	if (step())
		return delay;
	while (i8042_read_status() & I8042_STR_IBF)
		if (step())
			return delay;
	if (step())
		return delay;
	dbg("%02x -> i8042 (panic blink)\n", led);
	i8042_write_data(led);
	step();
	return delay;
}

int i8042_create_kbd_port()
{
	struct i8042_port *port = &i8042_ports[I8042_KBD_PORT_NO];
	auto *serio = static_cast<struct serio *>(kzalloc(sizeof(struct serio), GFP_KERNEL));
	if (!serio)
		return -ENOMEM;
	serio->id.type = i8042_direct ? SERIO_8042 : SERIO_8042_XL;
	serio->write = i8042_dumbkbd ? nullptr : i8042_kbd_write;
	serio->start = i8042_start;
	serio->stop = i8042_stop;
	serio->close = i8042_port_close;
	serio->port_data = port;
	serio->dev.parent = &i8042_platform_device->dev;
	strlcpy(serio->name, "i8042 KBD port", sizeof(serio->name));
	strlcpy(serio->phys, "isa0060/serio0", sizeof(serio->phys));
	strlcpy(serio->firmware_id, i8042_kbd_firmware_id, sizeof(serio->firmware_id));
	port->serio = serio;
	port->irq = i8042_kbd_irq;
	return 0;
}

int i8042_create_aux_port(int idx)
{
	const int port_no = idx < 0 ? I8042_AUX_PORT_NO : I8042_MUX_PORT_NO + idx;
	struct i8042_port *port = &i8042_ports[port_no];
	auto *serio = static_cast<struct serio *>(kzalloc(sizeof(struct serio), GFP_KERNEL));
	if (!serio)
		return -ENOMEM;
	serio->id.type = SERIO_8042;
	serio->write = i8042_aux_write;
	serio->start = i8042_start;
	serio->stop = i8042_stop;
	serio->port_data = port;
	serio->dev.parent = &i8042_platform_device->dev;
	if (idx < 0) {
		strlcpy(serio->name, "i8042 AUX port", sizeof(serio->name));
		strlcpy(serio->phys, "isa0060/serio1", sizeof(serio->phys));
		serio->close = i8042_port_close;
	} else {
		snprintf(serio->name, sizeof(serio->name), "i8042 AUX%d port", idx);
		snprintf(serio->phys, sizeof(serio->phys), "isa0060/serio%d", idx + 1);
	}
	strlcpy(serio->firmware_id, i8042_aux_firmware_id, sizeof(serio->firmware_id));
	port->serio = serio;
	port->mux = static_cast<signed char>(idx);
	port->irq = i8042_aux_irq;
	return 0;
}

// Frees ports never registered with the bus.
void i8042_free_port(int port_no)
{
	kfree(i8042_ports[port_no].serio);
	i8042_ports[port_no].serio = nullptr;
}

void i8042_free_aux_ports()
{
	for (int i = I8042_AUX_PORT_NO; i < I8042_NUM_PORTS; i++)
		i8042_free_port(i);
}

void i8042_free_irqs()
{
	if (i8042_aux_irq_registered)
		free_irq(static_cast<unsigned int>(i8042_aux_irq), i8042_platform_device);
	if (i8042_kbd_irq_registered)
		free_irq(static_cast<unsigned int>(i8042_kbd_irq), i8042_platform_device);
	i8042_aux_irq_registered = i8042_kbd_irq_registered = false;
}

// A missing or broken auxiliary port is no error: the probe goes on
// without it (-ENODEV).
int i8042_setup_aux()
{
	if (i8042_check_aux())
		return -ENODEV;
	bool committed = false;
	UndoUnless free_ports(committed, [] { i8042_free_aux_ports(); });
	int (*aux_enable)();
	if (i8042_nomux || i8042_check_mux()) {
		if (int error = i8042_create_aux_port(-1))
			return error;
		aux_enable = i8042_enable_aux_port;
	} else {
		for (int i = 0; i < I8042_NUM_MUX_PORTS; i++)
			if (int error = i8042_create_aux_port(i))
				return error;
		aux_enable = i8042_enable_mux_ports;
	}
	if (int error = request_irq(static_cast<unsigned int>(i8042_aux_irq), i8042_interrupt, IRQH_SHARED, "i8042", i8042_platform_device))
		return error;
	if (aux_enable()) {
		free_irq(static_cast<unsigned int>(i8042_aux_irq), i8042_platform_device);
		return 0;
	}
	i8042_aux_irq_registered = true;
	committed = true;
	return 0;
}

int i8042_setup_kbd()
{
	if (int error = i8042_create_kbd_port())
		return error;
	bool committed = false;
	UndoUnless free_port(committed, [] { i8042_free_port(I8042_KBD_PORT_NO); });
	if (int error = request_irq(static_cast<unsigned int>(i8042_kbd_irq), i8042_interrupt, IRQH_SHARED, "i8042", i8042_platform_device))
		return error;
	UndoUnless free_line(committed, [] { free_irq(static_cast<unsigned int>(i8042_kbd_irq), i8042_platform_device); });
	if (int error = i8042_enable_kbd_port())
		return error;
	i8042_kbd_irq_registered = true;
	committed = true;
	return 0;
}

void i8042_register_ports()
{
	for (struct i8042_port &port : i8042_ports) {
		if (struct serio *serio = port.serio) {
			pr_info("serio: %s at %#lx,%#lx irq %d\n", serio->name, i8042_data_reg, i8042_command_reg,
				port.irq);
			serio_register_port(serio);
		}
	}
}

void i8042_unregister_ports()
{
	for (struct i8042_port &port : i8042_ports) {
		if (port.serio) {
			serio_unregister_port(port.serio);
			port.serio = nullptr;
		}
	}
}

int __init i8042_probe(struct platform_device *dev)
{
	i8042_platform_device = dev;
	auto fail = [](int error) {
		i8042_free_aux_ports();
		i8042_free_irqs();
		i8042_controller_reset(false);
		i8042_platform_device = nullptr;
		return error;
	};
	if (i8042_reset) {
		if (int error = i8042_controller_selftest()) {
			i8042_platform_device = nullptr;
			return error;
		}
	}
	if (int error = i8042_controller_init()) {
		i8042_platform_device = nullptr;
		return error;
	}
	if (i8042_dritek)
		i8042_dritek_enable();
	if (!i8042_noaux) {
		int error = i8042_setup_aux();
		if (error && error != -ENODEV && error != -EBUSY)
			return fail(error);
	}
	if (!i8042_nokbd) {
		if (int error = i8042_setup_kbd())
			return fail(error);
	}
	i8042_register_ports();
	return 0;
}

int i8042_remove(struct platform_device *)
{
	i8042_unregister_ports();
	i8042_free_irqs();
	i8042_controller_reset(false);
	i8042_platform_device = nullptr;
	return 0;
}

void i8042_shutdown(struct platform_device *) { i8042_controller_reset(false); }

int i8042_pm_suspend(struct device *)
{
	i8042_controller_reset(true);
	return 0;
}

int i8042_pm_resume(struct device *) { return i8042_controller_resume(true); }

int i8042_pm_thaw(struct device *)
{
	i8042_interrupt(0, nullptr);
	return 0;
}

int i8042_pm_reset(struct device *)
{
	i8042_controller_reset(false);
	return 0;
}

int i8042_pm_restore(struct device *) { return i8042_controller_resume(false); }

constinit const struct dev_pm_ops i8042_pm_ops = {
	.suspend = i8042_pm_suspend,
	.resume = i8042_pm_resume,
	.thaw = i8042_pm_thaw,
	.poweroff = i8042_pm_reset,
	.restore = i8042_pm_restore,
};

struct platform_driver i8042_driver = {
	.remove = i8042_remove,
	.shutdown = i8042_shutdown,
	.driver = {.name = "i8042", .pm = &i8042_pm_ops},
};


// Machines known to need a workaround, by the firmware's identification
// strings (every string of an entry must be contained in the machine's).
constexpr struct dmi_system_id sys(const char *vendor, const char *product, const char *version = nullptr)
{
	struct dmi_system_id d{};
	d.ident = product;
	d.matches[0] = dmi_match_entry(DMI_SYS_VENDOR, vendor);
	d.matches[1] = dmi_match_entry(DMI_PRODUCT_NAME, product);
	if (version)
		d.matches[2] = dmi_match_entry(DMI_PRODUCT_VERSION, version);
	return d;
}

constexpr struct dmi_system_id board(const char *vendor, const char *name, const char *version = nullptr)
{
	struct dmi_system_id d{};
	d.ident = name;
	d.matches[0] = dmi_match_entry(DMI_BOARD_VENDOR, vendor);
	d.matches[1] = dmi_match_entry(DMI_BOARD_NAME, name);
	if (version)
		d.matches[2] = dmi_match_entry(DMI_BOARD_VERSION, version);
	return d;
}

// A system vendor with a board name.
constexpr struct dmi_system_id sys_board(const char *vendor, const char *name)
{
	struct dmi_system_id d{};
	d.ident = name;
	d.matches[0] = dmi_match_entry(DMI_SYS_VENDOR, vendor);
	d.matches[1] = dmi_match_entry(DMI_BOARD_NAME, name);
	return d;
}

constinit const struct dmi_system_id i8042_dmi_reset_table[] __initconst = {
	board("MICRO-STAR INTERNATIONAL CO., LTD", "U-100"),
	board("LG Electronics Inc.", "X110"),
	sys("Acer", "AOA150"),
	sys("DIXONSXP", "Advent 4211"),
	sys("MEDION", "E1210"),
	sys("MEDION", "E122X"),
	sys("VIOOO", "N10"),
	sys("Dell Inc.", "Vostro 1320"),
	sys("Dell Inc.", "Vostro 1520"),
	sys("Dell Inc.", "Vostro 1720"),
	sys("LENOVO", "20046"),
	{},
};

constinit const struct dmi_system_id i8042_dmi_noloop_table[] __initconst = {
	board("RIOWORKS", "HDAMB", "Rev E"),
	board("ASUSTeK Computer Inc.", "G1S", "1.0"),
	board("ASUSTeK Computer INC.", "P/I-P65UP5", "REV 2.X"),
	sys("ASUSTeK COMPUTER INC.", "X750LN"),
	sys("Compaq", "ProLiant", "8500"),
	sys("Compaq", "ProLiant", "DL760"),
	sys("OQO", "ZEPTO", "00"),
	sys("ULI", "EV4873", "5a"),
	sys("Microsoft Corporation", "Virtual Machine", "VS2005R2"),
	sys("Notebook", "MAM 2070", "5a"),
	sys("Medion", "Akoya E7225", "1.0"),
	sys("blue", "FB5601", "M606"),
	sys("GIGABYTE", "M912", "01"),
	board("Gigabyte Technology Co.,Ltd.", "M1022E", "1.02"),
	sys("GIGABYTE", "Spring Peak"),
	sys("GIGABYTE", "T1005"),
	sys("GIGABYTE", "T1005M/P"),
	sys("Hewlett-Packard", "HP Pavilion dv9700", "Rev 1"),
	{},
};

constinit const struct dmi_system_id i8042_dmi_nomux_table[] __initconst = {
	sys("FUJITSU", "P7010"),
	sys("FUJITSU SIEMENS", "0000000000"),
	sys("FUJITSU", "LifeBook P Series"),
	sys("FUJITSU", "LifeBook S Series"),
	sys("FUJITSU", "LifeBook S6230"),
	sys("FUJITSU", "FMVLT70H"),
	sys("FUJITSU SIEMENS", "LIFEBOOK T3010"),
	sys("FUJITSU SIEMENS", "LIFEBOOK E4010"),
	sys("FUJITSU SIEMENS", "AMILO Pro V2010"),
	sys("FUJITSU SIEMENS", "AMILO PRO V2030"),
	sys("Matsushita", "CF-29"),
	sys("Hewlett-Packard", "Pavilion dv4000 (EA032EA#ABF)"),
	sys("Hewlett-Packard", "HP Pavilion Notebook PC", "HP Pavilion Notebook ZT1000"),
	sys("Hewlett-Packard", "Pavilion dv4000 (EH476UA#ABL)"),
	sys("TOSHIBA", "Satellite P10"),
	sys("TOSHIBA", "EQUIUM A110"),
	sys("TOSHIBA", "SATELLITE C850D"),
	sys("ALIENWARE", "Sentia"),
	sys("SHARP", "PC-MM20 Series"),
	sys("Sony Corporation", "VGN-FS115B"),
	sys("Sony Corporation", "VGN-FZ240E"),
	sys_board("Sony Corporation", "VAIO"),
	sys("Amoi Electronics CO.,LTD.", "M636/A737 platform"),
	sys("LENOVO", "076804U"),
	sys("Acer", "Aspire 1360"),
	sys("Acer", "Aspire 5710"),
	sys("Acer", "Aspire 7738"),
	sys("Gericom", "N34AS6"),
	sys("IBM", "2656"),
	sys("Dell Inc.", "XPS M1530"),
	sys("COMPAL", "HEL80I"),
	sys("Dell Inc.", "Vostro1510"),
	sys("Acer", "Aspire 5536", "0100"),
	sys("Dell Inc.", "Vostro V13"),
	sys("Hewlett-Packard", "HP Pavilion dv4 Notebook PC"),
	sys("Intel", "IC4I"),
	{},
};

constinit const struct dmi_system_id i8042_dmi_notimeout_table[] __initconst = {
	sys("Dell Inc.", "Vostro V13"),
	sys("Hewlett-Packard", "HP Pavilion dv4 Notebook PC"),
	sys("FUJITSU", "LIFEBOOK A544"),
	sys("FUJITSU", "LIFEBOOK AH544"),
	sys("FUJITSU", "LIFEBOOK U574"),
	{},
};

constinit const struct dmi_system_id i8042_dmi_dritek_table[] __initconst = {
	sys("Acer", "Aspire 5100"),
	sys("Acer", "Aspire 5610"),
	sys("Acer", "Aspire 5630"),
	sys("Acer", "Aspire 5650"),
	sys("Acer", "Aspire 5680"),
	sys("Acer", "Aspire 5720"),
	sys("Acer", "Aspire 9110"),
	sys("Acer", "TravelMate 660"),
	sys("Acer", "TravelMate 2490"),
	sys("Acer", "TravelMate 4280"),
	{},
};

constinit const struct dmi_system_id i8042_dmi_kbdreset_table[] __initconst = {
	sys("GIGABYTE", "P35V2"),
	sys("GIGABYTE", "X3"),
	sys("GIGABYTE", "P34"),
	{},
};

constinit const struct dmi_system_id i8042_dmi_nopnp_table[] __initconst = {
	board("Intel Corporation", "D845PESV"),
	board("MICRO-STAR INTERNATIONAL CO., LTD", "U-100"),
	{},
};

constexpr struct dmi_system_id chassis(const char *type)
{
	struct dmi_system_id d{};
	d.ident = type;
	d.matches[0] = dmi_match_entry(DMI_CHASSIS_TYPE, type);
	return d;
}

// Portable (8), laptop (9), notebook (10) and sub-notebook (14) chassis.
constinit const struct dmi_system_id i8042_dmi_laptop_table[] __initconst = {
	chassis("8"),
	chassis("9"),
	chassis("10"),
	chassis("14"),
	{},
};

void __init i8042_apply_quirks()
{
	if (dmi_check_system(i8042_dmi_reset_table))
		i8042_reset = true;
	if (dmi_check_system(i8042_dmi_noloop_table))
		i8042_noloop = true;
	if (dmi_check_system(i8042_dmi_nomux_table))
		i8042_nomux = true;
	if (dmi_check_system(i8042_dmi_notimeout_table))
		i8042_notimeout = true;
	if (dmi_check_system(i8042_dmi_dritek_table))
		i8042_dritek = true;
	if (dmi_check_system(i8042_dmi_kbdreset_table))
		i8042_kbdreset = true;
}

} // namespace

extern "C" {

int i8042_command(unsigned char *param, int command)
{
	SpinLockIrqSaveGuard guard(i8042_lock);
	return __i8042_command(param, command);
}
EXPORT_SYMBOL(i8042_command);

int i8042_install_filter(i8042_filter_fn filter)
{
	SpinLockIrqSaveGuard guard(i8042_lock);
	if (i8042_platform_filter)
		return -EBUSY;
	i8042_platform_filter = filter;
	return 0;
}
EXPORT_SYMBOL(i8042_install_filter);

int i8042_remove_filter(i8042_filter_fn filter)
{
	SpinLockIrqSaveGuard guard(i8042_lock);
	if (i8042_platform_filter != filter)
		return -EINVAL;
	i8042_platform_filter = nullptr;
	return 0;
}
EXPORT_SYMBOL(i8042_remove_filter);

bool i8042_check_port_owner(const struct serio *port)
{
	for (const struct i8042_port &p : i8042_ports)
		if (p.serio == port)
			return true;
	return false;
}
EXPORT_SYMBOL(i8042_check_port_owner);

// Held across a whole PS/2 command by the command library, so that no
// other user of the controller interleaves its bytes.
void i8042_lock_chip(void) { mutex_lock(&i8042_mutex); }
EXPORT_SYMBOL(i8042_lock_chip);

void i8042_unlock_chip(void) { mutex_unlock(&i8042_mutex); }
EXPORT_SYMBOL(i8042_unlock_chip);

} // extern "C"

// ---- PnP detection ----

namespace {

// What the PnP probes found; 0 for a port or line not described.
constinit unsigned int i8042_pnp_data_reg;
constinit unsigned int i8042_pnp_command_reg;
constinit int i8042_pnp_kbd_irq;
constinit int i8042_pnp_aux_irq;
constinit char i8042_pnp_kbd_name[32];
constinit char i8042_pnp_aux_name[32];
constinit int i8042_pnp_kbd_devices;
constinit int i8042_pnp_aux_devices;
constinit bool i8042_pnp_kbd_registered;
constinit bool i8042_pnp_aux_registered;

// The index-th port of dev when it is described, enabled and one port
// wide.
bool pnp_single_port(struct pnp_dev *dev, unsigned int index, unsigned int *port)
{
	struct resource *res = pnp_get_resource(dev, RESF_IO, index);
	if (!pnp_resource_enabled(res) || res->end != res->start)
		return false;
	*port = static_cast<unsigned int>(res->start);
	return true;
}

void i8042_pnp_record(struct pnp_dev *dev, const struct pnp_device_id *did, int *irq, char (&name)[32],
		      char (&firmware_id)[128])
{
	unsigned int port;
	if (pnp_single_port(dev, 0, &port))
		i8042_pnp_data_reg = port;
	if (pnp_single_port(dev, 1, &port))
		i8042_pnp_command_reg = port;
	struct resource *res = pnp_get_resource(dev, RESF_IRQ, 0);
	if (pnp_resource_enabled(res))
		*irq = static_cast<int>(res->start);
	strlcpy(name, did->id, sizeof(name));
	if (dev->name[0]) {
		strlcat(name, ":", sizeof(name));
		strlcat(name, dev->name, sizeof(name));
	}
	strlcpy(firmware_id, "PNP:", sizeof(firmware_id));
	for (struct pnp_id *id = dev->id; id; id = id->next) {
		strlcat(firmware_id, " ", sizeof(firmware_id));
		strlcat(firmware_id, id->id, sizeof(firmware_id));
	}
}

int i8042_pnp_kbd_probe(struct pnp_dev *dev, const struct pnp_device_id *did)
{
	i8042_pnp_record(dev, did, &i8042_pnp_kbd_irq, i8042_pnp_kbd_name, i8042_kbd_firmware_id);
	device_set_wakeup_enable(&dev->dev, true);
	i8042_pnp_kbd_devices++;
	return 0;
}

int i8042_pnp_aux_probe(struct pnp_dev *dev, const struct pnp_device_id *did)
{
	i8042_pnp_record(dev, did, &i8042_pnp_aux_irq, i8042_pnp_aux_name, i8042_aux_firmware_id);
	i8042_pnp_aux_devices++;
	return 0;
}

constinit const struct pnp_device_id pnp_kbd_devids[] = {
	{"PNP0300", 0}, {"PNP0301", 0}, {"PNP0302", 0}, {"PNP0303", 0}, {"PNP0304", 0},
	{"PNP0305", 0}, {"PNP0306", 0}, {"PNP0309", 0}, {"PNP030a", 0}, {"PNP030b", 0},
	{"PNP0320", 0}, {"PNP0343", 0}, {"PNP0344", 0}, {"PNP0345", 0}, {"CPQA0D7", 0},
	{"", 0},
};

constinit const struct pnp_device_id pnp_aux_devids[] = {
	{"AUI0200", 0}, {"FJC6000", 0}, {"FJC6001", 0}, {"PNP0f03", 0}, {"PNP0f0b", 0}, {"PNP0f0e", 0},
	{"PNP0f12", 0}, {"PNP0f13", 0}, {"PNP0f19", 0}, {"PNP0f1c", 0}, {"SYN0801", 0}, {"", 0},
};

struct pnp_driver i8042_pnp_kbd_driver = {
	.name = "i8042 kbd",
	.id_table = pnp_kbd_devids,
	.flags = 0,
	.probe = i8042_pnp_kbd_probe,
	.remove = nullptr,
	.shutdown = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.driver = {},
};

struct pnp_driver i8042_pnp_aux_driver = {
	.name = "i8042 aux",
	.id_table = pnp_aux_devids,
	.flags = 0,
	.probe = i8042_pnp_aux_probe,
	.remove = nullptr,
	.shutdown = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.driver = {},
};

} // namespace

extern "C" void i8042_pnp_exit(void)
{
	if (i8042_pnp_kbd_registered) {
		i8042_pnp_kbd_registered = false;
		pnp_unregister_driver(&i8042_pnp_kbd_driver);
	}
	if (i8042_pnp_aux_registered) {
		i8042_pnp_aux_registered = false;
		pnp_unregister_driver(&i8042_pnp_aux_driver);
	}
}

extern "C" bool i8042_pnp_init(void)
{
	i8042_pnp_data_reg = i8042_pnp_command_reg = 0;
	i8042_pnp_kbd_irq = i8042_pnp_aux_irq = 0;
	i8042_pnp_kbd_name[0] = i8042_pnp_aux_name[0] = '\0';
	i8042_pnp_kbd_devices = i8042_pnp_aux_devices = 0;
	i8042_pnp_kbd_registered = pnp_register_driver(&i8042_pnp_kbd_driver) == 0;
	i8042_pnp_aux_registered = pnp_register_driver(&i8042_pnp_aux_driver) == 0;
	if (!i8042_pnp_kbd_devices && !i8042_pnp_aux_devices) {
		i8042_pnp_exit();
		pr_info("i8042: PNP: No PS/2 controller found. Probing ports directly.\n");
		return false;
	}
	char kbd_irq_str[8] = "", aux_irq_str[8] = "";
	if (i8042_pnp_kbd_devices)
		snprintf(kbd_irq_str, sizeof(kbd_irq_str), "%d", i8042_pnp_kbd_irq);
	if (i8042_pnp_aux_devices)
		snprintf(aux_irq_str, sizeof(aux_irq_str), "%d", i8042_pnp_aux_irq);
	pr_info("i8042: PNP: PS/2 Controller [%s%s%s] at %#x,%#x irq %s%s%s\n", i8042_pnp_kbd_name,
		(i8042_pnp_kbd_devices && i8042_pnp_aux_devices) ? "," : "", i8042_pnp_aux_name, i8042_pnp_data_reg,
		i8042_pnp_command_reg, kbd_irq_str, ",", aux_irq_str);
	const i8042_rules::PnpChecked checked = i8042_rules::pnp_check(
		{i8042_pnp_data_reg, i8042_pnp_command_reg, i8042_pnp_kbd_irq, i8042_pnp_aux_irq},
		{I8042_DATA_REG, I8042_COMMAND_REG, I8042_KBD_IRQ, I8042_AUX_IRQ}, i8042_nokbd, i8042_noaux);
	if (checked.bad_data)
		pr_warn("i8042: PNP: PS/2 controller has invalid data port %#x; using default %#x\n", i8042_pnp_data_reg,
			checked.data_reg);
	if (checked.bad_command)
		pr_warn("i8042: PNP: PS/2 controller has invalid command port %#x; using default %#x\n",
			i8042_pnp_command_reg, checked.command_reg);
	if (checked.no_kbd_irq)
		pr_warn("i8042: PNP: PS/2 controller doesn't have KBD irq; using default %d\n", checked.kbd_irq);
	if (checked.no_aux_irq)
		pr_warn("i8042: PNP: PS/2 controller doesn't have AUX irq; using default %d\n", checked.aux_irq);
	if (checked.aux_disabled) {
		pr_info("i8042: PNP: PS/2 appears to have AUX port disabled, "
			"if this is incorrect please boot with i8042.nopnp\n");
		i8042_noaux = true;
	}
	i8042_data_reg = checked.data_reg;
	i8042_command_reg = checked.command_reg;
	i8042_kbd_irq = checked.kbd_irq;
	i8042_aux_irq = checked.aux_irq;
	return checked.trusted;
}

static int __init i8042_init()
{
	i8042_start_time = jiffies;
	if (!x86_platform.i8042_detect())
		return -ENODEV;
	i8042_data_reg = I8042_DATA_REG;
	i8042_command_reg = I8042_COMMAND_REG;
	i8042_kbd_irq = I8042_KBD_IRQ;
	i8042_aux_irq = I8042_AUX_IRQ;
	if (i8042_nopnp || dmi_check_system(i8042_dmi_nopnp_table)) {
		pr_info("i8042: PNP detection disabled\n");
	} else if (i8042_pnp_init() && dmi_check_system(i8042_dmi_laptop_table)) {
		// A laptop's firmware that described the controller soundly
		// also wires its touchpad's interrupt.
		i8042_bypass_aux_irq_test = true;
	}
	// Without a controller the PnP drivers registered above give their
	// devices back: nothing else will bind them.
	ScopeExit pnp_exit([] { i8042_pnp_exit(); });
	i8042_apply_quirks();
	unsigned char param = I8042_OUTPORT_A20_ON;
	i8042_command(&param, I8042_CMD_WRITE_OUTPORT);
	i8042_command(&param, I8042_CMD_NULL);
	if (i8042_flush()) {
		pr_err("i8042: No controller found\n");
		return -ENODEV;
	}
	struct platform_device *pdev = platform_create_bundle(&i8042_driver, i8042_probe, nullptr, 0, nullptr, 0);
	if (IS_ERR(pdev))
		return static_cast<int>(PTR_ERR(pdev));
	pnp_exit.release();
	panic_blink = i8042_panic_blink;
	return 0;
}
device_initcall(i8042_init);
