// Transcription over real HTTP with the stand-in whisper-cli first on PATH: the status shapes,
// the refusals in the order the endpoint checks them, a transcript snapped against a generated
// WAV, and the work folder removed on every path.
#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"
#include "transcribe/wav_testing.h"

namespace zm::testing {
namespace {

const std::string kFakes = ZM_SOURCE_DIR "/tests/fakes";

// A server whose PATH may start with the stand-in recogniser, steered through `ctl`, with its
// own temporary folder so that work folders and spilled uploads can be counted.
struct Rig {
  TempDir ctl;
  // Passed as TMPDIR, so every work folder and spilled upload the server makes lands here, where
  // leftovers() can see it.
  TempDir tmp;
  Server server;
  // ctl and tmp are declared before server, so both folders already exist when the server is
  // started with their paths. Without the tool, PATH is only /usr/bin:/bin.
  explicit Rig(bool withTool)
      : server(ServerOptions{.env = {{"PATH", (withTool ? kFakes + ":" : std::string()) + "/usr/bin:/bin"},
                                     {"ZM_FAKE_WHISPER_DIR", ctl.path()},
                                     {"TMPDIR", tmp.path()}}}) {}

  // Writes a model file of `size` bytes under the server's .whisper folder. Only the name and size
  // matter here; the content is filler.
  void addModel(const std::string& name, size_t size) { writeFile(server.path(".whisper/" + name), std::string(size, 'm')); }

  // Posts `data` as a multipart file named fala.wav under `field`, so a wrong field name can be
  // tried as easily as the right one.
  HttpReply upload(const std::string& field, const std::string& data) {
    Multipart form;
    form.file(field, "fala.wav", data, "audio/wav");
    return server.request("POST", "/api/transcribe/segments", form.body(), {{"Content-Type", form.contentType()}});
  }

  // Entries left in the server's temporary folder; the server's own folder there is looked into.
  std::vector<std::string> leftovers() const {
    // Walks tmp and, one level down, only the server's own folder; any entry found there is
    // reported, not entered. Example: tmp/zemlo-42-x/zv-whisper-1 gives {"zv-whisper-1"}, and a
    // stray tmp/foo gives {"foo"}.
    std::vector<std::string> names;
    const std::string own = "zemlo-" + std::to_string(server.pid()) + "-";
    std::vector<std::string> dirs = {tmp.path()};
    // Indexes instead of iterating, because push_back on dirs during the loop would invalidate
    // iterators.
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (DIR* d = opendir(dirs[i].c_str())) {
        while (dirent* e = readdir(d)) {
          std::string n = e->d_name;
          if (n == "." || n == "..") continue;
          if (i == 0 && n.starts_with(own)) {
            dirs.push_back(dirs[0] + "/" + n);
          } else {
            names.push_back(n);
          }
        }
        closedir(d);
      }
    }
    return names;
  }
};

// A server without the tool still names a model once one exists, but reports ready only when both
// tool and model are there.
TEST(Transcribe, StatusShapes) {
  Rig bare(false);
  EXPECT_EQ(bare.server.get("/api/transcribe/status").body,
            R"({"bin":false,"done":0,"downloading":false,"error":"","model":"","ready":false,"total":0})"
            "\n");
  bare.addModel("ggml-base.bin", 10);
  EXPECT_EQ(bare.server.get("/api/transcribe/status").body,
            R"({"bin":false,"done":0,"downloading":false,"error":"","model":"ggml-base.bin","ready":false,"total":0})"
            "\n");

  Rig rig(true);
  // POST is accepted on the status endpoint just as GET is.
  HttpReply r = rig.server.request("POST", "/api/transcribe/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"bin":true,"done":0,"downloading":false,"error":"","model":"","ready":false,"total":0})"
                    "\n");
  rig.addModel("ggml-base.bin", 10);
  // Of the files present, status names ggml-base.bin, not the larger one or the partial download.
  rig.addModel("ggml-small-for-tests.bin", 50);
  rig.addModel("ggml-small.bin.part", 90);
  EXPECT_EQ(rig.server.get("/api/transcribe/status").body,
            R"({"bin":true,"done":0,"downloading":false,"error":"","model":"ggml-base.bin","ready":true,"total":0})"
            "\n");

  // A model is there: the download endpoint downloads nothing.
  r = rig.server.get("/api/transcribe/download");
  // The download endpoint wants POST, and GET gets a plain 405.
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "use POST\n");
  r = rig.server.request("POST", "/api/transcribe/download");
  EXPECT_EQ(r.body, R"({"ok":true,"ready":true})"
                    "\n");
  EXPECT_EQ(rig.server.get("/api/transcribe/status").body,
            R"({"bin":true,"done":0,"downloading":false,"error":"","model":"ggml-base.bin","ready":true,"total":0})"
            "\n");
}

