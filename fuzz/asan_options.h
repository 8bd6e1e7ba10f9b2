// AddressSanitizer's defaults for every target; ASAN_OPTIONS still overrides them. A run
// allocates well under a megabyte, so a quarantine of 16 MiB keeps a freed block poisoned for
// the rest of its run and for many runs after, where the usual 256 MiB only made every run
// touch fresh pages (a third of the time of a run of the file-level targets) and held the
// targets that work in memory at 430 to 540 MB. Each target is one source file, so this is
// defined once per program; the file-level targets have it through fuzz_support.h.
#pragma once

extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "quarantine_size_mb=16";
}
