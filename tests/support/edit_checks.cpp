/*
 * Checks an edited MPEG file against its input by running ffprobe and ffmpeg through run(),
 * turning their compact key=value output into packet, track and picture records, and comparing
 * those over the kept time ranges. The probe functions come first; the fault functions take their
 * records (or the raw file bytes, which pack_clocks walks directly) and return a text with one
 * line per fault, empty when all is well. Every range is mapped into output time by laying the
 * ranges end to end from the output's video start, and stamps that ffprobe shows below zero after
 * a 33-bit wrap are moved up by 2^33 consistently over a whole file. Times are in 90 kHz ticks
 * except the 27 MHz pack clocks.
 */
#include "support/edit_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "support/test_support.h"

namespace testing_support {

namespace {

// The fields key=value of one line of ffprobe's compact output.
std::map<std::string, std::string> fields_of(const std::string& line) {
  // Items are split at '|' and then at the first '=', so a value containing '=' stays whole, items
  // without '=' (such as the leading section name) are dropped, and a repeated key keeps its last
  // value.
  std::map<std::string, std::string> f;
  std::istringstream in(line);
  for (std::string item; std::getline(in, item, '|');) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos) f[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return f;
}

int64_t number(const std::map<std::string, std::string>& f, const char* key) {
  auto it = f.find(key);
  // -1 stands for missing, empty or "N/A"; a true value of -1 cannot be told apart, and atoll
  // takes only the leading digits, so "12x" reads as 12.
  if (it == f.end() || it->second.empty() || it->second == "N/A") return -1;
  return std::atoll(it->second.c_str());
}

// ffprobe carries stamps that pass 2^33 on past it by moving those before the wrap below zero;
// a file with such stamps gets 2^33 added to all, so that stamps are never negative.
constexpr int64_t kWrap = int64_t(1) << 33;
bool below_zero(const std::map<std::string, std::string>& f, const char* key) {
  auto it = f.find(key);
  return it != f.end() && !it->second.empty() && it->second[0] == '-';
}
// -1 stays the missing marker; with the shift, -3000 becomes 8589934592 - 3000 = 8589931592.
int64_t unwrapped(int64_t t, bool shift) { return t == -1 || !shift ? t : t + kWrap; }

// A stream id as ffprobe writes it ("0x1c0"); -1 when there is none.
int32_t hex_id(const std::string& text) {
  if (text.empty() || text == "N/A") return -1;
  // Base 0 lets strtol take the "0x" prefix, so "0x1c0" gives 448 and a plain decimal also parses.
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 0));
}

// Offset and clock reference (27 MHz) of every pack header, walking packets by their lengths.
std::vector<std::pair<size_t, int64_t>> pack_clocks(const std::vector<uint8_t>& b) {
  std::vector<std::pair<size_t, int64_t>> packs;
  size_t i = 0;
  // 14 bytes are the longest fixed pack header read here (up to b[i + 13]), so no read of a pack
  // header passes the end; a shorter tail ends the scan.
  while (i + 14 <= b.size()) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) {
      ++i;
      continue;
    }
    const uint8_t code = b[i + 3];
    if (code == 0xBA) {
      const uint8_t* p = &b[i + 4];
      int64_t scr;
      size_t length;
      // Top bits 01 mark the MPEG-2 pack header: the 33-bit base is gathered from its scattered
      // bit fields and times 300 plus the 9-bit extension gives 27 MHz; the low 3 bits of byte 13
      // count stuffing bytes, so 0xFA there gives a length of 16.
      if ((p[0] & 0xC0) == 0x40) {
        const int64_t base = (int64_t(p[0] >> 3) & 7) << 30 | int64_t(p[0] & 3) << 28 | int64_t(p[1]) << 20 |
                             int64_t(p[2] >> 3) << 15 | int64_t(p[2] & 3) << 13 | int64_t(p[3]) << 5 | (p[4] >> 3);
        scr = base * 300 + ((p[4] & 3) << 7 | p[5] >> 1);
        length = 14 + (b[i + 13] & 7);
      } else {
        // Otherwise the older 12-byte layout, whose clock has no extension, so only the base is
        // scaled by 300.
        scr = ((int64_t(p[0] >> 1) & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 |
               int64_t(p[3]) << 7 | (p[4] >> 1)) * 300;
        length = 12;
      }
      packs.push_back({i, scr});
      i += length;
    } else if (code >= 0xBB) {
      // Codes from 0xBB up carry a 16-bit length after the start code; skipping the whole packet
      // keeps start-code-like bytes inside payloads from being taken for pack headers.
      i += 6 + (size_t(b[i + 4]) << 8 | b[i + 5]);
    } else {
      // Other codes carry no length here, so the scan moves on one byte at a time.
      ++i;
    }
  }
  return packs;
}

}  // namespace

