// The media player that the main window falls back to when the playback graph of its view
// tells no duration: a hidden control that plays one file and draws its pictures into a
// rectangle of a display widget, in the manner of an MCI device. A failing Open throws
// EMCIDeviceError; Error and ErrorMessage then describe the failure.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

class PlaybackPipeline;
class PlaybackSurface;

class EMCIDeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// MCI error codes that Error reports.
constexpr int kMciNoError = 0;
constexpr int kMciErrorNotOpen = 260;           // a command needs an open device
constexpr int kMciErrorNoFileName = 286;        // Open without a file name
constexpr int kMciErrorFileNotFound = 275;      // the file does not exist or cannot be read
constexpr int kMciErrorInvalidFile = 296;       // the file cannot be played
constexpr int kMciErrorOutsideRange = 282;      // a position past the end of the medium

enum TMPDeviceTypes { dtAutoSelect, dtAVIVideo, dtDigitalVideo, dtMPEGVideo, dtOther };
enum TMPTimeFormats { tfMilliseconds, tfFrames };

// The buttons of the control; it draws none of them, the set is kept for its callers.
enum TMPBtnType { btPlay, btPause, btStop, btNext, btPrev, btStep, btBack, btRecord, btEject };
class TButtonSet {
 public:
  TButtonSet() = default;
  TButtonSet& operator<<(TMPBtnType b) { bits_ |= 1u << b; return *this; }
  bool Contains(TMPBtnType b) const { return (bits_ >> b) & 1u; }
  bool Empty() const { return bits_ == 0; }
  bool operator==(const TButtonSet&) const = default;

 private:
  unsigned bits_ = 0;
};

// A display rectangle in the MCI convention: Right and Bottom carry the width and the height.
struct MciRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  bool operator==(const MciRect&) const = default;
};

class TMediaPlayer : public QWidget {
  Q_OBJECT

 public:
  // The control itself stays hidden.
  explicit TMediaPlayer(QWidget* parent = nullptr);
  ~TMediaPlayer() override;

  // Settings read by Open.
  void SetFileName(const std::string& path) { file_name_ = path; }
  const std::string& FileName() const { return file_name_; }
  void SetDeviceType(TMPDeviceTypes type) { device_type_ = type; }
  TMPDeviceTypes DeviceType() const { return device_type_; }
  // The widget the pictures are drawn into; null draws nowhere.
  void SetDisplay(QWidget* display);
  QWidget* Display() const { return display_; }
  void SetShareable(bool on) { shareable_ = on; }
  bool Shareable() const { return shareable_; }
  void SetVisibleButtons(TButtonSet buttons) { visible_buttons_ = buttons; }
  TButtonSet VisibleButtons() const { return visible_buttons_; }
  // Whether audio is played (on by default; when no audio device works it is discarded).
  void SetRenderAudio(bool on) { render_audio_ = on; }
  bool RenderAudio() const { return render_audio_; }

  // Opens FileName (closing what was open); throws EMCIDeviceError when it cannot.
  void Open();
  // Closes the device; harmless when none is open.
  void Close();
  bool IsOpen() const;
  // Plays from the current position (from the start once the end was reached).
  void Play();
  void Pause();
  // Stops where it is; the position stays.
  void Stop();
  // The device plays.
  bool Playing() const;

  // The unit of Position, TrackLength and Length. Milliseconds when a file opens.
  void SetTimeFormat(TMPTimeFormats format);
  TMPTimeFormats TimeFormat() const { return time_format_; }
  // Length of a track (this device has track 1 only; other tracks give 0).
  int64_t TrackLength(int track) const;
  int64_t Length() const;
  int64_t Position() const;
  // Moves to a position; the device then stands still there.
  void SetPosition(int64_t position);

  // The rectangle of the display the pictures fill; after Open the picture's own size at 0, 0.
  MciRect DisplayRect() const;
  void SetDisplayRect(const MciRect& rect);

  // The outcome of the last command: 0 on success, else an MCI error code, and its text.
  int Error() const { return error_; }
  const std::string& ErrorMessage() const { return error_message_; }

 private:
  void SetError(int code, const std::string& text);
  bool CheckOpen();
  int64_t FromNs(int64_t ns) const;
  int64_t ToNs(int64_t value) const;
  void PlaceSurface();
  void OnFrame();
  void OnEvents();

  std::string file_name_;
  TMPDeviceTypes device_type_ = dtAutoSelect;
  QPointer<QWidget> display_;
  bool shareable_ = false;
  TButtonSet visible_buttons_;
  bool render_audio_ = true;
  TMPTimeFormats time_format_ = tfMilliseconds;
  MciRect display_rect_;
  int error_ = kMciNoError;
  std::string error_message_;
  double frame_rate_ = 25.0;
  std::unique_ptr<PlaybackPipeline> pipeline_;
  QPointer<PlaybackSurface> surface_;
};
