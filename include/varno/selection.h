// Selection and paste on the virtual consoles (drivers/tty/vt/selection.cpp):
// what the console code and the console control request call.
#pragma once

#include <varno/compiler.h>

struct tty_struct;
struct vc_data;
struct tiocl_selection;

extern "C" {
// The console holding the selection, or none; console lock. The console
// code clears the selection when this console's cursor is hidden or
// drawn, and before the console's screen is resized or freed.
extern struct vc_data *sel_cons;

// Console lock held by the caller for these three.
// Marks cells of the foreground console from the record at sel (which is
// read from user memory), or sends a mouse report to tty instead.
int set_selection(const struct tiocl_selection __user *sel, struct tty_struct *tty);
// Loads the word-class table from the 32 bytes at p + SEL_LUT_OFFSET.
int sel_loadlut(char __user *p);
// Removes the selection pointer and the highlighting; the copied text
// stays for a paste.
void clear_selection(void);

// Feeds the copied text into tty's input; takes the console lock itself
// and may sleep while the tty is throttled (process context).
int paste_selection(struct tty_struct *tty);
}
