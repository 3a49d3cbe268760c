/*
 * Produces everything needed to burn captions into a server render. Caption times are moved from
 * source time onto the output timeline of the kept clips, an ASS v4+ script is written with one
 * style scaled to the output height, and text is escaped at each layer it passes through: ASS
 * dialogue, ffmpeg filter option, and -filter_complex graph. assFilterOptions escapes paths for
 * the option level, and appendAssFilter escapes that option text again for the graph and moves the
 * video label onto the new output. Font files are fetched into a folder by one shared HTTP client
 * under a process-wide mutex.
 */
#include "render/captions.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "core/download.h"
#include "core/layout.h"
#include "core/upload_store.h"
#include "core/workspace.h"

namespace zm {

namespace {

// A double cut toward zero into int64, saturating at the ends (an out-of-range conversion is
// undefined behaviour, and client numbers can be anything).
int64_t truncSat(double v) {
  if (std::isnan(v)) return 0;
  // 9.2e18 lies just under INT64_MAX (about 9.223e18), so every value that reaches the cast fits
  // in int64.
  if (v >= 9.2e18) return INT64_C(9200000000000000000);
  if (v <= -9.2e18) return -INT64_C(9200000000000000000);
  return static_cast<int64_t>(v);
}

// Fetches url into `path` through its part file. True when the file is in place; a failure is
// logged with its reason, once per attempt.
bool downloadFont(http::Client& client, const std::string& url, const std::string& path) {
  DownloadSpec spec;
  spec.url = url;
  spec.target = path;
  Result<> r = downloadToPart(client, spec);
  if (!r)
    logf("[render] fonte %s não baixada: %s", cleanLogText(baseName(path)).c_str(),
         cleanLogText(r.error().text).c_str());
  return r.has_value();
}

}  // namespace

double srcToOutSec(double t, const std::vector<VideoClip>& clips) {
  if (clips.empty()) return t;
  double sum = 0;
  for (const VideoClip& c : clips) {
    // With clips [2,5] and [8,10]: t=1 gives 0, t=3 gives 1, t=6 falls in the cut and gives 3
    // (where [8,10] begins), t=9 gives 4, and t=12 gives 5.
    if (t < c.start) return sum;
    if (t <= c.end) return sum + t - c.start;
    sum += c.end - c.start;
  }
  return sum;
}

std::string assTime(double seconds) {
  // Written as a negated comparison so that NaN also becomes 0.
  if (!(seconds > 0)) seconds = 0;
  // 3725.456 s gives 372546 cs, so h=1, rest=12546, minutes 2, seconds 5, hundredths 46:
  // "1:02:05.46".
  int64_t cs = truncSat(seconds * 100 + 0.5);
  long long h = cs / 360000;
  int rest = static_cast<int>(cs % 360000);
  char buf[64];
  snprintf(buf, sizeof buf, "%lld:%02d:%02d.%02d", h, rest / 6000, rest % 6000 / 100, rest % 100);
  return buf;
}

std::string assEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned copy keeps UTF-8 bytes of 0x80 and above out of the control test; with a signed
    // char they would compare below 0x20 and turn into spaces.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\u2060";
    } else if (c == '{') {
      out += '(';
    } else if (c == '}') {
      out += ')';
    } else if (u < 0x20 || u == 0x7f) {
      out += ' ';
    } else {
      out += c;
    }
  }
  // Trimming runs after controls became spaces, so a leading or trailing newline disappears too.
  return trimSpace(out);
}

std::string assFilterEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    // For example, C:\a'b becomes C\:\\a\'b.
    if (c == '\\' || c == ':' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::string filterGraphEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') out += '\\';
    out += c;
  }
  return out;
}

std::string assFilterOptions(const std::string& captionsPath, const std::string& fontsDir) {
  std::string opt = "filename=" + assFilterEscape(captionsPath);
  if (!fontsDir.empty()) opt += ":fontsdir=" + assFilterEscape(fontsDir);
  return opt;
}

void appendAssFilter(RenderFilter& f, const std::string& options) {
  // The graph gets a new chain that reads the current video label and ends in "[outvsub]"; later
  // filters must read the label, not a fixed name.
  f.filter += ";" + f.videoLabel + "ass=" + filterGraphEscape(options) + "[outvsub]";
  f.videoLabel = "[outvsub]";
}

