// GLib keeps a few buffers from its library constructor for the life of the process; the
// leak checker must not count them against the playback tests.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\n";
}
