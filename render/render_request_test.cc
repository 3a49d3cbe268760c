/*
 * Tests the request's pure helpers and planRender over real multipart bodies. FormBuilder writes a
 * multipart body and runs it through the same parser the handler uses, and the fixture points the
 * workspace root at a fresh temporary folder, so destination folders and fonts land there. The
 * plan tests rebuild the expected argument lists with the same helpers the planner calls, so they
 * check the order and choice of arguments rather than the filter text itself. Each returned plan
 * owns its temporary folder, which goes away when the plan is replaced.
 */
#include "render/render_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/http_testing.h"
#include "base/testing_files.h"
#include "render/captions.h"
#include "core/workspace.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// The leading bytes of each body are what the signature check accepts: the first two as
// recordings, the last as a picture. The text after them is filler, since saveMedia only inspects
// the head before copying the part.
const std::string kWebm = std::string("\x1a\x45\xdf\xa3", 4) + "webm-body";
const std::string kMp4 = std::string("\0\0\0\x18", 4) + "ftypisom-body";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";

// A parsed multipart form built from fields and files.
class FormBuilder {
 public:
  // Every part starts with "--" plus the boundary and ends with CRLF, so parts chain one after
  // another with no separator of their own.
  FormBuilder& field(const std::string& name, const std::string& value) {
    body_ += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
             "\r\n";
    return *this;
  }
  // The filename attribute makes the parser treat the part as a file, so the planner finds it
  // through form.file rather than form.value.
  FormBuilder& file(const std::string& name, const std::string& data) {
    body_ += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
             name + ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
    return *this;
  }
  // The closing delimiter is "--", the boundary, "--" and CRLF. Those are the 6 extra bytes
  // counted in contentLength beside the boundary itself.
  http::Form parse() const {
    http::testing::Exchange ex("POST", "/api/video/render", body_ + "--" + kBoundary + "--\r\n");
    ex.req.headers.set("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    ex.req.contentLength = static_cast<int64_t>(body_.size() + kBoundary.size() + 6);
    Result<http::Form> f = http::parseMultipart(ex.req, 64 << 20);
    // On a parse failure the test is flagged, and an empty Form is returned so later checks fail
    // instead of the test crashing.
    EXPECT_TRUE(f.has_value());
    return f ? std::move(*f) : http::Form{};
  }

 private:
  // The boundary must not occur inside any field value or file body, or the parser would split the
  // part there.
  const std::string kBoundary = "renderTestBoundary1234";
  std::string body_;
};

// The two tables normalise differently. crfForQuality matches exact text, so "Web", " web " and
// "SOCIAL" fall through to 20. shrinkCRF trims and lower-cases first, so " WebLow " gives 29 and "
// VEXA " gives 0. "web low" keeps its inner space and stays unknown, giving 26.
TEST(QualityTables, ExactTextForTheCrfTrimmedLowerCaseForTheShrink) {
  struct Case {
    const char* quality;
    const char* crf;
    int shrink;
  };
  const Case cases[] = {
      {"vexa", "17", 0},      {"web", "23", 26},   {"social", "20", 23}, {"weblow", "28", 29},
      {"", "20", 26},         {"other", "20", 26}, {"Web", "20", 26},    {" web ", "20", 26},
      {" WebLow ", "20", 29}, {" VEXA ", "20", 0}, {"SOCIAL", "20", 23}, {"web low", "20", 26},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crfForQuality(c.quality), c.crf) << "[" << c.quality << "]";
    EXPECT_EQ(shrinkCRF(c.quality), c.shrink) << "[" << c.quality << "]";
  }
}

