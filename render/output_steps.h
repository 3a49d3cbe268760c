// How a render makes each output format (core/output_formats.h): whether the format needs
// ffmpeg at all, whether the client's MP4 may be shrunk on the way, and the conversion pass that
// follows the main pass. The render request plans with these rows and the render job runs them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/output_formats.h"
#include "render/render_params.h"

namespace zm {

struct OutputSteps {
  OutputKind kind;
  // The refusal of a request for this format when there is no ffmpeg; nullptr when the format
  // can be made without one.
  const char* withoutFFmpeg;
  // Whether a client's MP4 may go through the shrink pass. A format converted from the MP4
  // afterwards gains nothing from a smaller MP4, only a second lossy encode.
  bool mayShrink;
  // The pass that turns the main pass's output `in` into this format at `out`; nullptr when
  // the main pass's output is the file. The job runs it under the media-tool lock, in the phase
  // named by the format's key.
  Result<> (*convert)(const std::string& bin, const std::string& in, const std::string& out,
                      const VideoRenderParams& p);
  // The job's error when the conversion fails, before the conversion's own error text.
  const char* convertFailed;
};

// The steps of `kind`.
const OutputSteps& outputSteps(OutputKind kind);

// The output format that the request's "format" value asks for: the format whose key it is
// exactly (outputFormatByKey), and the MP4 for any other text.
OutputKind requestedOutput(std::string_view format);

}  // namespace zm
