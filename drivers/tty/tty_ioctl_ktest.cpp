// Terminal settings requests on a line of the test driver: the three user
// formats, locked bits, flow control, flushing, soft carrier, drain-and-set
// with a signal, throttling and waiting for output.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_cred.h>
#include <varno/string.h>
#include <varno/termios.h>
#include <varno/tty.h>
#include <varno/uaccess.h>

#include "../../kernel/sched/sync_ktest.h"
#include "tty_fake_ktest.h"

using namespace tty_fake;

namespace {

// Requests with kernel buffers, as a program's requests would arrive.
int request(struct tty_struct *tty, unsigned int cmd, void *arg)
{
	KernelAddrLimitGuard limit;
	return n_tty_ioctl_helper(tty, nullptr, cmd, reinterpret_cast<unsigned long>(arg));
}

int request_value(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	return n_tty_ioctl_helper(tty, nullptr, cmd, arg);
}

} // namespace

KTEST(tty_termios, termios_round_trip_and_speeds)
{
	static FakeLine f;
	FakeLineScope line(&f);
	struct tty_struct *tty = &f.tty;

	struct termios t;
	KT_ASSERT(request(tty, TCGETS, &t) == 0);
	KT_EXPECT_EQ(t.c_cflag, tty_std_termios.c_cflag);
	KT_EXPECT_EQ(t.c_cc[VINTR], 3);

	t.c_cflag = (t.c_cflag & ~CBAUD) | B115200;
	t.c_lflag &= ~ECHO;
	t.c_cc[VMIN] = 5;
	KT_EXPECT_EQ(request(tty, TCSETS, &t), 0);
	KT_EXPECT_EQ(f.set_termios_calls, 1);

	struct termios back;
	KT_ASSERT(request(tty, TCGETS, &back) == 0);
	KT_EXPECT_EQ(memcmp(&back, &t, sizeof(t)), 0);

	// The numeric speeds follow the code.
	struct termios2 t2;
	KT_ASSERT(request(tty, TCGETS2, &t2) == 0);
	KT_EXPECT_EQ(t2.c_ospeed, 115200u);
	KT_EXPECT_EQ(t2.c_ispeed, 115200u);

	// A speed of its own through termios2.
	t2.c_cflag = (t2.c_cflag & ~CBAUD) | BOTHER;
	t2.c_ospeed = t2.c_ispeed = 250000;
	KT_EXPECT_EQ(request(tty, TCSETS2, &t2), 0);
	KT_EXPECT_EQ(tty_termios_baud_rate(&tty->termios), 250000u);
	KT_EXPECT_EQ(tty_termios_input_baud_rate(&tty->termios), 250000u);

	KT_EXPECT_EQ(request(tty, 0x54ff, &t), -ENOIOCTLCMD);
}

// termio carries the low 16 bits of each flag word and the first eight
// control characters; the rest of the settings stays.
KTEST(tty_termios, termio_touches_only_its_part)
{
	static FakeLine f;
	FakeLineScope line(&f);
	struct tty_struct *tty = &f.tty;
	tty->termios.c_cflag |= CRTSCTS;
	tty->termios.c_lflag |= EXTPROC;

	struct termio old_style;
	KT_ASSERT(request(tty, TCGETA, &old_style) == 0);
	KT_EXPECT_EQ(old_style.c_cflag, static_cast<unsigned short>(tty_std_termios.c_cflag));
	KT_EXPECT_EQ(old_style.c_lflag, static_cast<unsigned short>(tty_std_termios.c_lflag));
	KT_EXPECT_EQ(old_style.c_cc[VERASE], 127);

	old_style.c_cflag = B9600 | CS7 | CREAD;
	old_style.c_lflag = ICANON;
	old_style.c_cc[VERASE] = 8;
	KT_EXPECT_EQ(request(tty, TCSETA, &old_style), 0);
	KT_EXPECT_EQ(tty->termios.c_cflag, static_cast<tcflag_t>(CRTSCTS | B9600 | CS7 | CREAD));
	KT_EXPECT_EQ(tty->termios.c_lflag, static_cast<tcflag_t>(EXTPROC | ICANON));
	KT_EXPECT_EQ(tty->termios.c_cc[VERASE], 8);
	// Control characters past the eighth are not part of termio.
	KT_EXPECT_EQ(tty->termios.c_cc[VSTOP], tty_std_termios.c_cc[VSTOP]);
	KT_EXPECT_EQ(tty->termios.c_ospeed, 9600u);
}

