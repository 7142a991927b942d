// The default line discipline, N_TTY.
#pragma once

struct tty_ldisc_ops;
struct tty_struct;

extern "C" {
// Its operation table (number 0).
extern struct tty_ldisc_ops tty_ldisc_N_TTY;
// Copies N_TTY's operations into a discipline that builds on it.
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);
// Queues the port's flip-buffer work again once input room is back.
void n_tty_set_room(struct tty_struct *tty);
// Sends sig to the tty's foreground process group.
void isig(int sig, struct tty_struct *tty);
}
