// Open files. Present form: no file can be opened yet, so none waits for
// its final release.
extern "C" void flush_delayed_fput(void)
{
}
