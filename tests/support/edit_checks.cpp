#include "support/edit_checks.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "support/test_support.h"

namespace testing_support {

namespace {

// The fields key=value of one line of ffprobe's compact output.
std::map<std::string, std::string> fields_of(const std::string& line) {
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
  if (it == f.end() || it->second.empty() || it->second == "N/A") return -1;
  return std::atoll(it->second.c_str());
}

// Offset and clock reference (27 MHz) of every pack header, walking packets by their lengths.
std::vector<std::pair<size_t, int64_t>> pack_clocks(const std::vector<uint8_t>& b) {
  std::vector<std::pair<size_t, int64_t>> packs;
  size_t i = 0;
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
      if ((p[0] & 0xC0) == 0x40) {
        const int64_t base = (int64_t(p[0] >> 3) & 7) << 30 | int64_t(p[0] & 3) << 28 | int64_t(p[1]) << 20 |
                             int64_t(p[2] >> 3) << 15 | int64_t(p[2] & 3) << 13 | int64_t(p[3]) << 5 | (p[4] >> 3);
        scr = base * 300 + ((p[4] & 3) << 7 | p[5] >> 1);
        length = 14 + (b[i + 13] & 7);
      } else {
        scr = ((int64_t(p[0] >> 1) & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 |
               int64_t(p[3]) << 7 | (p[4] >> 1)) * 300;
        length = 12;
      }
      packs.push_back({i, scr});
      i += length;
    } else if (code >= 0xBB) {
      i += 6 + (size_t(b[i + 4]) << 8 | b[i + 5]);
    } else {
      ++i;
    }
  }
  return packs;
}

}  // namespace

std::vector<ProbedPacket> probe_packets(const std::string& path) {
  std::string out;
  run("ffprobe -v error -show_data_hash MD5 -show_entries "
      "packet=stream_index,codec_type,pts,dts,duration,data_hash -of compact=p=0 " +
          sh_quote(path),
      &out);
  std::vector<ProbedPacket> packets;
  for (const std::string& line : lines_of(out)) {
    const auto f = fields_of(line);
    auto type = f.find("codec_type");
    if (type == f.end() || type->second.empty()) continue;
    ProbedPacket p;
    p.stream = static_cast<int32_t>(number(f, "stream_index"));
    p.kind = type->second[0];
    p.pts = number(f, "pts");
    p.dts = number(f, "dts");
    p.duration = number(f, "duration");
    auto hash = f.find("data_hash");
    p.md5 = hash == f.end() ? "" : hash->second;
    packets.push_back(p);
  }
  return packets;
}

std::vector<ProbedPicture> probe_pictures(const std::string& path) {
  std::string out;
  run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type,pts,best_effort_timestamp,repeat_pict "
      "-of compact=p=0 " +
          sh_quote(path),
      &out);
  std::vector<ProbedPicture> pictures;
  for (const std::string& line : lines_of(out)) {
    const auto f = fields_of(line);
    auto type = f.find("pict_type");
    if (type == f.end() || type->second.empty()) continue;
    int64_t pts = number(f, "pts");
    if (pts < 0) pts = number(f, "best_effort_timestamp");
    pictures.push_back({type->second[0], pts, static_cast<int32_t>(number(f, "repeat_pict"))});
  }
  return pictures;
}

std::string stamp_faults(const std::vector<ProbedPacket>& packets) {
  std::ostringstream faults;
  std::map<int32_t, int64_t> last;  // per stream: video DTS, audio PTS
  std::map<int32_t, size_t> index;
  for (const ProbedPacket& p : packets) {
    const size_t n = index[p.stream]++;
    if (p.pts >= 0 && p.dts >= 0 && p.pts < p.dts)
      faults << "stream " << p.stream << " packet " << n << ": PTS " << p.pts << " before DTS " << p.dts << "\n";
    // A packet without a stamp of its own gets one guessed by ffprobe; only real ones count.
    if (p.pts < 0) continue;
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
  const auto packs = pack_clocks(b);
  for (size_t k = 1; k < packs.size(); ++k)
    if (packs[k].second < packs[k - 1].second)
      faults << "pack at " << packs[k].first << ": SCR " << packs[k].second << " after " << packs[k - 1].second << "\n";
  return faults.str();
}

int64_t largest_clock_burst(const std::vector<uint8_t>& bytes) {
  const auto packs = pack_clocks(bytes);
  int64_t largest = 0, run = 0;
  for (size_t k = 0; k < packs.size(); ++k) {
    const size_t end = k + 1 < packs.size() ? packs[k + 1].first : bytes.size();
    const int64_t size = static_cast<int64_t>(end - packs[k].first);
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
    const int64_t d = in.front()->duration > 0 ? in.front()->duration : 2160;
    // Where each range begins in the output's time.
    std::vector<int64_t> starts;
    int64_t at = output_video_start;
    size_t wanted = 0;
    for (const TimeSpan& s : spans) {
      starts.push_back(at);
      at += s.to - s.from;
      for (const ProbedPacket* p : in)
        if (p->pts >= s.from && p->pts < s.to) ++wanted;
    }
    const int64_t size_diff = static_cast<int64_t>(out.size()) - static_cast<int64_t>(wanted);
    if (size_diff > static_cast<int64_t>(spans.size()) || -size_diff > static_cast<int64_t>(spans.size()))
      faults << "stream " << stream << ": " << out.size() << " audio frames, the input has " << wanted
             << " over the ranges\n";
    size_t shown = 0;
    for (size_t n = 0; n < out.size(); ++n) {
      const ProbedPacket& o = *out[n];
      bool found = false;
      for (size_t k = 0; k < spans.size() && !found; ++k) {
        const int64_t length = spans[k].to - spans[k].from;
        if (o.pts < starts[k] - d || o.pts >= starts[k] + length + d) continue;
        const int64_t expected = spans[k].from + (o.pts - starts[k]);
        for (const ProbedPacket* p : in)
          if (p->md5 == o.md5 && p->pts >= spans[k].from - d && p->pts < spans[k].to + d &&
              std::llabs(p->pts - expected) <= d) {
            found = true;
            break;
          }
      }
      if (!found && shown++ < 5)
        faults << "stream " << stream << " frame " << n << " at " << o.pts
               << ": no such frame of the input at its place in the ranges\n";
    }
  }
  return faults.str();
}

std::string ffmpeg_warnings(const std::string& path) {
  std::string out;
  run("ffmpeg -nostdin -hide_banner -v warning -threads 1 -i " + sh_quote(path) + " -f null - 2>&1", &out);
  std::string kept;
  for (std::string line : lines_of(out)) {
    // "[mp2 @ 0x55...]" differs from run to run.
    const size_t at = line.find(" @ 0x");
    if (at != std::string::npos) {
      const size_t end = line.find(']', at);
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
  for (const std::string& l : lines_of(ffmpeg_warnings(output)))
    if (!known.count(l)) added += l + "\n";
  return added;
}

}  // namespace testing_support