// Traces through renderOutputName. "a.mp4.gif" loses only its last ending, then gets the default
// ".mp4". ".mp4" passes the empty check first and only then loses its ending, which leaves "" plus
// ".mp4". "sub/dir/" leaves nothing after the last slash, and "a/.." leaves "..", so both become
// "video-final". " name \t" with "GIF" yields mp4, because only exact "gif" asks for a GIF.
TEST(RenderOutputName, ExtensionRulesAndSafeNames) {
  struct Case {
    std::string name;
    bool webmFinal;
    const char* format;
    const char* want;
  };
  const std::string long250(250, 'a');
  // Bytes 199 and 200 hold the two bytes of "é". The cut at 200 lands on a continuation byte, so
  // it steps back to 199 and drops the whole character along with the tail.
  const std::string accents = std::string(199, 'b') + "é" + "tail";  // "é" straddles byte 200
  const Case cases[] = {
      {"Demo.MP4", false, "mp4", "Demo.mp4"},
      {"clip.webm", false, "gif", "clip.gif"},
      {"a.mp4.gif", false, "", "a.mp4.mp4"},
      {"", false, "", "video-final.mp4"},
      {"   ", false, "", "video-final.mp4"},
      {" name \t", false, "GIF", "name.mp4"},
      {"x.gif", true, "gif", "x.webm"},
      {".mp4", false, "", ".mp4"},
      {"../../etc/passwd", false, "", "passwd.mp4"},
      {"sub/dir/", false, "", "video-final.mp4"},
      {"a/..", false, "", "video-final.mp4"},
      {".", false, "", "video-final.mp4"},
      {"C:\\Users\\eu\\Aula 1.webm", false, "", "Aula 1.mp4"},
      // Work-file shapes of older versions are plain names now.
      {"entrega.tmp", false, "", "entrega.tmp.mp4"},
      {"x.part", true, "", "x.part.webm"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = renderOutputName(c.name, c.webmFinal, c.format);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The 250 a's lose their ".mp4" ending first, are then cut to 200 bytes, and get the extension
  // back: 204 bytes in all.
  EXPECT_EQ(*renderOutputName(long250 + ".mp4", false, ""), std::string(200, 'a') + ".mp4");
  EXPECT_EQ(*renderOutputName(accents, false, ""), std::string(199, 'b') + ".mp4");
  // The NUL check runs on the raw value, before trimming or the slash cut, so it also catches a
  // NUL inside a folder part.
  EXPECT_EQ(renderOutputName(std::string("a\0b", 3), false, "").error().text, "Envio inválido.");
  // The work marker, in any case and behind any folder part, would have the video swept.
  for (const char* reserved : {".zm-tmp-x", ".ZM-out-entrega.mp4", "pasta/.Zm-part-a", "a\\.zm-"})
    EXPECT_EQ(renderOutputName(reserved, false, "").error().text, "Nome de arquivo inválido.") << reserved;
}

// Anything that does not parse as one whole JSON array gives no list: "[", a lone object, "null",
// or an array followed by text. Inside the array, a non-object element or a wrongly typed field
// still yields an entry holding zero values. The "PATH" case shows the key lookup ignores case.
TEST(ParseRenderDocs, KeepsWhatCanBeRead) {
  struct Case {
    std::string text;
    std::vector<RenderDoc> want;
  };
  const Case cases[] = {
      {"", {}},
      {"[", {}},
      {R"({"path":"a.md"})", {}},
      {"null", {}},
      {R"([{"path":"notes/a.md","seconds":12.9},{"PATH":"b.md"}])", {{"notes/a.md", 12.9}, {"b.md", 0}}},
      {R"([{"path":"a.md","seconds":"x"}])", {{"a.md", 0}}},
      {R"([{"path":7,"seconds":3}])", {{"", 3}}},
      {R"([1, {"path":"c.md"}])", {{"", 0}, {"c.md", 0}}},
      {R"([{"path":"a.md"}] trailing)", {}},
  };
  for (const Case& c : cases) {
    std::vector<RenderDoc> got = parseRenderDocs(c.text);
    ASSERT_EQ(got.size(), c.want.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, c.want[i].path) << c.text;
      EXPECT_EQ(got[i].seconds, c.want[i].seconds) << c.text;
    }
  }
}

// setRoot makes the temporary folder the workspace, so "dir" values resolve and get created under
// it, and the font folder is looked up there.
class PlanRenderTest : public ::testing::Test {
 protected:
  void SetUp() override { setRoot(ws.path()); }
  TempDir ws;
};

// Covers the full server composition: a camera with its mask and frame, two clips whose lengths
// sum to 1 + 1.5 = 2.5 seconds, and a caption. The "weblow" preset gives a CRF of 28, and the
// padded " out/sub " is trimmed before it is created.
TEST_F(PlanRenderTest, ServerCompositionWithCameraFrameCaptionsAndFonts) {
  // Both fonts in place, so the font check finds nothing to download (tests stay on this host).
  fs::create_directories(ws / ".vexa-fonts");
  std::ofstream(ws / ".vexa-fonts/Lato-Regular.ttf") << "font";
  std::ofstream(ws / ".vexa-fonts/Lato-Bold.ttf") << "font";
  const std::string params = R"({"quality":"weblow","canvasW":640,"canvasH":360,"screenW":480,"screenH":270,
    "screenX":80,"screenY":45,"hasCamera":true,"camX":500,"camY":250,"camW":120,"camH":90,"frameMargin":4,
    "clips":[{"start":0,"end":1},{"start":2,"end":3.5}],"screenHasAudio":true,"audioVolume":1,
    "captions":[{"start":0.5,"end":2.5,"text":"olá"}]})";
  http::Form form = FormBuilder()
                        .field("params", params)
                        .field("dir", " out/sub ")
                        .field("name", "Aula.MP4")
                        .field("docs", R"([{"path":"notes/a.md","seconds":2.5}])")
                        .file("screen", kWebm)
                        .file("camera", kWebm)
                        .file("bg", kPng)
                        .file("screenMask", kPng)
                        .file("cameraMask", kPng)
                        .file("cameraFrame", kPng)
                        .file("music", "ID3-music")
                        .parse();
  Result<RenderPlan> plan = planRender(form, "/usr/bin/ffmpeg");
  ASSERT_TRUE(plan.has_value()) << plan.error().text;
  const std::string t = plan->tmpDir;
  EXPECT_TRUE(fs::path(t).filename().string().starts_with("vexa-render-")) << t;
  EXPECT_EQ(plan->dirAbs, ws / "out/sub");
  EXPECT_EQ(plan->dirRel, "out/sub");
  EXPECT_TRUE(fs::is_directory(ws / "out/sub"));
  EXPECT_EQ(plan->name, "Aula.mp4");
  EXPECT_EQ(plan->bin, "/usr/bin/ffmpeg");
  EXPECT_FALSE(plan->skipTranscode);
  EXPECT_FALSE(plan->shrinking);
  EXPECT_DOUBLE_EQ(plan->clipDur, 2.5);
  EXPECT_EQ(plan->outPath, t + "/final.mp4");
  ASSERT_EQ(plan->docs.size(), 1u);
  EXPECT_EQ(plan->docs[0].path, "notes/a.md");
  EXPECT_EQ(readFile(plan->musicPath), "ID3-music");
  EXPECT_EQ(readFile(t + "/tela.webm"), kWebm);
  EXPECT_EQ(readFile(t + "/cameraFrame.png"), kPng);

  VideoRenderParams p = plan->p;
  // The filter is rebuilt with the inputs planServerPass would pass, so only the surrounding
  // arguments and the caption suffix are compared here.
  RenderFilter f = buildRenderFilter(p, {t + "/tela.webm", t + "/camera.webm", t + "/bg.png", t + "/screenMask.png",
                                         t + "/cameraMask.png", t + "/cameraFrame.png", true, true, 30});
  std::vector<std::string> want = {"-progress", "pipe:1", "-nostats", "-y", "-copyts"};
  want.insert(want.end(), f.inputs.begin(), f.inputs.end());
  // The subtitle filter is chained onto [outv] and produces [outvsub]. The video map then points
  // at that new label, and the fontsdir is the workspace font folder.
  want.insert(want.end(), {"-filter_complex",
                           f.filter + ";[outv]ass=filename=" + t + "/captions.ass:fontsdir=" + ws.path() +
                               "/.vexa-fonts[outvsub]",
                           "-map",
                           "[outvsub]",
                           "-map",
                           "[a0]",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "192k",
                           "-ar",
                           "48000",
                           "-c:v",
                           "libx264",
                           "-crf",
                           "28",
                           "-preset",
                           "medium",
                           "-pix_fmt",
                           "yuv420p",
                           "-movflags",
                           "+faststart",
                           t + "/final.mp4"});
  EXPECT_EQ(plan->args, want);
  EXPECT_EQ(readFile(t + "/captions.ass"), buildCaptionsASS(p.captions, p.clipList(), 640, 360));
  struct stat st;
  ASSERT_EQ(stat((t + "/captions.ass").c_str(), &st), 0);
  // The file is written with mode 0644, narrowed by the process umask. umask(umask(0)) reads the
  // current mask and puts it back.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~umask(umask(0)));

  // The plan owns the temporary folder.
  plan = fail("gone");
  EXPECT_FALSE(fs::exists(t));
}

