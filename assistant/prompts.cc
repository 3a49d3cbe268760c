/*
 * Fixed Portuguese prompt templates for the step-script and suggestions requests, and readers for
 * the JSON the model answers with. Both templates are filled by fill in one left-to-right pass, so
 * the inserted values are never rescanned. extractJSON finds the first balanced object in the
 * answer. roteiroSteps and sugestoesOf then parse it whole and keep only the expected shape. The
 * prompt tests compare these templates byte for byte with golden files.
 */
#include "assistant/prompts.h"

namespace zm {

namespace {

// Holds exactly three "%s" places, in the order site URL, goal and element snapshot.
constexpr std::string_view kRoteiroTemplate =
    "Você planeja uma demonstração gravada de um site. A partir do OBJETIVO do usuário e dos ELEMENTOS interativos da página, produza um roteiro de passos que um runner vai executar para gravar um vídeo fluido.\n"
    "\n"
    "SITE: %s\n"
    "\n"
    "OBJETIVO DO USUÁRIO:\n"
    "%s\n"
    "\n"
    "ELEMENTOS INTERATIVOS DA PÁGINA (nome acessível — use o texto para mirar):\n"
    "%s\n"
    "\n"
    "Responda APENAS com um objeto JSON neste formato, sem comentários, sem markdown:\n"
    "{\n"
    "  \"passos\": [\n"
    "    { \"tipo\": \"hover\",  \"alvo\": \"<regex do texto do elemento>\", \"dwellMs\": 1400 },\n"
    "    { \"tipo\": \"scroll\", \"alvo\": \"<regex do texto de uma seção alvo>\" },\n"
    "    { \"tipo\": \"scroll\", \"dy\": 700 },\n"
    "    { \"tipo\": \"click\",  \"alvo\": \"<regex do texto do elemento>\", \"esperaMs\": 3000 },\n"
    "    { \"tipo\": \"wait\",   \"ms\": 1200 }\n"
    "  ]\n"
    "}\n"
    "\n"
    "REGRAS:\n"
    "- \"alvo\" é uma regex casada (case-insensitive) contra o texto visível do elemento. Prefira âncoras como \"^Planos$\" para evitar casar demais.\n"
    "- Só mire elementos que aparecem na lista acima; para rolar até conteúdo mais abaixo use { \"tipo\":\"scroll\", \"dy\": N } (N>0 desce, N<0 sobe, ~600-900 por vez).\n"
    "- Faça HOVER em menus/dropdowns antes de qualquer clique, para o efeito aparecer no vídeo.\n"
    "- Ritmo humano: intercale scrolls e dwell. 6 a 12 passos no total.\n"
    "- Não invente logins nem formulários; foque em navegar e mostrar o produto.\n"
    "- Comece a demonstração pela navegação principal e termine numa página de destaque (planos, cases, produto).";

// Holds two "%s" places: site URL, then the element list.
constexpr std::string_view kSugestoesTemplate =
    "Você sugere ideias de demonstração gravada para um site específico. Olhe os ELEMENTOS da página e proponha 3 objetivos curtos de gravação, cada um em 1 frase no imperativo (ex.: \"mostra o menu de produtos e abre um case\").\n"
    "\n"
    "SITE: %s\n"
    "\n"
    "ELEMENTOS INTERATIVOS DA PÁGINA:\n"
    "%s\n"
    "\n"
    "Responda APENAS com JSON, sem markdown:\n"
    "{ \"sugestoes\": [\"<frase 1>\", \"<frase 2>\", \"<frase 3>\"] }\n"
    "\n"
    "REGRAS:\n"
    "- Cada frase: no máximo ~9 palavras, começando com verbo (mostra, abre, passa, rola, destaca…).\n"
    "- Baseie-se no que existe na página (menus, seções, planos, cases, recursos reais).\n"
    "- Nada genérico demais; use os nomes que aparecem no site quando útil.";

// Puts each value in place of the next "%s", in order. Values are never scanned again, so a
// "%s" inside one stays as it is.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  auto v = values.begin();
  size_t pos = 0;
  // Example: fill("a%sb%s", {"%s"}) first writes "a" and then the value "%s", moving pos past the
  // first place. The values then run out, so the loop stops and the rest, "b%s", is copied: the
  // result is "a%sb%s". Extra values are dropped.
  for (;;) {
    size_t at = tmpl.find("%s", pos);
    if (at == std::string_view::npos || v == values.end()) break;
    out.append(tmpl.substr(pos, at - pos));
    out.append(*v++);
    pos = at + 2;
  }
  // Copies whatever follows the last replaced place, including any unfilled "%s".
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace

std::string roteiroSystemPrompt(std::string_view url, std::string_view goal, std::string_view snapshot) {
  return fill(kRoteiroTemplate, {url, goal, snapshot});
}

std::string sugestoesSystemPrompt(std::string_view url, std::string_view elements) {
  return fill(kSugestoesTemplate, {url, elements});
}

std::string extractJSON(std::string_view text) {
  // Only the first "{" is tried: if it never closes, the result is "" even when a later object
  // would close.
  size_t start = text.find('{');
  if (start == std::string_view::npos) return "";
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // Only braces count toward depth; brackets are skipped, and a "}" before the first "{" is
      // never seen.
      if (--depth == 0) return std::string(text.substr(start, i - start + 1));
    }
  }
  return "";
}

std::optional<Json> roteiroSteps(std::string_view objectText) {
  // parseWhole fails on any text outside the object.
  std::optional<Json> v = json::parseWhole(objectText);
  if (!v || !v->is_object()) return std::nullopt;
  json::Fields f(*v);
  // The tests show this lookup also matches "PASSOS".
  const Json* passos = f.member("passos");
  if (!passos || !passos->is_array() || passos->empty()) return std::nullopt;
  Json steps = Json::array();
  for (const Json& step : *passos) {
    if (!step.is_object()) return std::nullopt;
    // asAny rewrites each step so numbers such as 1200.0 and 3e3 are written as 1200 and 3000.
    steps.push_back(json::asAny(step));
  }
  return steps;
}

std::vector<std::string> sugestoesOf(std::string_view objectText) {
  std::optional<Json> v = json::parseWhole(objectText);
  if (!v || !v->is_object()) return {};
  std::vector<std::string> list;
  json::Fields f(*v);
  f.strList("sugestoes", list);
  if (!f.ok()) return {};
  // Extra suggestions beyond three are dropped, not refused.
  if (list.size() > 3) list.resize(3);
  return list;
}

}  // namespace zm
