// Durability under SIGKILL: the real server is killed at random moments while chunks of
// several tracks arrive and while documents are being replaced, then started again on the same
// workspace. Uploads resume from the last acknowledged offset as the recorder does (taking the
// 409 reply's size when the server holds less than asked for); finished tracks must equal the
// bytes sent, and every replaced document must be its old or its new text, never torn or empty.
//
// ZM_CRASH_KILLS sets the number of kills (default 20; run 200 or more before touching the
// chunk store or any document writer). ZM_CRASH_SEED repeats a run.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/harness.h"

namespace zm::testing {
namespace {

int envInt(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

// Byte i of a track: a cheap hash of the track's seed and the position, so any chunk can be
// rebuilt at any time and a byte in the wrong place shows.
char trackByte(uint64_t seed, uint64_t i) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + i;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<char>(x);
}

std::string trackBytes(uint64_t seed, uint64_t from, uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t k = 0; k < n; ++k) s[k] = trackByte(seed, from + k);
  return s;
}

struct Track {
  std::string target;  // chunk endpoint with its query, without the offset
  std::string rel;     // the file it lands in
  uint64_t seed = 0;
  int64_t total = 0;
  int64_t acked = 0;  // bytes acknowledged so far, from the start
};

// One recorder: uploads its tracks one after another in chunks of random sizes. Once all are
// complete it goes on re-sending random stretches of them (the same bytes at the same places),
// so writes are always in flight when the server dies.
class Recorder {
 public:
  Recorder(std::vector<Track> tracks, uint64_t seed) : tracks_(std::move(tracks)), rng_(seed) {}

  // Sends chunks to the server on `port` until a request fails (the server died) or `stop`.
  void run(Server& srv, const std::atomic<bool>& stop) {
    while (!stop.load()) {
      Track* t = nullptr;
      for (Track& c : tracks_)
        if (c.acked < c.total) {
          t = &c;
          break;
        }
      int64_t off;
      if (t) {
        off = t->acked;
      } else {
        t = &tracks_[rng_() % tracks_.size()];
        off = static_cast<int64_t>(rng_() % static_cast<uint64_t>(t->total));
      }
      int64_t n = std::min<int64_t>(t->total - off, 1 + static_cast<int64_t>(rng_() % (192 << 10)));
      HttpReply r = srv.request("POST", t->target + "&offset=" + std::to_string(off),
                                trackBytes(t->seed, static_cast<uint64_t>(off), static_cast<uint64_t>(n)));
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      // The server is gone: no reply, or one cut short (counted as unacknowledged).
      if (r.status == 0 || !body.is_object()) return;
      if (r.status == 409 && body.is_object() && body.contains("tamanho")) {
        // The server holds less than we thought: resume from what it has.
        t->acked = std::min(t->acked, body["tamanho"].get<int64_t>());
        continue;
      }
      ASSERT_EQ(r.status, 200) << t->target << " " << off << ": " << r.body;
      ASSERT_EQ(body.value("bytes", int64_t{-1}), n) << r.body;
      if (off == t->acked) t->acked += n;
    }
  }

  std::vector<Track>& tracks() { return tracks_; }

