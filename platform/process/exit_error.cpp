#include <memory>

#include "platform/process/process.h"

namespace quilo::process {

std::string ExitError::Text() const {
  if (!code_) return "process exited";
  return "process exited with code " + std::to_string(*code_);
}

base::Error ExitErr(std::optional<int64_t> code) {
  return base::Error::FromDetail(std::make_shared<ExitError>(code));
}

}  // namespace quilo::process