KTEST(tty_termios, locked_bits_and_characters_keep_their_values)
{
	static FakeLine f;
	FakeLineScope line(&f);
	struct tty_struct *tty = &f.tty;
	tty->termios_locked.c_cc[VSTOP] = 1;
	tty->termios_locked.c_lflag = ECHO;

	struct termios t;
	KT_ASSERT(request(tty, TCGETS, &t) == 0);
	t.c_cc[VSTOP] = 5;
	t.c_cc[VSTART] = 6;
	t.c_lflag &= ~(ECHO | ECHOE);
	KT_EXPECT_EQ(request(tty, TCSETS, &t), 0);
	KT_EXPECT_EQ(tty->termios.c_cc[VSTOP], tty_std_termios.c_cc[VSTOP]);
	KT_EXPECT_EQ(tty->termios.c_cc[VSTART], 6);
	KT_EXPECT(tty->termios.c_lflag & ECHO);
	KT_EXPECT(!(tty->termios.c_lflag & ECHOE));
}

KTEST(tty_termios, locked_settings_need_the_capability)
{
	static FakeLine f;
	FakeLineScope line(&f);
	struct tty_struct *tty = &f.tty;

	struct termios locked;
	memset(&locked, 0, sizeof(locked));
	locked.c_cflag = CBAUD;
	static int unprivileged;
	ktest_without_capabilities([&] { unprivileged = request(tty, TIOCSLCKTRMIOS, &locked); });
	KT_EXPECT_EQ(unprivileged, -EPERM);
	KT_EXPECT_EQ(tty->termios_locked.c_cflag, 0u);

	KT_EXPECT_EQ(request(tty, TIOCSLCKTRMIOS, &locked), 0);
	struct termios back;
	KT_ASSERT(request(tty, TIOCGLCKTRMIOS, &back) == 0);
	KT_EXPECT_EQ(back.c_cflag, static_cast<tcflag_t>(CBAUD));

	// The locked speed code now survives a change.
	struct termios t;
	KT_ASSERT(request(tty, TCGETS, &t) == 0);
	t.c_cflag = (t.c_cflag & ~CBAUD) | B300;
	KT_EXPECT_EQ(request(tty, TCSETS, &t), 0);
	KT_EXPECT_EQ(tty->termios.c_cflag & CBAUD, static_cast<tcflag_t>(B38400));
}

KTEST(tty_termios, flow_control_requests)
{
	static FakeLine f;
	FakeLineScope line(&f);
	struct tty_struct *tty = &f.tty;

	// A disabled stop character is not sent.
	tty->termios.c_cc[VSTOP] = 0;
	KT_EXPECT_EQ(request_value(tty, TCXONC, TCIOFF), 0);
	KT_EXPECT_EQ(f.writes, 0);

	tty->termios.c_cc[VSTOP] = 0x13;
	KT_EXPECT_EQ(request_value(tty, TCXONC, TCIOFF), 0);
	KT_EXPECT_EQ(request_value(tty, TCXONC, TCION), 0);
	KT_EXPECT_EQ(f.written_len, 2);
	KT_EXPECT_EQ(f.written[0], 0x13);
	KT_EXPECT_EQ(f.written[1], 0x11);

	KT_EXPECT_EQ(request_value(tty, TCXONC, TCOOFF), 0);
	KT_EXPECT_EQ(request_value(tty, TCXONC, TCOOFF), 0);
	KT_EXPECT_EQ(f.stops, 1);
	KT_EXPECT(tty->stopped && tty->flow_stopped);

	// A flow character goes out even while output is stopped, and the
	// line is stopped again afterwards.
	KT_EXPECT_EQ(request_value(tty, TCXONC, TCIOFF), 0);
	KT_EXPECT_EQ(f.written_len, 3);
	KT_EXPECT(tty->stopped);

	KT_EXPECT_EQ(request_value(tty, TCXONC, TCOON), 0);
	KT_EXPECT(!tty->stopped && !tty->flow_stopped);
	KT_EXPECT_EQ(request_value(tty, TCXONC, 4), -EINVAL);
}