std::string buildCaptionsASS(const std::vector<CaptionSeg>& captions, const std::vector<VideoClip>& clips,
                             int64_t w, int64_t h) {
  const double hd = static_cast<double>(h);
  // For h=1080: font 49, outline 6, vertical margin 65; with w=1920 the side margins are 192. For
  // h=240, the values 11 and 1 are raised to the floors of 14 and 2.
  int64_t fontSize = truncSat(hd * 0.045 + 0.5);
  if (fontSize < 14) fontSize = 14;
  int64_t outline = truncSat(hd * 0.006 + 0.5);
  if (outline < 2) outline = 2;
  const int64_t marginV = truncSat(hd * 0.06 + 0.5);
  const int64_t marginSide = truncSat(static_cast<double>(w) * 0.1);

  char buf[512];
  std::string out;
  out += "[Script Info]\n";
  out += "ScriptType: v4.00+\n";
  out += "WrapStyle: 0\n";
  out += "ScaledBorderAndShadow: yes\n";
  snprintf(buf, sizeof buf, "PlayResX: %lld\nPlayResY: %lld\n", static_cast<long long>(w),
           static_cast<long long>(h));
  out += buf;
  out += "\n[V4+ Styles]\n";
  out +=
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
      "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
      "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
  // Colours use ASS &HAABBGGRR order. BorderStyle 3 draws a box in BackColour (alpha 0x60) behind
  // the text, and Alignment 2 places it at the bottom centre.
  snprintf(buf, sizeof buf,
           "Style: Legenda,Lato,%lld,&H00FFFFFF,&H00FFFFFF,&H00000000,&H60000000,-1,0,0,0,100,100,0,0,3,"
           "%lld,0,2,%lld,%lld,%lld,1\n",
           static_cast<long long>(fontSize), static_cast<long long>(outline),
           static_cast<long long>(marginSide), static_cast<long long>(marginSide),
           static_cast<long long>(marginV));
  out += buf;
  out += "\n[Events]\n";
  out += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (const CaptionSeg& c : captions) {
    std::string text = assEscapeText(c.text);
    if (text.empty()) continue;
    double a = srcToOutSec(c.start, clips);
    double b = srcToOutSec(c.end, clips);
    // A caption that lies wholly inside a cut maps both ends to one point, giving a length of 0,
    // so it is dropped; a NaN length also fails this test.
    if (!(b - a >= 0.05)) continue;
    out += "Dialogue: 0," + assTime(a) + "," + assTime(b) + ",Legenda,,0,0,0,," + text + "\n";
  }
  return out;
}

const FontTable& captionFontURLs() {
  static const FontTable table = {
      {"Lato-Regular.ttf", "https://raw.githubusercontent.com/google/fonts/main/ofl/lato/Lato-Regular.ttf"},
      {"Lato-Bold.ttf", "https://raw.githubusercontent.com/google/fonts/main/ofl/lato/Lato-Bold.ttf"},
  };
  return table;
}

std::string ensureCaptionFontIn(const std::string& folder, const FontTable& table) {
  // One at a time: two captioned requests would otherwise write the same part file.
  static std::mutex mu;
  // The client and mutex are static, so every call shares them. A caller waits behind another's
  // downloads, each limited to 30 s.
  static http::Client client(http::ClientOptions{.total = std::chrono::seconds(30)});
  std::lock_guard<std::mutex> lock(mu);
  (void)makeDirs(folder);  // a folder that cannot be made shows as failed downloads
  bool any = false;
  for (const auto& [name, url] : table) {
    const std::string path = folder + "/" + name;
    // The size check comes first, so a font already present skips the network. Any one font in
    // place is enough to return the folder.
    if (regularFileSize(path) > 0 || downloadFont(client, url, path)) any = true;
  }
  return any ? folder : "";
}

std::string ensureCaptionFont() {
  return ensureCaptionFontIn(root() + "/" + std::string(layout::kFontsDir), captionFontURLs());
}

}  // namespace zm
