// The host's own tracks of a call, streamed in chunks into recordings/<recordingId>/<kind>.mp4
// for the call import to pick up later.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "capture/chunk_store.h"

namespace zm {

// A call recording id: "rec_" and then [0-9A-Za-z], 5 to 64 bytes in all.
bool callRecValido(std::string_view id);

// The call track kinds.
const std::array<std::string_view, 4>& callKindsValidos();

// The track "recordings/<id>/<kind>.mp4": checks the id ("recordingId inválido"), then the kind
// ("kind inválido"), then that the path stays inside the workspace ("caminho fora do
// workspace"). The extension is ".mp4" for every kind.
Result<TrackPath> callCaminhoFaixa(std::string_view id, std::string_view kind);

// POST /api/call/chunk?recordingId=&kind=&offset= (the router answers other methods).
void handleCallChunk(http::Request& req, http::Response& res);
// POST /api/call/finish: cuts a track to its declared size.
void handleCallFinish(http::Request& req, http::Response& res);
// /api/call/state?recordingId=: the tracks on disk.
void handleCallState(http::Request& req, http::Response& res);

}  // namespace zm