// The steps share one server and build on each other's fixtures (the model added in step two, the
// control files written later), so their order matters.
TEST(Transcribe, RefusalsInOrder) {
  // 1600 zero samples at 16 kHz: 0.1 s of silence, enough to get past the upload checks.
  const std::string wav = monoWav(16000, std::vector<int16_t>(1600, 0));
  Rig bare(false);
  // Without the tool, even a GET with no form is answered with the install hint, so the tool is
  // checked first.
  EXPECT_EQ(bare.server.get("/api/transcribe/segments").body,
            "{\"message\":\"whisper-cli não encontrado — instale com `brew install whisper-cpp`.\",\"ok\":false}\n");

  Rig rig(true);
  struct Step {
    const char* name;
    std::function<void()> fixture;
    std::function<HttpReply()> send;
    std::string body;
  } steps[] = {
      {"no model", [] {}, [&] { return rig.server.get("/api/transcribe/segments"); },
       R"({"message":"O modelo de transcrição ainda não foi baixado.","needModel":true,"ok":false})"},
      {"not a form", [&] { rig.addModel("ggml-base.bin", 10); },
       [&] { return rig.server.get("/api/transcribe/segments"); }, R"({"message":"upload inválido","ok":false})"},
      {"JSON body", [] {}, [&] { return rig.server.postJSON("/api/transcribe/segments", "{}"); },
       R"({"message":"upload inválido","ok":false})"},
      {"no audio field", [] {}, [&] { return rig.upload("som", wav); }, R"({"message":"sem áudio no upload","ok":false})"},
      {"audio as a text field", [] {},
       [&] {
         Multipart form;
         form.field("audio", "x");
         return rig.server.request("POST", "/api/transcribe/segments", form.body(),
                                   {{"Content-Type", form.contentType()}});
       },
       R"({"message":"sem áudio no upload","ok":false})"},
      {"recogniser fails",
       [&] {
         writeFile(rig.ctl / "say", std::string(400, 'a') + "erro: modelo \"ruim\"\n" + std::string(100, 'z'));
         writeFile(rig.ctl / "exit", "1");
       },
       [&] { return rig.upload("audio", wav); },
       R"({"message":"whisper falhou: )" + std::string(180, 'a') + R"(erro: modelo \"ruim\"\n)" +
           std::string(100, 'z') + R"(","ok":false})"},
      {"no output file", [&] { std::filesystem::remove(rig.ctl / "exit"); }, [&] { return rig.upload("audio", wav); },
       R"({"message":"whisper não gerou saída","ok":false})"},
      {"output not JSON", [&] { writeFile(rig.ctl / "out.json", "whisper_full: erro"); },
       [&] { return rig.upload("audio", wav); }, R"({"message":"saída do whisper ilegível","ok":false})"},
      {"fractional offset",
       [&] { writeFile(rig.ctl / "out.json", R"({"transcription":[{"offsets":{"from":1.5,"to":2},"text":"a"}]})"); },
       [&] { return rig.upload("audio", wav); }, R"({"message":"saída do whisper ilegível","ok":false})"},
      {"nothing said", [&] { writeFile(rig.ctl / "out.json", R"({"transcription":[{"text":" [BLANK_AUDIO]"}]})"); },
       [&] { return rig.upload("audio", wav); }, R"({"ok":true,"segments":null})"},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.fixture();
    HttpReply r = s.send();
    // Refusals are still HTTP 200; only the body's ok flag tells them apart.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, s.body + "\n");
    // Checked after every step, so the work folder and any spilled upload are removed on refusal
    // paths too.
    EXPECT_EQ(rig.leftovers(), std::vector<std::string>{});
  }
  // Refusals are not logged: the one line is the last step's summary.
  std::string log = rig.server.log();
  // The first [whisper] line must be the summary of the last step: one word, zero segments.
  EXPECT_EQ(log.find("[whisper]"), log.find("[whisper] 1 palavra(s) → 0 segmento(s) em ")) << log;
  EXPECT_EQ(log.find("[whisper]", log.find("[whisper]") + 1), std::string::npos) << log;
}

// Mirrors the count the recogniser is expected to get: CPUs in this process's affinity mask minus
// two, but at least two. Example: 8 CPUs give 6, and 3 CPUs give max(2, 1) = 2.
int expectedThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return std::max(2, CPU_COUNT(&set) - 2);
}