 private:
  std::vector<Track> tracks_;
  std::mt19937_64 rng_;
};

// A document that the server replaces whole. `write` asks for variant 0 or 1; `texts` are the
// exact file contents that each variant leaves, learnt from one clean write of each.
struct Doc {
  std::string name;
  std::string rel;
  std::function<HttpReply(Server&, int)> write;
  std::string texts[2];
};

// Text large enough that writing it takes a while, so kills land mid-write.
std::string bulk(char c, size_t n) { return std::string(n, c); }

std::vector<Doc> documents() {
  std::vector<Doc> docs;
  docs.push_back({"document of the documents area", "docs/nota.md", [](Server& s, int v) {
                    nlohmann::json b = {{"path", "docs/nota.md"}, {"content", bulk(v ? 'B' : 'A', (768 << 10) + v)}};
                    return s.postJSON("/api/save", b.dump());
                  }});
  docs.push_back({"recordings index", "docs/nota.md.recordings.json", [](Server& s, int v) {
                    nlohmann::json list = nlohmann::json::array();
                    for (int i = 0; i < 2000 + v * 500; ++i)
                      list.push_back({{"file", "videos/v" + std::to_string(i) + ".mp4"}, {"seconds", i}});
                    nlohmann::json b = {{"path", "docs/nota.md"}, {"recordings", list}};
                    return s.postJSON("/api/recordings", b.dump());
                  }});
  docs.push_back({"language setting", "idioma.json", [](Server& s, int v) {
                    return s.postJSON("/api/config/idioma", v ? R"({"locale":"zh-CN"})" : R"({"locale":"en"})");
                  }});
  docs.push_back({"projeto.json of a finish", "projects/fim/projeto.json", [](Server& s, int v) {
                    std::string projeto = "{\"versao\":" + std::to_string(v) + ",\"notas\":\"" +
                                          bulk(v ? 'y' : 'x', (1 << 20) + v * 4096) + "\"}";
                    return s.postJSON("/api/rec/finish", "{\"rec\":\"fim\",\"projeto\":" + projeto + "}");
                  }});
  docs.push_back({"projeto.json of a save", "proj/salvo/projeto.json", [](Server& s, int v) {
                    Multipart m;
                    m.field("dir", "proj/salvo");
                    m.field("projeto", "{\"versao\":" + std::to_string(v) + ",\"notas\":\"" +
                                           bulk(v ? 'q' : 'p', (512 << 10) + v * 4096) + "\"}");
                    m.file("screen", "tela.webm", "not really a video", "video/webm");
                    return s.request("POST", "/api/video/project", m.body(), {{"Content-Type", m.contentType()}});
                  }});
  // The assistant's session document (ai.json) joins this table once sessions are stored.
  return docs;
}

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(ws_.path() + "/web/index.html", "<!doctype html><title>zemlo</title>\n"); }

  std::unique_ptr<Server> start() {
    ServerOptions o;
    o.passRoot = false;
    o.args = {"-root", ws_.path()};
    o.env = {{"ZV_NO_FFMPEG", "1"}};
    auto s = std::make_unique<Server>(o);
    EXPECT_GT(s->pid(), 0) << s->log();
    return s;
  }

  std::string at(const std::string& rel) const { return ws_.path() + "/" + rel; }

  TempDir ws_;
};

