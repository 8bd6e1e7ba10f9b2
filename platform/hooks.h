// Services of the user interface that the media code calls upward during long work, and the
// process-wide state the two share. The media code never includes a UI header: it calls the
// free functions below, which forward to the installed UiHooks. Without an editor the headless
// defaults run (nothing pumped, nothing shown, messages to stderr).
#pragma once

#include <climits>
#include <cstdint>

// Process-wide cancel request: set by the cancel button (and by the program-stream source when
// its stream opens in MPEG-1 packet syntax), tested between units of work by long operations.
extern volatile unsigned char CancelFlag;

// Path buffers of the editor's current input, temporary file and output (each as long as a path
// this system takes, NUL-terminated) and the size of the file open in the main window.
constexpr int kPathBufferSize = PATH_MAX;
extern char InputFilePath[kPathBufferSize];
extern char TempFilePath[kPathBufferSize];
extern char OutputFilePath[kPathBufferSize];
extern int64_t InputFileSize;

// Style values of a message box.
enum MessageBoxStyle : int32_t {
  kMessageInformation = 0,
  kMessageWarning = 1,
  kMessageError = 2,
};

class UiHooks {
 public:
  virtual ~UiHooks() = default;
  // Handles every waiting window message once and returns.
  virtual void PumpMessages() {}
  // GOP-list building: shown before the pass, hidden at a normal end, gauge 0..100 between.
  virtual void ShowIndexProgress() {}
  virtual void HideIndexProgress() {}
  virtual void SetIndexProgress(int32_t /*percent*/) {}
  // Moves the timeline's position marker (first pass of a cut).
  virtual void MoveTimelineMarker(uint32_t /*milliseconds*/) {}
  // The main window's cut progress; non-zero asks the cutter to stop.
  virtual int32_t CutProgressCallback(const char* /*output_path*/, int32_t /*percent*/) { return 0; }
  // Select I-Frame dialog: where decoding of the GOP that holds a frame starts, and its size.
  virtual int64_t GopBytePosition(int64_t /*frame*/) { return -1; }
  virtual int64_t GopFrameCount(int64_t /*frame*/) { return 0; }
  // The first pass stopped on the cancel request: Fit shown again, cancel button hidden.
  virtual void ShowFitHideCancel() {}
  // A modal message box with one OK button. The default writes one line to stderr.
  virtual void MessageBox(const char* text, const char* caption, MessageBoxStyle style);
};

// The hooks in force; never null. Installing null restores the headless defaults.
UiHooks& ui_hooks();
void set_ui_hooks(UiHooks* hooks);

// Upcalls as the media code makes them.
inline void PumpMessages() { ui_hooks().PumpMessages(); }
inline void ShowIndexProgress() { ui_hooks().ShowIndexProgress(); }
inline void HideIndexProgress() { ui_hooks().HideIndexProgress(); }
inline void SetIndexProgress(int32_t percent) { ui_hooks().SetIndexProgress(percent); }
inline void MoveTimelineMarker(uint32_t ms) { ui_hooks().MoveTimelineMarker(ms); }
inline int32_t CutProgressCallback(const char* path, int32_t percent) {
  return ui_hooks().CutProgressCallback(path, percent);
}
inline int64_t GopBytePosition(int64_t frame) { return ui_hooks().GopBytePosition(frame); }
inline int64_t GopFrameCount(int64_t frame) { return ui_hooks().GopFrameCount(frame); }
inline void ShowMessageBox(const char* text, const char* caption,
                           MessageBoxStyle style = kMessageInformation) {
  ui_hooks().MessageBox(text, caption, style);
}
