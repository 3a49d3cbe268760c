// The fixed prompts of the one-shot requests, and reading the JSON the model answers with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"

namespace zm {

// The step-script prompt with the site's URL, the user's goal and the page's element list put
// in place, as given.
std::string roteiroSystemPrompt(std::string_view url, std::string_view goal, std::string_view snapshot);
// The suggestions prompt with the site's URL and the page's elements put in place, as given.
std::string sugestoesSystemPrompt(std::string_view url, std::string_view elements);

// The first balanced JSON object in `text` (only the first "{" is tried; braces inside strings
// do not count), or "" when it never closes or there is none.
std::string extractJSON(std::string_view text);

// The steps of a step-script object: nullopt unless it decodes as an object whose "passos" is
// a non-empty list of objects. Each step comes back as it will be written (keys sorted,
// numbers in their shortest form).
std::optional<Json> roteiroSteps(std::string_view objectText);

// The suggestions of an answer object: at most the first three; empty when the object does not
// decode as {"sugestoes": [texts]} or the list is empty.
std::vector<std::string> sugestoesOf(std::string_view objectText);

}  // namespace zm
