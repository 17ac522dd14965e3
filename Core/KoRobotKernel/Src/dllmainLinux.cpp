// Load and unload hooks of the kernel library on Linux.
//
// The start-up work of the library (work directory, global data-value pool)
// belongs to the kernel's data-value services, which this build does not
// carry yet; the hooks are in place so that the load order stays the same
// once they arrive.

extern "C" {

__attribute__((constructor)) static void library_init()
{
}

__attribute__((destructor)) static void library_cleanup()
{
}

}
