// Surroundings of the libextra tests' kernel code.
extern "C" {
// The lock functions' text bounds, which the host build has no section for.
char __lock_text_start[1], __lock_text_end[1];
}
