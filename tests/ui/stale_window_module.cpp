// A window module of an older interface: a loadable library whose entry has
// another name, so the program must refuse it at load.

extern "C" __attribute__((visibility("default"))) int quillon_window_run_v0() { return 0; }