KTEST(tty_termios, flush_requests)
{
	static FakeLine f;
	FakeLineScope line(&f);
	struct tty_struct *tty = &f.tty;

	KT_EXPECT_EQ(request_value(tty, TCFLSH, TCOFLUSH), 0);
	KT_EXPECT_EQ(f.flushes, 1);
	KT_EXPECT_EQ(request_value(tty, TCFLSH, TCIOFLUSH), 0);
	KT_EXPECT_EQ(f.flushes, 2);
	// Without a discipline, input flushing has nothing to flush.
	KT_EXPECT_EQ(request_value(tty, TCFLSH, TCIFLUSH), 0);
	KT_EXPECT_EQ(f.flushes, 2);
	KT_EXPECT_EQ(request_value(tty, TCFLSH, 3), -EINVAL);
	KT_EXPECT_EQ(f.flushes, 2);
}

KTEST(tty_termios, soft_carrier)
{
	static FakeLine f;
	FakeLineScope line(&f);
	struct tty_struct *tty = &f.tty;

	int on = 1, value = -1;
	KT_EXPECT_EQ(request(tty, TIOCSSOFTCAR, &on), 0);
	KT_EXPECT_EQ(request(tty, TIOCGSOFTCAR, &value), 0);
	KT_EXPECT_EQ(value, 1);
	int off = 0;
	KT_EXPECT_EQ(request(tty, TIOCSSOFTCAR, &off), 0);
	KT_EXPECT_EQ(request(tty, TIOCGSOFTCAR, &value), 0);
	KT_EXPECT_EQ(value, 0);

	// A driver that cannot do without carrier refuses.
	f.refuse_clocal = true;
	KT_EXPECT_EQ(request(tty, TIOCSSOFTCAR, &on), -EINVAL);
	KT_EXPECT(!(tty->termios.c_cflag & CLOCAL));
}

// A drain-and-set request interrupted by a signal changes nothing.
KTEST(tty_termios, drain_and_set_interrupted_by_a_signal)
{
	static FakeLine f;
	FakeLineScope line(&f);
	struct tty_struct *tty = &f.tty;
	f.chars_in_buffer = 10;

	struct termios t;
	KT_ASSERT(request(tty, TCGETS, &t) == 0);
	t.c_lflag &= ~ICANON;
	struct termios2 t2;
	KT_ASSERT(request(tty, TCGETS2, &t2) == 0);
	t2.c_lflag &= ~ICANON;
	{
		sync_ktest::PendingSignal sig(SIGUSR1);
		KT_EXPECT_EQ(request(tty, TCSETSW, &t), -ERESTARTSYS);
		KT_EXPECT_EQ(request(tty, TCSETSF2, &t2), -ERESTARTSYS);
	}
	KT_EXPECT(tty->termios.c_lflag & ICANON);
	KT_EXPECT_EQ(f.set_termios_calls, 0);

	// Once the output has gone, the same request goes through.
	f.chars_in_buffer = 0;
	KT_EXPECT_EQ(request(tty, TCSETSW, &t), 0);
	KT_EXPECT(!(tty->termios.c_lflag & ICANON));
	KT_EXPECT_EQ(f.wait_until_sent_calls, 1);
}

// Without a driver settings hook the hardware part cannot change.
KTEST(tty_termios, line_without_settings_hook_keeps_its_hardware_settings)
{
	static FakeLine f;
	FakeLineScope line(&f);
	fake_line_without_set_termios(&f);
	struct tty_struct *tty = &f.tty;

	struct ktermios t = tty->termios;
	t.c_cflag = (t.c_cflag & ~(CBAUD | CSIZE)) | B9600 | CS7 | CLOCAL;
	t.c_ospeed = t.c_ispeed = 9600;
	t.c_lflag &= ~ECHO;
	KT_EXPECT_EQ(tty_set_termios(tty, &t), 0);
	KT_EXPECT_EQ(tty->termios.c_cflag & (CBAUD | CSIZE), tty_std_termios.c_cflag & (CBAUD | CSIZE));
	KT_EXPECT(tty->termios.c_cflag & CLOCAL);
	KT_EXPECT_EQ(tty->termios.c_ospeed, 38400u);
	KT_EXPECT(!(tty->termios.c_lflag & ECHO));
}

KTEST(tty_termios, termiox_absent)
{
	static FakeLine f;
	FakeLineScope line(&f);
	struct termiox x;
	KT_EXPECT_EQ(request(&f.tty, TCGETX, &x), -EINVAL);
	KT_EXPECT_EQ(request(&f.tty, TCSETX, &x), -EINVAL);
}