TEST(Transcribe, TranscriptSnappedAgainstAGeneratedWav) {
  Rig rig(true);
  rig.addModel("ggml-base.bin", 10);
  // 2 s of 16 kHz audio: speech at 200-600 ms and 1000-1500 ms.
  std::vector<int16_t> s(32000, 0);
  addToneBurst(s, 16000, 200, 600);
  addToneBurst(s, 16000, 1000, 1500);
  const std::string wav = monoWav(16000, s);
  // Four words with millisecond offsets. "hum" (700–950) lies wholly in the silence between the
  // two bursts.
  writeFile(rig.ctl / "out.json", R"({"result":{"language":"pt"},"transcription":[)"
                                  R"({"offsets":{"from":0,"to":450},"text":" Olá"},)"
                                  R"({"offsets":{"from":450,"to":700},"text":" mundo."},)"
                                  R"({"offsets":{"from":700,"to":950},"text":" hum"},)"
                                  R"({"offsets":{"from":950,"to":1800},"text":" Tchau"}]})");
  HttpReply r = rig.upload("audio", wav);
  // "hum" is dropped, and the remaining times move to the audio. For example, "Tchau" ends at 1.58
  // s instead of the recogniser's 1.8 s, and "Olá" starts at 0.12 s instead of 0.
  EXPECT_EQ(r.body,
            R"({"ok":true,"segments":[)"
            R"({"end":0.68,"start":0.12,"text":"Olá mundo.","words":[{"end":0.45,"start":0.12,"w":"Olá"},{"end":0.68,"start":0.45,"w":"mundo."}]},)"
            R"({"end":1.58,"start":0.95,"text":"Tchau","words":[{"end":1.58,"start":0.95,"w":"Tchau"}]}]})"
            "\n");

  // The recogniser got the exact argument vector and a byte-for-byte copy of the upload.
  std::vector<std::string> args;
  std::istringstream in(readFile(rig.ctl / "args"));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  ASSERT_EQ(args.size(), 15u);
  // args[3] is the path after "-f"; the folder holding it is the work folder.
  const std::string work = args[3].substr(0, args[3].rfind('/'));
  // The work folder sits in the server's own folder of its temporary folder.
  EXPECT_EQ(work.rfind(rig.tmp / ("zemlo-" + std::to_string(rig.server.pid()) + "-"), 0), 0u) << work;
  EXPECT_EQ(std::filesystem::path(work).filename().string().rfind("zv-whisper-", 0), 0u) << work;
  EXPECT_EQ(args, (std::vector<std::string>{"-m", rig.server.path(".whisper/ggml-base.bin"), "-f", work + "/audio.wav",
                                            "-l", "auto", "-oj", "-of", work + "/out", "-ml", "1", "-sow", "-np", "-t",
                                            std::to_string(expectedThreads())}));
  // The file handed to the recogniser equals the uploaded bytes exactly.
  EXPECT_EQ(readFile(rig.ctl / "input"), wav);
  // By the time the reply arrives, the work folder is already gone.
  EXPECT_FALSE(exists(work));
  EXPECT_EQ(rig.leftovers(), std::vector<std::string>{});

  // Waits for the summary line before reading the log, so the checks below do not race its
  // writing.
  ASSERT_TRUE(rig.server.waitLog("segmento(s)"));
  std::string log = rig.server.log();
  EXPECT_NE(log.find("[whisper] palavra sem fala descartada: \"hum\" [700–950ms]\n"), std::string::npos) << log;
  // Three words are left after the drop, grouped into two segments.
  size_t at = log.find("[whisper] 3 palavra(s) → 2 segmento(s) em ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string rest = log.substr(at, log.find('\n', at) - at);
  // The time between "em " and "s" varies from run to run, so only the fixed suffix naming the
  // model is checked.
  EXPECT_TRUE(rest.ends_with("s (modelo ggml-base.bin)")) << rest;

  // Audio that is not a usable WAV: the recogniser's times stand and nothing is dropped.
  r = rig.upload("audio", riffWave(fmtChunk(16000, 2, 16) + wavChunk("data", pcm16(s))));
  // No segment starts at 0 with "hum" merged into the first one.
  EXPECT_EQ(r.body.find(R"("start":0,"text":"Olá mundo. hum")"), std::string::npos);
  EXPECT_NE(r.body.find(R"({"end":0.7,"start":0,"text":"Olá mundo.")"), std::string::npos) << r.body;
  // Unsnapped, "hum" (700 ms) opens the second segment and runs to Tchau's 1800 ms.
  EXPECT_NE(r.body.find(R"({"end":1.8,"start":0.7,"text":"hum Tchau")"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace zm::testing
