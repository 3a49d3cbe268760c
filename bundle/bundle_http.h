// The bundle endpoints.
//
// /api/project/export?dir=projects/<name> (any method): the bundle of that project folder,
// streamed as it is built (application/octet-stream, no length, "Content-Disposition:
// attachment; filename="<slug>.zembo""). Refusals before streaming are plain text: 400 "dir
// inválido" (not a folder under projects/), 400 "caminho fora do workspace", 404 "projeto não
// encontrado", 400 "pasta não é um projeto (sem projeto.json)".
//
// /api/project/import (any method): a multipart form whose file field "bundle" holds a bundle;
// answers {"dir","ok","projeto","slug"} or {"message","ok":false}. The upload spills to the
// temporary folder past a small memory budget and is removed when the request ends.
#pragma once

#include <cstdint>

#include "base/http.h"

namespace zm {

// What an import upload may hold in memory before it spills to the temporary folder.
inline constexpr int64_t kBundleImportMemory = int64_t{16} << 20;

void handleProjectExport(http::Request& req, http::Response& res);
void handleProjectImport(http::Request& req, http::Response& res);

}  // namespace zm