std::vector<ProbedPacket> probe_packets(const std::string& path) {
  std::string out;
  run("ffprobe -v error -show_data_hash MD5 -show_entries "
      "packet=stream_index,codec_type,pts,dts,duration,size,data_hash:stream=index,id,codec_name -of compact " +
          sh_quote(path),
      &out);
  // Stream lines map ffprobe's stream index to the hex stream id and codec name, for the packet
  // lines to pick up below.
  std::map<int64_t, std::pair<int32_t, std::string>> streams;  // index: id, codec
  const std::vector<std::string> lines = lines_of(out);
  for (const std::string& line : lines) {
    if (line.rfind("stream|", 0) != 0) continue;
    const auto f = fields_of(line);
    auto id = f.find("id");
    auto codec = f.find("codec_name");
    streams[number(f, "index")] = {id == f.end() ? -1 : hex_id(id->second), codec == f.end() ? "" : codec->second};
  }
  bool shift = false;
  // The shift is decided over every packet before any is converted, so all stamps of the file move
  // by the same 2^33 and stay in order.
  for (const std::string& line : lines)
    if (line.rfind("packet|", 0) == 0 && below_zero(fields_of(line), "pts")) shift = true;
  std::vector<ProbedPacket> packets;
  for (const std::string& line : lines) {
    if (line.rfind("packet|", 0) != 0) continue;
    const auto f = fields_of(line);
    auto type = f.find("codec_type");
    // The kind is the first letter of the codec type ('v', 'a', 's', 'd' and so on); packets
    // without a type are left out.
    if (type == f.end() || type->second.empty()) continue;
    ProbedPacket p;
    p.stream = static_cast<int32_t>(number(f, "stream_index"));
    p.kind = type->second[0];
    p.pts = unwrapped(number(f, "pts"), shift);
    p.dts = unwrapped(number(f, "dts"), shift);
    p.duration = number(f, "duration");
    auto hash = f.find("data_hash");
    p.md5 = hash == f.end() ? "" : hash->second;
    p.size = number(f, "size");
    auto st = streams.find(p.stream);
    // A packet whose stream line is missing keeps the id and codec that ProbedPacket starts with.
    if (st != streams.end()) {
      p.id = st->second.first;
      p.codec = st->second.second;
    }
    packets.push_back(p);
  }
  return packets;
}

std::vector<ProbedPacket> packets_of(const std::vector<ProbedPacket>& packets, int32_t stream) {
  std::vector<ProbedPacket> kept;
  for (const ProbedPacket& p : packets)
    if (p.stream == stream) kept.push_back(p);
  return kept;
}

std::vector<ProbedTrack> probe_tracks(const std::string& path) {
  std::string out;
  run("ffprobe -v error -show_entries stream=index,codec_type,codec_name,id,sample_rate,channels,width,height "
      "-of compact " +
          sh_quote(path),
      &out);
  std::vector<ProbedTrack> tracks;
  for (const std::string& line : lines_of(out)) {
    if (line.rfind("stream|", 0) != 0) continue;
    const auto f = fields_of(line);
    auto type = f.find("codec_type");
    if (type == f.end() || type->second.empty()) continue;
    auto codec = f.find("codec_name");
    auto id = f.find("id");
    // Missing or "N/A" numbers read as -1 and are clamped to 0, so a video track has sample rate
    // and channels 0 and a sound track width and height 0.
    auto positive = [&](const char* key) { return static_cast<int32_t>(std::max<int64_t>(0, number(f, key))); };
    tracks.push_back({static_cast<int32_t>(number(f, "index")), type->second[0],
                      codec == f.end() ? "" : codec->second, id == f.end() ? -1 : hex_id(id->second),
                      positive("sample_rate"), positive("channels"), positive("width"), positive("height")});
  }
  return tracks;
}

const ProbedTrack* matching_track(const std::vector<ProbedTrack>& tracks, const ProbedTrack& track) {
  // A track without an id (-1) never matches; otherwise the first output track of the same kind
  // and id is taken.
  if (track.id >= 0)
    for (const ProbedTrack& t : tracks)
      if (t.kind == track.kind && t.id == track.id) return &t;
  return nullptr;
}

