// The track downloads of a call import: three at once, each resumable from its part file and
// retried with growing pauses, into the call recording folder.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "call/manifest.h"
#include "call/room_server.h"
#include "core/jobs.h"

namespace zm {

// At most this many downloads of one import run at once.
inline constexpr int kConcurrentDownloads = 3;

// Downloads one track to `destination` (through its part file, partName). A destination
// already there is kept when the manifest gives no size or its size matches. Up to 4 attempts,
// each resuming what the last one left; a transfer past a declared size stops, and so does one
// that moves no byte for callStallLimit(). The whole file must then match the declared size
// ("baixou %d bytes, o manifest diz %d", the part file removed). `stop` ends the transfer in
// flight and every later attempt, the pauses between them included; the part file stays for a
// later import to resume.
Result<> baixarFaixa(const CallTrack& t, const std::string& destination, const CallStop& stop = nullptr);

// Downloads every track that has neither a file nor a reason, into `folder`/<id>.mp4; sets each
// one's file or its reason, and the job's percentage as downloads end. A cancel of the job ends
// the downloads in flight and gives up those not started ("import cancelado").
void baixarFaixas(Job& job, std::vector<FaixaImportada>& imported, const std::string& folder);

}  // namespace zm
