// /api/video/render: checks a render request, saves its uploads into a temporary folder, plans
// the single ffmpeg pass (a server composition, a transcode of the front end's WebM, a shrink
// pass over its MP4, or none), names the output, registers a "rnd-" job and hands everything to
// the worker (render_job.h), answering at once with the job id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/multipart.h"
#include "base/router.h"
#include "render/filter_graph.h"
#include "render/render_job.h"

namespace zm {

// The CRF of a composition or WebM transcode, by the exact preset text: "vexa" 17, "web" 23,
// "social" 20, "weblow" 28, anything else 20.
std::string crfForQuality(std::string_view quality);

// The CRF of the shrink pass, by the trimmed, lower-cased preset text: "vexa" 0 (no shrink
// pass), "web" 26, "social" 23, "weblow" 29, anything else 26.
int shrinkCRF(std::string_view quality);

// The stored output's file name from the form value "name": trimmed; reduced to its last path
// element ("/" or "\"); "video-final" when nothing is left or it is "." or ".."; a final
// extension of an output format (any case, core/output_formats.h) cut off; cut to 200 bytes on
// a character boundary; then the extension of the WebM when webmFinal, else of the format that
// `format` asks for (requestedOutput, render/output_steps.h). Fails with "Envio inválido." when
// the name holds a NUL byte, and with "Nome de arquivo inválido." when its last element is
// reserved for work files.
Result<std::string> renderOutputName(std::string_view name, bool webmFinal, std::string_view format);

// The form value "docs": a JSON list of {"path", "seconds"}. What cannot be read is skipped
// silently: no list at all on a syntax error or another kind of value; an element or field of
// the wrong type keeps its zero value.
std::vector<RenderDoc> parseRenderDocs(std::string_view text);

// The pass argument lists, without the leading progress arguments.
std::vector<std::string> compositionArgs(const RenderFilter& f, const std::string& crf,
                                         const std::string& outPath);
// `picture` is the client composite's video filter (heldPicture; "" for none).
std::vector<std::string> transcodeArgs(const std::string& compPath, const std::string& picture,
                                       const std::string& crf, const std::string& outPath);
std::vector<std::string> shrinkArgs(const std::string& compPath, const std::string& picture, int64_t crf,
                                    const std::string& outPath);

// Steps of the request after the multipart parse: the destination folder (created even when a
// later check refuses), the parameters, the temporary folder, the uploads, the pass and the
// output name. `bin` is ffmpeg ("" for none). The error text is the refusal message. The plan
// has no job yet; its temporary folder is removed with it.
Result<RenderPlan> planRender(const http::Form& form, const std::string& bin);

// The handler (POST only; wrap it in http::postOnly).
void handleVideoRender(http::Request& req, http::Response& res);

}  // namespace zm
