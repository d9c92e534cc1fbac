/* A loadable library without the engine entry point, for the load check's tests. */
__attribute__((visibility("default"))) int quilo_no_engine_here(void) { return 0; }
