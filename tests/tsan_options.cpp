// Built into the ThreadSanitizer build of the tool only. A failing worker
// ends the process at once with _exit, on purpose without joining the other
// workers, so thread leaks at that moment are expected; races are not.
extern "C" const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}
