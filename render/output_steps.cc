/*
 * Keeps one row of output steps per format and looks a row up by kind, or by the format key in a
 * request. Only the GIF row refuses to run without ffmpeg and adds a conversion pass, and only the
 * MP4 row may be shrunk.
 */
#include "render/output_steps.h"

#include "render/render_job.h"

namespace zm {

namespace {

// Adapts makeGif to the conversion signature, taking the GIF rate and width from the params.
Result<> convertToGif(const std::string& bin, const std::string& in, const std::string& out,
                      const VideoRenderParams& p) {
  return makeGif(bin, in, out, p.gifFps, p.gifWidth);
}

constexpr OutputSteps kSteps[] = {
    {OutputKind::WebM, nullptr, false, nullptr, nullptr},
    {OutputKind::MP4, nullptr, true, nullptr, nullptr},
    {OutputKind::GIF, "Exportar GIF precisa do renderizador (ffmpeg) — instale-o e tente de novo.", false,
     convertToGif, "A conversão pra GIF falhou: "},
};

}  // namespace

// A linear search over the rows, in which the first row with a matching kind wins.
const OutputSteps& outputSteps(OutputKind kind) {
  for (const OutputSteps& s : kSteps) {
    if (s.kind == kind) return s;
  }
  return kSteps[0];  // not reached: every kind has its row
}

OutputKind requestedOutput(std::string_view format) {
  const OutputFormat* f = outputFormatByKey(format);
  return f ? f->kind : OutputKind::MP4;
}

}  // namespace zm
