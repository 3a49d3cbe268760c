// Local recordings: the screen and camera tracks of one take, streamed in chunks into the
// project folder projects/<rec>/, finished with the front end's project document, and listed
// again as orphans while no document exists.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "capture/chunk_store.h"

namespace zm {

// A take id: 1 to 120 bytes of [0-9A-Za-z_-].
bool recSlugValido(std::string_view rec);

// Track kind to file name: "screen" -> "tela.webm", "camera" -> "camera.webm".
const std::map<std::string, std::string, std::less<>>& recKindFile();

// The track of take `rec` and `kind`: checks the id ("rec inválido"), then the kind ("kind
// inválido"), then that "projects/<rec>/<file>" stays inside the workspace ("caminho fora do
// workspace"). The relative path is returned as built.
Result<TrackPath> recCaminhoFaixa(std::string_view rec, std::string_view kind);

// POST /api/rec/chunk?rec=&kind=&offset= (the router answers other methods).
void handleRecChunk(http::Request& req, http::Response& res);
// POST /api/rec/finish: cuts the tracks to their declared sizes and stores the document.
void handleRecFinish(http::Request& req, http::Response& res);
// /api/rec/orphans: takes with a non-empty screen track and no project document.
void handleRecOrphans(http::Request& req, http::Response& res);

}  // namespace zm