std::vector<ProbedPicture> probe_pictures(const std::string& path) {
  std::string out;
  // compact=p=0 drops the section name from each line, so every line is one frame of the first
  // video stream.
  run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type,pts,best_effort_timestamp,repeat_pict "
      "-of compact=p=0 " +
          sh_quote(path),
      &out);
  std::vector<ProbedPicture> pictures;
  bool shift = false;
  for (const std::string& line : lines_of(out)) {
    const auto f = fields_of(line);
    if (below_zero(f, "pts") || below_zero(f, "best_effort_timestamp")) shift = true;
  }
  for (const std::string& line : lines_of(out)) {
    const auto f = fields_of(line);
    auto type = f.find("pict_type");
    if (type == f.end() || type->second.empty()) continue;
    int64_t pts = number(f, "pts");
    if (pts == -1) pts = number(f, "best_effort_timestamp");
    const int32_t repeat = static_cast<int32_t>(number(f, "repeat_pict"));
    // The last pictures of a stream with stamps on some pictures only have no time in ffprobe's
    // view: they follow the one before by its fields.
    if (pts == -1 && pictures.size() >= 2) {
      const ProbedPicture& a = pictures[pictures.size() - 2];
      const ProbedPicture& b = pictures.back();
      const int64_t frame = (b.pts - a.pts) * 2 / (2 + (a.repeat > 0 ? 1 : 0));
      pictures.push_back({type->second[0], b.pts + frame * (2 + (b.repeat > 0 ? 1 : 0)) / 2, repeat});
      continue;
    }
    // With fewer than two pictures before it, an unstamped picture keeps -1 here, which unwrapped
    // leaves as it is.
    pictures.push_back({type->second[0], unwrapped(pts, shift), repeat});
  }
  // A video without any stamp: ffmpeg shows its first picture at the stream's start (the first
  // sound stamp) and each later one after the fields of those before it.
  if (!pictures.empty() && std::all_of(pictures.begin(), pictures.end(), [](const ProbedPicture& p) { return p.pts == -1; })) {
    std::string stream;
    run("ffprobe -v error -select_streams v:0 -show_entries stream=start_pts,r_frame_rate -of compact=p=0 " +
            sh_quote(path),
        &stream);
    const auto f = fields_of(lines_of(stream).empty() ? std::string() : lines_of(stream).front());
    const int64_t start = number(f, "start_pts");
    auto rate = f.find("r_frame_rate");
    int64_t num = 0, den = 1;
    if (rate != f.end()) std::sscanf(rate->second.c_str(), "%ld/%ld", &num, &den);
    // Without a start or a usable frame rate the pictures keep -1.
    if (start >= 0 && num > 0 && den > 0) {
      int64_t fields = 0;
      for (ProbedPicture& p : pictures) {
        // Rounds to the nearest tick: at 25/1, after 2 fields (180000 + 25) / 50 = 3600.
        p.pts = start + (fields * 90000 * den + num) / (2 * num);
        fields += 2 + p.repeat;
      }
    }
  }
  return pictures;
}

std::string stamp_faults(const std::vector<ProbedPacket>& packets) {
  std::ostringstream faults;
  std::map<int32_t, int64_t> last;  // per stream: video DTS, audio PTS
  std::map<int32_t, size_t> index;
  for (const ProbedPacket& p : packets) {
    // Navigation packs carry no PES stamps; ffprobe's times for them come from their own data.
    if (p.kind == 'd') continue;
    // The packet number counts every packet of the stream, stamped or not, so it matches the
    // packet's place in ffprobe's list.
    const size_t n = index[p.stream]++;
    if (p.pts >= 0 && p.dts >= 0 && p.pts < p.dts)
      faults << "stream " << p.stream << " packet " << n << ": PTS " << p.pts << " before DTS " << p.dts << "\n";
    // A packet without a stamp of its own gets one guessed by ffprobe; only real ones count.
    if (p.pts < 0) continue;
    // Video is checked by decoding time and other kinds by presentation time; an equal time counts
    // as a fault, since each must strictly increase.
    const int64_t t = p.kind == 'v' ? p.dts : p.pts;
    if (t < 0) continue;
    auto it = last.find(p.stream);
    if (it != last.end() && t <= it->second)
      faults << "stream " << p.stream << " packet " << n << ": " << (p.kind == 'v' ? "DTS " : "PTS ") << t
             << " after " << it->second << "\n";
    last[p.stream] = t;
  }
  return faults.str();
}

std::string scr_faults(const std::vector<uint8_t>& b) {
  std::ostringstream faults;
  // A clock that passes 2^33 starts again from a small value: a step back of more than half the
  // clock's range is that wrap.
  constexpr int64_t kHalfRange = (int64_t{1} << 32) * 300;
  const auto packs = pack_clocks(b);
  for (size_t k = 1; k < packs.size(); ++k)
    if (packs[k].second < packs[k - 1].second && packs[k - 1].second - packs[k].second < kHalfRange)
      faults << "pack at " << packs[k].first << ": SCR " << packs[k].second << " after " << packs[k - 1].second << "\n";
  return faults.str();
}