// No cameraMask is sent, so hasCam stays false. The camera input and its frame are dropped,
// leaving three inputs. With audioVolume 0 there is no audio label, so "-an" follows the video
// map. "WEB" fails the exact-text CRF match and gets 20, no clips give a clipDur of 0, and no
// music part leaves musicPath empty.
TEST_F(PlanRenderTest, CameraNeedsItsMaskAndSilentCompositionsHaveNoAudio) {
  http::Form form =
      FormBuilder()
          .field("params", R"({"canvasW":64,"canvasH":36,"screenW":64,"screenH":36,"hasCamera":true,
                                             "cameraHasAudio":true,"audioVolume":0,"quality":"WEB"})")
          .file("screen", kWebm)
          .file("camera", kWebm)
          .file("bg", kPng)
          .file("screenMask", kPng)
          .file("cameraFrame", kPng)
          .parse();
  Result<RenderPlan> plan = planRender(form, "ffmpeg");
  ASSERT_TRUE(plan.has_value()) << plan.error().text;
  const std::string t = plan->tmpDir;
  const std::vector<std::string>& a = plan->args;
  EXPECT_EQ(std::count(a.begin(), a.end(), "-i"), 3);
  EXPECT_EQ(std::find(a.begin(), a.end(), t + "/camera.webm"), a.end());
  auto an = std::find(a.begin(), a.end(), "-an");
  ASSERT_NE(an, a.end());
  EXPECT_EQ(*(an - 1), "[outv]");
  EXPECT_EQ(std::find(a.begin(), a.end(), "-c:a"), a.end());
  auto crf = std::find(a.begin(), a.end(), "-crf");
  ASSERT_NE(crf, a.end());
  EXPECT_EQ(*(crf + 1), "20");
  EXPECT_DOUBLE_EQ(plan->clipDur, 0);
  EXPECT_EQ(plan->name, "video-final.mp4");
  EXPECT_EQ(plan->musicPath, "");
}

