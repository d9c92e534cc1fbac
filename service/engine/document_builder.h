// Making a Document from its parts. The plan builder makes every production document; tests of
// the document's users make theirs here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/engine/document.h"

namespace quilo::engine {

struct DocumentBuilder {
  static Document Make(std::string raw, const base::Time& expires,
                       const autoconnect::Candidate& candidate, int64_t revision,
                       std::optional<server::Server> companion,
                       std::vector<trafficguard::Endpoint> endpoints);
};

}  // namespace quilo::engine