int64_t largest_clock_burst(const std::vector<uint8_t>& bytes) {
  const auto packs = pack_clocks(bytes);
  int64_t largest = 0, run = 0;
  for (size_t k = 0; k < packs.size(); ++k) {
    // A pack is taken to run up to the next pack header, the last one to the end of the bytes.
    const size_t end = k + 1 < packs.size() ? packs[k + 1].first : bytes.size();
    const int64_t size = static_cast<int64_t>(end - packs[k].first);
    // Consecutive packs with the same clock add up; the result is the most bytes that share one
    // clock value.
    run = k > 0 && packs[k].second == packs[k - 1].second ? run + size : size;
    largest = std::max(largest, run);
  }
  return largest;
}

std::string audio_faults(const std::vector<ProbedPacket>& input, const std::vector<ProbedPacket>& output,
                         const std::vector<TimeSpan>& spans, int64_t output_video_start) {
  std::ostringstream faults;
  // The audio streams of either file in the order ffprobe numbers them, matched by that order.
  auto audio_streams = [](const std::vector<ProbedPacket>& packets) {
    std::set<int32_t> ids;
    for (const ProbedPacket& p : packets)
      if (p.kind == 'a') ids.insert(p.stream);
    return std::vector<int32_t>(ids.begin(), ids.end());
  };
  const std::vector<int32_t> in_streams = audio_streams(input), out_streams = audio_streams(output);
  for (size_t a = 0; a < in_streams.size(); ++a) {
    const int32_t stream = in_streams[a];
    const int32_t out_stream = a < out_streams.size() ? out_streams[a] : -1;
    std::vector<const ProbedPacket*> in, out;
    for (const ProbedPacket& p : input)
      if (p.kind == 'a' && p.stream == stream && p.pts >= 0) in.push_back(&p);
    for (const ProbedPacket& p : output)
      if (p.kind == 'a' && p.stream == out_stream && p.pts >= 0) out.push_back(&p);
    if (in.empty()) continue;
    // The first input frame's duration is the matching slack, with 2160 ticks when ffprobe gives
    // none.
    const int64_t d = in.front()->duration > 0 ? in.front()->duration : 2160;
    // Where each range begins in the output's time.
    std::vector<int64_t> starts;
    int64_t at = output_video_start;
    size_t wanted = 0;
    // Range k starts where the earlier ranges end: with a start of 1000 and ranges 0-900 and
    // 1800-2700, the starts are 1000 and 1900.
    for (const TimeSpan& s : spans) {
      starts.push_back(at);
      at += s.to - s.from;
      for (const ProbedPacket* p : in)
        if (p->pts >= s.from && p->pts < s.to) ++wanted;
    }
    const int64_t size_diff = static_cast<int64_t>(out.size()) - static_cast<int64_t>(wanted);
    // The frame count may differ by up to one per range before it is reported, for frames cut at
    // the range edges.
    if (size_diff > static_cast<int64_t>(spans.size()) || -size_diff > static_cast<int64_t>(spans.size()))
      faults << "stream " << stream << ": " << out.size() << " audio frames, the input has " << wanted
             << " over the ranges\n";
    size_t shown = 0;
    for (size_t n = 0; n < out.size(); ++n) {
      const ProbedPacket& o = *out[n];
      bool found = false;
      for (size_t k = 0; k < spans.size() && !found; ++k) {
        const int64_t length = spans[k].to - spans[k].from;
        // The range's window is widened by one frame each side; the frame must then match an input
        // frame of the same hash within one frame of where its offset from the range start puts
        // it.
        if (o.pts < starts[k] - d || o.pts >= starts[k] + length + d) continue;
        const int64_t expected = spans[k].from + (o.pts - starts[k]);
        for (const ProbedPacket* p : in)
          if (p->md5 == o.md5 && p->pts >= spans[k].from - d && p->pts < spans[k].to + d &&
              std::llabs(p->pts - expected) <= d) {
            found = true;
            break;
          }
      }
      // Only the first five unmatched frames of each stream are reported.
      if (!found && shown++ < 5)
        faults << "stream " << stream << " frame " << n << " at " << o.pts
               << ": no such frame of the input at its place in the ranges\n";
    }
  }
  return faults.str();
}

