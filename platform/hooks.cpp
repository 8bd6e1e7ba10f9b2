/*
 * Defines the shared state the header declares, and the headless hooks, which stay in force until
 * an editor installs its own and return when null is installed.
 */
#include "platform/hooks.h"

#include <cstdio>

volatile unsigned char CancelFlag = 0;
char InputFilePath[kPathBufferSize] = {};
char TempFilePath[kPathBufferSize] = {};
char OutputFilePath[kPathBufferSize] = {};
int64_t InputFileSize = 0;

void UiHooks::MessageBox(const char* text, const char* caption, MessageBoxStyle) {
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
}

namespace {
UiHooks g_headless;
// Starting at the headless object lets ui_hooks() work before any set_ui_hooks call.
UiHooks* g_hooks = &g_headless;
}  // namespace

UiHooks& ui_hooks() { return *g_hooks; }

void set_ui_hooks(UiHooks* hooks) { g_hooks = hooks ? hooks : &g_headless; }