KTEST(tty_termios, faulting_buffers)
{
	static FakeLine f;
	FakeLineScope line(&f);
	void *bad = reinterpret_cast<void *>(0x1000);
	KT_EXPECT_EQ(request_value(&f.tty, TCGETS, reinterpret_cast<unsigned long>(bad)), -EFAULT);
	KT_EXPECT_EQ(request_value(&f.tty, TCSETS, reinterpret_cast<unsigned long>(bad)), -EFAULT);
	KT_EXPECT_EQ(request_value(&f.tty, TCGETA, reinterpret_cast<unsigned long>(bad)), -EFAULT);
	KT_EXPECT_EQ(request_value(&f.tty, TIOCSSOFTCAR, reinterpret_cast<unsigned long>(bad)), -EFAULT);
	KT_EXPECT_EQ(f.set_termios_calls, 0);
}

KTEST(tty_termios, throttling_calls_the_driver_on_changes_only)
{
	static FakeLine f;
	FakeLineScope line(&f);
	struct tty_struct *tty = &f.tty;

	tty_throttle(tty);
	tty_throttle(tty);
	KT_EXPECT_EQ(f.throttles, 1);
	tty_unthrottle(tty);
	tty_unthrottle(tty);
	KT_EXPECT_EQ(f.unthrottles, 1);

	// The safe forms honour the request announced in flow_change and
	// withdraw when it changed meanwhile.
	tty->flow_change = TTY_UNTHROTTLE_SAFE;
	KT_EXPECT_EQ(tty_throttle_safe(tty), 1);
	KT_EXPECT_EQ(f.throttles, 1);
	tty->flow_change = TTY_THROTTLE_SAFE;
	KT_EXPECT_EQ(tty_throttle_safe(tty), 0);
	KT_EXPECT_EQ(f.throttles, 2);
	KT_EXPECT_EQ(tty_throttle_safe(tty), 0);
	KT_EXPECT_EQ(f.throttles, 2);
	KT_EXPECT_EQ(tty_unthrottle_safe(tty), 1);
	tty->flow_change = TTY_UNTHROTTLE_SAFE;
	KT_EXPECT_EQ(tty_unthrottle_safe(tty), 0);
	KT_EXPECT_EQ(f.unthrottles, 2);
}

KTEST(tty_termios, waiting_for_output)
{
	static FakeLine f;
	FakeLineScope line(&f);
	struct tty_struct *tty = &f.tty;

	// Output that never drains: the wait ends with its time-out, and the
	// driver still gets its say.
	f.chars_in_buffer = 1;
	tty_wait_until_sent(tty, 3);
	KT_EXPECT_EQ(f.wait_until_sent_calls, 1);
	KT_EXPECT_EQ(f.wait_until_sent_timeout, 3);

	f.chars_in_buffer = 0;
	tty_wait_until_sent(tty, 0);
	KT_EXPECT_EQ(f.wait_until_sent_calls, 2);
	KT_EXPECT_EQ(f.wait_until_sent_timeout, 0);

	KT_EXPECT_EQ(tty_write_room(tty), 2048);
	KT_EXPECT_EQ(tty_chars_in_buffer(tty), 0);
}

// A packet-mode reader on the other side of a pair hears of flow-control
// changes.
KTEST(tty_termios, packet_mode_hears_of_flow_control_changes)
{
	static FakeLine f, other;
	FakeLineScope line(&f), other_line(&other);
	struct tty_struct *tty = &f.tty;
	tty->link = &other.tty;
	other.tty.link = tty;
	other.tty.packet = 1;

	struct ktermios t = tty->termios;
	t.c_iflag &= ~IXON;
	KT_EXPECT_EQ(tty_set_termios(tty, &t), 0);
	KT_EXPECT_EQ(tty->ctrl_status & (TIOCPKT_NOSTOP | TIOCPKT_DOSTOP), TIOCPKT_NOSTOP);
	t.c_iflag |= IXON;
	KT_EXPECT_EQ(tty_set_termios(tty, &t), 0);
	KT_EXPECT_EQ(tty->ctrl_status & (TIOCPKT_NOSTOP | TIOCPKT_DOSTOP), TIOCPKT_DOSTOP);
	KT_EXPECT(!(tty->ctrl_status & TIOCPKT_IOCTL));
	t.c_lflag |= EXTPROC;
	KT_EXPECT_EQ(tty_set_termios(tty, &t), 0);
	KT_EXPECT(tty->ctrl_status & TIOCPKT_IOCTL);
}