namespace {

// Where each range begins in the output's time.
std::vector<int64_t> range_starts(const std::vector<TimeSpan>& spans, int64_t output_video_start) {
  std::vector<int64_t> starts;
  int64_t at = output_video_start;
  for (const TimeSpan& s : spans) {
    starts.push_back(at);
    at += s.to - s.from;
  }
  return starts;
}

// The range of the output a moment falls in: the last that begins at or before it; -1 before
// the first, spans.size() after the end of the last (beyond `slack`).
int64_t range_at(const std::vector<TimeSpan>& spans, const std::vector<int64_t>& starts, int64_t t, int64_t slack) {
  // The slack widens only the outer edges; a time within it before the first start counts as range
  // 0, and between ranges the linear scan picks the last start at or before t.
  if (spans.empty() || t < starts.front() - slack) return -1;
  if (t >= starts.back() + (spans.back().to - spans.back().from) + slack) return static_cast<int64_t>(spans.size());
  int64_t k = 0;
  while (k + 1 < static_cast<int64_t>(starts.size()) && starts[static_cast<size_t>(k) + 1] <= t) ++k;
  return k;
}

std::string hex(int32_t id) {
  std::ostringstream s;
  s << "0x" << std::hex << id;
  return s.str();
}

// An audio track decoded to 16-bit samples, and the stamp of every decoded frame with the index
// of its first sample frame.
struct DecodedTrack {
  int32_t channels = 0;
  int32_t rate = 0;
  std::vector<int16_t> samples;  // interleaved
  std::vector<int64_t> pts;
  std::vector<int64_t> first;
  std::string fault;
  int64_t frames() const { return channels > 0 ? static_cast<int64_t>(samples.size()) / channels : 0; }
  // The last frame ends at the track's total of sample frames.
  int64_t end_of(size_t i) const { return i + 1 < first.size() ? first[i + 1] : frames(); }
  // The sample frame that plays at time t (clamped to the track).
  int64_t sample_at(int64_t t) const {
    size_t i = 0;
    while (i + 1 < pts.size() && pts[i + 1] <= t) ++i;
    if (pts.empty()) return 0;
    const int64_t s = first[i] + (t - pts[i]) * rate / 90000;
    return std::clamp<int64_t>(s, 0, frames());
  }
  // The time of sample frame s.
  int64_t time_of(int64_t s) const {
    size_t i = 0;
    while (i + 1 < first.size() && first[i + 1] <= s) ++i;
    return pts.empty() ? 0 : pts[i] + (s - first[i]) * 90000 / rate;
  }
};

DecodedTrack decode_track(const std::string& path, const ProbedTrack& track) {
  DecodedTrack d;
  d.channels = track.channels;
  d.rate = track.sample_rate;
  const std::string index = std::to_string(track.stream);
  std::string frames, raw;
  run("ffprobe -v error -select_streams " + index +
          " -show_entries frame=pts,best_effort_timestamp,nb_samples -of compact=p=0 " + sh_quote(path),
      &frames);
  int64_t total = 0;
  bool shift = false;
  for (const std::string& line : lines_of(frames))
    if (below_zero(fields_of(line), "pts")) shift = true;
  for (const std::string& line : lines_of(frames)) {
    const auto f = fields_of(line);
    int64_t pts = number(f, "pts");
    if (pts == -1) pts = number(f, "best_effort_timestamp");
    pts = unwrapped(pts, shift);
    const int64_t n = number(f, "nb_samples");
    // Frames without samples get no entry, so the first-sample indices stay strictly tied to the
    // decoded data.
    if (n <= 0) continue;
    d.pts.push_back(pts);
    d.first.push_back(total);
    total += n;
  }
  run("ffmpeg -nostdin -v error -i " + sh_quote(path) + " -map 0:" + index + " -c:a pcm_s16le -f s16le -", &raw);
  // The raw output is 16-bit samples, so an odd trailing byte is dropped.
  d.samples.resize(raw.size() / 2);
  std::memcpy(d.samples.data(), raw.data(), d.samples.size() * 2);
  // Any mismatch between decoded samples and the frames' counts makes the indices in first
  // meaningless, so the track is marked with a fault and not compared.
  if (d.channels <= 0 || d.rate <= 0 || d.frames() != total) {
    std::ostringstream f;
    f << path << " stream " << index << ": " << d.frames() << " sample frames decoded, the frames hold " << total
      << "\n";
    d.fault = f.str();
  }
  return d;
}

// Sample frames of b from bs on that equal those of a from as on, up to n.
int64_t agreeing(const DecodedTrack& a, int64_t as, const DecodedTrack& b, int64_t bs, int64_t n) {
  const int64_t ch = a.channels;
  int64_t k = 0;
  // Compares whole sample frames, every channel at once, and stops at the first difference or the
  // end of either track; the result is the length of the agreeing run.
  while (k < n && as + k < a.frames() && bs + k < b.frames() &&
         std::equal(a.samples.begin() + (as + k) * ch, a.samples.begin() + (as + k + 1) * ch,
                    b.samples.begin() + (bs + k) * ch))
    ++k;
  return k;
}

}  // namespace

