/* A shared object for the module-loading tests: one export with a known
 * answer, no dependencies of its own, so that it unloads when freed. */
__attribute__((visibility("default"))) int pcm_probe_answer(void) { return 42; }