// The client-composite decision table. For an MP4, shrinking needs shrink, a CRF above 0, a format
// that may shrink and ffmpeg. "vexa" maps to 0 unless shrinkCrf overrides it, and "gif" forbids
// shrinking. A WebM is transcoded with ffmpeg, and without it becomes the output as a WebM.
TEST_F(PlanRenderTest, ClientCompositePasses) {
  struct Case {
    const char* name;
    std::string composite;
    std::string params;
    std::string bin;
    bool skip, shrinking;
    std::string crfArg;  // "" when no pass
    std::string outName, out;
  };
  const Case cases[] = {
      {"mp4, shrink with the preset's crf", kMp4, R"({"composited":true,"shrink":true,"quality":" WebLow "})",
       "ff", false, true, "29", "video-final.mp4", "final.mp4"},
      {"mp4, explicit shrink crf", kMp4,
       R"({"composited":true,"shrink":true,"shrinkCrf":31,"quality":"vexa"})", "ff", false, true, "31",
       "video-final.mp4", "final.mp4"},
      {"mp4, vexa means no shrink", kMp4, R"({"composited":true,"shrink":true,"quality":"vexa"})", "ff", true,
       false, "", "video-final.mp4", "final.mp4"},
      {"mp4, no shrink asked", kMp4, R"({"composited":true,"quality":"web"})", "ff", true, false, "",
       "video-final.mp4", "final.mp4"},
      {"mp4, gif means no shrink", kMp4, R"({"composited":true,"shrink":true,"format":"gif"})", "ff", true,
       false, "", "video-final.gif", "final.mp4"},
      {"mp4, no ffmpeg", kMp4, R"({"composited":true,"shrink":true})", "", true, false, "", "video-final.mp4",
       "final.mp4"},
      {"webm, transcode", kWebm, R"({"composited":true,"quality":"vexa","format":"GIF"})", "ff", false, false,
       "17", "video-final.mp4", "final.mp4"},
      {"webm, no ffmpeg stays webm", kWebm, R"({"composited":true,"format":"mp4"})", "", true, false, "",
       "video-final.webm", "final.webm"},
      // Only exactly "gif" asks for a GIF: in capitals it needs no ffmpeg and gives a video.
      {"mp4, GIF in capitals without ffmpeg", kMp4, R"({"composited":true,"format":"GIF"})", "", true, false,
       "", "video-final.mp4", "final.mp4"},
      {"webm, GIF in capitals without ffmpeg", kWebm, R"({"composited":true,"format":"GIF"})", "", true, false,
       "", "video-final.webm", "final.webm"},
  };
  for (const Case& c : cases) {
    http::Form form = FormBuilder().field("params", c.params).file("composited", c.composite).parse();
    Result<RenderPlan> plan = planRender(form, c.bin);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().text;
    const std::string t = plan->tmpDir;
    EXPECT_EQ(plan->skipTranscode, c.skip) << c.name;
    EXPECT_EQ(plan->shrinking, c.shrinking) << c.name;
    EXPECT_EQ(plan->name, c.outName) << c.name;
    EXPECT_EQ(plan->outPath, t + "/" + c.out) << c.name;
    EXPECT_EQ(plan->compPath, t + "/composited.webm") << c.name;
    // compBytes is recorded only for a shrink, and then equals the saved composite's size.
    EXPECT_EQ(plan->compBytes, c.shrinking ? static_cast<int64_t>(kMp4.size()) : 0) << c.name;
    if (c.crfArg.empty()) {
      EXPECT_TRUE(plan->args.empty()) << c.name;
      continue;
    }
    // One pass over the composite: the shrink keeps its audio and spaces keyframes, the
    // transcode encodes the audio.
    std::vector<std::string> want = {"-progress", "pipe:1", "-nostats", "-y", "-format_whitelist",
                                     "matroska,webm,mov,mp4", "-protocol_whitelist", "file", "-i",
                                     t + "/composited.webm", "-fps_mode", "vfr", "-c:v", "libx264", "-crf",
                                     c.crfArg, "-preset", "medium", "-pix_fmt", "yuv420p"};
    if (c.shrinking) {
      want.insert(want.end(), {"-g", "120", "-keyint_min", "30", "-c:a", "copy"});
    } else {
      want.insert(want.end(), {"-c:a", "aac", "-b:a", "192k", "-ar", "48000"});
    }
    want.insert(want.end(), {"-movflags", "+faststart", t + "/final.mp4"});
    EXPECT_EQ(plan->args, want) << c.name;
  }
}