// For each LPCM input track with an output track of the same id, decodes both, sorts the output
// frames into ranges and per range checks the sample count, where the sound begins and that the
// samples are the input's.
std::string lpcm_faults(const std::string& input, const std::string& output, const std::vector<TimeSpan>& spans,
                        int64_t output_video_start, int64_t tolerance) {
  std::ostringstream faults;
  const std::vector<ProbedTrack> in_tracks = probe_tracks(input), out_tracks = probe_tracks(output);
  const std::vector<int64_t> starts = range_starts(spans, output_video_start);
  for (const ProbedTrack& t : in_tracks) {
    if (t.kind != 'a' || t.codec.rfind("pcm", 0) != 0) continue;
    const ProbedTrack* o = matching_track(out_tracks, t);
    if (!o) {
      faults << "LPCM track " << hex(t.id) << ": not in the output\n";
      continue;
    }
    const DecodedTrack in = decode_track(input, t), out = decode_track(output, *o);
    faults << in.fault << out.fault;
    if (!in.fault.empty() || !out.fault.empty()) continue;
    if (in.channels != out.channels || in.rate != out.rate) {
      faults << "LPCM track " << hex(t.id) << ": " << out.channels << " channels at " << out.rate
             << " Hz, the input's " << in.channels << " at " << in.rate << "\n";
      continue;
    }
    // Tolerance ticks become sample frames: 90 ticks at 48000 Hz give 48.
    const int64_t slack = tolerance * in.rate / 90000;  // in sample frames
    // The output's frames by range (a frame counting where its middle plays).
    std::vector<std::vector<size_t>> by_range(spans.size());
    size_t outside = 0;
    for (size_t i = 0; i < out.pts.size(); ++i) {
      // samples * 45000 / rate is half the frame's duration in ticks, so 80 samples at 48000 Hz
      // put the middle 75 ticks after the stamp.
      const int64_t middle = out.pts[i] + (out.end_of(i) - out.first[i]) * 45000 / out.rate;
      const int64_t k = range_at(spans, starts, middle, tolerance);
      if (k < 0 || k >= static_cast<int64_t>(spans.size())) {
        if (outside++ < 5)
          faults << "LPCM track " << hex(t.id) << ": output frame at " << out.pts[i] << " lies outside the ranges\n";
        continue;
      }
      by_range[static_cast<size_t>(k)].push_back(i);
    }
    for (size_t k = 0; k < spans.size(); ++k) {
      // What the input holds over the range.
      const int64_t from = std::max(spans[k].from, in.pts.empty() ? spans[k].from : in.pts.front());
      const int64_t in_first = in.sample_at(spans[k].from), in_last = in.sample_at(spans[k].to);
      const int64_t wanted = std::max<int64_t>(0, in_last - in_first);
      const std::vector<size_t>& frames = by_range[k];
      std::ostringstream where;
      where << "LPCM track " << hex(t.id) << " range " << k << " (input " << spans[k].from << "-" << spans[k].to
            << "): ";
      if (frames.empty()) {
        if (wanted > slack) faults << where.str() << "no samples in the output, the input has " << wanted << "\n";
        continue;
      }
      const int64_t out_first = out.first[frames.front()], out_end = out.end_of(frames.back());
      const int64_t n = out_end - out_first;
      // The count may be off by twice the slack, once for each end of the range.
      if (std::llabs(n - wanted) > 2 * slack)
        faults << where.str() << n << " sample frames, the input has " << wanted << " over the range\n";
      // Where the run should begin in the input, and where it does.
      const int64_t out_t0 = out.pts[frames.front()];
      const int64_t expected_t = spans[k].from + (out_t0 - starts[k]);
      // Expected times before the input's sound are lifted to it, so only output sound that starts
      // more than the tolerance late is reported.
      if (std::llabs(std::max(expected_t, from) - from) > tolerance)
        faults << where.str() << "the sound begins at " << out_t0 << ", " << (out_t0 - starts[k])
               << " ticks after the range\n";
      const int64_t expected = in.sample_at(expected_t);
      const int64_t probe = std::min<int64_t>(n, 64);
      int64_t best = -1;
      // Searches within the slack around the expected sample for a place where the first up to 64
      // sample frames agree fully, keeping the one nearest the expected sample; the upper bound
      // keeps the probe inside the input.
      for (int64_t p = std::max<int64_t>(0, expected - slack); p <= std::min(in.frames() - probe, expected + slack); ++p)
        if (agreeing(in, p, out, out_first, probe) == probe && (best < 0 || std::llabs(p - expected) < std::llabs(best - expected)))
          best = p;
      if (best < 0) {
        faults << where.str() << "the samples at output " << out_t0 << " are none of the input's within " << tolerance
               << " ticks of " << expected_t << "\n";
        continue;
      }
      // The run may end up to a frame before the packet that holds the range's end does: the
      // next range's samples follow in the same packet.
      const int64_t same = agreeing(in, best, out, out_first, n);
      // The matching run may fall short by twice the slack before it is reported.
      if (same + 2 * slack < n)
        faults << where.str() << "the samples from output " << out_t0 << " follow the input's from "
               << in.time_of(best) << " for " << same << " of " << n << " sample frames only (then output "
               << out.time_of(out_first + same) << ")\n";
    }
  }
  return faults.str();
}

