// Under ThreadSanitizer, the tests' emulated ALSA cards run GLib code
// (umockdev's test bed worker thread and its GObject signals), which was
// not built with the sanitizer: GLib's own locks and atomics are invisible
// to it, so it reports races inside GLib that are not there. These
// suppress reports whose stacks run through those libraries; everything
// else, the program under test included, stays checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libumockdev.so\n"
         "race:libffi.so\n";
}
#endif