// The composite's held picture goes right after its input, in both passes.
TEST(ClientPassArgs, HeldPictureAfterTheInput) {
  // The prefix includes the format and protocol whitelists that appendMediaInput places before
  // "-i".
  const std::vector<std::string> input = {"-y", "-format_whitelist", "matroska,webm,mov,mp4", "-protocol_whitelist",
                                          "file", "-i", "/t/c.webm", "-vf", "P", "-fps_mode", "vfr"};
  for (const auto& args : {transcodeArgs("/t/c.webm", "P", "23", "/t/o.mp4"), shrinkArgs("/t/c.webm", "P", 28, "/t/o.mp4")}) {
    ASSERT_GE(args.size(), input.size());
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + input.size()), input);
    EXPECT_EQ(args.back(), "/t/o.mp4");
  }
  // Without a picture nothing is inserted, so "-fps_mode" directly follows the input path.
  // Counting from "-y" at 0, the path sits at 6 and "-fps_mode" at 7.
  EXPECT_EQ(transcodeArgs("/t/c.webm", "", "23", "/t/o.mp4")[7], "-fps_mode");
}

// The output-format check runs before any upload is read. So a lowercase "gif" without ffmpeg is
// refused with that format's own message even though the form holds no files.
TEST_F(PlanRenderTest, OnlyALowerCaseGifNeedsFfmpegBeforeAnythingElse) {
  http::Form gif = FormBuilder().field("params", R"({"format":"gif"})").parse();
  Result<RenderPlan> plan = planRender(gif, "");
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().text, "Exportar GIF precisa do renderizador (ffmpeg) — instale-o e tente de novo.");

  // "GIF" passes that check; the server composition then refuses for its own reason.
  http::Form upper = FormBuilder().field("params", R"({"format":"GIF"})").parse();
  // "GIF" is not a GIF request, and with composited false the server path refuses because ffmpeg
  // is missing.
  plan = planRender(upper, "");
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().text,
            "Este export precisa do renderizador (ffmpeg) — instale-o ou use o caminho padrão (WebCodecs).");
}

// The camera part lacks a recording signature, so saveMedia refuses it and leaves no file behind,
// while the screen track is kept. With tracksInPlace set, neither track is saved at all.
TEST_F(PlanRenderTest, ClientTracksAreKeptOnlyWhenNotInPlaceAndWhenTheyAreMedia) {
  http::Form form = FormBuilder()
                        .field("params", R"({"composited":true,"hasCamera":true})")
                        .file("composited", kMp4)
                        .file("screen", kWebm)
                        .file("camera", "#EXTM3U\nfile:///etc/passwd\n")
                        .parse();
  Result<RenderPlan> plan = planRender(form, "");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(readFile(plan->screenPath), kWebm);
  EXPECT_FALSE(fs::exists(plan->camPath));

  http::Form inPlace = FormBuilder()
                           .field("params", R"({"composited":true,"tracksInPlace":true})")
                           .file("composited", kMp4)
                           .file("screen", kWebm)
                           .parse();
  plan = planRender(inPlace, "");
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(fs::exists(plan->screenPath));
}

// The name is checked only after the uploads are saved, so the refusal still arrives through
// planRender with the same text as the direct call.
TEST_F(PlanRenderTest, ANulInTheNameIsRefused) {
  http::Form form = FormBuilder()
                        .field("params", R"({"composited":true})")
                        .field("name", std::string("a\0b", 3))
                        .file("composited", kMp4)
                        .parse();
  Result<RenderPlan> plan = planRender(form, "");
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().text, "Envio inválido.");
}

}  // namespace
}  // namespace zm