std::string subtitle_faults(const std::vector<ProbedPacket>& input, const std::vector<ProbedPacket>& output,
                            const std::vector<TimeSpan>& spans, int64_t output_video_start, int64_t tolerance) {
  // The units of each subtitle stream by id: a packet with a stamp and those without that follow.
  struct Unit {
    int64_t pts;
    std::string content;
  };
  auto units_of = [](const std::vector<ProbedPacket>& packets) {
    std::map<int32_t, std::vector<Unit>> units;
    for (const ProbedPacket& p : packets) {
      if (p.kind != 's') continue;
      std::vector<Unit>& u = units[p.id];
      // A stamped packet opens a unit and unstamped ones add their hashes to it; the first packet
      // of a stream opens one even without a stamp, keeping -1 as its time.
      if (p.pts >= 0 || u.empty())
        u.push_back({p.pts, p.md5});
      else
        u.back().content += "+" + p.md5;
    }
    return units;
  };
  std::ostringstream faults;
  const auto in_units = units_of(input), out_units = units_of(output);
  const std::vector<int64_t> starts = range_starts(spans, output_video_start);
  // Where a unit of the input at time t belongs in the output, or -1 when no range holds it.
  auto placed = [&](int64_t t) -> int64_t {
    for (size_t k = 0; k < spans.size(); ++k)
      if (t >= spans[k].from && t < spans[k].to) return starts[k] + (t - spans[k].from);
    return -1;
  };
  for (const auto& [id, in] : in_units) {
    // An id missing from the output compares against this empty list, so each of its placed units
    // is reported.
    static const std::vector<Unit> none;
    auto found = out_units.find(id);
    const std::vector<Unit>& out = found == out_units.end() ? none : found->second;
    for (const Unit& u : in) {
      const int64_t at = placed(u.pts);
      if (at < 0) continue;
      const bool kept = std::any_of(out.begin(), out.end(), [&](const Unit& o) {
        return o.content == u.content && std::llabs(o.pts - at) <= tolerance;
      });
      if (!kept)
        faults << "subtitle stream " << hex(id) << ": the unit at input " << u.pts << " should stand at " << at
               << " and does not\n";
    }
    // The reverse check: each output unit must be some placed input unit with equal content within
    // the tolerance.
    for (const Unit& o : out) {
      const bool known = std::any_of(in.begin(), in.end(), [&](const Unit& u) {
        const int64_t at = placed(u.pts);
        return at >= 0 && o.content == u.content && std::llabs(o.pts - at) <= tolerance;
      });
      if (!known)
        faults << "subtitle stream " << hex(id) << ": the unit at output " << o.pts
               << " is no unit of the input at its place in the ranges\n";
    }
  }
  for (const auto& [id, out] : out_units)
    if (!in_units.count(id)) faults << "subtitle stream " << hex(id) << ": not in the input\n";
  return faults.str();
}