TEST_F(CrashConsistency, KilledAtRandomTracksAndDocumentsSurvive) {
  const int kills = envInt("ZM_CRASH_KILLS", 20);
  const uint64_t seed = static_cast<uint64_t>(envInt("ZM_CRASH_SEED", static_cast<int>(time(nullptr))));
  SCOPED_TRACE("ZM_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  // Three recorders: a local recording (screen and camera), and two call tracks each.
  std::vector<Recorder> recorders;
  {
    auto size = [&] { return static_cast<int64_t>((256 << 10) + rng() % (1536 << 10)); };
    std::vector<Track> a = {{"/api/rec/chunk?rec=take1&kind=screen", "projects/take1/tela.webm", rng(), size()},
                            {"/api/rec/chunk?rec=take1&kind=camera", "projects/take1/camera.webm", rng(), size()}};
    std::vector<Track> b = {{"/api/call/chunk?recordingId=rec_c1&kind=mic", "recordings/rec_c1/mic.mp4", rng(), size()},
                            {"/api/call/chunk?recordingId=rec_c1&kind=screen", "recordings/rec_c1/screen.mp4", rng(),
                             size()}};
    std::vector<Track> c = {{"/api/call/chunk?recordingId=rec_c2&kind=camera", "recordings/rec_c2/camera.mp4", rng(),
                             size()},
                            {"/api/call/chunk?recordingId=rec_c2&kind=screenAudio",
                             "recordings/rec_c2/screenAudio.mp4", rng(), size()}};
    recorders.emplace_back(std::move(a), rng());
    recorders.emplace_back(std::move(b), rng());
    recorders.emplace_back(std::move(c), rng());
  }

  // Learn each document's two texts from clean writes.
  std::vector<Doc> docs = documents();
  {
    auto srv = start();
    for (Doc& d : docs) {
      for (int v = 0; v < 2; ++v) {
        HttpReply r = d.write(*srv, v);
        ASSERT_EQ(r.status, 200) << d.name << ": " << r.body;
        ASSERT_EQ(r.body.find("\"ok\":false"), std::string::npos) << d.name << ": " << r.body;
        d.texts[v] = readFile(at(d.rel));
        ASSERT_FALSE(d.texts[v].empty()) << d.name;
      }
      ASSERT_NE(d.texts[0], d.texts[1]) << d.name;
    }
  }

  int documentWrites = 0;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k + 1));
    auto srv = start();
    ASSERT_GT(srv->pid(), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (Recorder& r : recorders) threads.emplace_back([&] { r.run(*srv, stop); });
    std::atomic<int> writes{0};
    threads.emplace_back([&, first = static_cast<size_t>(rng() % docs.size())] {
      for (size_t i = first; !stop.load(); ++i) {
        Doc& d = docs[i % docs.size()];
        if (d.write(*srv, static_cast<int>((i / docs.size()) % 2)).status == 0) return;
        ++writes;
      }
    });
    // Every other kill lands at a random moment; the others as soon as a document is seen
    // half-written (a replace that is not atomic shows a size that is neither text's), or at
    // a random moment when none is.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + rng() % 400);
    while (std::chrono::steady_clock::now() < until) {
      if (k % 2 == 1 && std::any_of(docs.begin(), docs.end(), [&](const Doc& d) {
            struct stat st;
            if (::stat(at(d.rel).c_str(), &st) != 0) return false;
            auto n = static_cast<size_t>(st.st_size);
            return n != d.texts[0].size() && n != d.texts[1].size();
          }))
        break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(srv->pid(), SIGKILL);
    for (auto& t : threads) t.join();
    stop = true;
    srv.reset();
    documentWrites += writes;
    if (::testing::Test::HasFatalFailure()) return;

    // Nothing acknowledged is lost, and what is on disk is what was sent.
    for (Recorder& r : recorders)
      for (const Track& t : r.tracks()) {
        std::string got = readFile(at(t.rel));
        ASSERT_GE(static_cast<int64_t>(got.size()), t.acked) << t.rel;
        ASSERT_TRUE(got == trackBytes(t.seed, 0, got.size())) << t.rel << " holds bytes never sent";
      }
    for (const Doc& d : docs) {
      std::string got = readFile(at(d.rel));
      ASSERT_TRUE(got == d.texts[0] || got == d.texts[1])
          << d.name << " is torn after a kill: " << got.size() << " bytes, expected " << d.texts[0].size()
          << " or " << d.texts[1].size();
    }
  }

  // A last run without a kill: every track is completed from where it stands, then finished.
  auto srv = start();
  std::atomic<bool> stop{false};
  for (Recorder& r : recorders) {
    for (Track& t : r.tracks()) {
      while (t.acked < t.total) {
        int64_t n = std::min<int64_t>(t.total - t.acked, 256 << 10);
        HttpReply rep = srv->request("POST", t.target + "&offset=" + std::to_string(t.acked),
                                     trackBytes(t.seed, static_cast<uint64_t>(t.acked), static_cast<uint64_t>(n)));
        ASSERT_EQ(rep.status, 200) << rep.body;
        t.acked += n;
      }
    }
  }
  auto sizes = nlohmann::json::object();
  for (const Track& t : recorders[0].tracks()) sizes[t.target.substr(t.target.rfind('=') + 1)] = t.total;
  HttpReply fin = srv->postJSON("/api/rec/finish", nlohmann::json({{"rec", "take1"}, {"sizes", sizes}}).dump());
  ASSERT_EQ(fin.status, 200) << fin.body;
  for (size_t i = 1; i < recorders.size(); ++i)
    for (const Track& t : recorders[i].tracks()) {
      std::string id = t.target.substr(t.target.find("recordingId=") + 12);
      id = id.substr(0, id.find('&'));
      std::string kind = t.target.substr(t.target.rfind('=') + 1);
      fin = srv->postJSON("/api/call/finish",
                          nlohmann::json({{"recordingId", id}, {"kind", kind}, {"bytes", t.total}}).dump());
      ASSERT_EQ(fin.status, 200) << fin.body;
    }
  for (Recorder& r : recorders)
    for (const Track& t : r.tracks())
      EXPECT_TRUE(readFile(at(t.rel)) == trackBytes(t.seed, 0, static_cast<uint64_t>(t.total)))
          << t.rel << " differs from the bytes sent";
  RecordProperty("kills", kills);
  RecordProperty("document_writes", documentWrites);
  printf("crash consistency: %d kills, %d document writes acknowledged, seed %llu\n", kills, documentWrites,
         static_cast<unsigned long long>(seed));
}

}  // namespace
}  // namespace zm::testing
