// Camera tracks added to a project folder: the import of one camera file the user picked, and
// the reaction camera assembled with ffmpeg from several recorded takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "render/filter_graph.h"

namespace zm {

// One recorded take of a reaction: its start and length in seconds.
struct ComposeTake {
  double t0 = 0;
  double dur = 0;
};

// Decodes the form value "meta", a JSON list of {"t0": s, "dur": s}. nullopt for text that does
// not decode as such a list, for an empty list (null included) and for a take whose "dur" is not
// a positive finite number (ffmpeg reads a zero trim length as "no limit"), and for takes that
// would make a track longer than 12 hours.
std::optional<std::vector<ComposeTake>> parseComposeMeta(std::string_view text);

// Each take as a cut of the track at 30 frames a second: from the take's own time 0, `frames`
// and `samples` of its own, then `holdFrames` and `holdSamples` of its last frame and silence.
// A take starts where it started relative to the first one, cut where the next take begins
// (never shorter than 0.05 s) and held across a gap longer than 0.01 s; smaller gaps are
// dropped. Starts and ends lie on the track's frames and samples, never drifting.
std::vector<ClipCut> composeCuts(const std::vector<ComposeTake>& takes);

// The filter graph that joins the takes into one track, cut as composeCuts says, with sound
// when `audio`. Sizes are made even. Takes are read on their own clock: the arguments must
// keep input timestamps (composeArgs' -copyts).
std::string composeFilterGraph(const std::vector<ComposeTake>& takes, bool audio);

// ffmpeg's arguments for the compose: inputs "<scratch>/seg<i>.webm", output
// "<scratch>/reacao.mp4".
std::vector<std::string> composeArgs(const std::string& scratch, size_t takes, const std::string& graph,
                                     bool audio);

// The reaction camera names, in the order they are tried: camera-2.mp4 ... camera-98.mp4.
std::vector<std::string> reactionCameraNames();

// /api/video/camera (POST, multipart: "dir", "name", file "file").
void handleVideoCameraImport(http::Request& req, http::Response& res);

// /api/video/camera/compose (POST, multipart: "dir", "meta", "audio", files "seg0", "seg1", ...).
void handleVideoCameraCompose(http::Request& req, http::Response& res);

}  // namespace zm