std::string audio_offset_faults(const std::vector<ProbedPacket>& input, const std::vector<ProbedPacket>& output,
                                const std::vector<TimeSpan>& spans, int64_t output_video_start) {
  std::ostringstream faults;
  const std::vector<int64_t> starts = range_starts(spans, output_video_start);
  // The PTS of the first video stream's pictures, of each audio stream's frames (with their
  // durations) by id.
  auto video_of = [](const std::vector<ProbedPacket>& packets) {
    std::vector<int64_t> pts;
    int32_t stream = -1;
    for (const ProbedPacket& p : packets)
      if (p.kind == 'v' && (stream < 0 || p.stream == stream)) {
        stream = p.stream;
        if (p.pts >= 0) pts.push_back(p.pts);
      }
    return pts;
  };
  auto audio_of = [](const std::vector<ProbedPacket>& packets) {
    std::map<int32_t, std::vector<std::pair<int64_t, int64_t>>> audio;
    for (const ProbedPacket& p : packets)
      if (p.kind == 'a' && p.pts >= 0) audio[p.id].push_back({p.pts, p.duration > 0 ? p.duration : 0});
    return audio;
  };
  // The first picture at or after t (before `end`), -1 when none.
  auto first_picture = [](const std::vector<int64_t>& pts, int64_t t, int64_t end) {
    int64_t best = -1;
    for (int64_t p : pts)
      if (p >= t && p < end && (best < 0 || p < best)) best = p;
    return best;
  };
  // The stamp of the first frame that plays at t (or after it), -1 when none.
  auto playing = [](const std::vector<std::pair<int64_t, int64_t>>& frames, int64_t t, int64_t d) {
    int64_t best = -1;
    for (auto [pts, duration] : frames)
      if (pts + (duration > 0 ? duration : d) > t && (best < 0 || pts < best)) best = pts;
    return best;
  };
  const std::vector<int64_t> in_video = video_of(input), out_video = video_of(output);
  // The picture period comes from the first input video packet with a duration, 3600 ticks when
  // none has one.
  int64_t period = 3600;
  for (const ProbedPacket& p : input)
    if (p.kind == 'v' && p.duration > 0) {
      period = p.duration;
      break;
    }
  const auto in_audio = audio_of(input), out_audio = audio_of(output);
  for (const auto& [id, in] : in_audio) {
    auto found = out_audio.find(id);
    if (found == out_audio.end()) {
      faults << "audio track " << hex(id) << ": not in the output\n";
      continue;
    }
    const auto& out = found->second;
    int64_t d = 0;
    for (auto [pts, duration] : in) d = std::max(d, duration);
    // The longest input frame is the allowed difference, with 2160 ticks when no frame has a
    // duration.
    if (d <= 0) d = 2160;
    for (size_t k = 0; k < spans.size(); ++k) {
      const int64_t in_t = first_picture(in_video, spans[k].from, spans[k].to);
      const int64_t length = spans[k].to - spans[k].from;
      // The output window is moved half a period earlier, so a picture placed just before the
      // range start is still found as its first.
      const int64_t out_t = first_picture(out_video, starts[k] - period / 2, starts[k] + length - period / 2);
      if (in_t < 0) continue;
      std::ostringstream where;
      where << "audio track " << hex(id) << " range " << k << ": ";
      if (out_t < 0) {
        faults << where.str() << "no picture in the output near " << starts[k] << "\n";
        continue;
      }
      const int64_t in_a = playing(in, in_t, d);
      // An input without sound over this range gives nothing to compare.
      if (in_a < 0 || in_a >= spans[k].to) continue;
      const int64_t out_a = playing(out, out_t, d);
      if (out_a < 0 || out_a >= out_t + length) {
        faults << where.str() << "no sound with the pictures from " << out_t << "\n";
        continue;
      }
      // The sound's distance from the first picture must agree within one frame: 300 ticks in the
      // input and 2700 in the output differ by 2400, a fault when d is 2160.
      if (std::llabs((out_a - out_t) - (in_a - in_t)) > d)
        faults << where.str() << "the sound stands " << (out_a - out_t) << " ticks from the first picture, in the input "
               << (in_a - in_t) << "\n";
    }
  }
  return faults.str();
}

std::string ffmpeg_warnings(const std::string& path) {
  std::string out;
  // The file is decoded to the null muxer with stderr folded into the captured output, so the text
  // is the warnings of a full decode.
  run("ffmpeg -nostdin -hide_banner -v warning -threads 1 -i " + sh_quote(path) + " -f null - 2>&1", &out);
  std::string kept;
  for (std::string line : lines_of(out)) {
    // "[mp2 @ 0x55...]" differs from run to run.
    const size_t at = line.find(" @ 0x");
    if (at != std::string::npos) {
      const size_t end = line.find(']', at);
      // Erases from " @ 0x" up to the ']', so "[mp2 @ 0x55ab]" becomes "[mp2]" and lines compare
      // equal between runs.
      if (end != std::string::npos) line.erase(at, end - at);
    }
    kept += line + "\n";
  }
  return kept;
}

std::string new_warnings(const std::string& input, const std::string& output) {
  const std::vector<std::string> in = lines_of(ffmpeg_warnings(input));
  const std::set<std::string> known(in.begin(), in.end());
  std::string added;
  // Output lines that also appear in the input's warnings are dropped however often they recur;
  // new ones are kept in order, each repeat included.
  for (const std::string& l : lines_of(ffmpeg_warnings(output)))
    if (!known.count(l)) added += l + "\n";
  return added;
}

}  // namespace testing_support
